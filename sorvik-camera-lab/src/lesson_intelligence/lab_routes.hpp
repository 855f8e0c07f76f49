#pragma once
// The loopback-only presence-lab routes: lab and corpus status, the
// lab-sample intake and the cloud sample push with model pull.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_intelligence_lab_status(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_corpus_status(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_lab_sample(AppState& state, const HttpRequest& request);
HttpResponse api_intelligence_lab_sync(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
