#include "journal/jsonl_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {

std::filesystem::path rotated_jsonl_path(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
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
    const auto newline = bytes.find('\n');
    if (newline == std::string::npos) return std::string();
    bytes.erase(0, newline + 1);
  }
  return make_valid_utf8(bytes);
}

Status append_jsonl_rotated(const std::filesystem::path& path, std::string_view line,
                            std::uint64_t cap) {
  if (path.has_parent_path()) SORVIK_TRY_STATUS(ensure_dir_0700(path.parent_path()));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t needed = static_cast<std::uint64_t>(line.size()) + 1;
    if (size > cap || needed > cap - size) {
      const std::filesystem::path rotated = rotated_jsonl_path(path);
      if (std::rename(path.c_str(), rotated.c_str()) != 0) {
        std::remove(rotated.c_str());
        if (std::rename(path.c_str(), rotated.c_str()) != 0) {
          // Losing the journal's history must not go unnoticed.
          std::fprintf(stderr, "journal %s could not be rotated; emptied it\n", path.c_str());
          (void)write_secret_file_0600(path, "");
        }
      }
    }
  }
  std::string text(line);
  text.push_back('\n');
  SORVIK_TRY_STATUS(append_file_0600(path, text));
  // A journal first created by another writer (the launcher) is narrowed too.
  ::chmod(path.c_str(), 0600);
  return {};
}

void for_each_jsonl_tail_value(const std::filesystem::path& path,
                               const std::function<void(Json&&)>& take) {
  for (const std::filesystem::path& file : {rotated_jsonl_path(path), path}) {
    const std::optional<std::string> text = read_bounded_jsonl_tail(file);
    if (!text) continue;
    std::string_view rest = *text;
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
