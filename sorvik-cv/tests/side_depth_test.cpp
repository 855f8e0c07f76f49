/*
 * Checks how a side camera turns a fingertip's image row into a height above the sheet, and how
 * that height becomes a touch or a hover veto. SideDepthTracker carries state from frame to frame,
 * so most tests feed evaluate a run of inputs and read the last SideCamEvalOutput. The calibration
 * calls work on the last fingertip the tracker holds, which is why a frame or a hand-set tip has
 * to come before them. Scene renders a sheet with tags through a synthetic camera, while FlatFrame
 * offers plain grey paper for cases that must work without a full set of tags.
 */
#include "sorvik_cv/side_depth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "sorvik_cv_testkit/side_view.hpp"

namespace sorvik_cv {
namespace {

using sorvik_cv_testkit::SideViewCamera;

TEST(SideCamEvalOutput, DisconnectedValueAndJsonForm) {
  EXPECT_EQ(SideCamEvalOutput::disconnected(7).max_touch_height_mm, 7);
  const auto out = SideCamEvalOutput::disconnected(12.34);
  EXPECT_EQ(out.max_touch_height_mm, 12.3);
  EXPECT_FALSE(out.active);
  EXPECT_EQ(out.guidance_code, "cam2_disconnected");
  const auto j = side_cam_eval_to_json(out);
  // Readers of the JSON get a fixed set of 41 keys. A value that is absent appears as null instead
  // of being left out, so adding or removing a field changes this count.
  EXPECT_EQ(j.size(), 41u);
  EXPECT_TRUE(j.at("touchConfirmed").is_null());
  EXPECT_TRUE(j.at("cam1PageTagId").is_null());
  EXPECT_EQ(j.at("downDir"), nlohmann::json::array({0.0, 1.0}));
  EXPECT_EQ(j.at("solver3dMode"), "disconnected");
  EXPECT_EQ(j.begin().key(), "active");  // free values list their keys sorted
}

TEST(SideGuidance, WrongSheetNamesBothPageTags) {
  const auto text = side_guidance::wrong_sheet_vi(9, 7);
  EXPECT_NE(text.find("tờ khác (#9)"), std::string::npos);
  EXPECT_NE(text.find("đang học tờ #7"), std::string::npos);
  // The space after #7 is part of the match, so the number must end there. The later search for an
  // opening brace catches a placeholder that was never filled in.
  EXPECT_NE(text.find("vào tờ #7 "), std::string::npos);
  EXPECT_EQ(text.find("{"), std::string::npos);
  // Without a tag number for the other sheet the text drops tag numbers altogether, even though 7
  // is still passed in.
  EXPECT_EQ(side_guidance::wrong_sheet_vi(std::nullopt, 7).find("#"), std::string::npos);
  // find returns a byte offset and size counts bytes, so the two agree despite the accented
  // letters. The check pins the scale, 3.4567 shown as 3.46, directly behind the fixed prefix.
  EXPECT_EQ(side_guidance::live_two_point_vi(3.4567, "Bên trái (90 độ)", 12.25).find("3.46 px/mm"),
            std::string("Đo 3D chuẩn 2 điểm (0mm + 5cm) · ").size());
}

TEST(SideDepthGrid, CellsAndPlacementClasses) {
  // The pair is column first, then row, the order in which the surface cell index further down
  // unpacks it. A position off the left edge, such as -3, gives column 0 and not a negative index.
  EXPECT_EQ(sheet_mm_to_cell(148, 210), std::make_pair(4, 5));
  EXPECT_EQ(sheet_mm_to_cell(-3, 0), std::make_pair(0, 0));
  // The limits belong to the named side: 28 is still front, 62 is already left and 152 is already
  // back. The sign only separates left from right, so -152 is back as well.
  const std::vector<std::pair<double, std::string>> cases{{28, "front"}, {28.5, "diagonal"},
                                                          {62, "left"},  {-62, "right"},
                                                          {152, "back"}, {-152, "back"}};
  for (const auto& [a, expected] : cases) EXPECT_EQ(classify_azimuth(a).placement, expected) << a;
  EXPECT_EQ(classify_azimuth(90).placement_vi, "Bên trái (90 độ)");
}

// Puts the tracker in the state that calibration needs, a known frame size and a live fingertip,
// without evaluating a frame. Image rows grow downward, so a smaller v_px means a higher
// fingertip.
SideDepthTracker tracker_with_live_tip(double v_px) {
  SideDepthTracker t;
  t.image_width = 640;
  t.image_height = 480;
  t.tip_live = true;
  t.last_tip = LastTip{0.5, 0.5, true, 320, v_px, Point2{74, 105}};
  return t;
}

// Anchors 10 mm apart count as the same place, so the second replaces the first. The loop then
// adds eight at x 30 to 170, 20 mm apart, which stay separate. That would make nine, so the oldest
// goes and x 30 becomes the front.
TEST(SideDepthCalibration, ZeroAnchorsReplaceNearbyAndKeepEight) {
  auto t = tracker_with_live_tip(300);
  ASSERT_TRUE(t.calibrate_zero_with_sheet_mm(Point2{40, 40}));
  ASSERT_TRUE(t.calibrate_zero_with_sheet_mm(Point2{50, 40}));
  EXPECT_EQ(t.manual_zero_anchors.size(), 1u);
  for (int i = 1; i <= 8; ++i)
    ASSERT_TRUE(t.calibrate_zero_with_sheet_mm(Point2{10.0 + 20 * i, 150}));
  ASSERT_EQ(t.manual_zero_anchors.size(), 8u);
  EXPECT_EQ(t.manual_zero_anchors.front().sheet_mm->x, 30);
  EXPECT_TRUE(t.calibrated_zero);
  EXPECT_EQ(t.last_height_mm, 0.0);

  // A tracker that has seen no fingertip has no row to anchor, so the call must fail and leave the
  // zero flag unset.
  SideDepthTracker idle;
  EXPECT_FALSE(idle.calibrate_zero_with_sheet_mm(std::nullopt));
  EXPECT_FALSE(idle.calibrated_zero);
}

// The scale is the pixel lift divided by the stated height: (300 - 200) / 50 = 2 px/mm. It needs
// the zero calibration first, because that supplies the row 300 to measure from.
TEST(SideDepthCalibration, HoverHeightGivesScaleOrNothing) {
  auto t = tracker_with_live_tip(300);
  ASSERT_TRUE(t.calibrate_zero_with_sheet_mm(std::nullopt));
  t.last_tip->v_px = 200;  // fingertip lifted 100 px above its 0 mm row
  // Heights of 4.9 mm and 151 mm are refused although the fingertip is clearly lifted, so the
  // stated height is checked apart from the pixel gap.
  EXPECT_FALSE(t.calibrate_hover_height_mm(std::nullopt, 4.9));
  EXPECT_FALSE(t.calibrate_hover_height_mm(std::nullopt, 151));
  const auto scale = t.calibrate_hover_height_mm(std::nullopt, 50);
  ASSERT_TRUE(scale);
  EXPECT_DOUBLE_EQ(*scale, 2.0);
  EXPECT_EQ(t.vertical_px_per_mm, 2.0);

  // A gap this small would give 3 / 50 = 0.06 px/mm, where a pixel of jitter changes the scale by
  // a third, so no scale is returned.
  t.last_tip->v_px = 297;  // only 3 px above the surface
  EXPECT_FALSE(t.calibrate_hover_height_mm(std::nullopt, 50));

  // With a motion gradient the scale also fixes the grazing angle.
  t.motion_gradient = Point2{4, 0};
  t.last_tip->v_px = 200;
  ASSERT_TRUE(t.calibrate_hover_height_mm(std::nullopt, 50));
  ASSERT_TRUE(t.current_grazing && t.calibrated_grazing && t.surface_y_norm);

  // The reset has to clear what was derived from the calibration too. A grazing angle or surface
  // point left behind would keep steering heights after its zero and scale are gone.
  t.reset_manual_calibration();
  EXPECT_FALSE(t.calibrated_zero);
  EXPECT_FALSE(t.vertical_px_per_mm);
  EXPECT_TRUE(t.manual_zero_anchors.empty());
  EXPECT_FALSE(t.calibrated_grazing);
  EXPECT_FALSE(t.current_grazing);
  EXPECT_FALSE(t.surface_y_norm);
  EXPECT_FALSE(t.surface_point_norm);
}

// The golden two-point flow on a plain frame with no sheet in view: touch
// and zero at 0 mm, lift to 50 mm and fix the scale, then read heights from
// the zero anchor. The anchor is the fingertip itself at 0 mm, so nothing more
// comes off the gap: 10 mm must read 10 mm and stay above a 7 mm ceiling.
TEST(SideDepthCalibration, TwoPointHeightsReadFromTheZeroAnchor) {
  constexpr std::uint32_t kW = 640, kH = 480;
  const std::vector<std::uint8_t> luma(kW * kH, 235);
  // The zero row is 0.72 · 480 = 345.6 px and the scale 0.006 · 480 = 2.88 px/mm, so a 50 mm lift
  // is 144 px, or 0.3 of the frame height.
  constexpr double kZeroRow = 0.72, kPxPerMm = 0.006 * kH;  // 50 mm lifts the tip to 0.42
  SideDepthTracker t;
  // Takes the tracker by reference, so successive calls form one continuous recording. The row
  // falls linearly with height: 10 mm is 28.8 px, which puts the tip at 0.66.
  const auto frame = [&](double mm, bool touch) {
    ScoredHandTouch hand;
    hand.is_pointing = true;
    hand.active_tip = hand.index_tip = Point2Norm{0.5, kZeroRow - mm * kPxPerMm / kH};
    const std::vector<ScoredHandTouch> hands{hand};
    SideCamEvalInput in;
    in.cam1_tip_sheet_mm = Point2{74, 105};
    in.imu_grazing_deg = 26.0;
    in.gravity_dir = Point2{0, 1};
    in.luma = luma;
    in.cam2_hands = hands;
    in.frame_width = kW;
    in.frame_height = kH;
    in.max_touch_height_mm = 7;
    in.frame_dt_ms = 50;
    in.cam1_touch = touch;
    return t.evaluate(in);
  };
  // The order matters, since both calibration calls read the fingertip left by the frame just
  // before them. The zero must come from the 0 mm frame and the scale from the 50 mm frame.
  frame(0, true);
  ASSERT_TRUE(t.calibrate_zero_with_sheet_mm(Point2{74, 105}));
  frame(50, false);
  const auto scale = t.calibrate_hover_height_mm(Point2{74, 105}, 50);
  ASSERT_TRUE(scale);
  EXPECT_NEAR(*scale, kPxPerMm, 1e-9);
  struct Case {
    double mm;
    bool touch;
  };
  // The cases share the calibrated tracker and go up as well as down, so the height also has to
  // follow a finger that drops from 50 mm to 25 mm.
  for (const Case c : {Case{0, true}, Case{10, false}, Case{50, false}, Case{25, false}}) {
    SideCamEvalOutput out;
    // Only the eighth frame is checked. At 50 ms a frame that gives the reading 400 ms to leave
    // the previous case's height behind.
    for (int i = 0; i < 8; ++i) out = frame(c.mm, c.touch);
    SCOPED_TRACE(c.mm);
    ASSERT_TRUE(out.est_height_mm);
    EXPECT_NEAR(*out.est_height_mm, c.mm, 0.1);
    EXPECT_EQ(out.touch_confirmed, c.mm <= 7);
    EXPECT_EQ(out.hover_vetoed, c.mm > 7);
  }
}

// The rows follow v = 2x exactly, yet the first three points lie within about 9 mm of each other
// and must not yield a gradient. The last two widen the spread to 40 mm in x and 50 mm in y, and
// the fit then gives 2 px/mm along x and 0 along y.
TEST(SideDepthMotion, GradientNeedsSpreadPoints) {
  SideDepthTracker t;
  t.push_motion_obs(50, 50, 100);
  t.push_motion_obs(58, 52, 116);
  t.push_motion_obs(52, 59, 104);
  EXPECT_FALSE(t.motion_gradient);
  t.push_motion_obs(90, 50, 180);
  t.push_motion_obs(50, 100, 100);
  ASSERT_TRUE(t.motion_gradient);
  EXPECT_NEAR(t.motion_gradient->x, 2.0, 1e-6);
  EXPECT_NEAR(t.motion_gradient->y, 0.0, 1e-6);
}

// ---- scenes seen from the side ----

ScoredHandTouch pointing_hand(Point2 px, const SideViewCamera& cam) {
  ScoredHandTouch hand;
  hand.is_pointing = true;
  hand.active_tip = Point2Norm{px.x / cam.width, px.y / cam.height};
  hand.index_tip = hand.active_tip;
  hand.active_finger = "index";
  // The wrist sits higher in the image than the tip, as y grows downward, so the hand reaches down
  // to the paper.
  hand.wrist = Point2Norm{hand.active_tip->x + 0.05, hand.active_tip->y - 0.15};
  return hand;
}

// A rendered sheet and the inputs that go with it. The camera is declared first because the grey
// frame and the tags are computed from it during construction. Whoever changes cam afterwards must
// rebuild both, as the resolution test does.
struct Scene {
  SideViewCamera cam;
  std::vector<std::uint8_t> grey = cam.grey_frame();
  std::vector<DetectedTag> tags = cam.tags({0, 1, 2, 3, 40});
  std::vector<ScoredHandTouch> hands;

