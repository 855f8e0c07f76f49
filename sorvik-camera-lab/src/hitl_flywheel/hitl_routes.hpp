#pragma once
// Route handlers of the HITL catalog, active learning and field feedback.

#include "server/http_types.hpp"
#include "sorvik_common/json.hpp"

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
HttpResponse api_hitl_cloud_sync_status(AppState& state, const HttpRequest& request);
// Flushes the outbox, then the HITL upload (forced), and folds both replies.
HttpResponse api_hitl_cloud_sync_flush(AppState& state, const HttpRequest& request);

// The flush route's reply from the outbox and HITL flush results.
Json fold_hitl_cloud_sync_flush(AppState& state, Json offline_result, Json hitl_result);

}  // namespace sorvik::lab
