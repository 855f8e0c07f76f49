#include "lan_test_fleet/fleet_routes.hpp"

#include <tuple>

#include "lan_test_fleet/heartbeat_push.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/listener_controller.hpp"
#include "lan_test_fleet/native_capture.hpp"
#include "lan_test_fleet/record_array.hpp"
#include "machine_telemetry/machine_telemetry_hub.hpp"
#include "phone_bridge/lan_discovery.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/screen_capture.hpp"

namespace sorvik::lab {
namespace {

constexpr const char* kLanModeDisabledMessage = "LAN Test Fleet mode is disabled on this host.";

struct ViewportUploadRequest {
  std::string install_id;
  std::string source;  // accepted, not used: uploads are always stage-canvas previews
  std::string image_base64;
  std::string view_mode;
  std::string reason;

  static constexpr const char* json_name = "ViewportUploadRequest";
  static constexpr auto json_fields() {
    using V = ViewportUploadRequest;
    return std::tuple{
        json_field_default("installId", &V::install_id), json_field_default("source", &V::source),
        json_field("imageBase64", &V::image_base64), json_field_default("viewMode", &V::view_mode),
        json_field_default("reason", &V::reason)};
  }
};

// The body as the record, taking the array form too; refusals are the plain-text replies.
template <JsonRecord T>
std::expected<T, HttpResponse> read_fleet_body(const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = lan_test_fleet::decode_fleet_record<T>(*body);
  if (!record) return std::unexpected(json_shape_rejection(record.error().chain()));
  return std::move(*record);
}

// The text after the first comma (a data-URL prefix dropped), trimmed, strictly decoded.
Result<std::vector<std::uint8_t>> decode_viewport_base64(std::string_view text) {
  if (const std::size_t comma = text.find(','); comma != std::string_view::npos)
    text.remove_prefix(comma + 1);
  return decode_base64_strict(trim_unicode(text));
}

bool listeners_active(const AppState& state) {
  return state.lan_fleet_listeners && state.lan_fleet_listeners->listeners_active();
}

// A header value must be visible ASCII (or inner blanks) to go on the wire as it is.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
  }
  return !value.empty();
}

}  // namespace

HttpResponse api_lan_fleet_status(AppState& state, const HttpRequest& request) {
  LanTestFleetHub& hub = *state.lan_fleet;
  const LanFleetConfig config = hub.config();
  // Handlers run on the blocking pool, so the discovery commands may run here.
  auto discovered = catch_escaping_failure(
      "discovery failed", [&] { return discover_lan_ipv4_list(config.lan_https_port); });
  const std::vector<std::string> addresses =
      discovered ? std::move(*discovered) : std::vector<std::string>();
  if (hub.node_count() == 0) {
    Json machine = Json::object();
    if (state.machine_telemetry) {
      auto snapshot = catch_escaping_failure("snapshot failed", [&] {
        return snapshot_json(state.machine_telemetry->sample_snapshot());
      });
      if (snapshot) machine = std::move(*snapshot);
    }
    std::string lan_ip = addresses.empty() ? std::string("127.0.0.1") : addresses.front();
    hub.upsert_heartbeat(build_local_lan_heartbeat(state, std::move(lan_ip), std::move(machine)));
  }
  Json document = hub.status_snapshot_inner(addresses, is_loopback_peer(request.peer));
  document["listenersActive"] = listeners_active(state);
  return json_response(200, document);
}

HttpResponse api_lan_fleet_nodes(AppState& state, const HttpRequest&) {
  Json nodes = Json::array();
  for (const LanNodeHeartbeat& node : state.lan_fleet->list_nodes()) nodes.push_back(node);
  const std::size_t count = nodes.size();
  return json_response(200, Json{{"nodeCount", count}, {"nodes", std::move(nodes)}, {"ok", true}});
}

HttpResponse api_lan_fleet_heartbeat(AppState& state, const HttpRequest& request) {
  auto heartbeat = read_fleet_body<LanNodeHeartbeat>(request);
  if (!heartbeat) return std::move(heartbeat.error());
  LanTestFleetHub& hub = *state.lan_fleet;
  if (is_loopback_peer(request.peer)) {
    hub.upsert_heartbeat(std::move(*heartbeat));
  } else {
    // The mode and id checks and the store happen under one configuration lock.
    auto refusal =
        hub.with_config_locked([&](const LanFleetConfig& config) -> std::optional<HttpResponse> {
          if (!config.lan_test_mode_enabled)
            return api_error(403, "lan_mode_disabled", kLanModeDisabledMessage);
          std::string id(trim_unicode(heartbeat->install_id));
          if (!lan_test_fleet::is_valid_lan_install_id(id))
            return api_error(400, "missing_install_id", "Invalid LAN peer heartbeat.");
          if (id == hub.local_install_id())
            return api_error(403, "cannot_impersonate_local_node",
                             "Remote peer cannot overwrite the local host installId.");
          heartbeat->install_id = std::move(id);
          hub.sanitize_and_insert_heartbeat(std::move(*heartbeat));
          return std::nullopt;
        });
    if (refusal) return std::move(*refusal);
  }
  return json_response(200, Json{{"nodeCount", hub.node_count()}, {"ok", true}});
}

