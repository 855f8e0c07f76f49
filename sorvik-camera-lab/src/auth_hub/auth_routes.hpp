#pragma once
// The account routes: the status read, registration, sign-in and sign-out.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_auth_status(AppState& state, const HttpRequest& request);
HttpResponse api_auth_register(AppState& state, const HttpRequest& request);
HttpResponse api_auth_login(AppState& state, const HttpRequest& request);
HttpResponse api_auth_logout(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
