/*
 * Runs eight regression cases on made-up input and returns them graded, in the order of a constant
 * table. The evidence comes from synthetic hands fed to a side-depth tracker, one hand pose scored
 * directly, and scenarios rendered by the desk simulator. Every case starts from its table row and
 * then receives its own prediction, verdict and detail text. Cases 1 to 3 share one tracker, so
 * its two calibration steps must come first and their frames must run in order. The verdict is
 * stricter than prediction equals expectation: it can also demand a veto, a page lock or a height
 * within tolerance.
 */
#include "hitl_flywheel/hitl_golden.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "hitl_flywheel/hitl_evaluation.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_cv/side_depth.hpp"

namespace sorvik::lab {
namespace {

using sorvik_cv::SideCamEvalOutput;

// What is known about a case before it runs. In cases 1 to 3 target_mm is also the value the
// height error is measured against; the simulated cases take their error from the simulator.
struct CaseHead {
  std::string_view id;
  std::string_view scenario_id;
  std::string_view title;
  double target_mm;
  bool expected_touch;
};

// A row's position is its key: the functions below pass plain indices 0 to 7, so inserting or
// moving a row means changing those too. Ids are distinct, while two rows may share a scenario id.
constexpr std::array<CaseHead, 8> kCases{{
    {"golden_uncalibrated_0tag_hover_50mm_no_false_touch", "lift_index_50mm",
     "Uncalibrated 0-Tag High Hover (50 mm) Never False-Touches", 50, false},
    {"golden_calibrated_2point_0mm_touch", "touch_index_0mm",
     "2-Point Calibrated 0 mm Touch Confirms Contact", 0, true},
    {"golden_calibrated_2point_10mm_hover_veto", "hover_index_10mm",
     "2-Point Calibrated 10 mm Hover Vetoes False Touch", 10, false},
    {"golden_calibrated_2point_50mm_lift_veto", "lift_index_50mm",
     "2-Point Calibrated 50 mm High Lift Measures Accurately", 50, false},
    {"golden_virtual_dual_cam_0mm_touch", "touch_index_0mm",
     "Virtual Simulator Dual-Cam 0 mm Contact", 0, true},
    {"golden_virtual_dual_cam_26mm_hover_veto", "hover_index_10mm",
     "Virtual Simulator Dual-Cam 26 mm Hover Veto", 26, false},
    {"golden_pen_hover_and_writing_grip", "pen_hover_10mm",
     "Pen Hover Veto & Tripod Pen-Writing Grip Classification", 16, false},
    {"golden_dim_light_and_occluded_corners", "reading_rest_margin",
     "Dim Evening Lamp & 3-Corner Occlusion Resilience", 0, true},
}};

constexpr std::uint32_t kSideWidth = 640;
constexpr std::uint32_t kSideHeight = 480;
constexpr sorvik_cv::Point2 kSheetCentre{74, 105};

// The index must be below 8; it is not checked. The result starts as failed with no touch
// predicted, so a case that returns early counts as failed.
GoldenRegressionCase head(std::size_t index) {
  const CaseHead& c = kCases[index];
  GoldenRegressionCase g;
  g.id = c.id;
  g.scenario_id = c.scenario_id;
  g.title = c.title;
  g.expected_touch = c.expected_touch;
  g.target_height_mm = c.target_mm;
  return g;
}

// An empty height stays empty instead of becoming 0, which would read as contact.
std::optional<double> hundredths(std::optional<double> v) {
  if (!v) return std::nullopt;
  return round_half_away_or_zero(*v, 2);
}

const char* text(bool b) {
  return b ? "true" : "false";
}

std::string optional_bool(std::optional<bool> b) {
  return b ? std::string("Some(") + text(*b) + ")" : "None";
}

// The side camera's synthetic frame: flat grey, one hand, the sheet centre as
// Cam 1's fingertip.
struct SideRig {
  // One byte per pixel, 640 × 480 = 307,200 in all. The plane never changes, so frames differ only
  // in the hand and the arguments.
  std::vector<std::uint8_t> grey = std::vector<std::uint8_t>(kSideWidth * kSideHeight, 235);
  sorvik_cv::SideDepthTracker tracker;

