#pragma once
// Route handlers of the audio diagnostics: the machine-action timeline and
// the audio diagnostic ingest and summary.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_desktop_actions_ingest(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_actions(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_audio_diagnostics_ingest(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_audio_diagnostics(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
