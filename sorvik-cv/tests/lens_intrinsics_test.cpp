/*
 * Checks the lens model from choosing a preset to the table pose worked out with it. A lens comes
 * either from a preset id or from infer_lens_intrinsics, which reads the camera name, facing,
 * LiDAR flag and zoom. That lens then feeds undistort_image_point and, together with a
 * sheet-to-camera homography, analyze_oblique_table_pose. Both are also given broken numbers,
 * which must leave a point unchanged or keep the pose figures within fixed limits.
 */
#include "sorvik_cv/lens_intrinsics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>

#include "sorvik_cv/homography.hpp"

namespace sorvik_cv {
namespace {

// The ultra-wide id is a valid constant, yet looking it up gives nothing, just like the unknown id
// 8. That lens is obtained through inference, so callers of from_preset must handle an empty
// result even for a named constant.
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

// The name alone settles the lens, and the LiDAR flag passed as true is dropped because this lens
// has none.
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

// Each row isolates one precedence. An ultra-wide name wins over zoom 3, "Front Camera" wins over
// zoom 0.5, and "FaceTime" wins over the user facing that would otherwise pick the front lens.
// Names match whatever their case and outer spaces. LiDAR survives only on the main and telephoto
// rows, even when the flag is set. Zooms of -1, 0 and NaN act like 1; read literally, 0 or -1
// would fall on the ultra-wide side of 0.5.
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

// Starts from the main lens so that only the three values under test differ from a real preset.
CameraLensIntrinsics lens_with(double k1, double k2, double hfov) {
  CameraLensIntrinsics lens = *CameraLensIntrinsics::from_preset(lens_preset::kMain);
  lens.k1 = k1;
  lens.k2 = k2;
  lens.hfov_deg = hfov;
  return lens;
}

TEST(UndistortImagePoint, UnchangedCasesAndBarrelPushesOutward) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Obtained by zoom because from_preset has no row for this lens.
  const CameraLensIntrinsics ultra = infer_lens_intrinsics("", "", false, 0.5);
  struct Case {
    const char* what;
    CameraLensIntrinsics lens;
    double x, y, w, h;
    Point2 expected;
  };
  // The correction divides the offset from the frame centre by a factor. At the ultra-wide corner
  // 320 / 0.9655 is about 331.4, so x becomes 320 - 331.4 = -11.4. Results outside the frame are
  // expected and aren't clipped. A bad coefficient or frame size returns the point as it came, so
  // NaN in the lens never reaches the coordinates.
  const Case cases[] = {
      {"no distortion", lens_with(0, 0, 69), 0, 0, 640, 480, {0, 0}},
      {"frame centre", ultra, 320, 240, 640, 480, {320, 240}},
      {"frame too small", ultra, 0, 0, 1, 480, {0, 0}},
      {"coefficient not a number", lens_with(nan, 0, 69), 0, 0, 640, 480, {0, 0}},
      {"frame not finite", ultra, 0, 0, std::numeric_limits<double>::infinity(), 480, {0, 0}},
      // f = hypot(640, 480) / 2 = 400; the factor settles near 0.9655.
      {"ultra-wide corner", ultra, 0, 0, 640, 480, {-11.421574005527361, -8.566180504145507}},
      // the factor floors at 0.55 and r² caps at 1.5
      {"strong barrel", lens_with(-1, 0, 69), 0, 0, 640, 480, {320 - 320 / 0.55, 240 - 240 / 0.55}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Point2 p = undistort_image_point(c.lens, c.x, c.y, c.w, c.h);
    EXPECT_NEAR(p.x, c.expected.x, 1e-9);
    EXPECT_NEAR(p.y, c.expected.y, 1e-9);
  }
  // A point that is itself not finite also comes back untouched: y stays exactly 5 instead of
  // being corrected on its own.
  const Point2 p = undistort_image_point(ultra, nan, 5, 640, 480);
  EXPECT_TRUE(std::isnan(p.x));
  EXPECT_EQ(p.y, 5);
}

// The sheet centred in a 640 x 480 frame, seen square on.
constexpr Homography kSquareOn{2, 0, 172, 0, 2, 30, 0, 0, 1};

// A trapezoid whose top edge is 200 px and bottom edge 400 px, so the sheet appears foreshortened
// to about half. The corners run in the same order in both lists; a different order would describe
// a twisted sheet.
Homography oblique_view() {
  return *compute_homography(
      {Point2{0, 0}, Point2{148, 0}, Point2{148, 210}, Point2{0, 210}},
      {Point2{220, 100}, Point2{420, 100}, Point2{520, 420}, Point2{120, 420}});
}

// LiDAR depth needs both a running stream and a lens that has it, which is why the webcam row
// falls back to parallax despite its stream. Otherwise the view decides: square on uses shadow and
// deceleration, oblique adds parallax and a pad boost.
TEST(ObliqueTablePose, MethodGuidanceAndFigures) {
  const CameraLensIntrinsics main = *CameraLensIntrinsics::from_preset(lens_preset::kMain);
  const CameraLensIntrinsics webcam =
      *CameraLensIntrinsics::from_preset(lens_preset::kGenericWebcam);
  const CameraLensIntrinsics ultra = infer_lens_intrinsics("", "", false, 0.5);
  struct Case {
    const char* what;
    Homography h;
    CameraLensIntrinsics lens;
    bool lidar;
    const char* method;
    double ratio, pitch, distance, parallax, pad;
    const char* guidance;
  };
  // A square-on view reports 88 degrees rather than 90, the top of the allowed range. The guidance
  // rounds further than the figures do: 232.1 mm becomes 23 cm and 3.28 mm becomes +3.3 mm.
  const Case cases[] = {
      {"square on, no LiDAR stream", kSquareOn, main, false, "overhead_shadow_deceleration", 1, 88,
       232.1, 0.35, 0,
       "Góc đặt máy trên cao ~88 độ (cách ~23 cm) — đo chạm theo bóng tiếp xúc và giảm tốc ngón "
       "tay."},
      {"square on, LiDAR", kSquareOn, main, true, "lidar_3d_depth", 1, 88, 232.1, 0.35, 0,
       "Ống kính iPhone Main 1x (24mm) hỗ trợ LiDAR 3D (góc ~88 độ, cách ~23 cm) — đo chạm theo độ "
       "sâu Z."},
      {"LiDAR stream, lens without it", oblique_view(), webcam, true,
       "oblique_parallax_deceleration", 0.499, 40.3, 278.2, 11.78, 3.28,
       "Góc đặt máy nghiêng ~40 độ (không LiDAR) — đang bù thị sai góc nghiêng (+3.3 mm hàng xa)."},
      {"ultra-wide, oblique", oblique_view(), ultra, true, "oblique_parallax_deceleration", 0.495,
       61.3, 127.5, 5.47, 3.33,
       "Ống kính siêu rộng 0.5x (13mm, không LiDAR) ở góc ~61 độ — tự bù thị sai hàng xa (+3.3 "
       "mm)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ObliqueTablePose pose =
        analyze_oblique_table_pose(c.h, c.lens, c.lidar, 148, 210, 640, 480);
    EXPECT_EQ(pose.lens, c.lens);
    EXPECT_EQ(pose.depth_method, c.method);
    // Derived from the expected method, so the flag and the method name can't drift apart.
    EXPECT_EQ(pose.effective_lidar_active, std::string_view(c.method) == "lidar_3d_depth");
    // Compared exactly, which makes rounding part of the contract: three decimals for the ratio,
    // one for pitch and distance, two for parallax and pad.
    EXPECT_EQ(pose.foreshortening_ratio, c.ratio);
    EXPECT_EQ(pose.pitch_deg, c.pitch);
    EXPECT_EQ(pose.distance_mm, c.distance);
    EXPECT_EQ(pose.parallax_per_10mm, c.parallax);
    EXPECT_EQ(pose.pad_boost_mm, c.pad);
    EXPECT_EQ(pose.guidance_vi, c.guidance);
  }
}

// These limits are also the finiteness check, because a NaN fails every comparison. The cases
// break the homography, the sheet width and the frame width in turn.
TEST(ObliqueTablePose, BrokenInputsStayInRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const CameraLensIntrinsics main = *CameraLensIntrinsics::from_preset(lens_preset::kMain);
  const Homography broken{nan, 0, 0, 0, inf, 0, 0, 0, 1};
  for (const auto& [h, sheet_w, frame_w] :
       {std::tuple{broken, 148.0, 640.0}, std::tuple{kSquareOn, nan, 640.0},
        std::tuple{kSquareOn, 1e308, inf}, std::tuple{Homography{}, 148.0, 640.0}}) {
    const ObliqueTablePose pose =
        analyze_oblique_table_pose(h, main, false, sheet_w, 210, frame_w, 480);
    EXPECT_GE(pose.foreshortening_ratio, 0.25);
    EXPECT_LE(pose.foreshortening_ratio, 1.5);
    EXPECT_GE(pose.pitch_deg, 15);
    EXPECT_LE(pose.pitch_deg, 88);
    EXPECT_GE(pose.distance_mm, 80);
    EXPECT_LE(pose.distance_mm, 2500);
    EXPECT_GE(pose.pad_boost_mm, 0);
    EXPECT_LE(pose.pad_boost_mm, 4.2);
    EXPECT_GE(pose.parallax_per_10mm, 0);
    EXPECT_LE(pose.parallax_per_10mm, 28);
  }
}

}  // namespace
}  // namespace sorvik_cv
