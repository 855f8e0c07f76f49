#pragma once
// POST "/api/sorvik/read-spot": a crop of the camera picture around one spot
// in; the recognised line nearest the crop's centre out, with its language.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_read_spot(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
