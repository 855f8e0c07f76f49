/*
 * Reads a rotated journal back in bounded memory: each of its two files yields at most one window
 * of text, which is split into lines and parsed, and a file that cannot be read is passed over so
 * the other still counts.
 */
#include "journal/jsonl_journal.hpp"

#include <unistd.h>

#include <cerrno>

#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {

std::optional<std::string> read_bounded_jsonl_tail(const std::filesystem::path& path) {
  std::uint64_t size = 0;
  UniqueFd file(open_regular_file_for_read(path, &size));
  const int fd = file.get();
  if (fd < 0) return std::nullopt;
  if (size == 0) return std::string();
  const bool windowed = size > kJsonlTailWindow;
  // A file of 1,048,600 bytes is read from offset 24; one of exactly 1,048,576 is read whole and
  // keeps its first line.
  const off_t start = windowed ? static_cast<off_t>(size - kJsonlTailWindow) : 0;

  std::string bytes(kJsonlTailWindow, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of file: one shorter than the window, or cut since its size was taken, keeps what was
    // read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (windowed) {
    const auto newline = bytes.find('\n');
    if (newline == std::string::npos) return std::string();
    bytes.erase(0, newline + 1);
  }
  return make_valid_utf8(bytes);
}

void for_each_jsonl_tail_value(const std::filesystem::path& path,
                               const std::function<void(Json&&)>& take) {
  for (const std::filesystem::path& file : {rotated_jsonl_path(path), path}) {
    const std::optional<std::string> text = read_bounded_jsonl_tail(file);
    if (!text) continue;
    std::string_view rest = *text;
    // A last line with no line feed is still parsed: substr(0, npos) takes it whole, and the
    // emptied rest ends the loop.
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = trim_unicode(line);
      if (line.empty()) continue;
      if (auto value = parse_json_strict(line)) take(std::move(*value));
    }
  }
}

}  // namespace sorvik::lab
