#pragma once
// The recorder's HTTP routes under "/api/sorvik/recorder/".

#include <optional>
#include <string_view>

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// The error reply for one of the recorder's error texts; file failures
// answer a fixed message and go to standard error.
HttpResponse recorder_err_response(std::string_view error_text);

// GET and POST "/api/sorvik/recorder/config". Switching recording on is for
// the local user only: the POST's guard wants a loopback peer, Host and
// Origin (when one is sent).
HttpResponse api_recorder_config_get(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_config_post(AppState& state, const HttpRequest& request);
std::optional<HttpResponse> recorder_config_post_guard(const HttpRequest& head);

// POST start, event, frame, video-chunk and end.
HttpResponse api_recorder_start(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_event(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_frame(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_video_chunk(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_end(AppState& state, const HttpRequest& request);

// GET history, learning-summary, audit-latest, audit-pending and
// user-calibration.
HttpResponse api_recorder_history(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_learning_summary(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_audit_latest(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_audit_pending(AppState& state, const HttpRequest& request);
HttpResponse api_recorder_user_calibration(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
