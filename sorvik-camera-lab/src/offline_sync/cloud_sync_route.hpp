#pragma once
// POST /api/sorvik/desktop/cloud/sync: a device heartbeat, the desktop
// telemetry outbox and the behavioral anomaly queue sent to the Derad Oro
// on demand, each post through the pinned public-only client.

#include <optional>
#include <string>
#include <tuple>

#include "server/http_types.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr const char* kTelemetryIngestCloudPath = "/api/v1/beta/telemetry/ingest";
inline constexpr const char* kAnomaliesIngestCloudPath = "/api/v1/beta/anomalies/ingest";

// The optional body; one that does not read counts as empty.
struct CloudSyncRequest {
  std::optional<std::string> cloud_base_url;
  std::optional<bool> flush_telemetry;

  static constexpr const char* json_name = "CloudSyncRequest";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    return std::tuple{json_field("cloudBaseUrl", &CloudSyncRequest::cloud_base_url),
                      json_field("flushTelemetry", &CloudSyncRequest::flush_telemetry)};
  }
};

// The request sends the beta key, so only the desk itself may start it.
std::optional<HttpResponse> cloud_sync_guard(const HttpRequest& head);

HttpResponse api_desktop_cloud_sync(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
