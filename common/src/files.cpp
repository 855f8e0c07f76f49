/*
 * Reads, writes, replaces, prunes and removes files through POSIX calls, handing failures back as
 * errors built from errno. Reads and in-place writes open through open_regular_only, which turns
 * away FIFOs, devices and directories. Replacing writes fill a hidden temporary file in the
 * target's own directory and rename it into place, so the target name holds either the old content
 * or the complete new one. The stale-temp sweeps recognise those temporaries by the name pattern
 * built here, so the marker, the suffix format and atomic_temp_target must change together.
 */
#include "sorvik_common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "sorvik_common/clock.hpp"

namespace sorvik {
namespace fs = std::filesystem;
namespace {

// Loops because pread may return fewer bytes than asked. The position is passed with each call, so
// the descriptor's own offset is neither used nor moved. Reaching the end early is not an error:
// the result is then shorter than `len`, and callers judge by its size.
Result<std::string> read_range(int fd, off_t offset, std::size_t len, const std::string& what) {
  std::string out(len, '\0');
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, what));
    }
    if (n == 0) break;  // the file shrank while we read
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffixDigits = 16;

// Seeds one generator per thread, so no lock is needed. The zero padding matters:
// atomic_temp_target looks for exactly 16 lowercase hex digits, and the buffer has one more byte
// for the terminator.
std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[kTempSuffixDigits + 1];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// "." + target name + ".tmp-" + the suffix: exactly what write_file_atomic makes.
// ".<target>.tmp-<16 hex digits>", the name write_file_atomic writes first;
// the target's own name is that part, whatever it is.
std::optional<std::string_view> atomic_temp_target(std::string_view name) {
  // The shortest match is 1 + 5 + 16 = 22 characters, which also keeps the subtractions below from
  // wrapping around.
  if (name.size() < 1 + kTempMarker.size() + kTempSuffixDigits || name.front() != '.') return {};
  const std::string_view digits = name.substr(name.size() - kTempSuffixDigits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  // Counted from the end, so a target name that itself contains ".tmp-" still parses. For
  // ".a.tmp-0123456789abcdef" (23 characters) the marker is at 23 - 16 - 5 = 2 and the target is
  // the one character "a". The view returned points into `name` and lives no longer than it.
  const std::size_t marker = name.size() - kTempSuffixDigits - kTempMarker.size();
  if (name.substr(marker, kTempMarker.size()) != kTempMarker) return {};
  return name.substr(1, marker - 1);
}

bool is_atomic_temp_of(std::string_view name, std::string_view target_name) {
  auto target = atomic_temp_target(name);
  return target && *target == target_name;
}

// Opens non-blocking, so a FIFO in the file's place cannot hold the caller in
// open() (for writing it fails at once without a reader); anything but a
// regular file is refused with `not_regular` as errno. For regular files the
// flag changes nothing, so it stays set.
int open_regular_only(const fs::path& path, int flags, int not_regular, std::uint64_t* size) {
  // The mode 0600 counts only when `flags` holds O_CREAT and the file is new; an existing file
  // keeps its mode.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The check is made on the open descriptor rather than the path, so the file judged is the one
  // the caller gets.
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : not_regular;
  if (err != 0) {
    ::close(fd);
    // Set again after close, which may change errno; callers build their message from it.
    errno = err;
    return -1;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

}  // namespace

// A symbolic link as the last path component makes the open fail instead of being followed.
// Existing content is kept unless the caller passes O_TRUNC or truncates later.
int open_regular_file_for_write(const fs::path& path, int access_flags) {
  return open_regular_only(path, access_flags | O_CREAT | O_NOFOLLOW, EINVAL, nullptr);
}

// A negative value, as left by a failed open, is skipped. The result of close is lost here, so
// writers that need it call close on release() themselves.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Missing parents are created with the default mode; the chmod narrows just `dir` itself, and does
// so for a directory that already existed too.
Status ensure_dir_0700(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errno_error(ec.value(), "create private dir " + dir.string()));
  if (::chmod(dir.c_str(), 0700) != 0)
    return fail(errno_error(errno, "chmod 0700 " + dir.string()));
  return {};
}

// Writes in place, not through a temporary file, so a failure midway leaves the file empty or
// partly written. The parent directory is narrowed to 0700 as well, which affects whatever else is
// kept in it.
Status write_secret_file_0600(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) SORVIK_TRY_STATUS(ensure_dir_0700(path.parent_path()));
  UniqueFd fd(open_regular_file_for_write(path, O_WRONLY));
  if (fd.get() < 0) return fail(errno_error(errno, "open secret file " + path.string()));
  // Narrow an existing wider file before the secret goes into it.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno_error(errno, "chmod 0600 " + path.string()));
  // Truncation is a separate step instead of O_TRUNC at open, so a file whose mode cannot be
  // narrowed keeps its old content.
  if (::ftruncate(fd.get(), 0) != 0)
    return fail(errno_error(errno, "write secret file " + path.string()));
  SORVIK_TRY_STATUS(write_all(fd.get(), bytes, "write secret file " + path.string()));
  // Some file systems report a failed write only at close, so the result counts as part of the
  // write.
  if (::close(fd.release()) != 0)
    return fail(errno_error(errno, "write secret file " + path.string()));
  return {};
}

