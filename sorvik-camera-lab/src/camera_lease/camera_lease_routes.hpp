#pragma once
// The camera lease routes. Refusals of the lease are 200 replies with flags;
// a client id that is empty once sanitised is a 400 {error, ok} without a code.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_cameras_lease_status(AppState& state, const HttpRequest& request);
HttpResponse api_cameras_lease_claim(AppState& state, const HttpRequest& request);
HttpResponse api_cameras_lease_heartbeat(AppState& state, const HttpRequest& request);
HttpResponse api_cameras_lease_release(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
