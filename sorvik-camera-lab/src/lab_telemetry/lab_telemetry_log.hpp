#pragma once
// The lab telemetry log: events.jsonl in the recorder's root, written by the
// pages while QA recording is on and read back as a digest (counts per event,
// newest events, newest lab snapshots).

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// POST "/api/sorvik/telemetry".
HttpResponse api_telemetry_log(AppState& state, const HttpRequest& request);
// GET "/api/sorvik/telemetry/summary".
HttpResponse api_telemetry_summary(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