// Turns the bytes into a producer that sends a single piece. Capturing the view is enough, because
// the producer runs before this call returns.
std::expected<void, AtomicWriteFailure> write_file_atomic_detailed(const fs::path& path,
                                                                   std::string_view bytes,
                                                                   AtomicWriteOptions options) {
  return write_file_atomic_streamed(
      path, [bytes](const ChunkSink& sink) { return sink(bytes); }, std::move(options));
}

// Steps run in a fixed order: create the temporary file, fill it, set its mode, sync, close,
// rename. Until the rename the target is untouched, and the Step in the failure tells whether the
// rename was what failed.
std::expected<void, AtomicWriteFailure> write_file_atomic_streamed(const fs::path& path,
                                                                   const ContentProducer& produce,
                                                                   AtomicWriteOptions options) {
  using Step = AtomicWriteFailure::Step;
  if (options.parent_dir_0700 && path.has_parent_path())
    if (auto made = ensure_dir_0700(path.parent_path()); !made)
      return std::unexpected(AtomicWriteFailure{Step::write_temp, std::move(made).error()});
  // The temporary file shares the target's directory because rename cannot cross file systems. A
  // bare "state.json" gives "./.state.json.tmp-" plus 16 hex digits.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const bool named = !options.temp_name.empty();
  fs::path tmp =
      named ? dir / options.temp_name
            : dir / ("." + path.filename().string() + std::string(kTempMarker) + temp_suffix());
  // A caller's own name may be left over from an earlier run, so it is emptied and reused unless
  // temp_exclusive is set. A random name must be new.
  const int exclusive = named && !options.temp_exclusive ? O_TRUNC : O_EXCL;
  // The error argument is built before this runs, so the unlink cannot disturb the errno it was
  // made from.
  auto cleanup_fail = [&](Step step, Error e) {
    ::unlink(tmp.c_str());
    return std::unexpected(
        AtomicWriteFailure{step, std::move(e).context("replace " + path.string())});
  };
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | exclusive | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Returns without cleanup_fail: with O_EXCL the file in the way may belong to another writer and
  // must not be unlinked.
  if (fd.get() < 0)
    return std::unexpected(AtomicWriteFailure{
        Step::write_temp, errno_error(errno, "create temporary file " + tmp.string())});
  // A leftover named file may carry a wider mode than a fresh one.
  if (named && ::fchmod(fd.get(), 0600) != 0)
    return cleanup_fail(Step::write_temp, errno_error(errno, "chmod 0600 " + tmp.string()));
  const ChunkSink sink = [&](std::string_view piece) {
    return write_all(fd.get(), piece, "write " + tmp.string());
  };
  // The producer's result decides whether the file goes on to the rename, so a producer must pass
  // on a failure it gets from the sink. One that swallows it would put a short file in place.
  if (auto w = produce(sink); !w) return cleanup_fail(Step::write_temp, w.error());
  // Applied after the content is written and through fchmod, so the umask does not alter the
  // requested mode.
  if (options.mode != 0600 && ::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0)
    return cleanup_fail(Step::write_temp, errno_error(errno, "chmod " + tmp.string()));
  // Data has to reach the disk before the rename; otherwise a crash could leave the target name on
  // a file without its content.
  if (options.sync && ::fdatasync(fd.get()) != 0)
    return cleanup_fail(Step::write_temp, errno_error(errno, "sync " + tmp.string()));
  if (::close(fd.release()) != 0)
    return cleanup_fail(Step::write_temp, errno_error(errno, "close " + tmp.string()));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return cleanup_fail(Step::rename, errno_error(errno, "rename " + tmp.string()));
  if (options.sync) {
    // Make the rename itself durable.
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored: the new file is already in place, and reporting a failure now would
    // suggest the old one is still there.
    if (dfd.get() >= 0) ::fsync(dfd.get());
  }
  return {};
}

