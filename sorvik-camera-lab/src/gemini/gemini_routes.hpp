#pragma once
// The two cloud-AI routes: POST /api/sorvik/analyze-gemini and
// POST /api/sorvik/voice-chat.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_analyze_gemini(AppState& state, const HttpRequest& request);
HttpResponse api_voice_chat(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
