#include "sorvik_common/jsonl.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "sorvik_common/files.hpp"

namespace sorvik {

std::filesystem::path rotated_jsonl_path(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  rotated += ".1";
  return rotated;
}

namespace {

std::atomic<std::int64_t> g_lock_wait_ms{10'000};

// A writer holds the lock for one append; one stopped mid-append must not
// hang every other writer (the launcher, the engine's handlers) for good.
// 0 when locked, 1 when the wait ran out, -1 with errno on an error.
int lock_within_limit(int fd) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lock_wait_ms.load());
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return 1;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The advisory lock of a journal's live file, released on destruction.
class JournalLock {
 public:
  JournalLock() = default;
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;
  ~JournalLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    fd_ = -1;
  }

  // A writer that waited while another rolled the file over holds the lock
  // of the predecessor; it then takes the new live file's lock instead.
  Status acquire(const std::filesystem::path& path) {
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const int fd = open_regular_file_for_write(path, O_WRONLY | O_APPEND);
      if (fd < 0) return fail(errno_error(errno, "open " + path.string()));
      const int rc = lock_within_limit(fd);
      struct stat held {};
      struct stat live {};
      const bool same = rc == 0 && ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &live) == 0 &&
                        live.st_dev == held.st_dev && live.st_ino == held.st_ino;
      if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (rc > 0)
          return fail("lock " + path.string() + ": another writer held it for over " +
                      std::to_string(g_lock_wait_ms.load()) + " ms");
        return fail(errno_error(err, "lock " + path.string()));
      }
      if (same) {
        release();
        fd_ = fd;
        return {};
      }
      ::close(fd);
    }
    return fail("journal " + path.string() + " keeps being replaced");
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

void set_journal_lock_wait_for_test(std::chrono::milliseconds wait) {
  g_lock_wait_ms.store(wait.count());
}

Status append_jsonl_rotated(const std::filesystem::path& path, std::string_view line,
                            std::uint64_t cap) {
  if (path.has_parent_path()) SORVIK_TRY_STATUS(ensure_dir_0700(path.parent_path()));
  JournalLock lock;
  SORVIK_TRY_STATUS(lock.acquire(path));
  struct stat st {};
  if (::fstat(lock.fd(), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t needed = static_cast<std::uint64_t>(line.size()) + 1;
    if (size > cap || needed > cap - size) {
      const std::filesystem::path rotated = rotated_jsonl_path(path);
      bool renamed = std::rename(path.c_str(), rotated.c_str()) == 0;
      if (!renamed) {
        std::remove(rotated.c_str());
        renamed = std::rename(path.c_str(), rotated.c_str()) == 0;
      }
      if (renamed) {
        // Writers that open the new live file from here on lock it, so it is
        // locked too before the line goes in; the old lock is kept till then.
        (void)lock.acquire(path);
      } else {
        // Losing the journal's history must not go unnoticed.
        std::fprintf(stderr, "journal %s could not be rotated; emptied it\n", path.c_str());
        (void)write_secret_file_0600(path, "");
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

}  // namespace sorvik