// Drops the Step; callers that must tell a failed rename from a failed write use
// write_file_atomic_detailed.
Status write_file_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options) {
  auto written = write_file_atomic_detailed(path, bytes, std::move(options));
  if (!written) return fail(std::move(written).error().error);
  return {};
}

// Symbolic links are followed here, unlike for writing. A directory or device is reported as
// ENOENT, so callers treat it like a missing file. `size` is set only when the open succeeds.
int open_regular_file_for_read(const fs::path& path, std::uint64_t* size) {
  return open_regular_only(path, O_RDONLY, ENOENT, size);
}

// Nothing is returned both for a path that cannot be inspected and for one that is not a regular
// file; an empty file gives 0.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The size comes from the descriptor that is then read, so replacing the path in between cannot
// pair one file's size with another's content.
Result<std::string> read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  std::uint64_t file_size = 0;
  UniqueFd fd(open_regular_file_for_read(path, &file_size));
  if (fd.get() < 0) return fail(errno_error(errno, "open " + path.string()));
  return read_open_file_bounded(fd.get(), file_size, path, max_bytes);
}

// Reads from offset 0 whatever the descriptor's position, and leaves closing it to the caller.
Result<std::string> read_open_file_bounded(int fd, std::uint64_t file_size, const fs::path& path,
                                           std::size_t max_bytes) {
  if (file_size > max_bytes)
    return fail(path.string() + " is " + std::to_string(file_size) + " bytes, over the limit of " +
                std::to_string(max_bytes));
  auto size = static_cast<std::size_t>(file_size);
  if (size == 0) {
    // Kernel files (/proc, /sys) report no size but have content: read them
    // to their end in small steps, still within the limit.
    std::string out;
    for (;;) {
      // read_range fills the whole 4096 bytes unless the file ends, so an empty piece means the
      // end. With a limit of 5000, a second full piece makes 8192 bytes and the read fails. An
      // ordinary empty file returns an empty string after one step.
      auto piece = read_range(fd, static_cast<off_t>(out.size()), 4096, "read " + path.string());
      if (!piece) return piece;
      if (piece->empty()) break;
      out += *piece;
      if (out.size() > max_bytes)
        return fail(path.string() + " grew over the limit of " + std::to_string(max_bytes) +
                    " bytes");
    }
    return out;
  }
  // Read one byte past the size so a file that grew is still caught.
  auto data = read_range(fd, 0, size + 1, "read " + path.string());
  if (!data) return data;
  // With a size and a limit of 10, 11 bytes are asked for, and getting all 11 is over the limit. A
  // file that shrank comes back shorter without an error.
  if (data->size() > max_bytes)
    return fail(path.string() + " grew over the limit of " + std::to_string(max_bytes) + " bytes");
  return data;
}

// Cuts at a byte, not at a line: for 100 bytes and a limit of 30 it reads 30 bytes from offset 70,
// which may be mid-line. Bytes appended after the open are not included.
Result<std::string> read_file_tail(const fs::path& path, std::size_t max_bytes) {
  std::uint64_t file_size = 0;
  UniqueFd fd(open_regular_file_for_read(path, &file_size));
  if (fd.get() < 0) return fail(errno_error(errno, "open " + path.string()));
  auto size = static_cast<std::size_t>(file_size);
  std::size_t len = size < max_bytes ? size : max_bytes;
  return read_range(fd.get(), static_cast<off_t>(size - len), len, "read " + path.string());
}

Result<std::string> read_file_head(const fs::path& path, std::size_t max_bytes, bool* cut) {
  std::uint64_t file_size = 0;
  UniqueFd fd(open_regular_file_for_read(path, &file_size));
  if (fd.get() < 0) return fail(errno_error(errno, "open " + path.string()));
  // Compared in 64 bits before narrowing, so a huge file cannot wrap to a small length.
  const std::uint64_t want = std::min<std::uint64_t>(file_size, max_bytes);
  auto data = read_range(fd.get(), 0, static_cast<std::size_t>(want), "read " + path.string());
  if (!data) return data;
  // Judged by the size at open, and left unset when the read fails.
  if (cut != nullptr) *cut = file_size > max_bytes;
  return data;
}

