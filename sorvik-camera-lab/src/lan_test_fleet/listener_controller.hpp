#pragma once
// Which of the two fleet listeners run, with the handles that stop them. The
// listeners' start and stop are the only writers; the status and
// configuration replies read listeners_active.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

class HttpServer;
class TlsServerConfig;
struct LanFleetServeTask;

class LanFleetListenerController {
 public:
  struct Handles {
    // Bumped by every start and stop, so a stale serve task never clears a newer pair.
    std::uint64_t generation = 0;
    std::shared_ptr<HttpServer> https_server;
    std::shared_ptr<HttpServer> http_server;
    std::shared_ptr<LanFleetServeTask> https_task;
    std::shared_ptr<LanFleetServeTask> http_task;
    std::shared_ptr<TlsServerConfig> tls_config;
  };

  // How the listeners start and serve; the defaults are the engine's. Set
  // from code only (tests).
  struct Seams {
    std::string bind_address = "0.0.0.0";
    // Endpoint discovery for the leaf's names; empty: the machine's.
    std::function<std::vector<LanEndpoint>(std::uint16_t port)> discover;
    // Serves one started-or-not server until it ends; empty: start it and
    // serve until it is stopped.
    std::function<Status(HttpServer& server, bool https)> serve;
    std::chrono::milliseconds stop_wait{2000};
    // Every request appears to come from this address (a LAN peer seen from loopback).
    std::optional<std::string> peer_ip;
  };

  LanFleetListenerController() = default;
  LanFleetListenerController(const LanFleetListenerController&) = delete;
  LanFleetListenerController& operator=(const LanFleetListenerController&) = delete;
  // Stops listeners still serving, so no handler outlives the state.
  ~LanFleetListenerController();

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

  Seams seams() const {
    std::lock_guard lock(mutex_);
    return seams_;
  }
  void set_seams(Seams seams) {
    std::lock_guard lock(mutex_);
    seams_ = std::move(seams);
  }

 private:
  mutable std::mutex mutex_;
  Handles handles_;
  Seams seams_;
};

}  // namespace sorvik::lab
