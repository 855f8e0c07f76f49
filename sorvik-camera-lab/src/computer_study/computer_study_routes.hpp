#pragma once
// The read-only study routes: the status of every sheet and one sheet's deck.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// GET /api/sorvik/computer-study/status
HttpResponse api_computer_study_status(AppState& state, const HttpRequest& request);
// GET /api/sorvik/computer-study/deck/{page_tag_id}: 404 "unknown_sheet" without a deck.
HttpResponse api_computer_study_deck(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
