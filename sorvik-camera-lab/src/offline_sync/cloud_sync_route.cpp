#include "offline_sync/cloud_sync_route.hpp"

#include "behavioral_learning/behavioral_learning_hub.hpp"
#include "build_info.hpp"
#include "camera_lease/live_camera_status.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "device_profiler/device_profile_upload.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_client.hpp"
#include "offline_sync/cloud_post.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/guards.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kCloudSyncMax = 60;
constexpr std::chrono::seconds kCloudSyncTimeout{30};
constexpr const char* kPeerMessage = "Cloud sync is restricted to local loopback.";
constexpr const char* kOriginMessage = "Cloud sync requires a local loopback Origin.";

CloudSyncRequest read_lenient(const std::string& body) {
  if (body.empty()) return {};
  auto json = parse_json_strict(body);
  if (!json) return {};
  auto request = decode_record<CloudSyncRequest>(*json);
  return request ? std::move(*request) : CloudSyncRequest{};
}

// An override the cloud parser accepts, without blanks and trailing "/".
std::optional<std::string> usable_override(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  std::string_view url = trim_unicode(*given);
  if (!url.starts_with("https://")) return std::nullopt;
  while (url.ends_with('/')) url.remove_suffix(1);
  if (!parse_cloud_hub_base_url(url)) return std::nullopt;
  return std::string(url);
}

struct Posted {
  std::uint16_t status = 0;
  std::optional<Json> json;  // the body, when it was read and is JSON
  bool ok() const { return status >= 200 && status <= 299; }
};

Result<Posted> post(AppState& state, const CloudBetaConfig& config, std::string_view path,
                    const Json& body) {
  auto reply = post_json_to_public_https(config.cloud_base_url + std::string(path),
                                         {{kBetaKeyHeader, config.beta_ingest_key}},
                                         dump_json(body), kCloudSyncTimeout, state.cloud_transport);
  if (!reply) return fail(std::move(reply.error()));
  Posted out{reply->status, std::nullopt};
  if (reply->body_read)
    if (auto parsed = parse_json_strict(reply->body)) out.json = std::move(*parsed);
  return out;
}

}  // namespace

std::optional<HttpResponse> cloud_sync_guard(const HttpRequest& head) {
  auto checked = verify_loopback_request_origin_and_host(head.peer, head.headers, kPeerMessage,
                                                         kOriginMessage);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

HttpResponse api_desktop_cloud_sync(AppState& state, const HttpRequest& request) {
  if (!state.rate_limiter->check(kDiskWriteBucket, kCloudSyncMax))
    return api_error(429, "rate_limited",
                     "Cloud sync rate limit exceeded. Wait briefly and retry.");
  const CloudSyncRequest body = read_lenient(request.body);
  CloudBetaConfig config = state.cloud_beta ? state.cloud_beta->get() : CloudBetaConfig{};
  if (auto url = usable_override(body.cloud_base_url)) {
    config.cloud_base_url = *url;
    if (state.cloud_beta) state.cloud_beta->set_cloud_base_url(std::move(*url));
  }
  if (config.cloud_base_url.empty() || config.beta_ingest_key.empty())
    return api_error(
        503, "cloud_beta_unconfigured",
        "Davod Ized Odi URL or beta ingest key is not configured on this workstation.");

  DeviceProfilerHub& profiler = *state.device_profiler;
  refresh_native_cameras_serialized(state, true);
  const auto [phone_connected, phone_label] = live_phone_bridge_presence(state);
  profiler.set_phone_bridge_presence(
      phone_connected, phone_label ? std::optional<std::string_view>(*phone_label) : std::nullopt);

  auto heartbeat =
      post(state, config, kDeviceHeartbeatPath, profiler.snapshot_payload("cloud_lightsail"));
  if (!heartbeat)
    return api_error(502, "cloud_heartbeat_unreachable",
                     "Could not reach Davod Ized Odi: " + heartbeat.error().message());
  if (!heartbeat->ok())
    return api_error(502, "cloud_heartbeat_rejected",
                     "Davod Ized Odi returned HTTP " + std::to_string(heartbeat->status) + ".");
  const std::string install_id = profiler.host_device().install_id;

  std::size_t telemetry_flushed = 0;
  Json telemetry_receipt = nullptr;
  if (body.flush_telemetry.value_or(true) && state.desktop) {
    TelemetryFlushBatch batch = state.desktop->take_outbox_for_flush();
    if (!batch.events.empty()) {
      const std::size_t n = batch.events.size();
      Json events = Json::array();
      for (const Json& event : batch.events) events.push_back(event);
      auto sent = post(state, config, kTelemetryIngestCloudPath,
                       Json{{"buildVersion", kBuildVersion},
                            {"events", std::move(events)},
                            {"installId", install_id},
                            {"privacyMode", batch.privacy_mode},
                            {"sentAtMs", now_unix_ms_or_zero()}});
      if (!sent || !sent->ok()) {
        state.desktop->restore_outbox_on_error(std::move(batch.events));
      } else {
        telemetry_flushed = n;
        telemetry_receipt =
            sent->json ? std::move(*sent->json) : Json{{"acceptedCount", n}, {"ok", true}};
        state.desktop->record_flush_success(telemetry_receipt);
      }
    }
  }

  std::size_t anomalies_flushed = 0;
  Json anomalies_receipt = nullptr;
  if (state.behavioral_learning) {
    BehavioralLearningHub& behavioral = *state.behavioral_learning;
    // The taken records stay in the saved queue until the cloud accepts them.
    CloudAnomalyBatch batch = behavioral.take_cloud_outbox();
    if (!batch.records.empty()) {
      const std::vector<CameraProfileRecord> cameras = profiler.cameras();
      Json anomalies = Json::array();
      for (const CloudAnomalyRecord& record : batch.records) anomalies.push_back(Json(record));
      auto sent = post(state, config, kAnomaliesIngestCloudPath,
                       Json{{"anomalies", std::move(anomalies)},
                            {"appVersion", kBuildVersion},
                            {"cameraKey", cameras.empty() ? "" : cameras.front().camera_key},
                            {"installId", install_id}});
      if (!sent || !sent->ok()) {
        behavioral.restore_cloud_outbox(batch.id);
      } else {
        behavioral.acknowledge_cloud_outbox(batch.id);
        anomalies_flushed = batch.records.size();
        if (sent->json) anomalies_receipt = std::move(*sent->json);
      }
    }
  }

  return json_response(
      200, Json{{"anomaliesFlushed", anomalies_flushed},
                {"anomaliesReceipt", std::move(anomalies_receipt)},
                {"cameraCount", profiler.cameras().size()},
                {"cloudBaseUrl", config.cloud_base_url},
                {"heartbeat", heartbeat->json ? std::move(*heartbeat->json) : Json::object()},
                {"ok", true},
                {"telemetryFlushed", telemetry_flushed},
                {"telemetryReceipt", std::move(telemetry_receipt)}});
}

}  // namespace sorvik::lab
