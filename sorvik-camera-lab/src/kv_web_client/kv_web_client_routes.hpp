#pragma once
// The web sign-in client's routes: a PKCE start and the contract document.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_desktop_kv_web_pkce_start(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_kv_web_contract_status(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
