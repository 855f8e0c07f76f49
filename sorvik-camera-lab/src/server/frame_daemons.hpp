#pragma once
// The daemon each frame route's request waits for first, told from its head
// (RouteSpec::frame_daemon), so that the frame pool can begin a frame for an
// idle daemon while frames for a busy one wait.

#include <cstddef>

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// hand-track: the overhead camera's stream.
std::size_t overhead_hand_daemon(AppState& state, const HttpRequest& head);
// side-cam usb-frame and live: the room's side view's stream.
std::size_t usb_side_hand_daemon(AppState& state, const HttpRequest& head);
std::size_t side_cam_hand_daemon(AppState& state, const HttpRequest& head);
// intelligence/frame: the presence daemon.
std::size_t presence_daemon(AppState& state, const HttpRequest& head);
// analyze-local: its own helper run.
std::size_t one_shot_helper(AppState& state, const HttpRequest& head);

}  // namespace sorvik::lab
