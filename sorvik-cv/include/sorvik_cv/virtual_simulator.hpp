#pragma once
// The virtual desk simulator's scenario record: what one synthetic run draws
// (sheet, camera pose and lens, lighting, fingertip, side camera) and what it
// is expected to produce, with its JSON writer and the readers of the
// per-run overrides of the two enumerations.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik_cv {

enum class SimCam2Side : std::uint8_t { None, Left, Right, Front };
enum class SimLightingPreset : std::uint8_t {
  StudioBright,
  DimEveningLamp,
  GlossyGlareSpot,
  LowContrastShadow,
};

std::string_view sim_cam2_side_text(SimCam2Side side);                  // "none", "left", …
std::string_view sim_lighting_preset_text(SimLightingPreset lighting);  // "studio_bright", …

struct VirtualScenarioConfig {
  std::string scenario_id;
  std::string title;
  std::string description;
  std::uint32_t page_tag_id = 0;
  bool ten_anchor_layout = false;
  double pitch_deg = 0;
  double yaw_deg = 0;
  double roll_deg = 0;
  double lens_k1 = 0;
  SimLightingPreset lighting = SimLightingPreset::StudioBright;
  std::uint8_t blur_radius_px = 0;
  std::uint64_t occluded_anchor_count = 0;
  bool competing_side_sheet = false;
  std::string target_zone_id;
  std::array<double, 4> target_rect_mm{};  // left, top, width, height
  bool finger_present = false;
  double finger_z_mm = 0;  // 0 is contact
  SimCam2Side cam2_side = SimCam2Side::None;
  double cam2_angle_deg = 0;
  double reanchor_shift_px = 0;
  double border_jitter_mm = 0;
  bool expect_page_lock = false;
  bool expect_touch_commit = false;
};

// All 23 keys; the enumerations as their texts.
void to_json(sorvik::Json& j, const VirtualScenarioConfig& config);

// Overrides of a run request: null is no override, an exact lower-case text
// its value; anything else is refused with an error that begins with `path`.
sorvik::Result<std::optional<SimCam2Side>> read_sim_cam2_side_override(const sorvik::Json& value,
                                                                       std::string_view path);
sorvik::Result<std::optional<SimLightingPreset>> read_sim_lighting_preset_override(
    const sorvik::Json& value, std::string_view path);

// ---- built-in scenarios ----

// The twelve scenarios every suite runs, in their fixed order; callers look
// them up by `scenario_id`. A fresh list on every call.
std::vector<VirtualScenarioConfig> curated_virtual_scenarios();

}  // namespace sorvik_cv
