#pragma once
// The simulator routes: presets, a single run, the full suite and the run
// history.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// GET /api/sorvik/desktop/simulator/presets: the built-in scenarios.
HttpResponse api_desktop_simulator_presets(AppState& state, const HttpRequest& request);
// POST /api/sorvik/desktop/simulator/run-single: one scenario with overrides.
HttpResponse api_desktop_simulator_run_single(AppState& state, const HttpRequest& request);
// POST /api/sorvik/desktop/simulator/run-suite: every scenario, and an outbox
// entry queued without waiting.
HttpResponse api_desktop_simulator_run_suite(AppState& state, const HttpRequest& request);
// GET /api/sorvik/desktop/simulator/history?limit=: newest runs first.
HttpResponse api_desktop_simulator_history(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
