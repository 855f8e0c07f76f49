#include "lan_test_fleet/fleet_config_route.hpp"

#include <string>
#include <tuple>
#include <vector>

#include "lan_test_fleet/collector_target.hpp"
#include "lan_test_fleet/fleet_listeners.hpp"
#include "lan_test_fleet/lan_fleet_config.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/listener_controller.hpp"
#include "phone_bridge/lan_discovery.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/gate.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr const char* kPeerMessage =
    "LAN Fleet configuration can only be changed from local loopback.";
constexpr const char* kOriginMessage = "LAN Fleet configuration requires a local loopback Origin.";

// Absent and null keys leave their field as it is; the ports are not here.
struct LanFleetConfigPatch {
  std::optional<bool> lan_test_mode_enabled;
  std::optional<bool> allow_viewport_share;
  std::optional<bool> allow_native_screen_capture;
  std::optional<std::string> collector_hub_url;
  std::optional<std::string> node_label;
  std::optional<std::string> fleet_token;

  static constexpr const char* json_name = "LanFleetConfigPatch";
  static constexpr auto json_fields() {
    using P = LanFleetConfigPatch;
    return std::tuple{json_field("lanTestModeEnabled", &P::lan_test_mode_enabled),
                      json_field("allowViewportShare", &P::allow_viewport_share),
                      json_field("allowNativeScreenCapture", &P::allow_native_screen_capture),
                      json_field("collectorHubUrl", &P::collector_hub_url),
                      json_field("nodeLabel", &P::node_label),
                      json_field("fleetToken", &P::fleet_token)};
  }
};

// Values that do not pass their rule keep the previous one; that is not an error.
LanFleetConfig apply_patch(LanFleetConfig config, const LanFleetConfigPatch& patch) {
  if (patch.lan_test_mode_enabled) config.lan_test_mode_enabled = *patch.lan_test_mode_enabled;
  if (patch.allow_viewport_share) config.allow_viewport_share = *patch.allow_viewport_share;
  if (patch.allow_native_screen_capture)
    config.allow_native_screen_capture = *patch.allow_native_screen_capture;
  if (patch.collector_hub_url) {
    std::string url = lan_test_fleet::normalize_collector_url(*patch.collector_hub_url);
    if (url.empty() || lan_test_fleet::parse_and_validate_collector_target(url))
      config.collector_hub_url = std::move(url);
  }
  if (patch.node_label) {
    std::string label = sanitize_single_line(*patch.node_label, kNodeLabelMaxChars);
    if (!label.empty()) config.node_label = std::move(label);
  }
  if (patch.fleet_token) {
    const std::string_view token = trim_unicode(*patch.fleet_token);
    if (lan_test_fleet::is_valid_fleet_token(token)) config.fleet_token = std::string(token);
  }
  // Hex digits only, so a valid token needs no trimming.
  if (!lan_test_fleet::is_valid_fleet_token(config.fleet_token))
    config.fleet_token = lan_test_fleet::draw_fleet_token();
  return config;
}

}  // namespace

std::optional<HttpResponse> lan_fleet_config_guard(const HttpRequest& head) {
  auto checked = verify_loopback_request_origin_and_host(head.peer, head.headers, kPeerMessage,
                                                         kOriginMessage);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

HttpResponse api_lan_fleet_config(AppState& state, const HttpRequest& request) {
  if (auto refused = lan_fleet_config_guard(request)) return std::move(*refused);
  auto patch = decode_json_body<LanFleetConfigPatch>(request);
  if (!patch) return std::move(patch.error());

  // Saving, pruning and the listeners' start or stop of one request never
  // interleave with another's, nor with the start at engine start-up.
  Gate::Hold hold = state.lan_listener_gate->enter();
  LanTestFleetHub& hub = *state.lan_fleet;
  const LanFleetConfig next = apply_patch(hub.config(), *patch);
  // Written before the switch-over, outside the hub's locks: the guard reads
  // the configuration on every LAN request and must not wait for an fsync.
  // Only this route changes the configuration, and the gate serialises it.
  if (auto saved = lan_test_fleet::persist_config_file(hub.config_path(), next); !saved)
    return api_error(500, "config_persist_failed", saved.error().chain());
  hub.replace_config_and_prune(next);

  if (next.lan_test_mode_enabled) {
    if (auto started = ensure_lan_fleet_listeners_started_locked(state); !started)
      return api_error(500, "lan_listener_bind_failed",
                       "Failed to start LAN fleet listeners: " + started.error().message());
  } else {
    shutdown_lan_fleet_listeners_locked(state);
  }

  auto discovered = catch_escaping_failure(
      "discovery failed", [&] { return discover_lan_ipv4_list(next.lan_https_port); });
  const std::vector<std::string> addresses =
      discovered ? std::move(*discovered) : std::vector<std::string>();
  Json document = hub.status_snapshot_inner(addresses, true);
  document["listenersActive"] = state.lan_fleet_listeners->listeners_active();
  return json_response(200, document);
}

}  // namespace sorvik::lab