  // Feeds one frame to the rig's own tracker, whose state carries over to the next call. Cam 1's
  // touch is set by contact_ok and is never marked as blocked.
  SideCamEvalOutput frame(double tip_y, double max_touch_mm, bool contact_ok) {
    const std::array<sorvik_cv::ScoredHandTouch, 1> hands{make_synthetic_side_hand(tip_y)};
    sorvik_cv::SideCamEvalInput in;
    in.cam1_tip_sheet_mm = kSheetCentre;
    in.imu_grazing_deg = 26;
    in.roll_deg = 0;
    in.gravity_dir = sorvik_cv::Point2{0, 1};
    in.luma = grey;
    in.cam2_hands = hands;
    in.frame_width = kSideWidth;
    in.frame_height = kSideHeight;
    in.max_touch_height_mm = max_touch_mm;
    // Each frame is declared 50 ms long, so eight of them stand for 400 ms however fast the loop
    // runs.
    in.frame_dt_ms = 50;
    in.cam2_sheet_locked = false;
    in.cam1_touch = contact_ok;
    in.cam1_touch_blocked = false;
    return tracker.evaluate(in);
  }
};

// Uses a fresh rig without calibration, and passes only if the tracker withholds the touch,
// reports itself uncalibrated and asks for the up-down calibration. The height is recorded but not
// graded, so the error stays empty.
GoldenRegressionCase uncalibrated_hover() {
  GoldenRegressionCase g = head(0);
  SideRig rig;
  const SideCamEvalOutput out = rig.frame(0.42, 10, false);
  // An empty answer and a false one both count as no touch here; the detail text keeps them apart
  // as None and Some(false).
  g.predicted_touch = out.touch_confirmed == true;
  g.passed = out.touch_confirmed != true && !out.surface_calibrated &&
             out.guidance_code == sorvik_cv::side_guidance::kNeedsUpDownCalibration;
  g.measured_height_mm = hundredths(out.est_height_mm);
  g.detail = std::string("surface_calibrated=") + text(out.surface_calibrated) +
             ", guidance_code=" + out.guidance_code +
             ", touch_confirmed=" + optional_bool(out.touch_confirmed);
  return g;
}

// Leaves the verdict to the caller, because each simulated case has its own pass rule.
void simulated(GoldenRegressionCase& g, const sorvik_cv::VirtualRenderOutput& run) {
  g.measured_height_mm = run.metrics.side_cam_measured_z_mm;
  g.height_abs_error_mm = run.metrics.z_abs_err_mm;
  g.predicted_touch = run.metrics.touch_triggered;
}

GoldenRegressionCase dual_cam(std::size_t index, std::string_view scenario) {
  GoldenRegressionCase g = head(index);
  const bool touch_case = index == 4;
  const auto config = find_curated_virtual(scenario);
  if (!config) {
    g.detail = "missing " + std::string(scenario) + " scenario";
    // Predicts the opposite of what the row expects (false for case 4, true for case 5), so a
    // missing scenario also shows as a wrong prediction.
    g.predicted_touch = !touch_case;
    return g;
  }
  const auto run = sorvik_cv::render_and_evaluate_scenario(*config);
  simulated(g, run);
  const auto& m = run.metrics;
  // A hover passes only with an actual veto; a mere absence of touch is not enough.
  g.passed = touch_case ? run.passed && m.page_locked && m.touch_triggered && !m.hover_vetoed
                        : run.passed && !m.touch_triggered && m.hover_vetoed;
  g.detail = run.summary_en;
  return g;
}

sorvik_cv::Joint2D joint(double x, double y, double confidence) {
  return {x, y, std::nullopt, confidence};
}

// Two independent checks that must both hold: the scorer must see a writing grip in a fixed pose,
// and the simulator must veto a pen hovering at 16 mm.
GoldenRegressionCase pen_grip() {
  GoldenRegressionCase g = head(6);
  sorvik_cv::RawHandPose pose;
  pose.chirality = "right";
  pose.confidence = 0.78;
  pose.wrist = joint(0.667, 0.893, 0.65);
  pose.thumb_tip = joint(0.394, 0.617, 0.72);
  pose.index = {joint(0.555, 0.74, 0.6), joint(0.49, 0.66, 0.68), joint(0.44, 0.62, 0.7),
                joint(0.401, 0.599, 0.75)};
  pose.middle = {joint(0.6, 0.72, 0.55), joint(0.53, 0.65, 0.6), joint(0.475, 0.625, 0.6),
                 joint(0.435, 0.618, 0.61)};
  const std::vector<std::uint8_t> grey(160 * 200, 240);
  const auto scored = sorvik_cv::score_hand_touch(pose, grey, 160, 200);
  const bool pen_grip_ok =
      !scored.is_pointing && scored.pose_state == sorvik_cv::pose::kWritingPenGrip;
  std::string summary = "missing pen_in_palm_pointing scenario";
  bool sim_ok = false;
  // Starts from the failing answer, a false touch, which stands if the scenario is not found.
  g.predicted_touch = true;
  if (auto config = find_curated_virtual("pen_in_palm_pointing")) {
    // Edits this case's own copy of the scenario. The 16 mm set here has to match the target in
    // row 6.
    config->scenario_id = "golden_pen_hover_16mm";
    config->finger_z_mm = 16;
    config->cam2_side = sorvik_cv::SimCam2Side::Right;
    config->expect_touch_commit = false;
    const auto run = sorvik_cv::render_and_evaluate_scenario(*config);
    simulated(g, run);
    sim_ok = run.passed && !run.metrics.touch_triggered && run.metrics.hover_vetoed;
    summary = run.summary_en;
  }
  g.passed = pen_grip_ok && sim_ok;
  g.detail = "pose_state=" + scored.pose_state + ", pen_grip_ok=" + text(pen_grip_ok) +
             ", sim_detail=" + summary;
  return g;
}

GoldenRegressionCase dim_and_occluded() {
  GoldenRegressionCase g = head(7);
  const auto render = [](std::string_view id) -> std::optional<sorvik_cv::VirtualRenderOutput> {
    if (auto config = find_curated_virtual(id))
      return sorvik_cv::render_and_evaluate_scenario(*config);
    return std::nullopt;
  };
  const auto ok = [](const std::optional<sorvik_cv::VirtualRenderOutput>& r) {
    return r && r->passed && r->metrics.page_locked && r->metrics.touch_triggered;
  };
  const auto dim = render("dim_evening_lamp_low_light");
  const auto occluded = render("ten_anchor_3tag_hand_occlusion");
  const bool dim_ok = ok(dim), occluded_ok = ok(occluded);
  // Predicted touch here means that both runs passed with page lock and touch. One failing run
  // turns it false, even if the other touched.
  g.passed = g.predicted_touch = dim_ok && occluded_ok;
  // Only the dim run supplies the reported height; the occluded run counts through its verdict
  // alone.
  if (dim) {
    g.measured_height_mm = dim->metrics.side_cam_measured_z_mm;
    g.height_abs_error_mm = dim->metrics.z_abs_err_mm;
  }
  g.detail = std::string("dim_ok=") + text(dim_ok) + ", occluded_3tag_ok=" + text(occluded_ok);
  return g;
}

}  // namespace

std::string golden_detail_number(std::optional<double> value) {
  if (!value) return "None";
  std::string digits = format_shortest(*value);
  // A whole number gets a decimal part, so 50 becomes 50.0, while 12.34 or a text with an exponent
  // stays as it is. Infinity and NaN get no suffix.
  if (std::isfinite(*value) && digits.find_first_of(".e") == std::string::npos) digits += ".0";
  return "Some(" + digits + ")";
}

Json golden_case_to_json(const GoldenRegressionCase& g) {
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", g.id},
              {"scenarioId", g.scenario_id},
              {"title", g.title},
              {"passed", g.passed},
              {"expectedTouch", opt(g.expected_touch)},
              {"predictedTouch", g.predicted_touch},
              {"targetHeightMm", opt(g.target_height_mm)},
              {"measuredHeightMm", opt(g.measured_height_mm)},
              {"heightAbsErrorMm", opt(g.height_abs_error_mm)},
              {"detail", g.detail}};
}

