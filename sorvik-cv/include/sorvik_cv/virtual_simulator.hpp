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

  friend bool operator==(const VirtualScenarioConfig&, const VirtualScenarioConfig&) = default;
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

// ---- a graded run ----

// Field names in the JSON form are the camelCase of the members.
struct VirtualScenarioMetrics {
  bool page_locked = false;
  std::optional<std::uint32_t> detected_page_tag_id;
  std::uint64_t visible_tag_count = 0;
  double lock_confidence = 0;                      // 3 decimals
  std::optional<double> homography_reproj_err_mm;  // 3 decimals
  std::optional<double> side_cam_measured_z_mm;    // 2 decimals
  double ground_truth_z_mm = 0;                    // 2 decimals
  std::optional<double> z_abs_err_mm;              // 2 decimals
  bool touch_triggered = false;
  bool hover_vetoed = false;
  bool touch_decision_correct = false;
  double sharpness_score = 0;  // 2 decimals
  double brightness_mean = 0;  // 2 decimals
  std::uint64_t dwell_anomalies_caught = 0;

  friend bool operator==(const VirtualScenarioMetrics&, const VirtualScenarioMetrics&) = default;
};

// All 14 keys, absent values as null.
void to_json(sorvik::Json& j, const VirtualScenarioMetrics& metrics);

struct VirtualRenderOutput {
  VirtualScenarioMetrics metrics;
  VirtualScenarioConfig config;
  std::vector<std::uint8_t> cam1_rgba;  // with overlays, cam1_width x cam1_height RGBA
  std::string summary_en;
  std::string summary_vi;
  std::optional<std::vector<std::uint8_t>> cam2_rgba;  // only with a side camera
  std::uint32_t cam1_width = 640;
  std::uint32_t cam1_height = 480;
  std::uint32_t cam2_width = 0;
  std::uint32_t cam2_height = 0;
  bool passed = false;
};

// Renders the scenario's frames, runs them through the vision pipeline and
// grades the outcome. Pure and single-threaded: equal configs give equal
// outputs, and runs may proceed on parallel threads. Any config is accepted.
VirtualRenderOutput render_and_evaluate_scenario(const VirtualScenarioConfig& config);

}  // namespace sorvik_cv
