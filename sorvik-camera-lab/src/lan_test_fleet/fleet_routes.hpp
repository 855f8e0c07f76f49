#pragma once
// Route handlers of the LAN test fleet: the status document, the node list,
// the heartbeat intake, the viewport upload and fetch, and the native
// screen capture.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_lan_fleet_status(AppState& state, const HttpRequest& request);
HttpResponse api_lan_fleet_nodes(AppState& state, const HttpRequest& request);
HttpResponse api_lan_fleet_heartbeat(AppState& state, const HttpRequest& request);
HttpResponse api_lan_fleet_viewport_upload(AppState& state, const HttpRequest& request);
HttpResponse api_lan_fleet_viewport_get(AppState& state, const HttpRequest& request);
HttpResponse api_lan_fleet_capture_screen(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
