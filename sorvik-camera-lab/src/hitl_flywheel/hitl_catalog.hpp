#pragma once
// The fixed catalog of ten bilingual capture scenarios and the four standard
// capture packs built from it. A constant of the program: nothing reads it from
// disk or changes it at run time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hitl_flywheel/hitl_records.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

struct HitlScenarioSpec {
  std::string scenario_id;
  std::string title_en;
  std::string title_vi;
  std::string instruction_en;
  std::string instruction_vi;
  std::string category;
  bool requires_cam2 = false;
  std::optional<bool> expected_touch;
  std::optional<double> target_height_mm;
  double height_tolerance_mm = 0;
  std::optional<bool> expected_pointing;
  std::optional<std::uint32_t> expected_finger_count;
  std::string expected_tool;
  std::optional<std::string> calibration_action;

  static constexpr auto json_fields() {
    using R = HitlScenarioSpec;
    return std::tuple{json_field("scenarioId", &R::scenario_id),
                      json_field("titleEn", &R::title_en),
                      json_field("titleVi", &R::title_vi),
                      json_field("instructionEn", &R::instruction_en),
                      json_field("instructionVi", &R::instruction_vi),
                      json_field("category", &R::category),
                      json_field("requiresCam2", &R::requires_cam2),
                      json_field("expectedTouch", &R::expected_touch),
                      json_field("targetHeightMm", &R::target_height_mm),
                      json_field("heightToleranceMm", &R::height_tolerance_mm),
                      json_field("expectedPointing", &R::expected_pointing),
                      json_field("expectedFingerCount", &R::expected_finger_count),
                      json_field("expectedTool", &R::expected_tool),
                      json_field("calibrationAction", &R::calibration_action)};
  }
};

inline constexpr std::string_view kHitlStoragePath = "lab-sessions/hitl-dataset";

// A fresh copy of the ten scenarios in catalog order.
std::vector<HitlScenarioSpec> scenarios_catalog();

// Byte-exact match, no trimming.
std::optional<HitlScenarioSpec> scenario_by_id(std::string_view id);

// The four standard packs; the active-learning pack lists `top3` unchanged
// and needs Cam 2 when its first catalog scenario that needs Cam 2 exists.
std::vector<HitlCapturePack> build_packs(std::vector<std::string> top3);

// Keys sorted, absent values null.
Json hitl_scenario_to_json(const HitlScenarioSpec& spec);

}  // namespace sorvik::lab
