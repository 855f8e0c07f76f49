#pragma once
// Single-frame optics (focus, exposure, glare, glowing-screen detection) and
// the teal pointer tip on a located sheet.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_cv/homography.hpp"

namespace sorvik_cv {

struct OpticalMetrics {
  double sharpness = 0;
  double glare_pct = 0;
  std::int32_t brightness = 0;
  std::int32_t contrast = 0;
  std::string focus_status = "unknown";  // "sharp", "soft", "blurry" or "unknown"
  std::int32_t center_brightness = 0;
  std::int32_t surround_brightness = 0;
  double highlight_clip_pct = 0;
  bool emissive_screen_likely = false;
  double recommended_ev_delta = 0;  // stops; negative means darker
};
void to_json(sorvik::Json& j, const OpticalMetrics& m);
void to_json(sorvik::OrderedJson& j, const OpticalMetrics& m);
void from_json(const sorvik::Json& j, OpticalMetrics& m);

struct PointerTip {
  double x_mm = 0;
  double y_mm = 0;
  double cam_x = 0;
  double cam_y = 0;
  std::uint64_t pixel_count = 0;
};
void to_json(sorvik::Json& j, const PointerTip& p);
void to_json(sorvik::OrderedJson& j, const PointerTip& p);
void from_json(const sorvik::Json& j, PointerTip& p);

// A frame with a side of 5 px or less, or a short buffer, reads "unknown" with zeros.
OpticalMetrics measure_optical_metrics(std::span<const std::uint8_t> rgba, std::size_t width, std::size_t height);

// Scans the sheet on a 2 mm grid for a compact teal cluster.
std::optional<PointerTip> detect_teal_pointer_tip(std::span<const std::uint8_t> rgba, std::size_t width,
                                                  std::size_t height, const Homography& h_mm_to_cam);

}  // namespace sorvik_cv
