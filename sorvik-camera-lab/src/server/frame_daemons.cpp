#include "server/frame_daemons.hpp"

#include "side_cam/side_cam_cache.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"

namespace sorvik::lab {

std::size_t overhead_hand_daemon(AppState&, const HttpRequest&) {
  return sorvik_apple_vision::hand_daemon_key(sorvik_apple_vision::kOverheadHandStream);
}

std::size_t usb_side_hand_daemon(AppState&, const HttpRequest& head) {
  return sorvik_apple_vision::hand_daemon_key(side_cam_hand_stream(usb_cam2_room_of(head.peer)));
}

std::size_t side_cam_hand_daemon(AppState& state, const HttpRequest& head) {
  const auto asked = head.query.find("room");
  const std::string room = resolve_side_cam_request_room(
      state, head,
      asked == head.query.end() ? std::string_view() : std::string_view(asked->second));
  return sorvik_apple_vision::hand_daemon_key(side_cam_hand_stream(room));
}

std::size_t presence_daemon(AppState&, const HttpRequest&) {
  return sorvik_apple_vision::kPresenceDaemonKey;
}

std::size_t one_shot_helper(AppState&, const HttpRequest&) {
  return sorvik_apple_vision::kOneShotHelperKey;
}

}  // namespace sorvik::lab
