#pragma once
// POST "/api/sorvik/hand-track": one overhead-camera frame in, its hands
// scored for touch out, with the side camera's verdict and the phone's LiDAR
// fingertip height when the page asks for them and they are fresh.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "server/http_types.hpp"
#include "server/strict_query.hpp"
#include "side_cam/cam1_hint_query.hpp"

namespace sorvik::lab {

struct AppState;

// The route's query; every key optional, the second spellings are the same
// keys, and the Cam 1 sheet hint's keys are those of every side-camera query.
struct HandTrackQuery : Cam1HintQuery {
  std::optional<std::string> roi;
  std::optional<std::uint8_t> stereo;
  std::optional<std::string> room;
  std::optional<double> max_z_mm;
  std::optional<std::uint8_t> cam1_contact_ok;
  std::optional<std::uint8_t> cam1_hover_veto;
  std::optional<std::string> session_id;

  static constexpr auto query_fields() {
    using Q = HandTrackQuery;
    return std::tuple_cat(
        std::tuple{query_field("roi", &Q::roi), query_field("stereo", &Q::stereo),
                   query_field("room", &Q::room), query_field("max_z_mm", &Q::max_z_mm),
                   query_field("cam1_contact_ok", &Q::cam1_contact_ok),
                   query_field("cam1_hover_veto", &Q::cam1_hover_veto),
                   query_field("session_id", "sessionId", &Q::session_id)},
        cam1_hint_fields<Q>());
  }
};

// A phone LiDAR reading older than this is not used; at or below the touch
// height it confirms a touch.
inline constexpr std::uint64_t kLidarMaxAgeMs = 1500;
inline constexpr double kLidarTouchMaxMm = 12.0;

HttpResponse api_hand_track(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
