/*
 * Pins the data side of the simulator: how a scenario config is written as JSON, how override
 * values are read back into enums, and what the curated scenario list holds. The list is checked
 * by position, because its order is part of what callers see. Nothing is rendered here, so a
 * failure points to the data or its text form rather than to the image code.
 */
#include "sorvik_cv/virtual_simulator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <nlohmann/json.hpp>

namespace sorvik_cv {
namespace {

// Compares the full text, so a renamed key, a new field or a changed number type all show up.
// Floating-point fields keep a decimal point even when whole (22.0), while integer fields do not
// (17). Unset fields are written with their defaults, not left out.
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
  // Counts top-level keys only; the four rectangle values are one entry.
  EXPECT_EQ(sorvik::Json(c).size(), 23u);
}

TEST(VirtualScenarioConfig, ReadsOverridesExactly) {
  // Null is a successful read that yields no override. The outer result is therefore valid and the
  // inner optional empty, which callers must tell apart from an error.
  EXPECT_EQ(read_sim_cam2_side_override(nullptr, "cam2Side").value(), std::nullopt);
  EXPECT_EQ(read_sim_cam2_side_override("front", "cam2Side").value(), SimCam2Side::Front);
  EXPECT_EQ(read_sim_lighting_preset_override("low_contrast_shadow", "lighting").value(),
            SimLightingPreset::LowContrastShadow);
  // Names must match in case as well, and neither numbers nor booleans are converted to an enum
  // value.
  for (const sorvik::Json& bad : {sorvik::Json("Left"), sorvik::Json("LEFT"), sorvik::Json("top"),
                                  sorvik::Json(1), sorvik::Json(true)})
    EXPECT_FALSE(read_sim_cam2_side_override(bad, "cam2Side")) << bad.dump();
  // The message begins with the key passed by the caller and lists the accepted spellings in
  // order, so adding or renaming a preset changes this text.
  EXPECT_EQ(read_sim_lighting_preset_override("Studio_Bright", "lighting").error().message(),
            "lighting: unknown variant `Studio_Bright`, expected one of `studio_bright`, "
            "`dim_evening_lamp`, `glossy_glare_spot`, `low_contrast_shadow`");
  // A value of the wrong type gets its own wording, which names the JSON type instead of the
  // value.
  EXPECT_EQ(read_sim_cam2_side_override(3, "cam2Side").error().message(),
            "cam2Side: invalid type: number, expected one of `none`, `left`, `right`, `front`");
}

TEST(CuratedVirtualScenarios, IdsOrderAndDistinguishingValues) {
  struct Row {
    const char* id;
    std::uint32_t page_tag;
    SimCam2Side side;
    double cam2_angle;
    bool commit;
  };
  using enum SimCam2Side;
  // Each row must sit at its scenario's position, since the checks further down address the list
  // by number.
  const Row rows[] = {
      {"clean_overhead_1cam", 4, None, 0, true},
      {"dual_usb_2cam_touch_0mm", 18, Left, 22, true},
      {"dual_usb_2cam_hover_26mm_veto", 18, Right, 20, false},
      {"ultrawide_05x_oblique_34deg", 21, Front, 24, true},
      {"dim_evening_lamp_low_light", 4, Left, 24, true},
      {"glossy_glare_corner_spot", 22, None, 0, true},
      {"ten_anchor_3tag_hand_occlusion", 19, Left, 22, true},
      {"two_competing_sheets_center_priority", 29, None, 0, true},
      {"border_jitter_drift_guard", 16, None, 0, true},
      {"post_reanchor_76px_shift_settle", 17, None, 0, false},
      {"autofocus_soft_blur_recovery", 30, None, 0, true},
      {"pen_in_palm_pointing", 4, Right, 25, true},
  };
  const auto list = curated_virtual_scenarios();
  // Fatal, because the loop and the fixed indices after it rely on the list having this length.
  ASSERT_EQ(list.size(), std::size(rows));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const VirtualScenarioConfig& c = list[i];
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(c.scenario_id, rows[i].id);
    EXPECT_EQ(c.page_tag_id, rows[i].page_tag);
    EXPECT_EQ(c.cam2_side, rows[i].side);
    EXPECT_EQ(c.cam2_angle_deg, rows[i].cam2_angle);
    EXPECT_EQ(c.expect_touch_commit, rows[i].commit);
    EXPECT_TRUE(c.finger_present);
    EXPECT_TRUE(c.expect_page_lock);
    // Only the overhead baseline and the competing-sheets scenario use the smaller anchor layout.
    EXPECT_EQ(c.ten_anchor_layout, i != 0 && i != 7);
    EXPECT_FALSE(c.title.empty());
    EXPECT_EQ(c.description.back(), '.');
  }
  // The rows whose one feature the rest leave at zero.
  EXPECT_EQ(list[3].lens_k1, -0.045);
  EXPECT_EQ(list[3].finger_z_mm, 0.5);
  EXPECT_EQ(list[2].finger_z_mm, 26);
  EXPECT_EQ(list[4].lighting, SimLightingPreset::DimEveningLamp);
  EXPECT_EQ(list[5].lighting, SimLightingPreset::GlossyGlareSpot);
  EXPECT_EQ(list[11].lighting, SimLightingPreset::LowContrastShadow);
  // Covering three of ten anchors leaves the seven visible tags that the full run expects.
  EXPECT_EQ(list[6].occluded_anchor_count, 3u);
  EXPECT_TRUE(list[7].competing_side_sheet);
  // This jitter and the 76 px shift below exceed the grading limits of 1.5 mm and 35 px, so both
  // scenarios must catch a dwell anomaly to pass.
  EXPECT_EQ(list[8].border_jitter_mm, 4.5);
  EXPECT_EQ(list[9].reanchor_shift_px, 76);
  EXPECT_EQ(list[10].blur_radius_px, 1);
  // Grouping the three angles in an array compares them in one check; all of them are exact in
  // binary, so equality is reliable.
  EXPECT_EQ((std::array<double, 3>{list[10].pitch_deg, list[10].yaw_deg, list[10].roll_deg}),
            (std::array<double, 3>{8, 2, -1.5}));
  // The centre is (26 + 46 / 2, 104 + 28 / 2) = (49, 118), the point the simulated finger aims at.
  EXPECT_EQ(list[4].target_rect_mm, (std::array<double, 4>{26, 104, 46, 28}));

