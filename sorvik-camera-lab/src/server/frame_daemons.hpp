#pragma once
// The line at its daemon each frame route's request waits in first, told
// from the whole request once its body is read (RouteSpec::frame_daemon), so
// that the frame pool can begin a frame of another stream, or for an idle
// daemon, while a burst of one stream waits.

#include <cstddef>

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// hand-track: the overhead camera's stream (a large picture: the stills').
std::size_t overhead_hand_daemon(AppState& state, const HttpRequest& request);
// side-cam usb-frame and live: the room's side view's stream, whichever
// daemon serves it.
std::size_t usb_side_hand_daemon(AppState& state, const HttpRequest& request);
std::size_t side_cam_hand_daemon(AppState& state, const HttpRequest& request);
// intelligence/frame: the presence daemon.
std::size_t presence_daemon(AppState& state, const HttpRequest& request);
// analyze-local: its own helper run.
std::size_t one_shot_helper(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
