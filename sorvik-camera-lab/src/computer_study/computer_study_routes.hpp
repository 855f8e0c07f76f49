#pragma once
// The study routes: status and decks, grading, unlocking, resetting a sheet
// and the learner's study preferences.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// GET /api/sorvik/computer-study/status
HttpResponse api_computer_study_status(AppState& state, const HttpRequest& request);
// GET /api/sorvik/computer-study/deck/{page_tag_id}: 404 "unknown_sheet" without a deck.
HttpResponse api_computer_study_deck(AppState& state, const HttpRequest& request);
// POST /api/sorvik/computer-study/grade
HttpResponse api_computer_study_grade(AppState& state, const HttpRequest& request);
// POST /api/sorvik/computer-study/unlock
HttpResponse api_computer_study_unlock(AppState& state, const HttpRequest& request);
// POST /api/sorvik/computer-study/reset/{page_tag_id}: no body.
HttpResponse api_computer_study_reset(AppState& state, const HttpRequest& request);
// POST /api/sorvik/computer-study/preferences
HttpResponse api_computer_study_preferences(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
