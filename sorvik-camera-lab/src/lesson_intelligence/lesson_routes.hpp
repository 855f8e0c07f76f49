#pragma once
// The loopback-only live-lesson routes: lesson start and purge, presence
// frames, viseme alignment, live activity, the lesson report and the manager
// overview. Every reply after the body
// reader is marked no-store.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_intelligence_lesson_start(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_lesson_delete(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_frame(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_viseme_align(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_activity(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_lesson_report(AppState& state, const HttpRequest& request);
// The query is read before the guard: a filter given twice is a plain 400.
HttpResponse api_intelligence_manager_overview(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
