// GET /api/sorvik/desktop/status: one document gathering the desktop hub's
// state and a snapshot of nearly every other hub. The launcher's reuse probe
// reads it with a short time limit, so it never waits long on the camera
// helper.
#include <cmath>

#include "auth_hub/desktop_auth_hub.hpp"
#include "build_info.hpp"
#include "camera_lease/camera_lease_hub.hpp"
#include "camera_lease/live_camera_status.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "desktop_hub/desktop_routes.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "hitl_flywheel/hitl_cloud_flush.hpp"
#include "learner_workflow/workflow_routes.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "phone_bridge/lan_discovery.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "phone_bridge/phone_records.hpp"
#include "platform_updater/platform_updater_hub.hpp"
#include "platform_updater/updater_routes.hpp"
#include "server/app_state.hpp"
#include "server/capabilities.hpp"
#include "server/guards.hpp"
#include "server/responses.hpp"

namespace sorvik::lab {

// Starts from the hub's own snapshot and assigns further keys onto it, so a key set here replaces
// one of the same name from the snapshot. Parts whose hub is optional are either left out or
// filled with a default, as noted below.
Json build_desktop_status_document(AppState& state, bool loopback_peer) {
  // A refresh finished lately is used as it is; otherwise a running or new
  // one gets a short wait, and the document goes on from the records.
  refresh_native_cameras_bounded(state, kStatusFreshRefresh, kStatusRefreshWait);
  // Taken once after the refresh and used twice, so cameraLiveStatus and workflowGuide describe
  // the same moment.
  const Json camera_status = live_camera_status_from_records(state);

  Json doc = state.desktop->status_snapshot();

  PhoneBridgeHub& phone = *state.phone_bridge;
  const auto pairing = phone.pairing_status();
  // With no pairing open the room name becomes "none", and the phone status is still looked up
  // under that name, so the phone keys are present either way.
  const std::string active_room = pairing ? pairing->room : "none";
  const PhoneDeviceStatus phone_status = phone.get_status(active_room);
  doc["pairingOpen"] = phone.pairing_status().has_value();
  Json endpoints = Json::array();
  for (const LanEndpoint& endpoint : phone.endpoints_snapshot())
    endpoints.push_back(Json(endpoint));

  doc["wasmKb"] = lookup_wasm_kb(state);
  const PrivacyPolicyState policy = state.privacy_policy->snapshot();

  const std::string provider = provider_name(state.gemini.provider);
  // Any provider name other than "unconfigured" turns this on, and both geminiConfigured and
  // geminiReady take their value from it. Neither key reflects a live call to the provider.
  const bool gemini = provider != "unconfigured";
  doc["ok"] = true;
  doc["platformVersion"] = kPlatformVersion;
  doc["buildVersion"] = kBuildVersion;
  doc["productVersion"] = kProductVersion;
  // Without an updater the id is an empty string, while the larger `updater` section further down
  // is omitted altogether.
  doc["backendInstanceId"] = state.updater ? state.updater->backend_instance_id() : "";
  doc["appleVisionReady"] = state.apple_capabilities.available;
  doc["vietnameseOcrCode"] = state.apple_capabilities.vietnamese_ocr_code;
  doc["aiProviderMode"] = provider;
  doc["geminiConfigured"] = gemini;
  doc["geminiReady"] = gemini;
  doc["privacyPolicy"] = privacy_policy_json(policy);
  doc["recorderEnabled"] = state.recorder.enabled();
  doc["activeRoom"] = active_room;
  doc["phoneBridge"] = phone_status_json(phone_status);
  doc["phoneBridgeConnected"] = phone_status.connected;
  // An empty device name is shown as null, so a reader can tell "no label" without comparing
  // strings.
  doc["phoneClientLabel"] =
      phone_status.device_name.empty() ? Json(nullptr) : Json(phone_status.device_name);
  doc["lanEndpoints"] = std::move(endpoints);
  doc["deskStudioUrl"] = state.desktop->loopback_url("/sorvik/vizu-riride");
  doc["leafmarkUrl"] = state.desktop->loopback_url("/sorvik/leafmark");

  // Without a configuration store, the summary of a default CloudBetaConfig is used, so the key is
  // present in both cases.
  doc["cloudBeta"] = state.cloud_beta ? state.cloud_beta->get().public_summary()
                                      : CloudBetaConfig{}.public_summary();
  if (state.updater)
    doc["updater"] = state.updater->status_snapshot(loopback_peer, updater_cloud_configured(state));

  if (state.auth) {
    Json auth = Json(state.auth->status());
    // Sets the private fields to null instead of erasing them, which keeps the section's shape the
    // same for local and remote readers. This has to happen before `auth` is moved into the
    // document.
    if (!loopback_peer)
      for (const char* key : {"sessionId", "user", "lastError"}) auth[key] = nullptr;
    doc["auth"] = std::move(auth);
    doc["i18n"] = Json(state.auth->i18n_status());
  }
  // The three flags are constants; only sheetCount is live, and it is 0 when there are no sheet
  // maps.
  doc["computerStudy"] = Json{{"enabled", true},
                              {"morphSfx", true},
                              {"quibloMascot", true},
                              {"sheetCount", state.sheet_maps ? state.sheet_maps->size() : 0}};
  doc["cameraLiveStatus"] = camera_status;
  doc["workflowGuide"] = Json(learner_workflow::build_live_workflow_guide(state, camera_status));
  if (state.auth) doc["speechOverlapPolicy"] = state.auth->speech_overlap_policy();
  if (state.camera_lease) doc["cameraLease"] = state.camera_lease->status_snapshot();
  doc["hitlCloudSync"] = hitl_cloud_sync_snapshot_with_net(state);
  if (state.device_profiler) {
    const HostDeviceProfile host = state.device_profiler->host_device();
    // Only the count leaves the callback, so no reference to the profiler's inner camera list
    // outlives the call.
    const std::size_t camera_count = state.device_profiler->with_inner(
        [](const DeviceProfilerInner& inner) { return inner.cameras.size(); });
    // JSON has no notation for NaN or infinity, so a RAM figure that is not finite is written as
    // null.
    doc["deviceProfile"] =
        Json{{"cameraCount", camera_count},
             {"cpuModel", host.cpu_model},
             {"installId", host.install_id},
             {"osVersion", host.os_version},
             {"ramGb", std::isfinite(host.ram_gb) ? Json(host.ram_gb) : Json(nullptr)}};
  }
  return doc;
}

// Decides from the peer address alone whether the private fields are shown, which is why a missing
// peer is an error and not treated as remote.
HttpResponse api_desktop_status(AppState& state, const HttpRequest& request) {
  // The engine's listeners always give the peer; without one nobody can say
  // what may be shown.
  if (!request.peer) return api_error(500, "internal_error", "Connection information is missing.");
  return json_response(200, build_desktop_status_document(state, is_loopback_peer(request.peer)));
}

}  // namespace sorvik::lab