std::optional<sorvik_cv::VirtualScenarioConfig> find_curated_virtual(std::string_view scenario_id) {
  for (auto& config : sorvik_cv::curated_virtual_scenarios())
    if (config.scenario_id == scenario_id) return std::move(config);
  return std::nullopt;
}

// The index must be 1, 2 or 3. The error is taken from the rounded height so that the two reported
// numbers agree: 52.346 becomes 52.35, and against 50 the error is 2.35.
GoldenRegressionCase grade_calibrated_golden_case(std::size_t index, const SideCamEvalOutput& out,
                                                  bool zero_ok, std::optional<double> scale) {
  GoldenRegressionCase g = head(index);
  const std::optional<double> m = hundredths(out.est_height_mm);
  std::optional<double> err;
  if (m) err = round_half_away_or_zero(std::abs(*m - kCases[index].target_mm), 2);
  g.measured_height_mm = m;
  g.height_abs_error_mm = err;
  g.predicted_touch = out.touch_confirmed == true && !out.hover_vetoed;
  if (index == 1) {
    // The touch case also answers for the calibration itself: it fails if the zero step was
    // refused or no scale came out.
    g.passed =
        out.touch_confirmed == true && zero_ok && scale && !out.hover_vetoed && err && *err <= 3.0;
    g.detail = std::string("zero_ok=") + text(zero_ok) + ", scale=" + golden_detail_number(scale) +
               ", z=" + golden_detail_number(m);
  } else {
    // The limits are inclusive: case 2 accepts 6 to 14 mm and case 3 accepts 44 to 56 mm. A
    // missing height fails.
    const double limit = index == 2 ? 4.0 : 6.0;
    g.passed = out.hover_vetoed && err && *err <= limit;
    g.detail = "z=" + golden_detail_number(m) + ", hover_vetoed=" + text(out.hover_vetoed);
  }
  return g;
}

