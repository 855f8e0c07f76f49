#pragma once
// A single simulator run with a request's overrides, and the full suite of
// built-in scenarios with its aggregates and recommendations. Both render
// outside the hub's lock and record one run under it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "simulator_hub/simulator_hub.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/virtual_simulator.hpp"

namespace sorvik::lab::simulator_hub {

inline constexpr std::string_view kSuiteScenarioId = "full_suite_12";
inline constexpr std::string_view kSuiteTitle = "Full 12-Scenario Virtual Vare Suite";

// The run-single body; every key optional, null as absent.
struct SimulatorSingleRequest {
  std::optional<std::string> scenario_id;
  std::optional<Json> lighting;   // a lighting preset's text
  std::optional<Json> cam2_side;  // a side camera's text
  std::optional<double> pitch_deg;
  std::optional<double> yaw_deg;
  std::optional<double> roll_deg;
  std::optional<double> finger_z_mm;
  std::optional<std::uint8_t> blur_radius_px;
  std::optional<std::uint64_t> occluded_anchor_count;
  std::optional<double> cam2_angle_deg;
  std::optional<bool> competing_side_sheet;
  std::optional<bool> ten_anchor_layout;
  std::optional<std::string> lens_preset;

  static constexpr bool json_object_only = true;
  static constexpr const char* json_name = "SimulatorSingleRequest";
  static constexpr auto json_fields() {
    using R = SimulatorSingleRequest;
    return std::tuple{json_field("scenarioId", &R::scenario_id),
                      json_field("lighting", &R::lighting),
                      json_field("cam2Side", &R::cam2_side),
                      json_field("pitchDeg", &R::pitch_deg),
                      json_field("yawDeg", &R::yaw_deg),
                      json_field("rollDeg", &R::roll_deg),
                      json_field("fingerZMm", &R::finger_z_mm),
                      json_field("blurRadiusPx", &R::blur_radius_px),
                      json_field("occludedAnchorCount", &R::occluded_anchor_count),
                      json_field("cam2AngleDeg", &R::cam2_angle_deg),
                      json_field("competingSideSheet", &R::competing_side_sheet),
                      json_field("tenAnchorLayout", &R::ten_anchor_layout),
                      json_field("lensPreset", &R::lens_preset)};
  }
};

// The chosen built-in scenario with the request's overrides applied, in
// their fixed order; an unknown lighting or side-camera text is refused.
Result<sorvik_cv::VirtualScenarioConfig> effective_single_scenario(
    const std::vector<sorvik_cv::VirtualScenarioConfig>& scenarios,
    const SimulatorSingleRequest& request);

// Renders the scenario, records a "single" run and builds the reply.
Json run_single_scenario(VirtualSimulatorHub& hub, const sorvik_cv::VirtualScenarioConfig& config);

// One to three recommendations: regressions or all verified, then the
// homography watch (> 1.5 mm) and the frame budget notice (> 33.3 ms).
Json suite_recommendations(std::uint64_t total, const std::vector<std::string>& failed_ids,
                           double mean_homography_err_mm, double mean_frame_ms);

// Every scenario of the hub's list in turn, recorded as one "suite" run.
Json run_full_suite(VirtualSimulatorHub& hub);

// The outbox entry of a finished suite, read from its reply.
struct SuiteOutboxEntry {
  std::string dedupe_key;
  std::string summary;
  Json payload;
};
SuiteOutboxEntry suite_outbox_entry(const Json& reply);

inline constexpr std::string_view kSuiteOutboxKind = "virtual_simulator_suite";

}  // namespace sorvik::lab::simulator_hub
