#include "lan_test_fleet/fleet_listeners.hpp"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "http/tls_server.hpp"
#include "lan_test_fleet/fleet_access_guard.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/listener_controller.hpp"
#include "phone_bridge/lan_discovery.hpp"
#include "phone_bridge/local_tls_cert.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/gate.hpp"
#include "sorvik_common/cpus.hpp"
#include "sorvik_common/threads.hpp"

namespace sorvik::lab {

// One listener's serve task: a thread that serves until its server stops,
// then clears the controller's entries if they are still its own.
struct LanFleetServeTask {
  struct Done {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  std::shared_ptr<Done> done = std::make_shared<Done>();
  std::thread thread;

  LanFleetServeTask() = default;
  LanFleetServeTask(const LanFleetServeTask&) = delete;
  LanFleetServeTask& operator=(const LanFleetServeTask&) = delete;
  // Released without a stop: the task runs on by itself.
  ~LanFleetServeTask() {
    if (thread.joinable()) thread.detach();
  }

  // Waits `limit`; a task still running then is waiting on a handler that
  // uses the application state, so it gets fifteen times as long again
  // (said on standard error) before it is let go to end by itself.
  void wait_or_abandon(std::chrono::milliseconds limit) {
    auto wait_for = [this](std::chrono::milliseconds span) {
      std::unique_lock lock(done->mutex);
      return done->ended.wait_for(lock, span, [this] { return done->done; });
    };
    bool ended = wait_for(limit);
    if (!ended) {
      std::fprintf(stderr, "LAN Fleet: a listener is still finishing a request; waiting for it\n");
      ended = wait_for(limit * 15);
    }
    if (!thread.joinable()) return;
    if (ended && thread.get_id() != std::this_thread::get_id())
      thread.join();
    else
      thread.detach();
  }
};

namespace {

using Handles = LanFleetListenerController::Handles;

constexpr std::size_t kHttpsIoThreads = 2;
constexpr std::size_t kHttpsWorkerThreads = 4;
constexpr std::size_t kHttpsMaxConnections = 128;
constexpr std::size_t kCollectorIoThreads = 1;
constexpr std::size_t kCollectorWorkerThreads = 2;
constexpr std::size_t kCollectorMaxConnections = 64;

Status serve_until_stopped(HttpServer& server) {
  server.start();
  server.wait();
  return {};
}

Result<std::shared_ptr<LanFleetServeTask>> spawn_serve_task(
    std::weak_ptr<LanFleetListenerController> controller, std::shared_ptr<HttpServer> server,
    bool https, std::uint16_t port, std::uint64_t generation,
    std::function<Status(HttpServer&, bool)> serve) {
  auto task = std::make_shared<LanFleetServeTask>();
  auto thread = start_thread(
      "lan fleet serve", [controller = std::move(controller), server = std::move(server), https,
                          port, generation, serve = std::move(serve), done = task->done]() mutable {
        const Status served = serve ? serve(*server, https) : serve_until_stopped(*server);
        if (!served)
          std::cerr << (https ? "LAN Fleet HTTPS listener exited on :"
                              : "LAN Fleet HTTP collector listener exited on :")
                    << port << ": " << served.error().chain() << std::endl;
        std::shared_ptr<LanFleetServeTask> own_entry;
        std::shared_ptr<HttpServer> own_server;
        if (auto live = controller.lock()) {
          live->update([&](Handles& h) {
            if (h.generation != generation) return;
            if (https) {
              own_server = std::move(h.https_server);
              own_entry = std::move(h.https_task);
              h.tls_config.reset();
            } else {
              own_server = std::move(h.http_server);
              own_entry = std::move(h.http_task);
            }
          });
        }
        // The last reference closes the port; dropped outside the controller's lock.
        own_server.reset();
        server.reset();
        {
          std::lock_guard lock(done->mutex);
          done->done = true;
        }
        done->ended.notify_all();
      });
  if (!thread) return fail(std::move(thread.error()));
  task->thread = std::move(*thread);
  return task;
}

std::string bind_text(const std::string& address, std::uint16_t port) {
  return address + ":" + std::to_string(port);
}

}  // namespace

LanFleetListenerController::~LanFleetListenerController() {
  // Only servers with a serve task were ever started.
  if (handles_.https_task && handles_.https_server) handles_.https_server->stop();
  if (handles_.http_task && handles_.http_server) handles_.http_server->stop();
}

Status ensure_lan_fleet_listeners_started(AppState& state) {
  Gate::Hold hold = state.lan_listener_gate->enter();
  return ensure_lan_fleet_listeners_started_locked(state);
}

Status ensure_lan_fleet_listeners_started_locked(AppState& state) {
  LanTestFleetHub& hub = *state.lan_fleet;
  LanFleetListenerController& controller = *state.lan_fleet_listeners;
  const LanFleetConfig config = hub.config();
  if (!config.lan_test_mode_enabled) return {};
  if (controller.pair_running()) return {};
  // A half-running pair is stopped before a new one starts.
  shutdown_lan_fleet_listeners_locked(state);

  const LanFleetListenerController::Seams seams = controller.seams();
  const std::uint16_t https_port = config.lan_https_port;
  const std::uint16_t http_port = config.lan_http_port;
  auto endpoints = catch_escaping_failure("endpoint discovery failed", [&] {
    return seams.discover ? seams.discover(https_port) : discover_lan_endpoints(https_port);
  });
  if (!endpoints)
    return fail(Error(std::move(endpoints.error())).context("discover LAN endpoints for fleet"));
  // The leaf names the current addresses.
  auto cert = catch_escaping_failure("certificate task failed", [&] {
    return ensure_local_tls_cert(state.runtime_paths.certs_dir, *endpoints);
  });
  if (!cert) return fail(Error(std::move(cert.error())).context("ensure LAN fleet TLS cert task"));
  if (!*cert) return fail(std::move(cert->error()));
  auto tls = TlsServerConfig::load_pem((*cert)->cert_chain, (*cert)->key);
  if (!tls) return fail(std::move(tls.error()).context("load LAN fleet TLS config"));
  // Switched off while the certificate was being prepared.
  if (!hub.config().lan_test_mode_enabled) return {};

  // The state owns the controller, which stops the listeners before the state goes.
  std::shared_ptr<AppState> shared(std::shared_ptr<AppState>(), &state);
  HttpServerOptions https_options;
  https_options.bind_address = seams.bind_address;
  https_options.port = https_port;
  https_options.io_threads = kHttpsIoThreads;
  https_options.worker_threads = kHttpsWorkerThreads;
  // LAN peers post camera frames here too.
  https_options.frame_threads = frame_threads_for(usable_cpu_count());
  https_options.max_connections = kHttpsMaxConnections;
  https_options.max_connections_per_peer = kLanConnectionsPerPeer;
  auto https =
      HttpServer::bind_tls(https_options, build_lan_fleet_https_app(shared, seams.peer_ip), *tls);
  if (!https)
    return fail(std::move(https.error())
                    .context("bind LAN Fleet HTTPS listener on " +
                             bind_text(seams.bind_address, https_port)));
  HttpServerOptions http_options;
  http_options.bind_address = seams.bind_address;
  http_options.port = http_port;
  http_options.io_threads = kCollectorIoThreads;
  http_options.worker_threads = kCollectorWorkerThreads;
  http_options.max_connections = kCollectorMaxConnections;
  http_options.max_connections_per_peer = kLanConnectionsPerPeer;
  auto http =
      HttpServer::bind(http_options, build_lan_fleet_http_collector_router(shared, seams.peer_ip));
  // Returning drops the bound HTTPS socket: both listeners or neither.
  if (!http)
    return fail(std::move(http.error())
                    .context("bind LAN Fleet HTTP collector listener on " +
                             bind_text(seams.bind_address, http_port)));

  std::shared_ptr<HttpServer> https_server = std::move(*https);
  std::shared_ptr<HttpServer> http_server = std::move(*http);
  const std::uint64_t generation = controller.update([&](Handles& h) {
    ++h.generation;
    h.https_server = https_server;
    h.http_server = http_server;
    h.tls_config = *tls;
    return h.generation;
  });
  const std::weak_ptr<LanFleetListenerController> weak = state.lan_fleet_listeners;
  for (const bool secure : {true, false}) {
    const std::uint16_t port = secure ? https_port : http_port;
    auto task = spawn_serve_task(weak, secure ? std::move(https_server) : std::move(http_server),
                                 secure, port, generation, seams.serve);
    if (!task) {
      // Both listeners or neither: the one serving already is stopped too.
      shutdown_lan_fleet_listeners_locked(state);
      return fail(std::move(task.error())
                      .context(std::string("serve LAN Fleet ") +
                               (secure ? "HTTPS listener" : "HTTP collector listener") + " on " +
                               bind_text(seams.bind_address, port)));
    }
    controller.update([&](Handles& h) {
      if (h.generation != generation) return;
      (secure ? h.https_task : h.http_task) = std::move(*task);
    });
  }
  std::cout << "  LAN Fleet Hub: ACTIVE (Private-LAN guarded HTTPS https://"
            << bind_text(seams.bind_address, https_port) << "/sorvik/learner + Collector http://"
            << bind_text(seams.bind_address, http_port) << ")" << std::endl;
  return {};
}

void shutdown_lan_fleet_listeners_locked(AppState& state) {
  LanFleetListenerController& controller = *state.lan_fleet_listeners;
  Handles taken;
  controller.update([&](Handles& h) {
    ++h.generation;
    taken.https_server = std::move(h.https_server);
    taken.http_server = std::move(h.http_server);
    taken.https_task = std::move(h.https_task);
    taken.http_task = std::move(h.http_task);
    h.tls_config.reset();
  });
  if (taken.https_server) taken.https_server->stop();
  if (taken.http_server) taken.http_server->stop();
  // Each serve task holds its own server and closes the port as it ends.
  taken.https_server.reset();
  taken.http_server.reset();
  const std::chrono::milliseconds wait = controller.seams().stop_wait;
  if (taken.https_task) taken.https_task->wait_or_abandon(wait);
  if (taken.http_task) taken.http_task->wait_or_abandon(wait);
}

}  // namespace sorvik::lab