  // A second call must give equal content, so the list may not depend on earlier calls. Comparing
  // JSON prints the whole record of a scenario that differs.
  const auto again = curated_virtual_scenarios();
  ASSERT_EQ(again.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(sorvik::Json(again[i]), sorvik::Json(list[i])) << list[i].scenario_id;
}

// Fixes one complete real entry, including its title, description and zone id, which the table
// above does not compare word for word. Editing those texts means editing this string too.
TEST(CuratedVirtualScenarios, FirstScenarioJson) {
  EXPECT_EQ(
      sorvik::Json(curated_virtual_scenarios().front()).dump(),
      R"({"blurRadiusPx":0,"borderJitterMm":0.0,"cam2AngleDeg":0.0,"cam2Side":"none",)"
      R"("competingSideSheet":false,"description":"Studio-lit overhead 1x camera over a 5-anchor )"
      R"(A5 worksheet with deliberate 0.0 mm fingertip contact on the target card.",)"
      R"("expectPageLock":true,"expectTouchCommit":true,"fingerPresent":true,"fingerZMm":0.0,)"
      R"("lensK1":-0.01,"lighting":"studio_bright","occludedAnchorCount":0,"pageTagId":4,)"
      R"("pitchDeg":4.0,"reanchorShiftPx":0.0,"rollDeg":0.0,"scenarioId":"clean_overhead_1cam",)"
      R"("targetRectMm":[26.0,70.0,46.0,28.0],"targetZoneId":"card_1_xin_chao",)"
      R"("tenAnchorLayout":false,"title":"Clean Overhead 1-Cam Baseline","yawDeg":0.0})");
}

}  // namespace
}  // namespace sorvik_cv
