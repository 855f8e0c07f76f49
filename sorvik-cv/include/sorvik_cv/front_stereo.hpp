#pragma once
// Two cameras in front of the learner that both see the printed sheet: the
// parallax between where each places the fingertip on the sheet gives its
// height; one camera alone carries the reading when the other loses the sheet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_cv/point.hpp"

namespace sorvik_cv {

struct SheetViewGeometry {
  double obliquity_deg = 0;
  double tilt_lr_deg = 0;
  double tilt_tb_deg = 0;
  double px_per_mm = 0;
  double weight = 0;

  // `h` maps sheet mm to pixels; `quality` is the camera's sheet-lock quality.
  static SheetViewGeometry from_homography(const Homography& h, double quality);
};

struct FrontStereoInput {
  std::optional<Homography> cam1_homography;
  std::optional<Point2> cam1_tip_mm;
  std::optional<Homography> cam2_homography;
  std::optional<Point2> cam2_tip_mm;
  double cam1_quality = 0;
  double cam2_quality = 0;
  double touch_threshold_mm = 12;
  double dt_ms = 33;
  std::optional<std::uint16_t> cam1_page_tag_id;
  std::optional<std::uint16_t> cam2_page_tag_id;
  bool cam1_locked = false;
  bool cam2_present = false;
  bool cam2_locked = false;
  bool hand_visible = false;
};

struct FrontStereoOutput {
  bool active = false;
  std::string mode;
  std::string active_source;
  std::string best_flat_camera;
  bool rescued_by_cam2 = false;
  std::optional<std::uint16_t> resolved_page_tag_id;
  std::optional<Point2> fused_tip_mm;
  std::optional<double> disparity_mm;
  std::optional<double> perp_height_mm;
  double stereo_angle_deg = 0;
  std::optional<double> cam1_obliquity_deg;
  std::optional<double> cam2_obliquity_deg;
  double cam1_weight = 0;
  double cam2_weight = 0;
  std::optional<bool> touch_confirmed;
  bool hover_vetoed = false;
  std::string guidance_vi;

  friend bool operator==(const FrontStereoOutput&, const FrontStereoOutput&) = default;
};

// Declared key order; `fusedTipMm` as [x, y].
void to_json(sorvik::OrderedJson& j, const FrontStereoOutput& out);
// The same keys as a free value (sorted on output), for embedding in replies.
sorvik::Json front_stereo_to_json(const FrontStereoOutput& out);

// How squarely one camera looks down on the A5 sheet. Elevation and tilt are
// present together; values are rounded as reported.
struct OverheadViewScore {
  std::optional<double> elevation_deg;  // 90 is straight down
  std::optional<double> tilt_deg;       // 90 minus the elevation
  std::string label;                    // "overhead_primary", "low_angle_side", "no_sheet"
  std::size_t tag_count = 0;
  std::uint32_t corners_in_frame = 0;  // of the four sheet corners, in the padded frame
  double sheet_area_ratio = 0;         // projected sheet over frame area, at most 1.5
  double confidence = 0;
  double score = 0;  // 0..100
  std::optional<std::uint16_t> page_tag_id;
  bool sheet_locked = false;

  friend bool operator==(const OverheadViewScore&, const OverheadViewScore&) = default;
};

// `h` maps sheet mm to pixels and is used only with `sheet_locked`; without
// it the score leans on the tag count and, when `has_fallback_elevation`, on
// `fallback_elevation_deg`. A frame size of 0 means none is known.
OverheadViewScore score_camera_overhead_view(bool sheet_locked, const std::optional<Homography>& h,
                                             std::size_t tag_count,
                                             std::optional<std::uint16_t> page_tag_id,
                                             bool has_fallback_elevation, double confidence,
                                             double fallback_elevation_deg, double frame_width,
                                             double frame_height);

class FrontStereoTracker {
 public:
  std::optional<double> height_mm;
  double stereo_angle_deg = 0;
  bool angle_seen = false;
  double since_fuse_ms = 0;
  std::optional<bool> last_touch;

  FrontStereoOutput evaluate(const FrontStereoInput& input);
};

}  // namespace sorvik_cv
