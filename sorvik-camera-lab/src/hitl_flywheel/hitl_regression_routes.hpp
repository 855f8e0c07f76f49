#pragma once
// Route handlers of the HITL regression run and its reports.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// Runs the replay and answers with its report; the outbox record is queued
// in the background. A request body is ignored.
HttpResponse api_hitl_regression_run(AppState& state, const HttpRequest& request);
// Both GET paths of the reports view.
HttpResponse api_hitl_regression_latest(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
