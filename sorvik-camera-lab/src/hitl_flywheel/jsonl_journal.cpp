/*
 * Names the rotated sibling of a journal and reads at most the last kJsonlTailWindow bytes of one;
 * a failed open or read gives nullopt, an empty file an empty string.
 */
#include "hitl_flywheel/jsonl_journal.hpp"

#include <unistd.h>

#include <cerrno>

#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {

std::filesystem::path rotated_jsonl_path(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  // Appends to the name itself: log.jsonl becomes log.jsonl.1.
  rotated += ".1";
  return rotated;
}

std::optional<std::string> read_bounded_jsonl_tail(const std::filesystem::path& path) {
  std::uint64_t size = 0;
  UniqueFd file(open_regular_file_for_read(path, &size));
  const int fd = file.get();
  if (fd < 0) return std::nullopt;
  if (size == 0) return std::string();
  const bool windowed = size > kJsonlTailWindow;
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
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (windowed) {
    // The window may open mid-line, so everything through the first line break goes, even when the
    // window happens to start on a boundary.
    const auto newline = bytes.find('\n');
    if (newline == std::string::npos) return std::string();
    bytes.erase(0, newline + 1);
  }
  return make_valid_utf8(bytes);
}

}  // namespace sorvik::lab
