#include "device_profiler/device_profile_routes.hpp"

#include "camera_lease/live_camera_status.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"

namespace sorvik::lab {

HttpResponse api_desktop_cameras_register_browser(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<RegisterBrowserCamerasRequest>(request);
  if (!body) return std::move(body.error());
  const std::vector<CameraProfileRecord> records =
      state.device_profiler->merge_browser_cameras(body->cameras);
  Json cameras = Json::array();
  for (const CameraProfileRecord& r : records) cameras.push_back(Json(r));
  Json reply = Json::object();
  reply["cameraCount"] = records.size();
  reply["cameras"] = std::move(cameras);
  reply["ok"] = true;
  return json_response(200, reply);
}

HttpResponse api_desktop_device_profile(AppState& state, const HttpRequest&) {
  refresh_native_cameras_serialized(state, false);
  const auto [phone_connected, label] = live_phone_bridge_presence(state);
  state.device_profiler->set_phone_bridge_presence(
      phone_connected, label ? std::optional<std::string_view>(*label) : std::nullopt);
  const CloudBetaConfig cloud = state.cloud_beta ? state.cloud_beta->get() : CloudBetaConfig{};
  const bool cloud_ready = state.cloud_beta && configured_cloud_base_url(*state.cloud_beta) &&
                           !cloud.beta_ingest_key.empty();
  Json payload =
      state.device_profiler->snapshot_payload(cloud_ready ? "cloud_lightsail" : "local_lan");
  payload["cloudBeta"] = cloud.public_summary();
  return json_response(200, payload);
}

}  // namespace sorvik::lab
