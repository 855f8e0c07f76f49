#include "server/frame_daemons.hpp"

#include "side_cam/side_cam_cache.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"

namespace sorvik::lab {

std::size_t overhead_hand_daemon(AppState&, const HttpRequest& request) {
  // A large picture is served as a still, in the stills' line.
  return sorvik_apple_vision::hand_frame_key(sorvik_apple_vision::kOverheadHandStream,
                                             request.body_bytes());
}

// A USB frame past 2.1 MP is refused before any track, so it is never a
// large picture: its header is not read here.
std::size_t usb_side_hand_daemon(AppState&, const HttpRequest& request) {
  return sorvik_apple_vision::hand_frame_key(side_cam_hand_stream(usb_cam2_room_of(request.peer)));
}

std::size_t side_cam_hand_daemon(AppState& state, const HttpRequest& request) {
  const auto asked = request.query.find("room");
  const std::string room = resolve_side_cam_request_room(
      state, request,
      asked == request.query.end() ? std::string_view() : std::string_view(asked->second));
  return sorvik_apple_vision::hand_frame_key(side_cam_hand_stream(room));
}

std::size_t presence_daemon(AppState&, const HttpRequest&) {
  return sorvik_apple_vision::kPresenceDaemonKey;
}

std::size_t one_shot_helper(AppState&, const HttpRequest&) {
  return sorvik_apple_vision::kOneShotHelperKey;
}

}  // namespace sorvik::lab
