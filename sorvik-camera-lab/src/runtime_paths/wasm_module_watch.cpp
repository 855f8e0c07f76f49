#include "runtime_paths/wasm_module_watch.hpp"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Entries appearing, vanishing or changing type or access under a folder on
// the way, and the folder itself moving away.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// A candidate file written, truncated or relinked through any of its names.
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

std::optional<std::uintmax_t> look_up(const RuntimePaths& paths, const fs::path& engine_root) {
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(paths.resolve_wasm_path(engine_root), ec);
  if (ec) return std::nullopt;
  return bytes;
}

}  // namespace

WasmModuleWatch::~WasmModuleWatch() {
  if (int fd = fd_.load(); fd >= 0) ::close(fd);
}

std::optional<std::uintmax_t> WasmModuleWatch::size(const RuntimePaths& paths,
                                                    const fs::path& engine_root) const {
  if (plain_.load(std::memory_order_acquire)) return look_up(paths, engine_root);
  // The pending count is read before current_: an event consumed by another
  // thread was preceded by that thread clearing current_.
  if (int fd = fd_.load(std::memory_order_acquire); fd >= 0) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0 && current_.load()) {
      const std::int64_t bytes = size_.load(std::memory_order_relaxed);
      if (bytes == kUnreadable) return std::nullopt;
      return static_cast<std::uintmax_t>(bytes);
    }
  }

  std::lock_guard lock(mutex_);
  // Another caller gave up watching while this one waited for the lock.
  if (plain_.load(std::memory_order_acquire)) return look_up(paths, engine_root);
  current_.store(false);
  const int fd = fd_.load(std::memory_order_relaxed);
  if (!armed_ || drain_relevant_events()) {
    bool watching = fd >= 0;
    if (!watching) {
      const int created = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (created >= 0) fd_.store(created, std::memory_order_release);
      watching = created >= 0;
    }
    // Armed before the search, so a change during or after it is an event.
    armed_ = watching && arm(paths.wasm_path_candidates(engine_root));
    if (!armed_) {
      remove_watches();
      plain_.store(true, std::memory_order_release);
      return look_up(paths, engine_root);
    }
    const auto bytes = look_up(paths, engine_root);
    size_.store(bytes ? static_cast<std::int64_t>(std::min<std::uintmax_t>(*bytes, INT64_MAX))
                      : kUnreadable,
                std::memory_order_relaxed);
  }
  current_.store(true);
  const std::int64_t bytes = size_.load(std::memory_order_relaxed);
  if (bytes == kUnreadable) return std::nullopt;
  return static_cast<std::uintmax_t>(bytes);
}

// Watches every existing folder from the root down to each candidate and the
// candidate file itself, noting which entry names matter. False when a place
// cannot be watched exactly.
bool WasmModuleWatch::arm(const std::vector<fs::path>& candidates) const {
  remove_watches();
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(candidate, ec);
    if (ec) return false;
    std::vector<std::string> parts;
    for (const fs::path& part : absolute.relative_path()) parts.push_back(part.string());
    fs::path dir = absolute.root_path();
    std::size_t last = parts.size();
    while (last > 0 && (parts[last - 1].empty() || parts[last - 1] == ".")) --last;
    for (std::size_t i = 0; i < last; ++i) {
      const std::string& part = parts[i];
      if (part.empty() || part == ".") continue;
      // Every folder so far is real (no link), so ".." is its parent on disk.
      if (part == "..") {
        dir = dir.parent_path();
        continue;
      }
      if (!add_watch(dir, kDirMask, part)) return false;
      const fs::path next = dir / part;
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) break;  // its creation is an event on dir
        return false;
      }
      if (S_ISLNK(st.st_mode)) return false;  // the target's folders are not watched
      if (i + 1 == last) {
        if (S_ISREG(st.st_mode) && !add_watch(next, kFileMask, {})) return false;
        break;
      }
      if (!S_ISDIR(st.st_mode)) break;
      dir = next;
    }
  }
  return true;
}

bool WasmModuleWatch::add_watch(const fs::path& path, std::uint32_t mask,
                                const std::string& relevant_name) const {
  const int wd = ::inotify_add_watch(fd_.load(std::memory_order_relaxed), path.c_str(), mask);
  if (wd < 0) return errno == ENOENT || errno == ENOTDIR;  // gone meanwhile: the parent saw it go
  auto& names = watches_[wd];
  if (!relevant_name.empty() && std::find(names.begin(), names.end(), relevant_name) == names.end())
    names.push_back(relevant_name);
  return true;
}

void WasmModuleWatch::remove_watches() const {
  const int fd = fd_.load(std::memory_order_relaxed);
  for (const auto& [wd, names] : watches_) ::inotify_rm_watch(fd, wd);
  watches_.clear();
}

// Reads every queued event; true when one may change the search or the size.
bool WasmModuleWatch::drain_relevant_events() const {
  const int fd = fd_.load(std::memory_order_relaxed);
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool relevant = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return relevant || errno != EAGAIN;
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (relevant) continue;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        relevant = true;
        continue;
      }
      // Unknown: a watch removed at the last re-arm reporting its removal.
      auto it = watches_.find(event->wd);
      if (it == watches_.end()) continue;
      const auto& names = it->second;
      if (names.empty() || event->len == 0) {
        relevant = true;
        continue;
      }
      const std::string_view name(event->name, ::strnlen(event->name, event->len));
      relevant = std::find(names.begin(), names.end(), name) != names.end();
    }
  }
}

}  // namespace sorvik::lab
