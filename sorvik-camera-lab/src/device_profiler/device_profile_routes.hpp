#pragma once
// The device profiler's routes: the pages' camera registration and the
// device profile document.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// POST "/api/sorvik/desktop/cameras/register-browser"
HttpResponse api_desktop_cameras_register_browser(AppState& state, const HttpRequest& request);

// GET "/api/sorvik/desktop/device-profile": the heartbeat payload after a
// native refresh and the phone's presence, with the cloud's public summary.
HttpResponse api_desktop_device_profile(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
