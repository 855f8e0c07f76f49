/*
 * Checks how two front cameras are combined into a fingertip position, height and touch decision,
 * and how one camera's view of the sheet is scored. The tracker tests build inputs with dual(),
 * change the part under test and pass them to evaluate(). A FrontStereoTracker remembers its
 * angle, height and last touch between calls, so a case that must not inherit them takes a new
 * one. The scoring function gets its inputs as plain arguments, and its table includes NaN,
 * missing sizes and angles out of range.
 */
#include "sorvik_cv/front_stereo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace sorvik_cv {
namespace {

// Row-major, from sheet mm to pixels: x becomes 2x + 10 and y becomes 2y + 20. With the last row
// 0, 0, 1 there is no perspective, so the scale is 2 px per mm everywhere.
constexpr Homography kHeadOn{2, 0, 10, 0, 2, 20, 0, 0, 1};

TEST(SheetViewGeometry, HeadOnAndSquashedViews) {
  const auto flat = SheetViewGeometry::from_homography(kHeadOn, 1);
  EXPECT_NEAR(flat.obliquity_deg, 0, 1e-9);
  EXPECT_EQ(flat.tilt_lr_deg, 0);
  EXPECT_EQ(flat.tilt_tb_deg, 0);
  EXPECT_NEAR(flat.px_per_mm, 2, 1e-9);
  EXPECT_NEAR(flat.weight, 1, 1e-9);
  // Here y is scaled by 0.2 and x by 2, a ratio of 0.1. The arccosine of that is about 84.3
  // degrees, but the expected obliquity is 80.
  const auto squashed = SheetViewGeometry::from_homography({2, 0, 0, 0, 0.2, 0, 0, 0, 1}, 1);
  EXPECT_NEAR(squashed.obliquity_deg, 80, 1e-9);
}

// Both cameras get the same view and full quality, so only the two tips differ unless a test
// changes more.
FrontStereoInput dual(Point2 tip1, Point2 tip2) {
  FrontStereoInput in;
  in.cam1_locked = in.cam2_locked = in.cam2_present = true;
  in.cam1_homography = kHeadOn;
  in.cam2_homography = kHeadOn;
  in.cam1_quality = in.cam2_quality = 1;
  in.cam1_tip_mm = tip1;
  in.cam2_tip_mm = tip2;
  in.dt_ms = 33;
  return in;
}

TEST(FrontStereoTracker, FusesParallaxIntoHeight) {
  FrontStereoTracker t;
  // State is set by hand to give the test a known angle; angle_seen marks it as measured.
  t.stereo_angle_deg = 60;
  t.angle_seen = true;
  auto in = dual({50, 50}, {54, 50});
  in.cam1_homography.reset();  // keep the stereo angle at 60
  in.cam2_homography.reset();
  auto out = t.evaluate(in);
  EXPECT_EQ(out.mode, "front_dual_stereo");
  EXPECT_EQ(out.active_source, "stereo_fused");
  EXPECT_EQ(out.touch_confirmed, true);
  EXPECT_EQ(*out.perp_height_mm, 0);

  // A new tracker, so the height of 0 from the touch above cannot influence this result.
  FrontStereoTracker hover;
  hover.stereo_angle_deg = 60;
  hover.angle_seen = true;
  in.cam2_tip_mm = Point2{70, 50};
  out = hover.evaluate(in);
  // The tips are 20 mm apart and 15.8 is 4.2 less than that. The 4 mm of the first case lies below
  // 4.2 and gives a height of 0. Here 15.8 / 1.15 is about 13.74 mm, high enough to veto the
  // touch.
  EXPECT_NEAR(*out.perp_height_mm, 15.8 / 1.15, 1e-9);
  EXPECT_EQ(out.touch_confirmed, false);
  EXPECT_TRUE(out.hover_vetoed);
  EXPECT_NE(out.guidance_vi.find("(13.73913043478"), std::string::npos);
}

TEST(FrontStereoTracker, OneCameraAloneNeverConfirmsATouch) {
  struct Case {
    bool cam1_locked, cam2_locked, tip1, tip2;
    const char* mode;
    const char* source;
  };
  // In the first two rows one camera has neither lock nor tip. In the last two both are locked and
  // only a tip is missing: the mode stays dual, while the source follows the camera that still
  // sees the finger.
  const Case cases[] = {{false, true, false, true, "front_cam2_rescue", "cam2_rescue"},
                        {true, false, true, false, "front_cam1_solo", "cam1_primary"},
                        {true, true, false, true, "front_dual_stereo", "cam2_rescue"},
                        {true, true, true, false, "front_dual_stereo", "cam1_primary"}};
  for (const auto& c : cases) {
    FrontStereoTracker t;
    // The tips are 30 mm apart, but one is removed in each row, so no parallax can be formed and
    // neither a touch nor a hover veto may result.
    auto in = dual({50, 50}, {80, 50});
    in.cam1_locked = c.cam1_locked;
    in.cam2_locked = c.cam2_locked;
    if (!c.tip1) in.cam1_tip_mm.reset();
    if (!c.tip2) in.cam2_tip_mm.reset();
    const auto out = t.evaluate(in);
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(out.mode, c.mode);
    EXPECT_EQ(out.active_source, c.source);
    EXPECT_TRUE(out.fused_tip_mm);
    EXPECT_FALSE(out.touch_confirmed);
    EXPECT_FALSE(out.hover_vetoed);
    EXPECT_FALSE(t.last_touch);
  }
}

TEST(FrontStereoTracker, StalenessAnglesAndWeights) {
  FrontStereoTracker t;
  t.evaluate(dual({50, 50}, {50, 50}));
  EXPECT_EQ(t.stereo_angle_deg, 10);  // identical views count as 10 degrees apart
  ASSERT_TRUE(t.height_mm);
  auto solo = dual({50, 50}, {50, 50});
  // Only the tip is lost, not the lock. The stored height survives 200 ms without a second tip and
  // is dropped by the third call, at 300 ms.
  solo.cam2_tip_mm.reset();
  solo.dt_ms = 100;
  t.evaluate(solo);
  t.evaluate(solo);
  EXPECT_TRUE(t.height_mm);
  t.evaluate(solo);
  EXPECT_FALSE(t.height_mm);

  // With nothing locked and a step of 0 ms both weights must be 0, not the result of a division by
  // zero, and cam1 is named by default.
  FrontStereoInput none;
  none.dt_ms = 0;
  const auto out = FrontStereoTracker{}.evaluate(none);
  EXPECT_EQ(out.mode, "searching_sheet");
  EXPECT_EQ(out.best_flat_camera, "cam1");
  EXPECT_EQ(out.cam1_weight, 0);
  EXPECT_EQ(out.cam2_weight, 0);

  auto weighted = dual({50, 50}, {50, 50});
  weighted.cam1_homography.reset();
  weighted.cam2_homography.reset();
  weighted.cam1_quality = 0.5;
  // A lead of 0.02 is too small to make cam2 the best flat camera, yet the page tag is taken from
  // cam2. The two choices follow different rules.
  weighted.cam2_quality = 0.52;
  weighted.cam1_page_tag_id = 7;
  weighted.cam2_page_tag_id = 9;
  const auto w = FrontStereoTracker{}.evaluate(weighted);
  EXPECT_EQ(w.best_flat_camera, "cam1");
  EXPECT_EQ(w.resolved_page_tag_id, 9);
  const auto j = front_stereo_to_json(w);
  EXPECT_EQ(j.size(), 17u);
  EXPECT_EQ(j.at("fusedTipMm"), nlohmann::json::array({50.0, 50.0}));
}

// Used as input only: NaN is not equal to itself, so as an expected value it would never match.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Straight down on the sheet, all of it inside a 1280 x 720 frame.
constexpr Homography kOverhead{3, 0, 100, 0, 3, 20, 0, 0, 1};

TEST(OverheadViewScore, GeometryAndFallbackPaths) {
  // The fields down to height are inputs, the rest are expected results. An empty elevation means
  // no angle could be determined, which is not the same as an angle of 0.
  struct Case {
    const char* what;
    bool locked;
    std::optional<Homography> h;
    std::size_t tags;
    bool fallback;
    double confidence, fallback_deg, width, height;
    std::optional<double> elevation, tilt;
    std::uint32_t corners;
    double area, conf, score;
    const char* label;
  };
  const auto none = std::nullopt;
  // An A5 sheet of 148 x 210 mm at 3 px per mm covers 444 x 630 px, 0.304 of a 1280 x 720 frame;
  // without a usable frame size 0.35 is expected instead. Shifted to x 1000, its right edge lands
  // at 1444, so two corners are lost and the score drops by 5. A NaN confidence counts as 0.5 with
  // a homography, but as 0 without one.
  const Case cases[] = {
      // 24 + 47.99 + 12 + 10 + 6 = 99.99
      {"overhead", true, kOverhead, 5, false, 1, 0, 1280, 720, 89.0, 1.0, 4, 0.304, 1, 100.0,
       "overhead_primary"},
      {"no frame size", true, kOverhead, 5, false, 1, 0, 0, 0, 89.0, 1.0, 4, 0.35, 1, 100.0,
       "overhead_primary"},
      {"frame size not a number", true, kOverhead, 5, false, 1, 0, kNaN, 720, 89.0, 1.0, 4, 0.35, 1,
       100.0, "overhead_primary"},
      {"half the sheet past the padded edge", true, Homography{3, 0, 1000, 0, 3, 20, 0, 0, 1}, 5,
       false, 1, 0, 1280, 720, 89.0, 1.0, 2, 0.304, 1, 95.0, "overhead_primary"},
      {"geometry confidence NaN", true, kOverhead, 5, false, kNaN, 0, 0, 0, 89.0, 1.0, 4, 0.35, 0.5,
       97.0, "overhead_primary"},
      {"homography without lock", false, kOverhead, 5, false, 1, 0, 1280, 720, none, none, 0, 0, 1,
       10.0, "no_sheet"},
      {"two tags", false, none, 2, false, 1, 0, 0, 0, none, none, 0, 0, 1, 10.0, "no_sheet"},
      {"two tags, 30 deg", false, none, 2, true, 1, 30, 0, 0, 30.0, 60.0, 0, 0, 1, 10.0,
       "low_angle_side"},
      {"one tag, fallback confidence NaN", false, none, 1, false, kNaN, 0, 0, 0, none, none, 0, 0,
       0, 5.0, "no_sheet"},
      // 14 + 34·sin 60 + 12; steep but below 68
      {"seven tags, 60 deg", false, none, 7, true, 0.4, 60, 0, 0, 60.0, 30.0, 0, 0, 0.4, 55.4,
       "no_sheet"},
      {"three tags, no angle", false, none, 3, false, 0.4, 60, 0, 0, none, none, 0, 0, 0.4, 10.0,
       "no_sheet"},
      {"angle flagged but NaN", false, none, 3, true, 0.4, kNaN, 0, 0, none, none, 0, 0, 0.4, 10.0,
       "no_sheet"},
      {"between the labels", false, none, 2, true, 0, 39, 0, 0, 39.0, 51.0, 0, 0, 0, 10.0,
       "no_sheet"},
      {"beyond straight down", false, none, 2, true, 2, 95, 0, 0, 89.0, 1.0, 0, 0, 1, 10.0,
       "no_sheet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = score_camera_overhead_view(c.locked, c.h, c.tags, 12, c.fallback, c.confidence,
                                              c.fallback_deg, c.width, c.height);
    // Elevation and tilt add up to 90 wherever they exist. Straight down is reported as 89 and 1,
    // and a fallback angle of 95 is brought down to the same pair.
    EXPECT_EQ(s.elevation_deg, c.elevation);
    EXPECT_EQ(s.tilt_deg, c.tilt);
    EXPECT_EQ(s.corners_in_frame, c.corners);
    EXPECT_EQ(s.sheet_area_ratio, c.area);
    EXPECT_EQ(s.confidence, c.conf);
    // Exact comparison works because scores are expected with one decimal: the 99.99 of the
    // overhead case is compared as 100.0.
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.label, c.label);
    EXPECT_EQ(s.tag_count, c.tags);
    EXPECT_EQ(s.page_tag_id, 12);
    EXPECT_EQ(s.sheet_locked, c.locked);
  }
}

TEST(OverheadViewScore, HomographyThatIsNotANumberStaysInRange) {
  Homography h = kOverhead;
  // One bad matrix entry is enough to spoil values computed from it. The result must then be the
  // lowest view, 3 degrees of elevation with no area, instead of NaN reaching the score.
  h[0] = kNaN;
  const auto s = score_camera_overhead_view(true, h, 5, std::nullopt, false, 1, 0, 1280, 720);
  ASSERT_TRUE(s.elevation_deg);
  EXPECT_EQ(*s.elevation_deg, 3.0);
  EXPECT_EQ(s.tilt_deg, 87.0);
  EXPECT_EQ(s.sheet_area_ratio, 0);
  // Tested directly because comparisons with NaN are false, so a NaN score could slip through
  // later ordering of cameras.
  EXPECT_TRUE(std::isfinite(s.score));
  EXPECT_EQ(s.label, "low_angle_side");
}

}  // namespace
}  // namespace sorvik_cv
