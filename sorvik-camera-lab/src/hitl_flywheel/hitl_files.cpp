/*
 * Writes private files through a uniquely named temporary and a rename, and reads whole files up
 * to a given size. The name builder and the name check must agree on one form, because the check
 * decides which leftovers the start-up may clean away. A read ends in one of four outcomes, so a
 * caller can tell a missing file from one that is too large or broken.
 */
#include "hitl_flywheel/hitl_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Together with the process id it keeps two writes of the same target from sharing a temporary.
std::atomic<std::uint64_t> g_temp_counter{1};

// ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
bool is_absent(int err) {
  return err == ENOENT || err == ENOTDIR;
}

}  // namespace

std::string hitl_temp_file_name(const fs::path& target, std::uint64_t counter) {
  std::string name = target.filename().string();
  // Falls back to a fixed name where the target has no usable one.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "hitl-data";
  return "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter);
}

bool is_hitl_temp_file_name(std::string_view name) {
  // Cuts a trailing ".<digits>" off the captured name; it fails on an empty number or a character
  // that is not a digit.
  auto strip_number = [&name] {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (char c : name.substr(dot + 1))
      if (c < '0' || c > '9') return false;
    name = name.substr(0, dot);
    return true;
  };
  if (name.size() < 2 || name.front() != '.') return false;
  // Works from the right, since the target's name may hold dots itself: ".session.json.tmp.812.7"
  // loses "7", then "812", and leaves ".session.json.tmp".
  if (!strip_number() || !strip_number()) return false;
  // Above five bytes there is at least one byte of name between the leading dot and ".tmp".
  return name.size() > 5 && name.ends_with(".tmp");
}

Status write_atomic_secret_0600(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename() || path == path.root_path())
    return fail("missing parent directory for atomic write");
  if (auto dir = ensure_dir_0700(parent); !dir)
    return fail("ensure private dir: " + dir.error().chain());
  // Relaxed order is enough: the number only has to be unique and guards no other data.
  const std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  auto written = write_file_atomic_detailed(
      path, bytes, {.sync = true, .temp_name = hitl_temp_file_name(path, counter)});
  if (!written) {
    const bool rename = written.error().step == AtomicWriteFailure::Step::rename;
    return fail((rename ? "atomic rename failed: " : "write temp file: ") +
                written.error().error.root_message());
  }
  ::chmod(path.c_str(), 0600);
  return {};
}

BoundedFileRead read_bounded_file_checked(const fs::path& path, std::uint64_t limit) {
  std::uint64_t size = 0;
  UniqueFd fd(open_regular_file_for_read(path, &size));
  if (fd.get() < 0) {
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    if (is_absent(err)) {
      // A directory is refused as missing by the opener; say what it is.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return BoundedFailed{std::strerror(EISDIR)};
      return BoundedMissing{};
    }
    return BoundedFailed{std::strerror(err)};
  }
  if (size == 0) return BoundedMissing{};
  if (size > limit) return BoundedTooLarge{size};
  // One byte past the limit is enough to tell a file that grew after it was
  // examined.
  const std::uint64_t cap = limit + 1;
  // The spare byte lets the end be found without growing: a 10-byte file is read into 11 bytes,
  // and the next read returns 0.
  std::string bytes(static_cast<std::size_t>(size + 1), '\0');
  std::size_t got = 0;
  while (got < cap) {
    // Reached only when the file grew after it was opened; the buffer doubles, but not past the
    // cap.
    if (got == bytes.size())
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, got * 2)));
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (is_absent(errno)) return BoundedMissing{};
      return BoundedFailed{std::strerror(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got == 0) return BoundedMissing{};
  if (got > limit) return BoundedTooLarge{got};
  return BoundedBytes{std::move(bytes)};
}

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace sorvik::lab
