#pragma once
// POST /api/sorvik/lan-fleet/config: the one way to change the fleet
// configuration while the engine runs, for the local user only.

#include <optional>

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// Loopback peer, loopback Host and, when sent, a loopback Origin; run on the
// request head so a refused body is never read.
std::optional<HttpResponse> lan_fleet_config_guard(const HttpRequest& head);

// Applies the patch, saves it, drops what the new switches no longer allow,
// starts or stops the listeners to match, and answers the status document
// with the token.
HttpResponse api_lan_fleet_config(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
