#include "sorvik_cv/front_stereo.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sorvik_cv {
namespace {

constexpr Homography kHeadOn{2, 0, 10, 0, 2, 20, 0, 0, 1};

TEST(SheetViewGeometry, HeadOnAndSquashedViews) {
  const auto flat = SheetViewGeometry::from_homography(kHeadOn, 1);
  EXPECT_NEAR(flat.obliquity_deg, 0, 1e-9);
  EXPECT_EQ(flat.tilt_lr_deg, 0);
  EXPECT_EQ(flat.tilt_tb_deg, 0);
  EXPECT_NEAR(flat.px_per_mm, 2, 1e-9);
  EXPECT_NEAR(flat.weight, 1, 1e-9);
  const auto squashed = SheetViewGeometry::from_homography({2, 0, 0, 0, 0.2, 0, 0, 0, 1}, 1);
  EXPECT_NEAR(squashed.obliquity_deg, 80, 1e-9);
}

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

  FrontStereoTracker hover;
  hover.stereo_angle_deg = 60;
  hover.angle_seen = true;
  in.cam2_tip_mm = Point2{70, 50};
  out = hover.evaluate(in);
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
  const Case cases[] = {{false, true, false, true, "front_cam2_rescue", "cam2_rescue"},
                        {true, false, true, false, "front_cam1_solo", "cam1_primary"},
                        {true, true, false, true, "front_dual_stereo", "cam2_rescue"},
                        {true, true, true, false, "front_dual_stereo", "cam1_primary"}};
  for (const auto& c : cases) {
    FrontStereoTracker t;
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
  solo.cam2_tip_mm.reset();
  solo.dt_ms = 100;
  t.evaluate(solo);
  t.evaluate(solo);
  EXPECT_TRUE(t.height_mm);
  t.evaluate(solo);
  EXPECT_FALSE(t.height_mm);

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

}  // namespace
}  // namespace sorvik_cv
