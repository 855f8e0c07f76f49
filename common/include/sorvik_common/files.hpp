#pragma once
// File helpers: owner-only directories and files, crash-safe replacement,
// size-capped reads and in-place appends for journals.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik {

// Creates the directory with any missing parents, then narrows the directory
// itself to 0700 (an existing one too). Parents keep the umask default.
Status ensure_dir_0700(const std::filesystem::path& dir);

// Writes the file in place, owner-only from its first byte: created with 0600,
// an existing file is narrowed to 0600 before anything is written. Symbolic
// links at the final component are refused. The parent directory is made 0700.
Status write_secret_file_0600(const std::filesystem::path& path, std::string_view bytes);

struct AtomicWriteOptions {
  bool sync = false;  // force the data to stable storage before the rename
};

// Replaces the file atomically: a 0600 temporary file in the same directory,
// written fully (and synced when asked), then renamed over the target. On any
// failure the old file is left untouched and the temporary file removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         AtomicWriteOptions options = {});

// Reads a whole file, refusing files larger than max_bytes.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Reads at most the last max_bytes of a file (the whole file when smaller).
Result<std::string> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// Appends bytes to a journal, creating it with mode 0600.
Status append_file_0600(const std::filesystem::path& path, std::string_view bytes);

// Moves an unreadable state file aside ("<name>.corrupt-<unix ms>") so that a
// fresh default never overwrites it. Returns the new path.
Result<std::filesystem::path> set_aside_file(const std::filesystem::path& path);

}  // namespace sorvik
