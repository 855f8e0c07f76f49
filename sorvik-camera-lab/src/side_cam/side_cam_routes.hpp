#pragma once
// The side camera's routes: the live verdict, the flat sheet as Cam 2 sees
// it, the USB webcam's frames and disconnect, and the manual calibration.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "server/http_types.hpp"
#include "server/periodic_tasks.hpp"
#include "server/strict_query.hpp"
#include "side_cam/cam1_hint_query.hpp"

namespace sorvik::lab {

struct AppState;

// The USB frame route's query; `room`, `width` and `height` are read (and
// must parse) but not used.
struct UsbSideCamFrameQuery : Cam1HintQuery {
  std::optional<std::string> room;
  std::optional<std::string> label;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> fps;
  std::optional<double> max_z_mm;
  std::optional<double> cam1_tip_x;
  std::optional<double> cam1_tip_y;
  std::optional<std::uint8_t> cam1_contact_ok;
  std::optional<std::uint8_t> cam1_hover_veto;

  static constexpr auto query_fields() {
    using Q = UsbSideCamFrameQuery;
    return std::tuple_cat(
        std::tuple{query_field("room", &Q::room), query_field("label", &Q::label),
                   query_field("width", &Q::width), query_field("height", &Q::height),
                   query_field("fps", &Q::fps), query_field("max_z_mm", &Q::max_z_mm),
                   query_field("cam1TipX", "cam1_tip_x", &Q::cam1_tip_x),
                   query_field("cam1TipY", "cam1_tip_y", &Q::cam1_tip_y),
                   query_field("cam1ContactOk", "cam1_contact_ok", &Q::cam1_contact_ok),
                   query_field("cam1HoverVeto", "cam1_hover_veto", &Q::cam1_hover_veto)},
        cam1_hint_fields<Q, LeadingSpelling::camel_case>());
  }
};

// GET /api/sorvik/side-cam/live
HttpResponse api_side_cam_live(AppState& state, const HttpRequest& request);
// GET /api/sorvik/side-cam/flat-sheet
HttpResponse api_side_cam_flat_sheet(AppState& state, const HttpRequest& request);
// POST /api/sorvik/side-cam/usb-frame. The frame becomes the room's (stored,
// broadcast, counted) only with its verdict; answered busy or superseded, it
// changes nothing.
HttpResponse api_side_cam_usb_frame(AppState& state, const HttpRequest& request);
// POST /api/sorvik/side-cam/usb-disconnect
HttpResponse api_side_cam_usb_disconnect(AppState& state, const HttpRequest& request);
// POST /api/sorvik/side-cam/calibrate
HttpResponse api_side_cam_calibrate(AppState& state, const HttpRequest& request);

// Gives back the side cameras' last frames once no evaluation can read them
// (release_stale_side_cam_frames), so that a burst's frames do not stay
// resident after every camera stopped.
PeriodicTaskSpec side_cam_frame_release_task(std::shared_ptr<AppState> state);

}  // namespace sorvik::lab
