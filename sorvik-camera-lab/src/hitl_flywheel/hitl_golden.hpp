#pragma once
// Eight fixed regression cases that need no stored data: synthetic side-camera
// frames, one scored pen grip and the desk simulator's built-in scenarios.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_cv/side_cam_output.hpp"
#include "sorvik_cv/virtual_simulator.hpp"

namespace sorvik::lab {

struct GoldenRegressionCase {
  std::string id;
  std::string scenario_id;
  std::string title;
  bool passed = false;
  std::optional<bool> expected_touch;
  bool predicted_touch = false;
  std::optional<double> target_height_mm;
  std::optional<double> measured_height_mm;
  std::optional<double> height_abs_error_mm;
  std::string detail;

  friend bool operator==(const GoldenRegressionCase&, const GoldenRegressionCase&) = default;
};

// The ten keys of a report's `goldenResults` entry, absent values null.
Json golden_case_to_json(const GoldenRegressionCase& golden);

// A fresh copy of the built-in scenario with exactly this id.
std::optional<sorvik_cv::VirtualScenarioConfig> find_curated_virtual(std::string_view scenario_id);

// Always eight cases in their fixed order; a missing scenario fails only its case.
std::vector<GoldenRegressionCase> run_golden_seed_regression_suite();

// Grading of the calibrated cases (index 1..3 of the list: 0 mm touch, 10 mm
// hover, 50 mm lift) from the eighth frame's output.
GoldenRegressionCase grade_calibrated_golden_case(std::size_t index,
                                                  const sorvik_cv::SideCamEvalOutput& out,
                                                  bool zero_ok, std::optional<double> scale);

// Some(50.0), Some(12.34), None: the detail texts' form of an optional value.
std::string golden_detail_number(std::optional<double> value);

}  // namespace sorvik::lab
