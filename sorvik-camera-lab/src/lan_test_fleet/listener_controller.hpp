#pragma once
// Which of the two fleet listeners run, with the handles that stop them. The
// listeners' start and stop are the only writers; the status and
// configuration replies read listeners_active.

#include <cstdint>
#include <memory>
#include <mutex>

namespace sorvik::lab {

class HttpServer;

class LanFleetListenerController {
 public:
  struct Handles {
    // Bumped by every start and stop, so a stale serve task never clears a newer pair.
    std::uint64_t generation = 0;
    std::shared_ptr<HttpServer> https_server;
    std::shared_ptr<HttpServer> http_server;
  };

  // Either listener holds a handle.
  bool listeners_active() const {
    std::lock_guard lock(mutex_);
    return handles_.https_server != nullptr || handles_.http_server != nullptr;
  }
  // Both hold one: only then does a start leave the pair as it is.
  bool pair_running() const {
    std::lock_guard lock(mutex_);
    return handles_.https_server != nullptr && handles_.http_server != nullptr;
  }
  template <class Fn>
  auto update(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(handles_);
  }

 private:
  mutable std::mutex mutex_;
  Handles handles_;
};

}  // namespace sorvik::lab
