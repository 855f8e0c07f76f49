#pragma once
// The account routes: the status read, registration, sign-in, sign-out and
// verification, the UI language and the learner preferences.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_auth_status(AppState& state, const HttpRequest& request);
HttpResponse api_auth_register(AppState& state, const HttpRequest& request);
HttpResponse api_auth_login(AppState& state, const HttpRequest& request);
HttpResponse api_auth_logout(AppState& state, const HttpRequest& request);
HttpResponse api_auth_verify(AppState& state, const HttpRequest& request);
HttpResponse api_i18n_status(AppState& state, const HttpRequest& request);
HttpResponse api_i18n_locale(AppState& state, const HttpRequest& request);
HttpResponse api_ui_preferences_get(AppState& state, const HttpRequest& request);
HttpResponse api_ui_preferences_post(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
