#pragma once
// The loopback-only live-lesson routes: lesson start and purge, presence
// frames, viseme alignment and live activity. Every reply after the body
// reader is marked no-store.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_intelligence_lesson_start(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_lesson_delete(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_frame(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_viseme_align(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_activity(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
