#include "exit_watcher.hpp"

#ifndef __APPLE__
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "process_once.hpp"
#endif

namespace sorvik::detail {

#ifdef __APPLE__
bool watch_exit_of(pid_t, std::function<void()>) {
  return false;
}
#else
namespace {

// A descriptor of a child its handle reaped first is ready too, so every
// entry goes once its child ends.
class ExitWatcher {
 public:
  // Null when no thread can be started.
  static ExitWatcher* instance() {
    return ProcessOnce<ExitWatcher>::get([]() -> ExitWatcher* {
      const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) return nullptr;
      auto made = std::unique_ptr<ExitWatcher>(new ExitWatcher(wake));
      try {
        std::thread([watcher = made.get()] { watcher->serve(); }).detach();
      } catch (const std::system_error&) {
        ::close(wake);
        return nullptr;
      }
      return made.release();
    });
  }

  // Takes `pidfd`, closed once its process has ended and `ended` has run.
  void watch(int pidfd, std::function<void()> ended) {
    {
      std::lock_guard lock(mutex_);
      watched_.push_back({pidfd, std::move(ended)});
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  struct Watched {
    int pidfd;
    std::function<void()> ended;
  };

  explicit ExitWatcher(int wake_fd) : wake_fd_(wake_fd) {}

  void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& watched : watched_) fds.push_back({watched.pidfd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        // Out of memory, say: look again later rather than spin.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      std::vector<std::function<void()> > due;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          auto it = std::find_if(watched_.begin(), watched_.end(),
                                 [&](const Watched& w) { return w.pidfd == fds[i].fd; });
          if (it == watched_.end()) continue;
          ::close(it->pidfd);
          due.push_back(std::move(it->ended));
          watched_.erase(it);
        }
      }
      for (auto& ended : due) {
        try {
          ended();
        } catch (...) {
          // A failed note of an ending must not end the watcher.
        }
      }
    }
  }

  const int wake_fd_;
  std::mutex mutex_;
  std::vector<Watched> watched_;
};

}  // namespace

bool watch_exit_of(pid_t pid, std::function<void()> ended) {
  // An ended child that nobody has reaped yet still has its descriptor.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  ExitWatcher* watcher = ExitWatcher::instance();
  if (watcher == nullptr) {
    ::close(pidfd);
    return false;
  }
  watcher->watch(pidfd, std::move(ended));
  return true;
}
#endif

}  // namespace sorvik::detail
