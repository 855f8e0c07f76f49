#pragma once
// Route handlers of the HITL catalog, active learning and field feedback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The paired phone's newest frame of `room` (at most 3 s old) for a request
// that sent no Cam 2 frame but names a phone or USB side camera as its
// source. Only for this machine's own pages: the learner's camera image
// never goes to another host.
std::optional<std::vector<std::uint8_t>> loopback_phone_cam2_fallback(
    AppState& state, const std::optional<PeerAddress>& peer,
    const std::optional<std::string>& cam2_text, const std::optional<std::string>& cam2_source,
    std::string_view room);

// The flush route's reply from the outbox and HITL flush results.
Json fold_hitl_cloud_sync_flush(AppState& state, Json offline_result, Json hitl_result);

}  // namespace sorvik::lab
