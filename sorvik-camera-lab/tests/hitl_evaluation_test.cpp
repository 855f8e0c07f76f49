#include "hitl_flywheel/hitl_evaluation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "hitl_flywheel/hitl_cam1_classify.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace sorvik::lab {
namespace {

using sorvik_cv::Point2;
using sorvik_cv::Point2Norm;
using sorvik_cv::ScoredHandTouch;

// Pose text and extended count follow the pointing flag, so a plain hand is consistent in itself;
// tests then change single fields. The default tip is the middle of the frame in normalised
// coordinates.
ScoredHandTouch hand(bool pointing, double confidence, Point2Norm tip = {0.5, 0.5}) {
  ScoredHandTouch h;
  h.is_pointing = pointing;
  h.confidence = confidence;
  h.index_tip = tip;
  h.pose_state = pointing ? "pointing" : "fist_or_resting";
  h.extended_count = pointing ? 1 : 0;
  return h;
}

// Flagged as pointing, but the index finger leads the middle finger by only 0.04 in reach. Two
// such hands close together are expected to be read as one resting hand.
ScoredHandTouch resting_candidate(Point2Norm tip) {
  ScoredHandTouch h = hand(true, 0.9, tip);
  sorvik_cv::FingerTouchScore index, middle;
  index.name = "index";
  index.reach_ratio = 1.00;
  middle.name = "middle";
  middle.reach_ratio = 0.96;
  h.fingers = {index, middle};
  return h;
}

// Pixel coordinates plus an x offset in mm: with a 1 × 1 frame a tip's
// normalised x lands at exactly `x_offset`.
sorvik_cv::Homography shift_x(double x_offset) {
  // The nine values run row by row: the third is the x translation, and the last row keeps the
  // scale at 1.
  return {1, 0, x_offset, 0, 1, 0, 0, 0, 1};
}

// The fields up to client_tip are input, the rest is the expected output. selected is an index
// into hands, and an empty tip means that no sheet position could be given.
struct ClassifyCase {
  const char* name;
  std::vector<ScoredHandTouch> hands;
  std::optional<sorvik_cv::Homography> cam_to_sheet;
  std::optional<Point2> client_tip;
  std::optional<std::size_t> selected;
  bool pointing;
  std::uint32_t count;
  std::optional<Point2> tip;
  const char* tool;
};

TEST(Cam1Classification, HandFixtures) {
  // Takes the hand by value, so each row gets its own changed copy.
  const auto thumb = [](ScoredHandTouch h, std::uint32_t e, std::optional<double> pinch) {
    h.extended_count = e;
    h.thumb_tip = Point2Norm{0.4, 0.4};
    h.pinch_dist = pinch;
    return h;
  };
  // The palm row expects a count of 4 although extended_count is 2, so the count comes from
  // elsewhere: it matches the three fingers at confidence 0.4 plus the thumb.
  ScoredHandTouch palm = hand(false, 0.8);
  palm.pose_state = "open_palm_resting";
  palm.extended_count = 2;
  palm.thumb_tip = Point2Norm{0.3, 0.3};
  palm.fingers.resize(3);
  for (auto& f : palm.fingers) f.confidence = 0.4;
  ScoredHandTouch four_no_thumb = hand(true, 0.8);
  four_no_thumb.extended_count = 4;
  ScoredHandTouch pen_grip = hand(false, 0.2);
  pen_grip.pose_state = "writing_pen_grip";
  // 0.065 still counts as a pen grip and 0.066 below does not, so the two hands sit on either side
  // of the limit.
  pen_grip.pinch_dist = 0.065;
  ScoredHandTouch loose_grip = pen_grip;
  loose_grip.pinch_dist = 0.066;
  // Differs from a plain resting candidate only by its pinch, which is enough to break the resting
  // pattern.
  ScoredHandTouch pinched_resting = resting_candidate({0.5, 0.5});
  pinched_resting.pinch_dist = 0.07;

  // Ties go two ways: of two equal hands that do not point the later wins, of two equal pointing
  // hands the first. A pen grip sets the tool even when another hand is selected. Four extended
  // fingers count as 5 with a thumb and as 4 without one, and both give the palm tool.
  const std::vector<ClassifyCase> cases = {
      {"no hands", {}, std::nullopt, std::nullopt, std::nullopt, false, 0, std::nullopt, "none"},
      {"no hands, client tip",
       {},
       std::nullopt,
       Point2{10, 20},
       std::nullopt,
       false,
       0,
       Point2{10, 20},
       "none"},
      {"equal confidence: later wins",
       {hand(false, 0.5), hand(false, 0.5)},
       std::nullopt,
       std::nullopt,
       1,
       false,
       0,
       std::nullopt,
       "resting_hand"},
      {"pointing beats confidence",
       {hand(false, 0.9), hand(true, 0.2)},
       std::nullopt,
       std::nullopt,
       1,
       true,
       1,
       std::nullopt,
       "bare_finger"},
      {"resting pair 0.089 apart",
       {resting_candidate({0.5, 0.5}), resting_candidate({0.589, 0.5})},
       std::nullopt,
       std::nullopt,
       0,
       false,
       1,
       std::nullopt,
       "resting_hand"},
      {"pinched pair is no resting pattern",
       {pinched_resting, resting_candidate({0.589, 0.5})},
       std::nullopt,
       std::nullopt,
       0,
       true,
       1,
       std::nullopt,
       "bare_finger"},
      {"pen grip in the pair is no resting pattern",
       {resting_candidate({0.5, 0.5}), pen_grip},
       std::nullopt,
       std::nullopt,
       0,
       true,
       1,
       std::nullopt,
       "pen_or_pencil"},
      {"pen grip at 0.066 does not count",
       {hand(true, 0.9), loose_grip},
       std::nullopt,
       std::nullopt,
       0,
       true,
       1,
       std::nullopt,
       "bare_finger"},
      {"five extended, thumb, pinch 0.10",
       {thumb(hand(true, 0.9), 5, 0.10)},
       std::nullopt,
       std::nullopt,
       0,
       true,
       5,
       std::nullopt,
       "five_fingers_palm"},
      {"four extended, thumb, no pinch",
       {thumb(hand(true, 0.9), 4, std::nullopt)},
       std::nullopt,
       std::nullopt,
       0,
       true,
       5,
       std::nullopt,
       "five_fingers_palm"},
      {"four extended, no thumb",
       {four_no_thumb},
       std::nullopt,
       std::nullopt,
       0,
       true,
       4,
       std::nullopt,
       "five_fingers_palm"},
      {"open palm with three confident fingers",
       {palm},
       std::nullopt,
       std::nullopt,
       0,
       false,
       4,
       std::nullopt,
       "five_fingers_palm"},
      {"tip at 180.004 dropped",
       {hand(true, 0.9, {0, 0})},
       shift_x(180.004),
       std::nullopt,
       0,
       true,
       1,
       std::nullopt,
       "bare_finger"},
      {"tip at 180 kept",
       {hand(true, 0.9, {0, 0})},
       shift_x(180),
       std::nullopt,
       0,
       true,
       1,
       Point2{180, 0},
       "bare_finger"},
      {"tip at -30 kept, rounded",
       {hand(true, 0.9, {0, 0.123456})},
       shift_x(-30),
       std::nullopt,
       0,
       true,
       1,
       Point2{-30, 0.12},
       "bare_finger"},
      {"client tip without a pose",
       {hand(true, 0.9)},
       std::nullopt,
       Point2{50, 60},
       0,
       true,
       1,
       Point2{50, 60},
       "bare_finger"},
      {"client tip out of bounds ignored",
       {hand(true, 0.9, {0, 0})},
       shift_x(20),
       Point2{500, 60},
       0,
       true,
       1,
       Point2{20, 0},
       "bare_finger"},
      {"non-finite client tip ignored",
       {hand(true, 0.9)},
       std::nullopt,
       Point2{NAN, 60},
       0,
       true,
       1,
       std::nullopt,
       "bare_finger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cam1ClassifyInput in;
    in.hands = c.hands;
    // With no pixels and a size of 1 × 1, normalised and pixel coordinates are the same, so the
    // homography acts on the tip values as written in the table.
    in.frame = {{}, 1, 1};
    in.cam_to_sheet = c.cam_to_sheet;
    in.client_tip_mm = c.client_tip;
    const auto out = classify_cam1_hands(in);
    EXPECT_EQ(out.selected_hand, c.selected);
    EXPECT_EQ(out.predicted_pointing, c.pointing);
    EXPECT_EQ(out.finger_count, c.count);
    // The range check comes before rounding: 180.004 is dropped although it would round to 180.00,
    // while 180 and -30 are kept. A usable client tip needs no homography. One that is out of
    // range or not finite is ignored, which leaves the projected tip, or none without a
    // homography.
    EXPECT_EQ(out.fingertip_mm, c.tip);
    EXPECT_EQ(out.tool, c.tool);
  }
}

TEST(Cam1Classification, TealPointerWithin28MmIsAPen) {
  Cam1ClassifyInput in;
  const std::vector<ScoredHandTouch> hands{hand(true, 0.9, {0, 0})};
  in.hands = hands;
  in.frame = {{}, 1, 1};
  in.cam_to_sheet = shift_x(10);
  // The fingertip lands at x = 10, and y is 0 for both points, so the distance is the difference
  // in x: 38 gives 28 and still counts, 38.01 gives 28.01 and does not.
  for (const auto& [teal_x, tool] :
       std::vector<std::pair<double, std::string>>{{38, "pen_or_pencil"}, {38.01, "bare_finger"}}) {
    in.teal_tip = sorvik_cv::PointerTip{teal_x, 0, 0, 0, 1};
    EXPECT_EQ(classify_cam1_hands(in).tool, tool) << teal_x;
  }
}

TEST(Cam1Classification, RealObjectScanCountsExactlyEightPercent) {
  // 50 × 50: rows and columns 10..38 step 2, 225 samples; 18 is exactly 8 %.
  for (const auto& [dark, tool] :
       std::vector<std::pair<int, std::string>>{{18, "real_object"}, {17, "none"}}) {
    auto image = sorvik_cv_testkit::make_image(50, 50, {255, 255, 255});
    // The step of 2 puts each dark pixel on a sampled position. 18 of 225 is 0.08; 17 of 225 is
    // about 0.076 and falls short.
    for (int i = 0; i < dark; ++i) {
      std::uint8_t* p = image.at(10 + 2 * (i % 15), 10 + 2 * (i / 15));
      p[0] = p[1] = p[2] = 0;
    }
    // No hands are given, so the tool can come only from the image scan, and "none" is the answer
    // when the scan finds too little.
    Cam1ClassifyInput in;
    in.touch_image = {image.pixels, 50, 50};
    EXPECT_EQ(classify_cam1_hands(in).tool, tool) << dark;
  }
}

TEST(Cam1Classification, PenCuePatch) {
  auto white = sorvik_cv_testkit::make_image(64, 64, {255, 255, 255});
  EXPECT_FALSE(inspect_patch_for_pen_cue(white.pixels, 64, 64, 0.5, 0.5));
  // A 40 × 40 frame holds no patch.
  auto small = sorvik_cv_testkit::make_image(40, 40, {200, 40, 40});
  EXPECT_FALSE(inspect_patch_for_pen_cue(small.pixels, 40, 40, 0.5, 0.5));
  // 5 % coloured ink in the patch at the clamped corner.
  auto inked = white;
  // The patch is 48 × 48, or 2304 pixels, and 116 of them are just over 5 % (115 would be just
  // under). They fill two rows of 48 and 20 pixels of a third.
  for (int i = 0; i < 116; ++i) {
    std::uint8_t* p = inked.at(i % 48, i / 48);
    p[0] = 30, p[1] = 60, p[2] = 200;
  }
  // A centre at (0, 0) is moved inwards until the patch covers columns and rows 0 to 47, which
  // holds all the ink. A centre at (1, 1) gives 16 to 63, below the three inked rows.
  EXPECT_TRUE(inspect_patch_for_pen_cue(inked.pixels, 64, 64, 0, 0));
  EXPECT_FALSE(inspect_patch_for_pen_cue(inked.pixels, 64, 64, 1, 1));
}

// ---- error metrics ----

struct MetricsCase {
  const char* name;
  HitlGroundTruth truth;
  HitlPrediction prediction;
  // Handed to compute_error_metrics in this order, after the truth and the prediction.
  bool requires_cam2, cam2_present, zero_applied;
  // Compared as a whole list, so a reason that is extra, absent or out of order fails the case.
  std::vector<std::string> reasons;
  bool passed;
};

// The defaults describe a visible Cam 2 hand and a bare finger, so a row fails only for what it
// sets itself.
HitlPrediction predicted(bool touch, std::optional<double> height, double max_mm,
                         bool cam2_visible = true, std::string tool = "bare_finger") {
  HitlPrediction p;
  p.predicted_touch = touch;
  p.predicted_height_mm = height;
  p.configured_max_touch_height_mm = max_mm;
  p.cam2_hand_visible = cam2_visible;
  p.predicted_tool = std::move(tool);
  return p;
}

// An empty expectation or the tool "any" means that the point is not judged, which keeps each row
// to one subject.
HitlGroundTruth truth(std::optional<bool> touch, std::optional<double> target, double tol = 2,
                      std::string tool = "any") {
  HitlGroundTruth t;
  t.expected_touch = touch;
  t.target_height_mm = target;
  t.height_tolerance_mm = tol;
  t.expected_tool = std::move(tool);
  return t;
}

TEST(ErrorMetrics, Table) {
  // The prediction helper sets neither pointing nor a finger count, so this truth disagrees with
  // it on both.
  HitlGroundTruth pointing = truth(std::nullopt, std::nullopt);
  pointing.expected_pointing = true;
  pointing.expected_finger_count = 2;
  // A touch where none was expected also reports a policy conflict if the target height is at or
  // below the configured maximum: 5 against 8, and 8 against 8. With a tolerance of 2 around a
  // target of 10, a height of 12 passes and 12.01 fails. A target without a measured height fails
  // even when Cam 2 is not required. An applied zero calibration lets a capture pass with no
  // height and no visible Cam 2 hand.
  const std::vector<MetricsCase> cases = {
      {"threshold conflict then false touch",
       truth(false, 5),
       predicted(true, 5, 8),
       false,
       false,
       false,
       {"policy_threshold_8.0mm_exceeds_target_5.0mm", "false_touch"},
       false},
      {"target equal to the maximum conflicts",
       truth(false, 8.0),
       predicted(true, 8, 8),
       false,
       false,
       false,
       {"policy_threshold_8.0mm_exceeds_target_8.0mm", "false_touch"},
       false},
      {"missed touch",
       truth(true, std::nullopt),
       predicted(false, std::nullopt, 8),
       false,
       false,
       false,
       {"missed_touch"},
       false},
      {"zero calibration completes a capture without height",
       truth(std::nullopt, std::nullopt),
       predicted(false, std::nullopt, 8, false),
       true,
       true,
       true,
       {},
       true},
      {"missing cam2 frame",
       truth(std::nullopt, std::nullopt),
       predicted(false, 1, 8),
       true,
       false,
       false,
       {"missing_cam2_frame"},
       false},
      {"cam2 hand unseen",
       truth(std::nullopt, 3),
       predicted(false, std::nullopt, 8, false),
       true,
       true,
       false,
       {"cam2_hand_not_visible_or_uncalibrated"},
       false},
      {"error equal to the tolerance",
       truth(std::nullopt, 10, 2),
       predicted(false, 12, 8),
       false,
       false,
       false,
       {},
       true},
      {"error above the tolerance",
       truth(std::nullopt, 10, 2),
       predicted(false, 12.01, 8),
       false,
       false,
       false,
       {"height_error_exceeded"},
       false},
      {"no height while cam2 sees the hand",
       truth(std::nullopt, 10),
       predicted(false, std::nullopt, 8),
       false,
       false,
       false,
       {"missing_cam2_height"},
       false},
      {"tool mismatch",
       truth(std::nullopt, std::nullopt, 2, "bare_finger"),
       predicted(false, std::nullopt, 8, true, "pen_or_pencil"),
       false,
       false,
       false,
       {"tool_mismatch"},
       false},
      {"pointing and count",
       pointing,
       predicted(false, std::nullopt, 8),
       false,
       false,
       false,
       {"pointing_mismatch", "finger_count_mismatch"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = compute_error_metrics(c.truth, c.prediction, c.requires_cam2, c.cam2_present,
                                         c.zero_applied);
    EXPECT_EQ(m.failure_reasons, c.reasons);
    EXPECT_EQ(m.overall_passed, c.passed);
  }
  const auto conflict =
      compute_error_metrics(truth(false, 5), predicted(true, 5, 8), false, false, false);
  EXPECT_TRUE(conflict.policy_threshold_conflict);
  EXPECT_TRUE(conflict.false_touch);
  // The conflict explains the false touch but does not excuse it: both match flags stay false.
  EXPECT_EQ(conflict.touch_match, false);
  EXPECT_EQ(conflict.policy_touch_match, false);
  const auto exact = compute_error_metrics(truth(std::nullopt, 10, 2), predicted(false, 12, 8),
                                           false, false, false);
  EXPECT_EQ(exact.physical_height_ok, true);
  // Signed as predicted minus target, 12 - 10, so a positive error means that the prediction was
  // too high.
  EXPECT_EQ(exact.height_signed_error_mm, 2.0);
  // Empty, not false: without an expectation there is no verdict, and a reader of these fields has
  // to tell the two apart.
  EXPECT_EQ(exact.touch_match, std::nullopt);
  EXPECT_EQ(exact.tool_match, std::nullopt);
  const auto counted =
      compute_error_metrics(pointing, predicted(false, std::nullopt, 8), false, false, false);
  // Predicted minus expected, 0 - 2, since the helper leaves the count at its default.
  EXPECT_EQ(counted.finger_count_error, -2);
  EXPECT_EQ(counted.pointing_match, false);
}

// ---- sheet tables ----

TEST(SheetTables, EveryShippedSheetMapHasItsRow) {
  // The data folder is reached by going up two levels from the fixture folder.
  const auto data = std::filesystem::path(SORVIK_FIXTURE_DIR).parent_path().parent_path() / "data";
  std::set<std::uint16_t> tags;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    const auto name = entry.path().filename().string();
    // Other files in the folder are passed over; those that match must hold page_tag_id, sheet_id
    // and title, because at() throws on a missing key.
    if (!name.starts_with("a5_sheet_map") || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    const Json map = Json::parse(in);
    const auto tag = map.at("page_tag_id").get<std::uint16_t>();
    tags.insert(tag);
    const auto row = canonical_sheet_meta_for_page_tag(tag);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->sheet_id, map.at("sheet_id").get<std::string>()) << name;
    // The label is built from the map itself, "#" plus the tag, a space and the title, so a title
    // changed on one side only fails here.
    EXPECT_EQ(row->short_label,
              "#" + std::to_string(tag) + " " + map.at("title").get<std::string>())
        << name;
    EXPECT_EQ(short_label_for_sheet_id(row->sheet_id), row->short_label);
  }
  // The loop shows that each map has a row. Equal sizes cover the other direction, so a table row
  // added without its map file fails here.
  EXPECT_EQ(tags.size(), canonical_sheet_table().size());
  EXPECT_EQ(short_label_for_sheet_id("VI_PHIN_COFFEE"), "#41 Pha cà phê phin");
  // An id or tag that is not known gives an empty optional, so a caller must check before using
  // the result.
  EXPECT_EQ(short_label_for_sheet_id("VI_FOOD_ORDER"), std::nullopt);
  EXPECT_EQ(canonical_sheet_meta_for_page_tag(24), std::nullopt);
}

// ---- the dual-frame pipeline ----

NormalizedJpeg frame_from(const sorvik_cv_testkit::RgbaImage& image) {
  NormalizedJpeg f;
  f.width = static_cast<std::uint32_t>(image.width);
  f.height = static_cast<std::uint32_t>(image.height);
  f.rgba = image.pixels;
  // Reads the rgba, width and height set just above, so it has to come after them.
  f.gray = rgba_to_gray(f.rgba, f.width, f.height);
  return f;
}

// Cam 1 looking straight down at the A5 sheet with the given page tag.
NormalizedJpeg overhead_frame(std::uint16_t page_tag) {
  const auto page = sorvik_cv_testkit::render_a5_sheet({.page_tag_id = page_tag}, 6);
  sorvik_cv_testkit::ViewPose pose;
  // The anchor is the middle of the 640 × 360 picture. At 1.6 pixels per mm an A5 sheet of 148 ×
  // 210 mm measures about 237 × 336 pixels, which is smaller than the picture either way round.
  pose.anchor_px = {320, 180};
  pose.px_per_mm = 1.6;
  return frame_from(
      sorvik_cv_testkit::project_page(page, sorvik_cv_testkit::view_homography(pose), 640, 360));
}

// A single flat colour, so there is no page tag to detect.
NormalizedJpeg blank_frame(int w = 64, int h = 64) {
  return frame_from(sorvik_cv_testkit::make_image(w, h, {120, 104, 88}));
}

// Returns success with an empty list rather than an error, so the value() calls in run() do not
// fail when a context carries no hint.
const HandTrackSeam kNoHelper = [](std::span<const std::uint8_t>) {
  return Result<std::vector<ScoredHandTouch>>(std::vector<ScoredHandTouch>{});
};

DualFrameEvalResult run(const NormalizedJpeg& cam1, const NormalizedJpeg* cam2,
                        const HitlClientContext& context, SessionCvTrackers& trackers,
                        std::optional<std::string_view> action = std::nullopt,
                        double default_max = 10) {
  // Lets a test use the same trackers for two runs without the side state of the first reaching
  // the second.
  trackers.clear_carried_side_state();
  // Hands are gathered before the evaluation, which takes them as input. The check on cam2 keeps a
  // null pointer from being followed and gives an empty list instead.
  StoredHands hands{frame_hands(context.cam1_hands_hint, cam1.jpeg_bytes, kNoHelper).value(),
                    cam2 ? frame_hands(context.cam2_hands_hint, cam2->jpeg_bytes, kNoHelper).value()
                         : std::vector<ScoredHandTouch>{}};
  return evaluate_dual_frame_sample(cam1, cam2, hands, context, action, true, default_max,
                                    trackers);
}

TEST(DualFrameEvaluation, FrameIntervalAndCeilingClamps) {
  const auto cam1 = blank_frame();
  const struct {
    std::optional<double> context_max;
    double session_max;
    double expected;
  } cases[] = {{2, 10, 4.0},           {100, 10, 60.0}, {8.04, 10, 8.0},    {8.05, 10, 8.1},
               {std::nullopt, 12, 12}, {NAN, 12, 12},   {INFINITY, 12, 12}, {NAN, NAN, 10}};
  for (const auto& c : cases) {
    // New trackers for each case, so no ceiling can carry over from the row before.
    SessionCvTrackers trackers;
    HitlClientContext context;
    context.max_touch_height_mm = c.context_max;
    EXPECT_EQ(run(cam1, nullptr, context, trackers, std::nullopt, c.session_max)
                  .prediction.configured_max_touch_height_mm,
              c.expected);
  }
}

TEST(DualFrameEvaluation, WithoutCam2TheSideIsDisconnected) {
  const auto cam1 = overhead_frame(18);
  SessionCvTrackers trackers;
  HitlClientContext context;
  context.cam1_hands_hint = std::vector<ScoredHandTouch>{hand(true, 0.9)};
  const auto out = run(cam1, nullptr, context, trackers);
  EXPECT_EQ(out.prediction.cam2_guidance_code, "cam2_disconnected");
  EXPECT_FALSE(out.prediction.cam2_hand_visible);
  EXPECT_TRUE(out.cam2_hands.empty());
  // The vertical scale belongs to the side view, so without Cam 2 it must be empty and not some
  // default number.
  EXPECT_EQ(out.calibrated_vertical_px_per_mm, std::nullopt);
  EXPECT_EQ(out.prediction.page_tag_id, 18);
  EXPECT_EQ(out.prediction.detected_sheet_id, "en_jobs_people");
  EXPECT_EQ(out.prediction.detected_sheet_title, "#18 Jobs and People");
  EXPECT_EQ(out.prediction.tracking_mode, "multi-anchor");  // the Cam 1 tracker's mode
  EXPECT_GT(out.prediction.cam1_tag_count, 0u);
  ASSERT_TRUE(out.cam1_tip_mm);
  // Page term + hand term, nothing from the side; no +0.3 for an unseen Cam 2 hand.
  const double conf = out.prediction.confidence;
  // The expected score is rounded to three decimals like the result; a confidence of 0.9, for
  // example, would give 0.035.
  EXPECT_NEAR(out.prediction.uncertainty_score, std::round((1 - conf) * 0.35 * 1000) / 1000, 1e-9);
}

TEST(DualFrameEvaluation, RestingHandVetoAndUnknownSheetId) {
  SessionCvTrackers trackers;
  HitlClientContext context;
  context.cam1_hands_hint = std::vector<ScoredHandTouch>{hand(false, 0.6)};
  // The blank frame shows no page tag, so the sheet id comes from the context. It is trimmed and
  // kept even if the table does not know it, but then has no title.
  context.sheet_id = "  custom-sheet  ";
  const auto out = run(blank_frame(), nullptr, context, trackers);
  EXPECT_EQ(out.prediction.predicted_tool, "resting_hand");
  EXPECT_FALSE(out.prediction.predicted_touch);
  // The reason is built from the tool name, which tells a reader what blocked the touch.
  EXPECT_EQ(out.prediction.veto_reason, "non_touch_tool_resting_hand");
  EXPECT_EQ(out.prediction.detected_sheet_id, "custom-sheet");
  EXPECT_EQ(out.prediction.detected_sheet_title, std::nullopt);

  // The same path with an id from the table: now the title is filled in.
  context.sheet_id = "VI_PHIN_COFFEE";
  const auto known = run(blank_frame(), nullptr, context, trackers);
  EXPECT_EQ(known.prediction.detected_sheet_title, "#41 Pha cà phê phin");
}

TEST(DualFrameEvaluation, SheetMismatchKeepsCam1TagAndScale) {
  const auto cam1 = overhead_frame(18);
  // Cam 2 sees another sheet than Cam 1, tag 20 against 18.
  const auto cam2 = overhead_frame(20);
  SessionCvTrackers trackers;
  HitlClientContext context;
  // The hints are present but empty, which states that no hand was seen and leaves only the sheets
  // to compare.
  context.cam1_hands_hint = std::vector<ScoredHandTouch>{};
  context.cam2_hands_hint = std::vector<ScoredHandTouch>{};
  const auto out = run(cam1, &cam2, context, trackers);
  EXPECT_EQ(out.prediction.page_tag_id, 18);
  EXPECT_TRUE(trackers.side.sheet_mismatch);
  // A Cam 2 mapping taken from the wrong sheet would place points wrongly on Cam 1's sheet, so
  // none may be kept after a mismatch.
  EXPECT_EQ(trackers.side.cam2_sheet_homography, std::nullopt);
  // Long side over short side of A5, about 1.419; the scale is set in spite of the mismatch.
  EXPECT_DOUBLE_EQ(trackers.side.camera_context.sheet_scale, 210.0 / 148.0);
}

TEST(DualFrameEvaluation, CalibrationNeedsAVisibleCam2HandAndTheExactText) {
  const auto cam1 = overhead_frame(40);
  const auto cam2 = blank_frame(320, 240);
  HitlClientContext context;
  context.cam1_hands_hint = std::vector<ScoredHandTouch>{hand(true, 0.9)};
  context.cam2_hands_hint = std::vector<ScoredHandTouch>{};
  // Right text but no Cam 2 hand: no calibration is performed.
  SessionCvTrackers unseen;
  EXPECT_EQ(run(cam1, &cam2, context, unseen, "zero_0mm").calibration_action_performed,
            std::nullopt);
  context.cam2_hands_hint = std::vector<ScoredHandTouch>{make_synthetic_side_hand(0.6)};
  // Now the hand is there but the text is in capitals, and the comparison is case-sensitive.
  // Separate trackers keep the first run from influencing this one.
  SessionCvTrackers capitals;
  EXPECT_EQ(run(cam1, &cam2, context, capitals, "ZERO_0MM").calibration_action_performed,
            std::nullopt);
}

TEST(DualFrameEvaluation, UsbSideCameraIgnoresPhoneSensorHints) {
  const auto cam1 = overhead_frame(40);
  const auto cam2 = blank_frame(320, 240);
  // Builds the same context each time except for the source, so a difference in the result can
  // come only from that.
  const auto grazing_seen = [&](std::optional<std::string> source) {
    HitlClientContext context;
    context.cam1_hands_hint = std::vector<ScoredHandTouch>{hand(true, 0.9)};
    context.cam2_hands_hint = std::vector<ScoredHandTouch>{make_synthetic_side_hand(0.6)};
    context.grazing_angle_deg = 47;
    context.cam2_source = std::move(source);
    SessionCvTrackers trackers;
    // The returned result is not needed; the angle is read from the tracker state that the run
    // leaves behind.
    run(cam1, &cam2, context, trackers);
    return trackers.side.current_grazing;
  };
  EXPECT_EQ(grazing_seen("phone"), 47.0);
  // The hint of 47 is taken over for a phone but must not be for a USB camera, and the source in
  // capitals is recognised as well.
  EXPECT_NE(grazing_seen("USB"), 47.0);
}

}  // namespace
}  // namespace sorvik::lab
