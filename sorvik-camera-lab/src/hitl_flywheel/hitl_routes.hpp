#pragma once
// Route handlers of the HITL catalog, active learning and field feedback.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_hitl_catalog(AppState& state, const HttpRequest& request);
// Both GET paths of the snapshot.
HttpResponse api_hitl_active_learning(AppState& state, const HttpRequest& request);
HttpResponse api_hitl_active_learning_observe(AppState& state, const HttpRequest& request);
HttpResponse api_hitl_active_learning_config(AppState& state, const HttpRequest& request);
HttpResponse api_hitl_field_feedback_submit(AppState& state, const HttpRequest& request);
// The three GET paths of the feedback counts and recent reports.
HttpResponse api_hitl_field_feedback_recent(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