  // The tracked fingertip point sits on the finger pad, about 5.5 mm above the contact.
  SideCamEvalInput frame(Point2 sheet_mm, std::optional<double> height_mm,
                         bool cam1_touch = false) {
    // The hand list belongs to the scene, so it still exists when the caller evaluates the
    // returned input. The next call overwrites it. A missing height leaves the list empty, which
    // stands for a lost fingertip.
    hands.clear();
    if (height_mm)
      hands.push_back(pointing_hand(cam.project(sheet_mm.x, sheet_mm.y, *height_mm + 5.5), cam));
    SideCamEvalInput in;
    in.cam1_tip_sheet_mm = sheet_mm;
    in.luma = grey;
    in.cam2_hands = hands;
    in.cam2_tags = tags;
    in.frame_width = static_cast<std::uint32_t>(cam.width);
    in.frame_height = static_cast<std::uint32_t>(cam.height);
    in.max_touch_height_mm = 12;
    in.frame_dt_ms = 33;
    // The lock is claimed by default, so tests that remove the tags have to switch it off
    // themselves.
    in.cam2_sheet_locked = true;
    in.cam1_touch = cam1_touch;
    return in;
  }
};

// A uniform paper frame with one pointing hand at the frame centre.
struct FlatFrame {
  static constexpr unsigned kW = 640, kH = 480;
  std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(kW * kH, 200);
  std::vector<ScoredHandTouch> hands = [] {
    ScoredHandTouch hand;
    hand.is_pointing = true;
    hand.active_tip = Point2Norm{0.5, 0.5};
    hand.index_tip = Point2Norm{0.5, 0.5};
    return std::vector<ScoredHandTouch>{hand};
  }();
  // Supplies no tags, no angle from the IMU and no fingertip position from the first camera. Each
  // test adds just the sources it is about.
  SideCamEvalInput input() const {
    SideCamEvalInput in;
    in.luma = luma;
    in.frame_width = kW;
    in.frame_height = kH;
    in.cam2_hands = hands;
    in.roll_deg = 0.0;
    return in;
  }
};

// A single tag and no calibration leave little to scale by, yet touches reported by the first
// camera must teach the cell under the finger. The output checked is that of the second frame,
// after a first touch has been seen.
TEST(SideDepthSurface, ATouchOnAnUnscaledFrameStartsItsCell) {
  FlatFrame frame;
  DetectedTag tag;
  tag.id = 0;
  tag.center = {100, 100};
  tag.corners = {Point2{80, 90}, Point2{120, 90}, Point2{120, 110}, Point2{80, 110}};
  std::vector<DetectedTag> tags{tag};
  SideDepthTracker t;
  SideCamEvalOutput out;
  for (int i = 0; i < 2; ++i) {
    SideCamEvalInput in = frame.input();
    in.cam2_tags = tags;
    in.cam1_tip_sheet_mm = Point2{50, 100};
    in.cam1_touch = true;
    out = t.evaluate(in);
  }
  EXPECT_TRUE(t.has_learned_surface_floor());
  ASSERT_TRUE(out.est_height_mm.has_value());
  EXPECT_EQ(out.touch_confirmed, true);
}

TEST(SideDepthSurface, AnEmptyCellPredictsFromTheLearntCells) {
  FlatFrame frame;
  SideDepthTracker t;
  // The frame size is set beforehand so that evaluate sees no change of resolution, which would
  // discard calibration.
  t.image_width = FlatFrame::kW;
  t.image_height = FlatFrame::kH;
  for (auto [x, y] : {std::pair{15.0, 15.0}, {130.0, 15.0}, {15.0, 190.0}}) {
    auto [c, r] = sheet_mm_to_cell(x, y);
    // The three learnt rows lie on the plane 300 + 0.5y and their positions are not in one line,
    // so they define it fully. At y 105 it gives row 352.5, while the fingertip is at row 240,
    // well above the surface.
    t.surface_cells[static_cast<std::size_t>(r * kSurfaceCellCols + c)] = {true, x, y, 320,
                                                                           300 + 0.5 * y};
  }
  SideCamEvalInput in = frame.input();
  in.cam1_tip_sheet_mm = Point2{74, 105};  // its own cell is empty
  in.cam1_touch_blocked = true;
  const SideCamEvalOutput out = t.evaluate(in);
  EXPECT_TRUE(out.cam2_paper_visible);
  EXPECT_TRUE(out.est_height_mm.has_value());
}

TEST(SideDepthSurface, NonFiniteSheetPositionsCountAsAbsent) {
  FlatFrame frame;
  SideDepthTracker t;
  for (int i = 0; i < 3; ++i) {
    SideCamEvalInput in = frame.input();
    in.imu_grazing_deg = 30.0;
    in.cam2_tip_sheet_mm = Point2{50, 100};
    // Only the first frame carries the NaN. The two good frames after it show whether it has
    // leaked into the tracker's state, where it would spoil later heights.
    in.cam1_tip_sheet_mm = i == 0 ? Point2{std::nan(""), 100} : Point2{50, 100};
    const SideCamEvalOutput out = t.evaluate(in);
    if (out.est_height_mm) {
      EXPECT_TRUE(std::isfinite(*out.est_height_mm)) << i;
    }
    EXPECT_EQ(out.guidance_vi.find("nan"), std::string::npos) << out.guidance_vi;
  }
}

TEST(SideDepthScene, HeightsTouchAndHoverAtAGrazingView) {
  struct Case {
    double height;
    bool touch;
  };
  for (const Case c : {Case{0, true}, Case{5, true}, Case{20, false}}) {
    Scene scene;
    SideDepthTracker tracker;
    SideCamEvalOutput out;
    for (int i = 0; i < 3; ++i) out = tracker.evaluate(scene.frame({74, 120}, c.height, c.touch));
    SCOPED_TRACE(c.height);
    ASSERT_TRUE(out.est_height_mm);
    EXPECT_NEAR(*out.est_height_mm, c.height, 1.0);
    EXPECT_EQ(out.touch_confirmed, c.touch);
    EXPECT_EQ(out.hover_vetoed, !c.touch);
    EXPECT_EQ(out.tracking_mode, "planar_stereo_4tag");
    EXPECT_EQ(out.angle_source, "optical_tags");
    EXPECT_NEAR(out.grazing_angle_deg, 25, 1.5);
    EXPECT_EQ(out.angle_quality, "optimal");
    EXPECT_EQ(out.solver3d_mode, "pnp_single_ray");
    ASSERT_TRUE(out.cam2_distance_mm);
    EXPECT_NEAR(*out.cam2_distance_mm, 450, 15);
    EXPECT_EQ(out.guidance_code, "tracking_3d_live");
    EXPECT_EQ(out.cam2_tag_count, 5u);
  }
}

// With no tags, no lock and no IMU angle, the grazing angle falls back to 25 degrees and is
// labelled as uncalibrated. The fingertip is seen, but no height may be given on the strength of
// that default.
TEST(SideDepthScene, MissingSheetAsksForCalibration) {
  Scene scene;
  scene.tags.clear();
  SideDepthTracker tracker;
  auto in = scene.frame({74, 120}, 10.0);
  in.cam2_sheet_locked = false;
  const auto out = tracker.evaluate(in);
  EXPECT_EQ(out.tracking_mode, "zero_tag_side_profile");
  EXPECT_EQ(out.angle_source, "uncalibrated_usb");
  EXPECT_EQ(out.grazing_angle_deg, 25);
  EXPECT_EQ(out.guidance_code, "needs_up_down_calibration");
  EXPECT_FALSE(out.est_height_mm);
  // touch_confirmed is an optional, so this asks for no verdict at all. An optional holding false
  // would fail here.
  EXPECT_FALSE(out.touch_confirmed);
  EXPECT_TRUE(out.tip_live_observed);
}

TEST(SideDepthScene, SheetHomographyFromTheEngineStandsInForTags) {
  Scene scene;
  scene.tags.clear();
  SideDepthTracker tracker;
  // The homography is tracker state and not part of the input, so it has to be set before the
  // frames are evaluated. From it alone the solver must reach the same mode, angle and accuracy as
  // with tags in view.
  tracker.cam2_sheet_homography = scene.cam.sheet_homography();
  auto in = scene.frame({74, 120}, 20.0);
  in.cam2_sheet_locked = false;
  SideCamEvalOutput out;
  for (int i = 0; i < 3; ++i) out = tracker.evaluate(in);
  EXPECT_EQ(out.solver3d_mode, "pnp_single_ray");
  EXPECT_EQ(out.angle_source, "optical_tags");
  EXPECT_NEAR(out.grazing_angle_deg, 25, 1.5);
  ASSERT_TRUE(out.est_height_mm);
  EXPECT_NEAR(*out.est_height_mm, 20, 1.0);
  EXPECT_TRUE(out.hover_vetoed);
}

TEST(SideDepthScene, SteepCameraAngle) {
  // The upper limit is inclusive: 56 degrees is acceptable and 56.1 is too steep. At the lower end
  // 8.9 is already too flat.
  const std::vector<std::pair<double, std::string>> cases{{95, "too_steep"},
                                                          {56, "acceptable"},
                                                          {56.1, "too_steep"},
                                                          {8.9, "too_flat"},
                                                          {1, "too_flat"}};
  for (const auto& [imu, quality] : cases) {
    Scene scene;
    SideDepthTracker tracker;
    auto in = scene.frame({74, 120}, std::nullopt);
    in.cam1_tip_sheet_mm.reset();
    in.imu_grazing_deg = imu;
    const auto out = tracker.evaluate(in);
    EXPECT_EQ(out.angle_quality, quality) << imu;
    // The scene still shows its five tags, so this also fixes the priority: an angle from the IMU
    // wins over one from the tags.
    EXPECT_EQ(out.angle_source, "imu");
  }
  Scene scene;
  SideDepthTracker tracker;
  // With a fingertip in view the steep angle warning must not hide the measurement, so the text
  // carries the angle and the height together.
  auto in = scene.frame({74, 120}, 20.0);
  in.imu_grazing_deg = 70;
  const auto out = tracker.evaluate(in);
  EXPECT_EQ(out.guidance_code, "angle_too_steep");
  EXPECT_NE(out.guidance_vi.find("(70 độ)"), std::string::npos);
  EXPECT_NE(out.guidance_vi.find("Z = "), std::string::npos);
}

TEST(SideDepthScene, LostFingertipHoldsTouchThenForgets) {
  Scene scene;
  SideDepthTracker tracker;
  auto out = tracker.evaluate(scene.frame({74, 120}, 0.0, true));
  ASSERT_EQ(out.touch_confirmed, true);

  auto lost = scene.frame({74, 120}, std::nullopt);
  lost.frame_dt_ms = 100;
  out = tracker.evaluate(lost);  // 100 ms without the fingertip: still touching
  EXPECT_EQ(out.touch_confirmed, true);
  EXPECT_FALSE(out.tip_live_observed);
  EXPECT_EQ(out.tracking_mode, "planar_stereo_4tag");
  // Time without the fingertip adds up over frames. These four bring it from 100 ms to 500 ms,
  // past the point where the touch and the stored tip are dropped.
  for (int i = 0; i < 4; ++i) out = tracker.evaluate(lost);
  EXPECT_FALSE(out.touch_confirmed);
  EXPECT_EQ(out.tracking_mode, "waiting_hand");
  EXPECT_EQ(out.guidance_code, "aim_at_hand");
  EXPECT_FALSE(tracker.last_tip);

  // While the first camera still reports a finger, the advice is to aim at the hand. Once that
  // position is gone too, the tracker only says it is ready.
  lost.cam1_tip_sheet_mm.reset();
  out = tracker.evaluate(lost);
  EXPECT_EQ(out.guidance_code, "ready_waiting_hand");
  EXPECT_NE(out.guidance_vi.find("Góc 25 độ"), std::string::npos);
}

// The input has five tags, a lock and a touch from the first camera, but positions on another page
// mean nothing for this one. The mismatch must therefore suppress the tags, the lock, the pose and
// the touch verdict together.
TEST(SideDepthScene, SheetMismatchIgnoresCam2Sheet) {
  Scene scene;
  SideDepthTracker tracker;
  tracker.cam1_page_tag = 7;
  tracker.cam2_page_tag = 9;
  tracker.sheet_mismatch = true;
  const auto out = tracker.evaluate(scene.frame({74, 120}, 0.0, true));
  EXPECT_EQ(out.guidance_code, "wrong_sheet_in_cam2");
  EXPECT_NE(out.guidance_vi.find("(#9)"), std::string::npos);
  EXPECT_EQ(out.cam2_tag_count, 0u);
  EXPECT_FALSE(out.cam2_sheet_locked);
  EXPECT_FALSE(out.touch_confirmed);
  EXPECT_FALSE(tracker.planar_pose);
}

TEST(SideDepthScene, ResolutionChangeForgetsCalibration) {
  Scene scene;
  SideDepthTracker tracker;
  tracker.evaluate(scene.frame({74, 120}, 0.0, true));
  ASSERT_TRUE(tracker.calibrate_zero_with_sheet_mm(std::nullopt));
  // Anchors are stored against pixel rows of the old frame size, so they cannot carry over to 640
  // × 480. The grey frame and tags are rebuilt because they were made for the default camera.
  Scene smaller;
  smaller.cam.width = 640;
  smaller.cam.height = 480;
  smaller.grey = smaller.cam.grey_frame();
  smaller.tags = smaller.cam.tags({0, 1, 2, 3});
  tracker.evaluate(smaller.frame({74, 120}, 0.0, true));
  EXPECT_FALSE(tracker.calibrated_zero);
  EXPECT_TRUE(tracker.manual_zero_anchors.empty());
}

// A hand point that is not a number, or that overflows once scaled to pixels,
// counts as absent: the frame reads exactly as it does without that point.
TEST(SideDepthScene, UnusableHandPointsCountAsAbsent) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  enum class Setup { kTags, kEngineHomography, kNoSheet };
  // Junk is placed in a second hand, inside the hand being tracked, or in the only hand there is.
  enum class Junk { kExtraHand, kInTheTrackedHand, kOnlyJunk };
  Scene small;  // a smaller frame keeps the many evaluations quick
  small.cam.width = 640;
  small.cam.height = 480;
  small.grey = small.cam.grey_frame();
  small.tags = small.cam.tags({0, 1, 2, 3, 40});
  // 1e308 is itself finite and passes a plain finiteness check, but times 640 it exceeds the range
  // of a double. The check therefore has to come after scaling as well.
  for (const double bad : {kNan, kInfinity, -kInfinity, 1e308}) {
    for (const Setup setup : {Setup::kTags, Setup::kEngineHomography, Setup::kNoSheet}) {
      for (const Junk junk : {Junk::kExtraHand, Junk::kInTheTrackedHand, Junk::kOnlyJunk}) {
        SCOPED_TRACE(testing::Message() << bad << " setup " << static_cast<int>(setup) << " junk "
                                        << static_cast<int>(junk));
        Scene scene = small;
        if (setup != Setup::kTags) scene.tags.clear();
        // Two trackers receive the same frames apart from the hands, so a difference in output can
        // only come from the junk.
        SideDepthTracker clean_tracker, dirty_tracker;
        if (setup == Setup::kEngineHomography) {
          clean_tracker.cam2_sheet_homography = scene.cam.sheet_homography();
          dirty_tracker.cam2_sheet_homography = scene.cam.sheet_homography();
        }
        FingerTouchScore junk_finger;
        junk_finger.name = "index";
        junk_finger.tip = {0.6, bad};
        // The junk is marked as extended, confident and pointing, which makes it an attractive
        // candidate. Only its coordinates give a reason to drop it.
        junk_finger.extended = true;
        junk_finger.confidence = 0.9;
        ScoredHandTouch junk_hand;
        junk_hand.is_pointing = true;
        junk_hand.active_tip = Point2Norm{bad, 0.4};
        junk_hand.index_tip = Point2Norm{0.6, bad};
        junk_hand.thumb_tip = Point2Norm{bad, bad};
        junk_hand.wrist = Point2Norm{bad, 0.4};
        junk_hand.fingers = {junk_finger};

        const ScoredHandTouch good = pointing_hand(scene.cam.project(74, 120, 15.5), scene.cam);
        std::vector<ScoredHandTouch> clean_hands, dirty_hands;
        switch (junk) {
          case Junk::kExtraHand:
            clean_hands = {good};
            // The junk hand comes first, so code that simply takes the first pointing hand would
            // fail.
            dirty_hands = {junk_hand, good};
            break;
          case Junk::kInTheTrackedHand: {
            // The reference for a spoilt hand is the same hand with those points removed. Its good
            // index_tip remains, so the fingertip must still be found through it.
            ScoredHandTouch stripped = good;
            stripped.active_tip.reset();
            stripped.wrist.reset();
            ScoredHandTouch dirty = good;
            dirty.active_tip = junk_hand.active_tip;
            dirty.thumb_tip = junk_hand.thumb_tip;
            dirty.wrist = junk_hand.wrist;
            dirty.fingers = junk_hand.fingers;
            clean_hands = {stripped};
            dirty_hands = {dirty};
            break;
          }
          case Junk::kOnlyJunk:
            dirty_hands = {junk_hand};
            break;
        }
        // A second frame shows whether junk from the first has stayed in the tracker's state.
        for (int i = 0; i < 2; ++i) {
          SideCamEvalInput in = scene.frame({74, 120}, std::nullopt);
          if (setup != Setup::kTags) in.cam2_sheet_locked = false;
          if (setup == Setup::kNoSheet) in.cam1_tip_sheet_mm.reset();
          in.cam2_hands = clean_hands;
          const auto clean = clean_tracker.evaluate(in);
          in.cam2_hands = dirty_hands;
          const auto dirty = dirty_tracker.evaluate(in);
          // Keeps the comparison below from passing merely because both trackers lost the finger.
          EXPECT_EQ(dirty.tip_live_observed, junk != Junk::kOnlyJunk);
          EXPECT_EQ(side_cam_eval_to_json(dirty), side_cam_eval_to_json(clean)) << "frame " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorvik_cv
