#pragma once
// The three speech routes: speak and stop behind the account-mutation guard,
// status behind the loopback guard. Every reply is marked no-store.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_desktop_tts_speak(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_tts_stop(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_tts_status(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
