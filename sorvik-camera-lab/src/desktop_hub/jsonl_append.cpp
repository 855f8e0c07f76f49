/*
 * Appends a line to a size-capped journal, renaming a full file aside first so that the new line
 * starts a fresh one.
 */
#include "desktop_hub/jsonl_append.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "hitl_flywheel/jsonl_journal.hpp"
#include "sorvik_common/files.hpp"

namespace sorvik::lab {

Status append_jsonl_rotated(const std::filesystem::path& path, std::string_view line,
                            std::uint64_t cap) {
  if (path.has_parent_path()) SORVIK_TRY_STATUS(ensure_dir_0700(path.parent_path()));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t needed = static_cast<std::uint64_t>(line.size()) + 1;
    // Testing size > cap first keeps cap - size from wrapping. With cap 100 and size 90, a 9-byte
    // line needs 10 and still fits; a 10-byte line needs 11 and rolls over.
    if (size > cap || needed > cap - size) {
      const std::filesystem::path rotated = rotated_jsonl_path(path);
      if (std::rename(path.c_str(), rotated.c_str()) != 0) {
        std::remove(rotated.c_str());
        if (std::rename(path.c_str(), rotated.c_str()) != 0) (void)write_secret_file_0600(path, "");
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

}  // namespace sorvik::lab
