/*
 * Exercises the camera simulator from whole scenario runs down to its single parts, checking
 * rendered pixels, measured values, verdicts and summary texts. The suite fixture renders the
 * built-in scenarios once and shares the results read-only, so its tests compare against one
 * serial baseline. The remaining tests take a built-in config or a default one, change a few
 * fields and call the scene renderer, the side-camera model or the grading functions directly.
 * Much of the expected data is exact, so a change in rendering, random draws or number formatting
 * shows up here even when the verdicts stay the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "sorvik_cv/virtual_simulator.hpp"
#include "sorvik_cv/virtual_simulator_render.hpp"

namespace sorvik_cv {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a copy of the curated config with this id. An unknown id records a non-fatal failure and
// hands back a default config, so the calling test still runs on but is already marked as failed.
VirtualScenarioConfig scenario(std::string_view id) {
  for (auto& c : curated_virtual_scenarios())
    if (c.scenario_id == id) return c;
  ADD_FAILURE() << "no scenario " << id;
  return {};
}

// The twelve built-in scenarios, run once in series for the whole suite.
class BuiltInScenarios : public testing::Test {
 protected:
  // The framework calls this once before the first test of the suite, and the tear-down once after
  // the last. Results are pushed in curated order, so index i here matches index i of
  // curated_virtual_scenarios(). The tests must not modify the vector, since they all read the
  // same one.
  static void SetUpTestSuite() {
    serial_ = new std::vector<VirtualRenderOutput>;
    for (const auto& c : curated_virtual_scenarios())
      serial_->push_back(render_and_evaluate_scenario(c));
  }
  static void TearDownTestSuite() {
    delete serial_;
    serial_ = nullptr;
  }
  static std::vector<VirtualRenderOutput>* serial_;
};
std::vector<VirtualRenderOutput>* BuiltInScenarios::serial_ = nullptr;

TEST_F(BuiltInScenarios, EachRunMeetsItsScenario) {
  struct Expect {
    std::string_view id;
    bool passed;
    std::uint64_t tags;
  };
  // Rows are matched by index, so their order must follow the curated list. The last column is the
  // expected count of visible tags: the hand-occlusion row, with three anchors covered, expects 7
  // where most ten-anchor rows expect 10.
  const Expect expected[] = {
      {"clean_overhead_1cam", true, 5},
      {"dual_usb_2cam_touch_0mm", true, 10},
      {"dual_usb_2cam_hover_26mm_veto", true, 10},
      {"ultrawide_05x_oblique_34deg", true, 10},
      {"dim_evening_lamp_low_light", true, 10},
      {"glossy_glare_corner_spot", true, 10},
      {"ten_anchor_3tag_hand_occlusion", true, 7},
      {"two_competing_sheets_center_priority", true, 10},
      {"border_jitter_drift_guard", true, 10},
      {"post_reanchor_76px_shift_settle", true, 10},
      {"autofocus_soft_blur_recovery", true, 9},
      {"pen_in_palm_pointing", true, 10},
  };
  // Fatal on a mismatch, because the loop below indexes expected with the size of serial_.
  ASSERT_EQ(serial_->size(), std::size(expected));
  for (std::size_t i = 0; i < serial_->size(); ++i) {
    const VirtualRenderOutput& out = (*serial_)[i];
    const VirtualScenarioConfig& c = out.config;
    const VirtualScenarioMetrics& m = out.metrics;
    SCOPED_TRACE(c.scenario_id + ": " + out.summary_en);
    ASSERT_EQ(c.scenario_id, expected[i].id);
    EXPECT_EQ(out.passed, expected[i].passed);
    EXPECT_TRUE(m.page_locked);
    // The assertion stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(m.homography_reproj_err_mm);
    EXPECT_LT(*m.homography_reproj_err_mm, 2.5);
    EXPECT_EQ(m.detected_page_tag_id, c.page_tag_id);
    EXPECT_EQ(m.visible_tag_count, expected[i].tags);
    EXPECT_TRUE(m.touch_decision_correct);
    EXPECT_EQ(m.touch_triggered, c.expect_touch_commit);
    // A veto is due exactly when the finger is more than 10 mm up: the 26 mm hover gets one, the
    // 0.5 mm ultrawide touch does not.
    EXPECT_EQ(m.hover_vetoed, c.finger_z_mm > 10);
    // The limits 35 px and 1.5 mm are also the values at which the grading tests below expect an
    // anomaly. The 76 px shift and the 4.5 mm jitter both lie above them, and a run under both
    // limits must report no anomaly at all.
    EXPECT_EQ(m.dwell_anomalies_caught > 0, c.reanchor_shift_px >= 35 || c.border_jitter_mm >= 1.5);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(out.summary_en.rfind(out.passed ? "[PASS] " : "[FAIL] ", 0), 0u);
    EXPECT_EQ(out.cam1_rgba.size(), 640u * 480 * 4);
    // Without a side camera the frame, the measured height and the Cam-2 clause of the summary
    // must all be absent rather than zero or blank.
    if (c.cam2_side == SimCam2Side::None) {
      EXPECT_FALSE(out.cam2_rgba);
      EXPECT_FALSE(m.side_cam_measured_z_mm);
      EXPECT_EQ(out.summary_en.find("Cam-2"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(out.cam2_rgba);
    EXPECT_EQ(out.cam2_rgba->size(), 320u * 240 * 4);
    ASSERT_TRUE(m.side_cam_measured_z_mm);
    ASSERT_TRUE(m.z_abs_err_mm);
    // The limit is inclusive, as in the verdict, where an error of 2 mm still passes.
    EXPECT_LE(*m.z_abs_err_mm, 2.0);
  }
}

// Repeats the serial runs on four threads and demands identical results. State shared between
// runs, or random draws that depend on anything but the config, would make the two sets differ.
TEST_F(BuiltInScenarios, FourThreadsGiveTheSerialRunsByteForByte) {
  const auto configs = curated_virtual_scenarios();
  // Sized before the threads start, so each one assigns to elements that already exist and the
  // vector never reallocates under them.
  std::vector<VirtualRenderOutput> parallel(configs.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below. Striding by four gives thread 0
    // the indices 0, 4, 8 and thread 1 the indices 1, 5, 9, so no two threads write the same
    // element and no lock is needed.
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < configs.size(); i += 4)
        parallel[i] = render_and_evaluate_scenario(configs[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const VirtualRenderOutput &a = (*serial_)[i], &b = parallel[i];
    SCOPED_TRACE(configs[i].scenario_id);
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print the pixel
    // buffers.
    EXPECT_TRUE(a.cam1_rgba == b.cam1_rgba);
    EXPECT_TRUE(a.cam2_rgba == b.cam2_rgba);
    // Comparing the serialized records covers the metrics in one check and shows both in full when
    // they differ.
    EXPECT_EQ(sorvik::Json(a.metrics).dump(), sorvik::Json(b.metrics).dump());
    EXPECT_EQ(a.summary_en, b.summary_en);
    EXPECT_EQ(a.summary_vi, b.summary_vi);
    EXPECT_EQ(a.passed, b.passed);
    EXPECT_EQ(a.config, configs[i]);
  }
}

// Pins two complete texts, one per language, from real runs. Indices 0 and 9 are positions in the
// curated list, and the printed errors and confidences come from rendering and detection, so a
// small numeric drift in either can change them.
TEST_F(BuiltInScenarios, SummariesReadTheRun) {
  EXPECT_EQ((*serial_)[0].summary_en,
            "[PASS] Clean Overhead 1-Cam Baseline: page_locked=true (5 tags, err 0.58 mm, conf "
            "0.97); touch committed on target.");
  EXPECT_EQ((*serial_)[9].summary_vi,
            "[DAT] Post-Reanchor 76px Shift Settle Guard: khóa trang=true (10 mã tag, sai số 0.55 "
            "mm, tin cậy 0.99); đã chặn kích hoạt ảo trong cửa sổ ổn định 180 ms sau dịch khung "
            "neo, bắt được 1 cảnh báo bảo vệ dwell.");
}

// ---- camera-1 scene ----

struct Box {
  // Starts inside out, so the first added point sets all four edges and a box without points
  // contains nothing.
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  void add(Point2 p) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
  bool contains(double x, double y, double margin) const {
    return x >= x0 - margin && x <= x1 + margin && y >= y0 - margin && y <= y1 + margin;
  }
};

// Compares the live frame with the one painted without an arm, pixel by pixel, and requires each
// difference to lie near the projected arm and hand. The expected region is rebuilt here from
// sheet coordinates, so moving a part of the drawn arm means updating the points below.
TEST(Cam1Scene, LiveAndCleanFramesDifferOnlyWhereTheArmWasPainted) {
  for (const char* id :
       {"pen_in_palm_pointing", "ten_anchor_3tag_hand_occlusion", "autofocus_soft_blur_recovery"}) {
    SCOPED_TRACE(id);
    const VirtualScenarioConfig c = scenario(id);
    const Cam1Scene scene = render_cam1_scene(c);

    // The box round the painted points: tip and its shadows, knuckle, wrist,
    // pen, the occluded anchors, elbow and sleeve.
    const auto& r = c.target_rect_mm;
    // The fingertip is aimed at the centre of the target rectangle; the knuckle then follows from
    // the tip.
    const double cx = r[0] + r[2] / 2, cy = r[1] + r[3] / 2, z = c.finger_z_mm;
    const Point2 k = sim_hand_knuckle_mm(cx, cy);
    const Cam1Model& m = scene.model;
    Box box;
    for (const Point2 p :
         {m.project_3d_sensor(cx, cy, z), m.project_3d_sensor(cx, cy - 6.8, 0),
          m.project_3d_sensor(k.x, k.y, z + 10), m.project_3d_sensor(k.x + 12, 228, z + 16),
          m.project_3d_sensor(k.x - 16, k.y + 2, z + 12), m.project_3d_sensor(158, 222, 8),
          m.project_3d_sensor(170, 232, 12)})
      box.add(p);
    // Sheet positions of the anchors that can be covered, in the order they are used. The loop
    // reads as many entries as the scenario's count, so a scenario listed above may cover three at
    // most.
    const Point2 occluded[] = {{129, 193}, {142, 136}, {77, 193.5}};
    for (std::size_t a = 0; a < c.occluded_anchor_count; ++a)
      box.add(m.project_3d_sensor(occluded[a].x, occluded[a].y, 4));
    std::size_t changed = 0;
    for (std::size_t y = 0; y < 480; ++y) {
      for (std::size_t x = 0; x < 640; ++x) {
        const std::size_t i = (y * 640 + x) * 4;
        // All four channels must match for a pixel to count as unchanged.
        if (std::equal(&scene.live[i], &scene.live[i] + 4, &scene.clean[i])) continue;
        ++changed;
        // The box holds only the centres of what is painted; 45 pixels on each side leave room for
        // its width.
        ASSERT_TRUE(box.contains(x, y, 45)) << x << ", " << y;
      }
    }
    // Guards against an empty pass: two identical frames would satisfy the box check without any
    // arm having been drawn.
    EXPECT_GT(changed, 2000u);

    // Without arm and hand, the live frame is the clean reference.
    VirtualScenarioConfig bare = c;
    // Both switches are needed, since the covered anchors are painted separately from the finger.
    // The last check below also shows that neither setting affects the reference frame.
    bare.finger_present = false;
    bare.occluded_anchor_count = 0;
    const Cam1Scene empty = render_cam1_scene(bare);
    EXPECT_TRUE(empty.live == empty.clean);
    EXPECT_TRUE(empty.clean == scene.clean);
  }
}

TEST(Cam1Scene, KnuckleStaysBelowTheTip) {
  struct Case {
    Point2 tip, knuckle;
  };
  // Heights grow down the sheet, so below means a larger y. The first two tips are 34 mm apart and
  // so are their knuckles, both 58 mm under the tip; the two lower tips get knuckles only 32 mm
  // below, at 182 and 202. The first tip, (49, 84), is the centre of the first curated scenario's
  // target.
  for (const Case k : {Case{{49, 84}, {88, 142}}, Case{{49, 118}, {88, 176}},
                       Case{{100, 150}, {114, 182}}, Case{{120, 170}, {114, 202}}}) {
    EXPECT_EQ(sim_hand_knuckle_mm(k.tip.x, k.tip.y), k.knuckle) << k.tip.x << ", " << k.tip.y;
  }
}

// A caller-built config may hold anything; every run still gives whole frames
// and an honest verdict.
TEST(RenderAndEvaluate, AcceptsAnyConfig) {
  VirtualScenarioConfig base = scenario("dual_usb_2cam_hover_26mm_veto");
  std::vector<VirtualScenarioConfig> configs;
  // Each value gives two configs: one with it in the camera, height and disturbance fields, and
  // one with it only in the target rectangle, which upsets the aim point while the rest stays
  // ordinary.
  for (const double v : {kNan, kInf, -kInf, 1e308, -1e308}) {
    VirtualScenarioConfig c = base;
    c.pitch_deg = c.yaw_deg = c.roll_deg = c.lens_k1 = v;
    c.finger_z_mm = c.cam2_angle_deg = c.reanchor_shift_px = c.border_jitter_mm = v;
    configs.push_back(c);
    c = base;
    c.target_rect_mm = {v, 70, 46, v};
    configs.push_back(c);
  }
  VirtualScenarioConfig low = base;
  low.target_rect_mm = {90, 160, 40, 20};  // centre 170 mm down the sheet
  low.cam2_side = SimCam2Side::Front;
  // The largest 64-bit count: a loop that trusted it as the number of anchors would run far past
  // the few that exist.
  low.occluded_anchor_count = ~std::uint64_t{0};
  // Fits in 32 unsigned bits but not in 32 signed ones.
  low.page_tag_id = 4000000000u;
  low.blur_radius_px = 255;
  configs.push_back(low);
  VirtualScenarioConfig no_hand = scenario("clean_overhead_1cam");
  no_hand.finger_present = false;
  // Without a finger there is neither touch nor hover to report, so the summary has to choose its
  // closing clause from the shift alone.
  no_hand.reanchor_shift_px = kNan;
  configs.push_back(no_hand);
  int nan_shift_summaries = 0;
  for (const auto& c : configs) {
    const VirtualRenderOutput out = render_and_evaluate_scenario(c);
    EXPECT_EQ(out.cam1_rgba.size(), 640u * 480 * 4);
    ASSERT_EQ(out.cam2_rgba.has_value(), c.cam2_side != SimCam2Side::None);
    if (out.cam2_rgba) {
      EXPECT_EQ(out.cam2_rgba->size(), 320u * 240 * 4);
    }
    const VirtualScenarioMetrics& m = out.metrics;
    // Absent optionals count as zero here, so only values that are present can fail. A non-finite
    // number would also be lost in the record, as the JSON library writes it as null.
    for (const double v : {m.lock_confidence, m.ground_truth_z_mm, m.sharpness_score,
                           m.brightness_mean, m.homography_reproj_err_mm.value_or(0),
                           m.side_cam_measured_z_mm.value_or(0), m.z_abs_err_mm.value_or(0)})
      EXPECT_TRUE(std::isfinite(v)) << sorvik::Json(m).dump();
    // A shift that is not a number is no small shift.
    if (std::isnan(c.reanchor_shift_px) && !m.hover_vetoed && !m.touch_triggered) {
      ++nan_shift_summaries;
      EXPECT_NE(out.summary_en.find("reanchor settle"), std::string::npos) << out.summary_en;
    }
    // Without a page lock nothing that depends on sheet coordinates may be reported: no
    // reprojection error, no touch and no dwell anomaly.
    if (!out.metrics.page_locked) {
      EXPECT_FALSE(out.metrics.homography_reproj_err_mm);
      EXPECT_FALSE(out.metrics.touch_triggered);
      EXPECT_EQ(out.metrics.dwell_anomalies_caught, 0u);
    }
  }
  // Two configs carry a NaN shift, yet exactly one may reach the branch above. The count keeps
  // that check from being skipped silently.
  EXPECT_EQ(nan_shift_summaries, 1);
}

// ---- side camera ----

TEST(Cam2Model, EffectiveAngleAndHorizonRow) {
  // Angles under 8 and non-finite ones fall back to 22, while the others are clamped to 10 through
  // 52. That makes a jump at the boundary: 7.99 gives 22 but 8 gives 10.
  const std::pair<double, double> angles[] = {{0, 22},    {5, 22},     {7.99, 22},
                                              {8, 10},    {60, 52},    {kNan, 22},
                                              {kInf, 22}, {-kInf, 22}, {24, 24}};
  for (const auto& [given, effective] : angles)
    EXPECT_EQ(sim_cam2_effective_angle_deg(given), effective) << given;
  // A steeper camera sees the horizon higher in the frame, so the row number falls as the angle
  // grows.
  const std::pair<double, std::size_t> rows[] = {{22, 105}, {52, 76}, {10, 117}};
  for (const auto& [theta, row] : rows) EXPECT_EQ(sim_cam2_horizon_row(theta), row) << theta;

  VirtualScenarioConfig c = scenario("dual_usb_2cam_touch_0mm");
  const Cam2Model m = Cam2Model::build(c);
  // The comparison is exact, hence the long literal. The lens centre lies at 0.68 of the 240 rows,
  // and the next check puts a sheet point at height 0 on it, in the middle column of 320.
  EXPECT_EQ(m.cy, 163.20000000000002);
  EXPECT_EQ(m.project(74, 105, 0), (Point2{160, 163.20000000000002}));
}

// Tips are given in pixels and stored as fractions of the 320 by 240 frame, so (160, 120) becomes
// (0.5, 0.5). The wrist is 64 pixels to the right and 34 up: 224 / 320 = 0.7 and 86 / 240.
TEST(Cam2Model, SyntheticHandRecord) {
  const ScoredHandTouch hand = build_cam2_hand(8, 160, 120);
  EXPECT_EQ(hand.index_tip, (Point2Norm{0.5, 0.5}));
  EXPECT_EQ(hand.active_tip, hand.index_tip);
  EXPECT_EQ(hand.wrist, (Point2Norm{0.7, 86.0 / 240}));
  EXPECT_TRUE(hand.is_pointing);
  EXPECT_EQ(hand.pose_state, "pointing");
  EXPECT_FALSE(hand.thumb_tip);
  ASSERT_EQ(hand.fingers.size(), 1u);
  // The gap between finger and shadow starts strictly above 8 mm, as the 8.01 mm call shows.
  EXPECT_FALSE(hand.fingers[0].shadow_gap);
  EXPECT_TRUE(build_cam2_hand(8.01, 160, 120).fingers[0].shadow_gap);

  // Both points lie outside the frame and are clamped to 0.02 through 0.98: 400 / 320 = 1.25
  // becomes 0.98 and -10 / 240 becomes 0.02.
  const ScoredHandTouch edge = build_cam2_hand(0, 400, -10);
  EXPECT_EQ(edge.index_tip, (Point2Norm{0.98, 0.02}));
  EXPECT_EQ(edge.wrist, (Point2Norm{0.98, 0.02}));
  // A tip that is no number must not reach the tracker's pixel indices.
  EXPECT_EQ(build_cam2_hand(0, kNan, kNan).index_tip, (Point2Norm{0.02, 0.02}));
}

// Looks for palm colour 96 pixels to either side of the tip. It must appear on one side only, and
// on the opposite one when the camera moves from left to right.
TEST(Cam2Model, RightSideMirrorsTheHand) {
  for (const SimCam2Side side : {SimCam2Side::Left, SimCam2Side::Right}) {
    VirtualScenarioConfig c = scenario("dual_usb_2cam_hover_26mm_veto");
    c.cam2_side = side;
    SimRng rng = SimRng::from_config(c);
    const Cam2Run run = render_and_eval_cam2(c, std::nullopt, rng);
    // Reads one pixel without a bounds check, so x and y must lie inside the frame. The tolerance
    // of 8 per channel allows for shading and noise around the palm colour.
    const auto is_palm = [&](double x, double y) {
      const std::uint8_t* p =
          &run.rgba[(static_cast<std::size_t>(y) * 320 + static_cast<std::size_t>(x)) * 4];
      return std::abs(p[0] - 206) <= 8 && std::abs(p[1] - 163) <= 8 && std::abs(p[2] - 134) <= 8;
    };
    const double sigma = side == SimCam2Side::Right ? -1 : 1;
    // The sample row is 44 pixels above the tip but never above row 4, which keeps the read inside
    // the image.
    const double wy = std::max(run.tip.y - 44, 4.0);
    SCOPED_TRACE(sim_cam2_side_text(side));
    EXPECT_TRUE(is_palm(run.tip.x + 96 * sigma, wy));
    EXPECT_FALSE(is_palm(run.tip.x - 96 * sigma, wy));
  }
}

// The simulated side camera's lens centre sits well below the frame centre;
// its readings must still follow the true height from every side and angle.
TEST(Cam2Model, SideReadingsFollowTheTrueHeight) {
  for (const SimCam2Side side : {SimCam2Side::Left, SimCam2Side::Right, SimCam2Side::Front}) {
    for (const double angle : {12.0, 20.0, 30.0, 45.0}) {
      for (const double z : {16.0, 26.0}) {
        VirtualScenarioConfig c = scenario("dual_usb_2cam_hover_26mm_veto");
        c.cam2_side = side;
        c.cam2_angle_deg = angle;
        c.finger_z_mm = z;
        // Seeded anew from each config, so a reading does not depend on which combinations ran
        // before it.
        SimRng rng = SimRng::from_config(c);
        const Cam2Run run = render_and_eval_cam2(c, std::nullopt, rng);
        SCOPED_TRACE(testing::Message()
                     << sim_cam2_side_text(side) << " " << angle << " deg " << z << " mm");
        ASSERT_TRUE(run.measured_z_mm);
        // Tighter than the 2 mm the verdict allows. Both heights are above 10 mm, so each of the
        // 24 combinations must also be vetoed.
        EXPECT_NEAR(*run.measured_z_mm, z, 1.5);
        EXPECT_TRUE(run.hover_vetoed);
      }
    }
  }
}

// ---- grading ----

TEST(SimGrading, TouchDecisionTable) {
  struct Case {
    bool finger, commit;
    double z;
    SimDwellOutcome dwell;
    bool hover, correct;
  };
  // The first flag separates a dwell that ran from one that was skipped; the second and third mark
  // a commit on the target and on a neighbour.
  const SimDwellOutcome skipped{}, quiet{true, false, false}, target{true, true, false},
      neighbour{true, false, true}, both{true, true, true};
  // Without a finger any result is correct. An expected touch needs a commit on the target, none
  // on a neighbour and no veto. When no touch is expected, any commit is wrong, and a finger above
  // 10 mm must have been vetoed: 26 mm without a veto fails, while exactly 10 mm passes.
  const Case cases[] = {
      {false, true, 0, skipped, false, true},    {true, true, 0, skipped, false, false},
      {true, false, 26, skipped, true, true},    {true, false, 26, skipped, false, false},
      {true, false, 10, skipped, false, true},   {true, true, 0, target, false, true},
      {true, true, 0, both, false, false},       {true, true, 0, target, true, false},
      {true, false, 0, target, false, false},    {true, true, 0, quiet, false, false},
      {true, false, 0, neighbour, false, false}, {true, false, 26, quiet, true, true},
      {true, false, 26, quiet, false, false},    {true, false, 2, quiet, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    VirtualScenarioConfig c;
    c.finger_present = k.finger;
    c.expect_touch_commit = k.commit;
    c.finger_z_mm = k.z;
    EXPECT_EQ(sim_touch_decision_correct(c, k.dwell, k.hover), k.correct) << "case " << i;
  }
}

TEST(SimGrading, VerdictChecks) {
  VirtualScenarioConfig base;
  base.page_tag_id = 29;
  base.expect_page_lock = true;
  base.finger_present = true;
  VirtualScenarioMetrics good;
  good.page_locked = true;
  good.homography_reproj_err_mm = 0.6;
  good.touch_decision_correct = true;
  // Each case below changes this passing pair, so a baseline that failed would make the expected
  // failures meaningless.
  ASSERT_TRUE(sim_scenario_passed(base, good));

  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*change)(VirtualScenarioConfig&, VirtualScenarioMetrics&);
    bool passed;
  };
  // A reprojection error of exactly 2.5 already fails. An undetected tag id is tolerated unless a
  // second sheet competes, when the sheet's own id must be confirmed. A 35 px shift or 1.5 mm
  // jitter requires at least one caught anomaly.
  const Case cases[] = {
      {"decision wrong", [](auto&, auto& m) { m.touch_decision_correct = false; }, false},
      {"no lock", [](auto&, auto& m) { m.page_locked = false; }, false},
      {"no error", [](auto&, auto& m) { m.homography_reproj_err_mm.reset(); }, false},
      {"error 2.5", [](auto&, auto& m) { m.homography_reproj_err_mm = 2.5; }, false},
      {"other tag", [](auto&, auto& m) { m.detected_page_tag_id = 19; }, false},
      {"own tag", [](auto&, auto& m) { m.detected_page_tag_id = 29; }, true},
      {"competing, no tag", [](auto& c, auto&) { c.competing_side_sheet = true; }, false},
      {"competing, own tag",
       [](auto& c, auto& m) { c.competing_side_sheet = true, m.detected_page_tag_id = 29; }, true},
      {"no lock expected, none",
       [](auto& c, auto& m) { c.expect_page_lock = false, m.page_locked = false; }, true},
      {"no lock expected, but locked",
       [](auto& c, auto& m) { c.expect_page_lock = false, m.detected_page_tag_id = 3; }, false},
      {"reanchor without anomaly", [](auto& c, auto&) { c.reanchor_shift_px = 35; }, false},
      {"jitter with anomaly",
       [](auto& c, auto& m) { c.border_jitter_mm = 1.5, m.dwell_anomalies_caught = 1; }, true},
      {"side camera unmeasured", [](auto& c, auto&) { c.cam2_side = SimCam2Side::Left; }, false},
      {"side camera 2 mm off",
       [](auto& c, auto& m) {
         // Here the limit itself passes, unlike the reprojection limit; the next case shows 2.01
         // failing.
         c.cam2_side = SimCam2Side::Left, m.side_cam_measured_z_mm = 2, m.z_abs_err_mm = 2;
       },
       true},
      {"side camera 2.01 mm off",
       [](auto& c, auto& m) {
         c.cam2_side = SimCam2Side::Left, m.side_cam_measured_z_mm = 2, m.z_abs_err_mm = 2.01;
       },
       false},
      {"side camera, no finger",
       [](auto& c, auto&) { c.cam2_side = SimCam2Side::Left, c.finger_present = false; }, true},
  };
  for (const Case& k : cases) {
    // Fresh copies per case, so changes do not add up.
    VirtualScenarioConfig config = base;
    VirtualScenarioMetrics m = good;
    k.change(config, m);
    EXPECT_EQ(sim_scenario_passed(config, m), k.passed) << k.what;
  }
}

// One config and one metrics record are changed step by step, so each expected text depends on the
// assignments before it. The closing clause follows a fixed preference: a veto or a touch is named
// before the shift, and the shift before the plain no-touch text.
TEST(SimGrading, SummariesAndMetricsRecord) {
  VirtualScenarioConfig c;
  c.title = "Hover";
  c.reanchor_shift_px = 76;
  VirtualScenarioMetrics m;
  m.visible_tag_count = 7;
  // An exact tie at two decimals: the summary must show 0.13, whereas rounding half to even would
  // give 0.12. The JSON record below keeps the full value.
  m.lock_confidence = 0.125;
  m.side_cam_measured_z_mm = 25.95;
  m.ground_truth_z_mm = 26;
  m.z_abs_err_mm = 0.05;
  m.dwell_anomalies_caught = 2;
  EXPECT_EQ(sim_summary_en(c, m, false),
            "[FAIL] Hover: page_locked=false (7 tags, err n/a, conf 0.13), Cam-2 Z=26.0 mm (truth "
            "26.0 mm); phantom trigger blocked during 180 ms reanchor settle, caught 2 dwell guard "
            "anomaly(ies).");
  m.hover_vetoed = true;
  m.page_locked = true;
  m.homography_reproj_err_mm = 0.6;
  EXPECT_EQ(sim_summary_vi(c, m, true),
            "[DAT] Hover: khóa trang=true (7 mã tag, sai số 0.60 mm, tin cậy 0.13), Cam-2 Z=26.0 "
            "mm (thực tế 26.0 mm); đã chặn chạm nhầm khi tay lơ lửng, bắt được 2 cảnh báo bảo vệ "
            "dwell.");
  // The shift is still 76 here, yet the text reports the touch. Resetting the height drops the
  // Cam-2 clause, and zero anomalies drop the dwell clause.
  m.hover_vetoed = false;
  m.touch_triggered = true;
  m.side_cam_measured_z_mm.reset();
  m.dwell_anomalies_caught = 0;
  EXPECT_EQ(sim_summary_en(c, m, true),
            "[PASS] Hover: page_locked=true (7 tags, err 0.60 mm, conf 0.13); touch committed on "
            "target.");
  c.reanchor_shift_px = 0;
  m.touch_triggered = false;
  // Only the part from the first semicolon on is compared, which isolates the closing clause.
  EXPECT_EQ(sim_summary_vi(c, m, false).substr(sim_summary_vi(c, m, false).find("; ")),
            "; không có kích hoạt chạm.");

  // An absent optional is written as null and its key stays. The height error is still set from
  // above, so it appears although the measured height is null: fields are written independently.
  m.detected_page_tag_id = 4;
  EXPECT_EQ(sorvik::Json(m).dump(),
            R"({"brightnessMean":0.0,"detectedPageTagId":4,"dwellAnomaliesCaught":0,)"
            R"("groundTruthZMm":26.0,"homographyReprojErrMm":0.6,"hoverVetoed":false,)"
            R"("lockConfidence":0.125,"pageLocked":true,"sharpnessScore":0.0,)"
            R"("sideCamMeasuredZMm":null,"touchDecisionCorrect":false,"touchTriggered":false,)"
            R"("visibleTagCount":7,"zAbsErrMm":0.05})");
}

}  // namespace
}  // namespace sorvik_cv
