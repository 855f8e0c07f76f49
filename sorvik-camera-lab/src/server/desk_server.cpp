#include "server/desk_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <iostream>

#include "desktop_hub/desktop_hub.hpp"
#include "device_profiler/device_profile_upload.hpp"
#include "http/http_server.hpp"
#include "lan_test_fleet/fleet_listeners.hpp"
#include "lan_test_fleet/heartbeat_push.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/self_test_routes.hpp"
#include "phone_bridge/lan_pairing_listener.hpp"
#include "platform_updater/install_recovery.hpp"
#include "platform_updater/updater_routes.hpp"
#include "server/account_sync_upkeep.hpp"
#include "server/app_state.hpp"
#include "server/gate.hpp"
#include "server/periodic_tasks.hpp"
#include "server/router.hpp"
#include "server/startup.hpp"
#include "side_cam/side_cam_routes.hpp"
#include "sorvik_apple_vision/daemon_proc.hpp"
#include "sorvik_common/cpus.hpp"
#include "sorvik_image/recent_frames.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kMaxIoThreads = 8;
// Handlers that wait on files, helper processes and the network, not on the
// CPUs: enough that a few slow ones do not stall the rest. Frames that
// compute have a pool of their own, sized from the CPUs.
constexpr std::size_t kDefaultWorkerThreads = 16;

// From the CPUs this process may really use: more I/O threads than those
// only take turns on them.
std::size_t default_io_threads() {
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(usable_cpu_count(), 1)), 1,
                                 kMaxIoThreads);
}

std::uint64_t current_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

// Where the raise fails the soft limit stays and the connection cap follows it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const std::uint64_t target = raised_soft_descriptor_limit(limit.rlim_cur, limit.rlim_max);
  if (target == limit.rlim_cur) return;
  limit.rlim_cur = static_cast<rlim_t>(target);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::uint64_t raised_soft_descriptor_limit(std::uint64_t soft, std::uint64_t hard) {
  // Far above what the connection cap and the files need. A hard limit that
  // is unlimited or around 10^9 (some containers) is not passed on whole:
  // every program the engine starts inherits the soft limit, and some loop
  // over it.
  constexpr std::uint64_t kCeiling = 65'536;
  return std::max(soft, std::min(hard, kCeiling));
}

std::size_t loopback_connection_cap(std::uint64_t descriptor_limit) {
  // Half the descriptors for loopback clients, the other half kept for state
  // files, journals, helper pipes and outgoing requests. A desk station has a
  // handful of clients, so 1,024 is far above need, and 16 keeps a page and
  // its requests working even under a tiny limit.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 2, 16, 1024));
}

Result<std::unique_ptr<DeskServer>> DeskServer::start(const DeskServerOptions& options) {
  // Started first, so the helper probe runs while the state is built.
  StartupSideWork side_work;
  auto settings = read_startup_settings();
  if (!settings) return fail(std::move(settings.error()));
  auto state = build_app_state(*settings, side_work);
  if (!state) return fail(std::move(state.error()));

  std::unique_ptr<DeskServer> server(new DeskServer());
  server->state_ = std::move(*state);

  RouterOptions router_options;
  router_options.require_loopback_host = true;
  router_options.loopback_origin_for_websocket = true;
  router_options.outer_layer = redirect_lan_http_pages_to_https;
  auto router = build_core_app_router(server->state_, router_options);

  // Every step that can end start-up has passed: the port is bound while
  // the side work finishes; connections wait in the backlog until serving.
  HttpServerOptions http_options;
  http_options.bind_address = "127.0.0.1";
  http_options.port = settings->loopback_port;
  http_options.io_threads = options.io_threads != 0 ? options.io_threads : default_io_threads();
  http_options.worker_threads =
      options.worker_threads != 0 ? options.worker_threads : kDefaultWorkerThreads;
  http_options.frame_threads =
      options.frame_threads != 0 ? options.frame_threads : frame_threads_for(usable_cpu_count());
  http_options.max_connections = loopback_connection_cap(current_descriptor_limit());
  auto http = HttpServer::bind(http_options, std::move(router));
  if (!http) return fail(std::move(http.error()));
  server->http_ = std::move(*http);
  // With port 0 the desktop hub learns the port actually bound (its default flush target is this
  // engine).
  server->state_->desktop->set_bound_http_port(server->http_->port());
  // Before the banner, so a launcher (or a test) that has read it knows the
  // sweep of stale temporary folders is over.
  side_work.finish(*server->state_);

  // The start-up self-test run, the LAN fleet listeners (developer harness
  // with LAN test mode only) and the periodic tasks, each with the timing in
  // task_timing.
  server->tasks_ = std::make_unique<PeriodicTasks>();
  server->tasks_->start(startup_self_tests_task(server->state_));
  // Lines the fleet listeners print come before the banner.
  if (settings->dev_harness && server->state_->lan_fleet->config().lan_test_mode_enabled)
    if (auto fleet = ensure_lan_fleet_listeners_started(*server->state_); !fleet)
      std::cerr << "LAN Fleet startup warning (loopback :8788 unaffected): "
                << fleet.error().message() << std::endl;
  server->tasks_->start(first_native_camera_probe_task(server->state_));
  server->tasks_->start(account_sync_upkeep_task(server->state_));
  server->tasks_->start(updater_auto_check_task(server->state_));
  server->tasks_->start(phone_endpoint_refresh_task(server->state_));
  server->tasks_->start(side_cam_frame_release_task(server->state_));
  server->tasks_->start(device_profile_upload_task(server->state_));
  server->tasks_->start(lan_fleet_push_task(server->state_));
  server->tasks_->start({"recent frames sweep", task_timing::kRecentFramesSweep, [] {
                           sorvik_image::recent_frames().drop_quiet();
                           sorvik_apple_vision::free_quiet_frame_pools();
                         }});

  // Printed once bound, so a free port chosen by the system shows its number.
  std::ostream& out = options.banner_out != nullptr ? *options.banner_out : std::cout;
  for (const std::string& line : banner_lines(*server->state_, *settings, server->http_->port()))
    out << line << '\n';
  out.flush();

  // Once bound: an install that now runs no longer needs its old bundle.
  platform_updater::run_rollback_cleanup_after_bind(*server->state_->updater);
  server->http_->start();
  return server;
}

DeskServer::~DeskServer() {
  // The desk port first: once its handlers are done, no configuration
  // request can start the fleet listeners again behind the shutdown.
  http_.reset();
  if (state_ && state_->lan_listener_gate && state_->lan_fleet_listeners) {
    Gate::Hold hold = state_->lan_listener_gate->enter();
    shutdown_lan_fleet_listeners_locked(*state_);
  }
  tasks_.reset();
}

std::uint16_t DeskServer::port() const {
  return http_->port();
}

void DeskServer::wait() {
  http_->wait();
}

Status run_desk_server() {
  raise_descriptor_limit();
  auto server = DeskServer::start();
  if (!server) return fail(std::move(server.error()));
  (*server)->wait();
  return fail("the loopback server stopped serving");
}

}  // namespace sorvik::lab
