#pragma once
// This station's own heartbeat and the periodic push: every cycle refreshes
// the station's node in the local fleet hub and, while LAN test mode is on
// and a collector is set, posts the heartbeat and then (when sharing allows
// and it is not a native screen capture) the viewport preview to the
// collector's pinned address.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/https_client.hpp"
#include "lan_test_fleet/collector_target.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "server/periodic_tasks.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr const char* kLanHeartbeatPath = "/api/sorvik/lan-fleet/heartbeat";
inline constexpr const char* kLanViewportPath = "/api/sorvik/lan-fleet/viewport";
inline constexpr const char* kLanPeerSyncReason = "lan_peer_sync";

// Never fails; takes the fleet, desktop and audio hubs' locks one after another.
LanNodeHeartbeat build_local_lan_heartbeat(AppState& state, std::string lan_ip, Json machine);

struct ResolvedCollectorBase {
  std::string base_url;    // scheme://address:port + base path
  std::string host_value;  // host:port, IPv6 in brackets, the port always written
  lan_test_fleet::LanCollectorTarget target;
  http::IpAddress address;  // the pinned address
};

// A valid collector whose every address is allowed, pinned to the first one;
// an https collector only by IP literal. The name lookup has a deadline.
std::optional<ResolvedCollectorBase> resolve_pinned_lan_collector_base(
    std::string_view collector_url, const http::HostResolver& resolver = {});

// How a cycle reaches the machine and the network; empty members are the system's.
// Set from code only (tests).
struct LanPushSeams {
  http::HostResolver resolver;
  http::TcpConnector connector;
  std::function<std::vector<std::string>(std::uint16_t)> discover_lan_addresses;
  std::function<Json()> machine_json;
};

struct LanPushCycleOutcome {
  bool heartbeat_sent = false;  // a request went out, whatever its answer
  bool viewport_sent = false;
};

LanPushCycleOutcome run_lan_push_cycle(AppState& state, const LanPushSeams& seams = {});

// On task_timing::kLanHeartbeat; missed ticks are skipped, not run back to back.
PeriodicTaskSpec lan_fleet_push_task(std::shared_ptr<AppState> state);

}  // namespace sorvik::lab