HttpResponse api_lan_fleet_viewport_upload(AppState& state, const HttpRequest& request) {
  auto upload = read_fleet_body<ViewportUploadRequest>(request);
  if (!upload) return std::move(upload.error());
  LanTestFleetHub& hub = *state.lan_fleet;
  if (!hub.config().allow_viewport_share)
    return json_response(403,
                         Json{{"code", "viewport_share_disabled"},
                              {"disabled", true},
                              {"error", "Stage viewport sharing is disabled in LAN Fleet config."},
                              {"ok", false}});
  const bool loopback = is_loopback_peer(request.peer);
  std::string id(trim_unicode(upload->install_id));
  if (id.empty()) {
    if (!loopback)
      return api_error(400, "missing_install_id",
                       "Remote peer viewport upload requires a non-empty installId.");
    id = hub.local_install_id();
  } else if (!loopback && id == hub.local_install_id()) {
    return api_error(403, "cannot_impersonate_local_node",
                     "Remote peer cannot upload viewport frames for the local host installId.");
  }
  auto jpeg = decode_viewport_base64(upload->image_base64);
  if (!jpeg) return api_error(400, "invalid_base64", "Could not decode base64 viewport JPEG.");
  std::string reason(trim_unicode(upload->reason));
  if (reason.empty()) reason = "periodic_heartbeat";
  auto stored = hub.store_viewport_jpeg(id, std::move(*jpeg), kViewportSourceStageCanvas, reason);
  if (!stored) return api_error(400, "invalid_viewport_jpeg", stored.error());
  return json_response(200, Json{{"bytes", *stored},
                                 {"installId", id},
                                 {"ok", true},
                                 {"source", kViewportSourceStageCanvas},
                                 {"viewMode", upload->view_mode}});
}

HttpResponse api_lan_fleet_viewport_get(AppState& state, const HttpRequest& request) {
  LanTestFleetHub& hub = *state.lan_fleet;
  if (!is_loopback_peer(request.peer) && !hub.config().lan_test_mode_enabled)
    return api_error(403, "lan_mode_disabled", kLanModeDisabledMessage);
  auto param = request.path_params.find("install_id");
  const std::string_view id =
      param != request.path_params.end() ? std::string_view(param->second) : "";
  auto preview = hub.get_viewport_jpeg_if_permitted(id);
  if (!preview) return api_error(403, preview.error(), "Viewport or screen sharing is disabled.");
  if (!preview->has_value()) {
    HttpResponse missing = text_response(404, "No viewport snapshot available yet");
    missing.headers.set("Content-Type", "text/plain; charset=utf-8");
    return missing;
  }
  ViewportSnapshot& snapshot = **preview;
  HttpResponse response;
  response.status = 200;
  response.headers.set("Content-Type", "image/jpeg");
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("x-viewport-captured-ms", std::to_string(snapshot.captured_at_ms));
  if (is_header_value(snapshot.source)) response.headers.set("x-viewport-source", snapshot.source);
  response.body.assign(snapshot.jpeg.begin(), snapshot.jpeg.end());
  return response;
}

HttpResponse api_lan_fleet_capture_screen(AppState& state, const HttpRequest& request) {
  if (!is_loopback_peer(request.peer))
    return api_error(403, "loopback_admin_only",
                     "Native macOS screen capture can only be triggered from local loopback.");
  std::shared_ptr<platform::ScreenGrabber> grabber =
      state.screen_grabber ? state.screen_grabber : platform::host_screen_grabber();
  auto reply = catch_escaping_failure(
      "unknown failure", [&] { return run_native_capture_job(*state.lan_fleet, *grabber); });
  if (!reply)
    return json_response(200,
                         Json{{"error", "capture task error: " + reply.error()}, {"ok", false}});
  return json_response(200, *reply);
}

}  // namespace sorvik::lab
