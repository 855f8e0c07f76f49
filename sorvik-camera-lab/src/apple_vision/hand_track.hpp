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

namespace sorvik::lab {

struct AppState;

struct HandTrackQuery {
  std::optional<std::string> roi;
  std::optional<std::uint8_t> stereo;
  std::optional<std::string> room;
  std::optional<double> max_z_mm;
  std::optional<std::uint8_t> cam1_contact_ok;
  std::optional<std::uint8_t> cam1_hover_veto;
  std::optional<std::string> session_id;
  std::optional<std::string> study_mode;
  std::optional<std::uint8_t> cam1_locked;
  std::optional<double> cam1_conf;
  std::optional<std::uint16_t> cam1_page_tag;
  std::optional<std::string> cam1_h;
  std::optional<std::uint32_t> cam1_w;
  std::optional<std::uint32_t> cam1_h_px;
  std::optional<std::string> cam1_label;

  static constexpr auto query_fields() {
    using Q = HandTrackQuery;
    return std::tuple{query_field("roi", &Q::roi),
                      query_field("stereo", &Q::stereo),
                      query_field("room", &Q::room),
                      query_field("max_z_mm", &Q::max_z_mm),
                      query_field("cam1_contact_ok", &Q::cam1_contact_ok),
                      query_field("cam1_hover_veto", &Q::cam1_hover_veto),
                      query_field("session_id", "sessionId", &Q::session_id),
                      query_field("study_mode", "studyMode", &Q::study_mode),
                      query_field("cam1_locked", "cam1Locked", &Q::cam1_locked),
                      query_field("cam1_conf", "cam1Conf", &Q::cam1_conf),
                      query_field("cam1_page_tag", "cam1PageTag", &Q::cam1_page_tag),
                      query_field("cam1_h", "cam1H", &Q::cam1_h),
                      query_field("cam1_w", "cam1W", &Q::cam1_w),
                      query_field("cam1_h_px", "cam1HPx", &Q::cam1_h_px),
                      query_field("cam1_label", "cam1Label", &Q::cam1_label)};
  }
};

// A phone LiDAR reading older than this is not used; at or below the touch
// height it confirms a touch.
inline constexpr std::uint64_t kLidarMaxAgeMs = 1500;
inline constexpr double kLidarTouchMaxMm = 12.0;

HttpResponse api_hand_track(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
