#pragma once
// File helpers: owner-only directories and files, crash-safe replacement,
// size-capped reads and in-place appends for journals.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
  bool sync = false;             // force the data to stable storage before the rename
  bool parent_dir_0700 = false;  // create the target's directory first (ensure_dir_0700)
  // The temporary file's name in the target's directory, for writers whose
  // file format names it; empty: a hidden random name. A named temporary file
  // left by an earlier run is truncated, not refused, unless `temp_exclusive`.
  std::string temp_name;
  bool temp_exclusive = false;
  // The replaced file's mode; a wider one (0644 for public certificates) is
  // set only once the data is written.
  unsigned mode = 0600;
};

// Replaces the file atomically: a 0600 temporary file in the same directory,
// written fully (and synced when asked, the directory too after the rename),
// then renamed over the target. On any failure the old file is left untouched
// and the temporary file removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         AtomicWriteOptions options = {});

// The step at which an atomic replacement failed, for callers whose own
// messages tell writing the temporary file apart from the rename.
struct AtomicWriteFailure {
  enum class Step { write_temp, rename };
  Step step = Step::write_temp;
  Error error;
};
std::expected<void, AtomicWriteFailure> write_file_atomic_detailed(
    const std::filesystem::path& path, std::string_view bytes, AtomicWriteOptions options = {});

// The content handed over in pieces, so a large file is written without
// holding it whole; the producer's failure (or the sink's) abandons the write
// like any other, leaving the old file in place.
using ChunkSink = std::function<Status(std::string_view piece)>;
using ContentProducer = std::function<Status(const ChunkSink& sink)>;
std::expected<void, AtomicWriteFailure> write_file_atomic_streamed(
    const std::filesystem::path& path, const ContentProducer& produce,
    AtomicWriteOptions options = {});

// Owns a file descriptor (negative: none) and closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  // Gives up ownership, for a caller that closes it and checks the result.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes all the bytes to the descriptor, retrying short writes and EINTR;
// `what` names the write in the error.
Status write_all(int fd, std::string_view bytes, const std::string& what);

// Opens a file for reading without ever waiting in open(): a FIFO or a device
// is opened non-blocking and, like a directory, refused as missing (ENOENT).
// Returns the descriptor (the caller closes it) and the file's size in *size,
// or -1 with errno set.
int open_regular_file_for_read(const std::filesystem::path& path, std::uint64_t* size);
// The size of the regular file at `path`, links followed (a status read
// only, nothing opened); nothing when it is missing or anything else.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);
// The same for writing (access_flags O_WRONLY or O_RDWR): created 0600, never
// following a final symbolic link, anything but a regular file refused (EINVAL).
int open_regular_file_for_write(const std::filesystem::path& path, int access_flags);

// Reads a whole file, refusing files larger than max_bytes.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);
// The same for a regular file already open for reading (read from its start)
// whose fstat gave file_size; `path` only names it in error texts.
Result<std::string> read_open_file_bounded(int fd, std::uint64_t file_size,
                                           const std::filesystem::path& path,
                                           std::size_t max_bytes);

// Reads at most the last max_bytes of a file (the whole file when smaller).
Result<std::string> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);
// Reads at most the first max_bytes of a regular file (the whole file when
// smaller); *cut says whether bytes were left unread.
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes,
                                   bool* cut = nullptr);

// Removes the temporary files that write_file_atomic left beside target when
// a process died between creating and renaming them, but only those last
// changed at least min_age ago: another process may be writing one right now.
// Other files' temporaries are left alone. Failures are ignored.
void remove_stale_atomic_temps(const std::filesystem::path& target, std::chrono::seconds min_age);

// The same for the regular files of `dir` that `is_temp` names, for writers
// whose temporary names follow a pattern of their own.
void remove_stale_temps(const std::filesystem::path& dir, std::chrono::seconds min_age,
                        const std::function<bool(std::string_view name)>& is_temp);

// How old a leftover temporary file must be before a loading store removes it.
inline constexpr std::chrono::seconds kStaleAtomicTempAge{600};

// The same for every target in `dir`: a folder of many atomically written
// files (frames, snapshots) whose writers may have been killed mid-write.
void remove_stale_atomic_temps_in(const std::filesystem::path& dir, std::chrono::seconds min_age);

// The same for temporaries written under a name of their own
// (AtomicWriteOptions::temp_name): the files of `dir` whose names begin with
// `prefix`.
void remove_stale_named_temps(const std::filesystem::path& dir, std::string_view prefix,
                              std::chrono::seconds min_age);

// Keeps the `keep` entries of `dir` whose names sort last in byte order (the
// newest, for names that begin with a time stamp) among those `counts`
// accepts, and removes the older ones. Names beginning with "." (writes in
// progress) never count; folders and the entry named `spare` (a file just
// written, whatever the clock said) are never removed. Failures are ignored.
void prune_oldest_by_name(const std::filesystem::path& dir, std::size_t keep,
                          const std::function<bool(std::string_view name)>& counts,
                          std::string_view spare = {});

// Appends bytes to a journal, creating it with mode 0600; only regular files
// are written. When the bytes are a line and the file ends in a fragment (a
// write cut short before), the line starts on a new line instead of being
// glued to it.
Status append_file_0600(const std::filesystem::path& path, std::string_view bytes);

// Appends the bytes exactly as given (no line guard), for binary files that
// only grow, creating the file with mode 0600; only regular files are written.
Status append_bytes_0600(const std::filesystem::path& path, std::string_view bytes);

// Stores the bytes under the first free name of name_for(0), name_for(1), …
// (at most `attempts` names) in `dir`, never replacing a file: they are
// written to a hidden temporary file (mode 0600) that is then moved into
// place by a rename that refuses an existing name. Returns the name taken.
Result<std::string> write_file_under_free_name(
    const std::filesystem::path& dir, std::string_view bytes,
    const std::function<std::string(std::size_t attempt)>& name_for, std::size_t attempts);

// Moves an unreadable state file aside ("<name>.corrupt-<unix ms>") so that a
// fresh default never overwrites it. Returns the new path.
Result<std::filesystem::path> set_aside_file(const std::filesystem::path& path);

// Removes a tree without following any symbolic link, at the top or inside
// (a link is removed as a link, never what it points at). Missing is success.
Status remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace sorvik