std::vector<GoldenRegressionCase> run_golden_seed_regression_suite() {
  std::vector<GoldenRegressionCase> cases;
  cases.reserve(kCases.size());
  cases.push_back(uncalibrated_hover());

  // One two-point calibrated tracker shared by the three cases, in order.
  SideRig rig;
  // The calibration calls take no frame, so each relies on the one evaluated just before it:
  // contact at 0.72 for zero, then the lifted hand at 0.42 for 50 mm.
  rig.frame(0.72, 7, true);
  const bool zero_ok = rig.tracker.calibrate_zero_with_sheet_mm(kSheetCentre);
  rig.frame(0.42, 7, false);
  const std::optional<double> scale = rig.tracker.calibrate_hover_height_mm(kSheetCentre, 50);
  // The first and last positions repeat the calibration poses. 0.66 lies 0.06 of the 0.30 span
  // above contact, a fifth of 50 mm, which gives the 10 mm target of case 2.
  constexpr std::array<std::pair<double, bool>, 3> kFrames{
      {{0.72, true}, {0.66, false}, {0.42, false}}};
  for (std::size_t i = 0; i < kFrames.size(); ++i) {
    SideCamEvalOutput out;
    // Only the last of eight equal frames is graded, so the tracker has had 400 ms at the new
    // position. Frame set i belongs to table row i + 1.
    for (int frame = 0; frame < 8; ++frame) out = rig.frame(kFrames[i].first, 7, kFrames[i].second);
    cases.push_back(grade_calibrated_golden_case(i + 1, out, zero_ok, scale));
  }

  cases.push_back(dual_cam(4, "dual_usb_2cam_touch_0mm"));
  cases.push_back(dual_cam(5, "dual_usb_2cam_hover_26mm_veto"));
  cases.push_back(pen_grip());
  cases.push_back(dim_and_occluded());
  return cases;
}

}  // namespace sorvik::lab
