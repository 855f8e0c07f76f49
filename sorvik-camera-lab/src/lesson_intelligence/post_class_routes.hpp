#pragma once
// The loopback-only post-class analysis route.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// The body is read before the guard; every reply after the guard is no-store.
HttpResponse api_intelligence_post_class_analyze(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
