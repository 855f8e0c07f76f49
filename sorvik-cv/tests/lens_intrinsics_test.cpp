#include "sorvik_cv/lens_intrinsics.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sorvik_cv {
namespace {

TEST(LensPresets, RowsByIdAndNoUltraWideById) {
  const auto main = CameraLensIntrinsics::from_preset(lens_preset::kMain);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->name, "iPhone Main 1x (24mm)");
  EXPECT_EQ(main->hfov_deg, 69);
  EXPECT_EQ(main->k1, -0.01);
  EXPECT_TRUE(main->has_lidar);
  const auto m12 = CameraLensIntrinsics::from_preset(lens_preset::kM12Wide);
  ASSERT_TRUE(m12);
  EXPECT_EQ(m12->name, "DIY M12 2.1mm Wide (16mm eq)");
  EXPECT_EQ(m12->dfov_deg, 112);
  EXPECT_EQ(m12->k2, 0.005);
  const auto webcam = CameraLensIntrinsics::from_preset(lens_preset::kGenericWebcam);
  ASSERT_TRUE(webcam);
  EXPECT_EQ(webcam->focal_mm_equiv, 26);
  EXPECT_EQ(webcam->preset, 7);
  EXPECT_FALSE(CameraLensIntrinsics::from_preset(lens_preset::kUltraWide));
  EXPECT_FALSE(CameraLensIntrinsics::from_preset(8));
}

TEST(LensInference, SelfTestUltraWideCamera) {
  const CameraLensIntrinsics lens =
      infer_lens_intrinsics("Back Ultra Wide Camera", "environment", true, 0.5);
  EXPECT_EQ(lens.preset, lens_preset::kUltraWide);
  EXPECT_EQ(lens.name, "iPhone Ultra-Wide 0.5x (13mm)");
  EXPECT_EQ(lens.focal_mm_equiv, 13);
  EXPECT_EQ(lens.hfov_deg, 108);
  EXPECT_EQ(lens.k1, -0.045);
  EXPECT_TRUE(lens.ultra_wide);
  EXPECT_FALSE(lens.has_lidar);
}

TEST(LensInference, RulesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    const char* facing;
    bool lidar;
    double zoom;
    std::uint8_t preset;
    bool has_lidar;
  };
  const Case cases[] = {
      {"  iPhone ULTRA WIDE  ", "", true, 3, lens_preset::kUltraWide, false},
      {"Back Camera", "", true, 0.5, lens_preset::kUltraWide, false},
      {"Back Camera", "", true, 1, lens_preset::kMain, true},
      {"Back Camera", "", false, 1, lens_preset::kMain, false},
      {"Back Camera", "", true, 2, lens_preset::kTelephoto, true},
      {"Telephoto Camera", "", false, 1, lens_preset::kTelephoto, false},
      {"Front Camera", "", false, 0.5, lens_preset::kFrontTrueDepth, false},
      {"", "user", false, 0.5, lens_preset::kFrontTrueDepth, false},
      {"FaceTime HD Camera", "user", false, 1, lens_preset::kLaptop, false},
      {"", "environment", true, 1, lens_preset::kMain, true},
      {"", "", true, 1, lens_preset::kGenericWebcam, false},
      {"USB M12 2.1mm", "", false, 1, lens_preset::kM12Wide, false},
      {"OV9732 board", "", false, 1, lens_preset::kM12Standard, false},
      {"m12 2.8mm", "", false, 1, lens_preset::kM12Standard, false},
      {"", "", false, -1, lens_preset::kGenericWebcam, false},
      {"", "", false, 0, lens_preset::kGenericWebcam, false},
      {"", "", false, nan, lens_preset::kGenericWebcam, false},
  };
  for (const Case& c : cases) {
    const CameraLensIntrinsics lens = infer_lens_intrinsics(c.name, c.facing, c.lidar, c.zoom);
    EXPECT_EQ(lens.preset, c.preset) << "'" << c.name << "' '" << c.facing << "' zoom " << c.zoom;
    EXPECT_EQ(lens.has_lidar, c.has_lidar) << "'" << c.name << "' zoom " << c.zoom;
  }
}

}  // namespace
}  // namespace sorvik_cv
