#pragma once
// The recorder's HTTP routes under "/api/sorvik/recorder/".

#include <string_view>

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// The error reply for one of the recorder's error texts; file failures
// answer a fixed message and go to standard error.
HttpResponse recorder_err_response(std::string_view error_text);

// GET "/api/sorvik/recorder/history".
HttpResponse api_recorder_history(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
