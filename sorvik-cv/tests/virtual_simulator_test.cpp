#include "sorvik_cv/virtual_simulator.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sorvik_cv {
namespace {

TEST(VirtualScenarioConfig, WritesAllKeysSorted) {
  VirtualScenarioConfig c;
  c.scenario_id = "dual_usb_2cam_touch_0mm";
  c.page_tag_id = 17;
  c.lighting = SimLightingPreset::GlossyGlareSpot;
  c.blur_radius_px = 2;
  c.target_rect_mm = {10, 20, 30.5, 40};
  c.cam2_side = SimCam2Side::Right;
  c.cam2_angle_deg = 22;
  EXPECT_EQ(
      sorvik::Json(c).dump(),
      R"({"blurRadiusPx":2,"borderJitterMm":0.0,"cam2AngleDeg":22.0,"cam2Side":"right",)"
      R"("competingSideSheet":false,"description":"","expectPageLock":false,)"
      R"("expectTouchCommit":false,"fingerPresent":false,"fingerZMm":0.0,"lensK1":0.0,)"
      R"("lighting":"glossy_glare_spot","occludedAnchorCount":0,"pageTagId":17,"pitchDeg":0.0,)"
      R"("reanchorShiftPx":0.0,"rollDeg":0.0,"scenarioId":"dual_usb_2cam_touch_0mm",)"
      R"("targetRectMm":[10.0,20.0,30.5,40.0],"targetZoneId":"","tenAnchorLayout":false,)"
      R"("title":"","yawDeg":0.0})");
  EXPECT_EQ(sorvik::Json(c).size(), 23u);
}

TEST(VirtualScenarioConfig, ReadsOverridesExactly) {
  EXPECT_EQ(read_sim_cam2_side_override(nullptr, "cam2Side").value(), std::nullopt);
  EXPECT_EQ(read_sim_cam2_side_override("front", "cam2Side").value(), SimCam2Side::Front);
  EXPECT_EQ(read_sim_lighting_preset_override("low_contrast_shadow", "lighting").value(),
            SimLightingPreset::LowContrastShadow);
  for (const sorvik::Json& bad : {sorvik::Json("Left"), sorvik::Json("LEFT"), sorvik::Json("top"),
                                  sorvik::Json(1), sorvik::Json(true)})
    EXPECT_FALSE(read_sim_cam2_side_override(bad, "cam2Side")) << bad.dump();
  EXPECT_EQ(read_sim_lighting_preset_override("Studio_Bright", "lighting").error().message(),
            "lighting: unknown variant `Studio_Bright`, expected one of `studio_bright`, "
            "`dim_evening_lamp`, `glossy_glare_spot`, `low_contrast_shadow`");
  EXPECT_EQ(read_sim_cam2_side_override(3, "cam2Side").error().message(),
            "cam2Side: invalid type: number, expected one of `none`, `left`, `right`, `front`");
}

}  // namespace
}  // namespace sorvik_cv