// The age limit protects temporaries that another writer is still filling. At a clock of 100000 ms
// and a minimum age of 60 s, files last modified at or before 40000 ms go. Errors are dropped: a
// directory that cannot be listed ends the sweep quietly.
void remove_stale_temps(const fs::path& dir, std::chrono::seconds min_age,
                        const std::function<bool(std::string_view)>& is_temp) {
  const std::int64_t newest_removed_ms =
      now_unix_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(min_age).count();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (!is_temp(entry.filename().native())) continue;
    struct stat st {};
    // lstat does not follow links, so a link with a matching name is skipped, as are directories.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t changed_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (changed_ms <= newest_removed_ms) ::unlink(entry.c_str());
  }
}

// Matches the target's exact name, so sweeping for "a" leaves the temporaries of "a.b" alone. A
// path without a file name does nothing.
void remove_stale_atomic_temps(const fs::path& target, std::chrono::seconds min_age) {
  const std::string target_name = target.filename().string();
  if (target_name.empty()) return;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  remove_stale_temps(dir, min_age,
                     [&](std::string_view name) { return is_atomic_temp_of(name, target_name); });
}

void remove_stale_atomic_temps_in(const fs::path& dir, std::chrono::seconds min_age) {
  remove_stale_temps(dir, min_age,
                     [](std::string_view name) { return atomic_temp_target(name).has_value(); });
}

void remove_stale_named_temps(const fs::path& dir, std::string_view prefix,
                              std::chrono::seconds min_age) {
  // Every name starts with an empty prefix, so going on would remove all old regular files in the
  // directory.
  if (prefix.empty()) return;
  remove_stale_temps(dir, min_age, [&](std::string_view name) { return name.starts_with(prefix); });
}

// "Oldest" means first in byte order, so names must sort by age, for example by a fixed-width time
// at the front.
void prune_oldest_by_name(const fs::path& dir, std::size_t keep,
                          const std::function<bool(std::string_view name)>& counts,
                          std::string_view spare) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Hidden names are left out, so temporaries of write_file_atomic neither use up a place in
    // `keep` nor get removed here.
    if (!name.starts_with('.') && counts(name)) entries.push_back(it->path());
  }
  // After a listing error the entries are incomplete, and nothing is removed on that basis.
  if (ec || entries.size() <= keep) return;
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  // With 5 entries and `keep` 3, indexes 0 and 1 are visited.
  for (std::size_t i = 0; i + keep < entries.size(); ++i) {
    // The spared entry is not made up for by removing a newer one, so one more than `keep` may
    // remain.
    if (!spare.empty() && entries[i].filename().native() == spare) continue;
    std::error_code entry_ec;
    // fs::remove would delete an empty directory, so directories are passed over, though they
    // count towards `keep`. A link to a directory is not followed and goes like a file.
    if (fs::symlink_status(entries[i], entry_ec).type() == fs::file_type::directory) continue;
    fs::remove(entries[i], entry_ec);
  }
}

// O_APPEND puts each write at the current end of the file, even with other writers. Unlike
// append_file_0600, it does nothing about an unfinished last line.
Status append_bytes_0600(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(open_regular_file_for_write(path, O_WRONLY | O_APPEND));
  if (fd.get() < 0) return fail(errno_error(errno, "open " + path.string()));
  SORVIK_TRY_STATUS(write_all(fd.get(), bytes, "append " + path.string()));
  (void)::close(fd.release());
  return {};
}

// Writes the content once, then tries names until one is free, and returns the name taken. An
// existing file is never overwritten.
Result<std::string> write_file_under_free_name(
    const fs::path& dir, std::string_view bytes,
    const std::function<std::string(std::size_t attempt)>& name_for, std::size_t attempts) {
  if (attempts == 0) return fail("no name to write under in " + dir.string());
  const std::string first = name_for(0);
  // The temporary name is the one write_file_atomic uses, so the stale-temp
  // sweeps and the name-based pruning treat it alike.
  const fs::path tmp = dir / ("." + first + std::string(kTempMarker) + temp_suffix());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(errno_error(errno, "create temporary file " + tmp.string()));
  auto cleanup_fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto w = write_all(fd.get(), bytes, "write " + tmp.string()); !w)
    return cleanup_fail(w.error());
  if (::close(fd.release()) != 0) return cleanup_fail(errno_error(errno, "close " + tmp.string()));
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    std::string name = attempt == 0 ? first : name_for(attempt);
    const fs::path target = dir / name;
    // A plain rename would silently replace a file that took the name first; with this flag it
    // fails with EEXIST.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace rename: link refuses a taken
      // name just as well.
      if (::link(tmp.c_str(), target.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return name;
      }
      err = errno;
    }
    // EEXIST alone moves on to the next name; another error would not be cured by a new name.
    if (err != EEXIST) return cleanup_fail(errno_error(err, "rename " + tmp.string()));
  }
  return cleanup_fail(Error("no free name for " + first + " in " + dir.string()));
}

