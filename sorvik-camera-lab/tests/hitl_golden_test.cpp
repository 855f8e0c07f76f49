#include "hitl_flywheel/hitl_golden.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {

const std::vector<GoldenRegressionCase>& golden_cases() {
  static const auto cases = run_golden_seed_regression_suite();
  return cases;
}

TEST(GoldenSeedRegression, EightCasesInOrder) {
  const auto& cases = golden_cases();
  const std::vector<std::string> ids = {"golden_uncalibrated_0tag_hover_50mm_no_false_touch",
                                        "golden_calibrated_2point_0mm_touch",
                                        "golden_calibrated_2point_10mm_hover_veto",
                                        "golden_calibrated_2point_50mm_lift_veto",
                                        "golden_virtual_dual_cam_0mm_touch",
                                        "golden_virtual_dual_cam_26mm_hover_veto",
                                        "golden_pen_hover_and_writing_grip",
                                        "golden_dim_light_and_occluded_corners"};
  ASSERT_EQ(cases.size(), ids.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].id, ids[i]);
    EXPECT_EQ(golden_case_to_json(cases[i]).size(), 10u);
  }
  EXPECT_EQ(cases[7].predicted_touch, cases[7].passed);
}

TEST(GoldenSeedRegression, TrackerScorerAndSimulatorCasesPass) {
  for (const std::size_t i : {0, 1, 3, 4, 6, 7}) {
    const auto& c = golden_cases()[i];
    EXPECT_TRUE(c.passed) << c.id << ": " << c.detail;
  }
}

TEST(GoldenSeedRegression, CalibratedTenMillimetreHoverIsVetoed) {
  EXPECT_TRUE(golden_cases()[2].passed) << golden_cases()[2].detail;
}

TEST(GoldenSeedRegression, SimulatedTwentySixMillimetreHoverIsVetoed) {
  EXPECT_TRUE(golden_cases()[5].passed) << golden_cases()[5].detail;
}

TEST(GoldenSeedRegression, CalibratedLimitsAreInclusive) {
  const struct {
    std::size_t index;
    double est;
    bool hover_vetoed;
    std::optional<bool> touch;
    bool passed;
  } cases[] = {{1, 3.0, false, true, true},    {1, 3.01, false, true, false},
               {1, -3.0, false, true, true},   {1, 1.0, true, true, false},
               {2, 14.0, true, false, true},   {2, 14.01, true, false, false},
               {2, 10.0, false, false, false}, {3, 44.0, true, false, true},
               {3, 56.01, true, false, false}};
  for (const auto& c : cases) {
    sorvik_cv::SideCamEvalOutput out;
    out.est_height_mm = c.est;
    out.hover_vetoed = c.hover_vetoed;
    out.touch_confirmed = c.touch;
    EXPECT_EQ(grade_calibrated_golden_case(c.index, out, true, 2.5).passed, c.passed)
        << c.index << " " << c.est;
  }
  sorvik_cv::SideCamEvalOutput none;
  const auto missing = grade_calibrated_golden_case(1, none, true, std::nullopt);
  EXPECT_FALSE(missing.passed);
  EXPECT_EQ(missing.detail, "zero_ok=true, scale=None, z=None");
  sorvik_cv::SideCamEvalOutput odd;
  odd.est_height_mm = NAN;
  EXPECT_EQ(grade_calibrated_golden_case(2, odd, true, 1).measured_height_mm, 0.0);
  odd.est_height_mm = -0.004;
  const auto zero = grade_calibrated_golden_case(2, odd, true, 1);
  EXPECT_EQ(zero.measured_height_mm, 0.0);
  EXPECT_FALSE(std::signbit(*zero.measured_height_mm));
}

TEST(GoldenSeedRegression, DetailNumbersAndLookups) {
  EXPECT_EQ(golden_detail_number(50.0), "Some(50.0)");
  EXPECT_EQ(golden_detail_number(12.34), "Some(12.34)");
  EXPECT_EQ(golden_detail_number(std::nullopt), "None");
  EXPECT_TRUE(find_curated_virtual("dual_usb_2cam_touch_0mm"));
  EXPECT_FALSE(find_curated_virtual("DUAL_USB_2CAM_TOUCH_0MM"));
  EXPECT_FALSE(find_curated_virtual(" dual_usb_2cam_touch_0mm"));
}

}  // namespace
}  // namespace sorvik::lab
