#pragma once
// Route handlers of guided capture: session start, listings, sample capture
// and session finish.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_hitl_session_start(AppState& state, const HttpRequest& request);
HttpResponse api_hitl_sessions(AppState& state, const HttpRequest& request);
HttpResponse api_hitl_overview(AppState& state, const HttpRequest& request);
HttpResponse api_hitl_sample_capture(AppState& state, const HttpRequest& request);
// Both the finish and the end path.
HttpResponse api_hitl_session_finish(AppState& state, const HttpRequest& request);

// After a capture or finish: the outbox flush, then the HITL upload, on the
// background runner. A request that finds one already waiting to start
// joins it instead of queueing another.
void start_hitl_follow_up(AppState& state);

}  // namespace sorvik::lab