Status append_file_0600(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(open_regular_file_for_write(path, O_WRONLY | O_APPEND));
  if (fd.get() < 0) return fail(errno_error(errno, "open " + path.string()));
  // A line cut short earlier (full disk, a kill mid-write) is left as it is;
  // the next line starts on a line of its own instead of being glued to it.
  // Nothing is ever cut back: another writer may have appended meanwhile.
  // The last byte is read through a descriptor of its own, so a journal that
  // may be written but not read still takes appends.
  char last = '\n';
  // The check is for whole lines. Bytes without a final newline are appended as they are.
  if (bytes.ends_with('\n')) {
    std::uint64_t size = 0;
    UniqueFd reader(open_regular_file_for_read(path, &size));
    // If the last byte cannot be read, the file is treated as ending in a newline and the entry
    // goes in unguarded.
    if (reader.get() < 0 || size == 0 ||
        ::pread(reader.get(), &last, 1, static_cast<off_t>(size - 1)) != 1)
      last = '\n';
  }
  // The newline and the entry share one buffer, so they start out in a single write. After "ab",
  // appending "cd\n" writes "\ncd\n".
  const std::string guarded = last != '\n' ? "\n" + std::string(bytes) : std::string();
  SORVIK_TRY_STATUS(write_all(fd.get(), guarded.empty() ? bytes : std::string_view(guarded),
                              "append " + path.string()));
  // Every byte is in the file: a failing close must not make the caller
  // retry and store the entry twice.
  (void)::close(fd.release());
  return {};
}

// Stays in the same directory, so the rename does not cross file systems. The time in milliseconds
// keeps names apart; an equal name already there would be replaced.
Result<fs::path> set_aside_file(const fs::path& path) {
  fs::path target = path;
  target += ".corrupt-" + std::to_string(now_unix_ms());
  if (::rename(path.c_str(), target.c_str()) != 0)
    return fail(errno_error(errno, "set aside " + path.string()));
  return target;
}

namespace {

// Empties the open directory entry by entry, each looked at without
// following links; the first error (an errno value) or 0.
int remove_entries_at(int dir_fd) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is used and
  // `dir_fd` stays open for the calls below.
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return errno;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return err;
  }
  // Names are gathered before anything is removed, so deletions cannot disturb the listing, and
  // the listing is closed before descending.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // The first error is kept while the remaining entries are still tried, so as much as possible is
  // removed.
  int failure = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // ENOENT means something else removed the entry first, which is the wanted outcome.
      if (errno != ENOENT && failure == 0) failure = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes this fail if the directory was swapped for a link since the fstatat, so
      // the descent stays inside the tree.
      const int child =
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (failure == 0) failure = errno;
        continue;
      }
      const int inner = remove_entries_at(child);
      ::close(child);
      // A directory that could not be emptied is left, since removing it would fail and add
      // nothing to the first error.
      if (inner != 0) {
        if (failure == 0) failure = inner;
        continue;
      }
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && failure == 0)
        failure = errno;
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT && failure == 0) {
      failure = errno;
    }
  }
  return failure;
}

}  // namespace

// Repeats until all bytes are taken, since write may accept only part. On failure some bytes may
// already be written. Empty input makes no system call and succeeds.
Status write_all(int fd, std::string_view bytes, const std::string& what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, what));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A path that does not exist counts as success. A symbolic link is removed itself, and what it
// points to is untouched.
Status remove_tree_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error(errno, "inspect " + path.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(errno_error(errno, "remove " + path.string()));
    return {};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno, "open " + path.string()));
  const int inner = remove_entries_at(fd);
  ::close(fd);
  // Uses the errno value handed back, because the close in between may have changed errno.
  if (inner != 0) return fail(errno_error(inner, "empty " + path.string()));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
    return fail(errno_error(errno, "remove " + path.string()));
  return {};
}

}  // namespace sorvik
