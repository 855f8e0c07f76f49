/*
 * Turns one HITL sample, one or two camera frames plus hands that were found beforehand, into a
 * prediction, and scores that prediction against ground truth. Hands come from frame_hands;
 * evaluate_dual_frame_sample then locates the page in Cam 1, classifies hand and tool, judges
 * touch, lets the side camera refine that judgement, and fills in HitlPrediction. The order
 * matters, since later stages consume the homography, fingertip and contact verdict of earlier
 * ones. SessionCvTrackers is the shared state: it is changed in place, so a result depends on the
 * samples evaluated before it. compute_error_metrics keeps no state and works from the finished
 * prediction alone.
 */
#include "hitl_flywheel/hitl_evaluation.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "hitl_flywheel/hitl_cam1_classify.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_cv/optics.hpp"

namespace sorvik::lab {
namespace {

using sorvik_cv::Point2;
using sorvik_cv::ScoredHandTouch;

constexpr double kSheetWidthMm = 148;
constexpr double kSheetHeightMm = 210;
// Width ratio of A4 to A5, about 1.419. The side camera's stereo context receives it for page tags
// 18 to 43.
constexpr double kA4Scale = 210.0 / 148.0;
constexpr double kDefaultDtMs = 60;
constexpr double kFallbackMaxTouchMm = 10;

// Product data of the sheet catalogue (the sheet maps shipped under data/).
constexpr std::array<std::pair<std::uint16_t, SheetMeta>, 22> kCanonicalSheets{{
    {4, {"qb7_saigon_street_food", "#4 Saigon Street Food"}},
    {16, {"en1_cafe_talk", "#16 Cafe Talk"}},
    {17, {"en2_travel_tech", "#17 Airport and Tech Talk"}},
    {18, {"en_jobs_people", "#18 Jobs and People"}},
    {19, {"en_animals_colors", "#19 Animals and Colours"}},
    {20, {"math_grade5", "#20 Grade 5 Maths Quest"}},
    {21, {"travel_airport_day", "#21 Travel Day: At the Airport"}},
    {22, {"travel_hotel_stay", "#22 Travel Day: At the Hotel"}},
    {23, {"travel_city_business", "#23 Travel Day: In the City"}},
    {29, {"vi_food_order", "#29 Gọi món Việt"}},
    {30, {"vi_story_khe", "#30 Chuyện con khế"}},
    {31, {"vi_pencil_food", "#31 Luyện viết bút chì"}},
    {34, {"vi_beg_greetings", "#34 Chào hỏi kiểu Sài Gòn"}},
    {35, {"vi_beg_family", "#35 Gia đình của tôi"}},
    {36, {"vi_beg_market", "#36 Đi chợ Bến Thành"}},
    {37, {"en_beg_daily_routine", "#37 My Daily Routine"}},
    {38, {"en_beg_food_drinks", "#38 Food and Drinks"}},
    {39, {"en_beg_hobbies_weather", "#39 Hobbies and Weather"}},
    {40, {"vi_neighborhood_map", "#40 Bản đồ khu phố"}},
    {41, {"vi_phin_coffee", "#41 Pha cà phê phin"}},
    {42, {"en_story_rainy_delivery", "#42 The Rainy Book Delivery"}},
    {43, {"en_story_workbench_mystery", "#43 The Workbench Mystery"}},
}};

// The four newest sheets are also printed with their code in capitals.
constexpr std::array<SheetMeta, 4> kCapitalSheetIds{{
    {"VI_NEIGHBORHOOD_MAP", "#40 Bản đồ khu phố"},
    {"VI_PHIN_COFFEE", "#41 Pha cà phê phin"},
    {"EN_STORY_RAINY_DELIVERY", "#42 The Rainy Book Delivery"},
    {"EN_STORY_WORKBENCH_MYSTERY", "#43 The Workbench Mystery"},
}};

// Folds ASCII letters only, so bytes of multi-byte characters must match exactly. Strings of
// different length are unequal.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Maps NaN and infinity to "absent", so that value_or can supply a default. Without this a NaN
// would pass straight through std::clamp and spread into the heights.
std::optional<double> finite(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

std::optional<Point2> as_point(const std::optional<HitlPair>& pair) {
  if (!pair) return std::nullopt;
  return Point2{pair->x, pair->y};
}

// One shared set of options, built on first use, so both cameras detect tags under the same
// settings.
const sorvik_cv::DetectOptions& tag_options() {
  static const sorvik_cv::DetectOptions options{8, 5, 2, false};
  return options;
}

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace

// Drops only the height and hold state of the side tracker. Page poses, the clean touch reference
// and the side calibration are not touched here. evaluate_dual_frame_sample calls this itself
// after a successful calibration, but not on entry.
void SessionCvTrackers::clear_carried_side_state() {
  side.last_height_mm.reset();
  side.hold_state.reset();
}

// Linear scan of the catalogue. A tag without a row, such as 25, gives nullopt, and the evaluation
// then falls back to the client's sheet id. The returned views point at string literals and stay
// valid.
std::optional<SheetMeta> canonical_sheet_meta_for_page_tag(std::uint16_t page_tag) {
  for (const auto& [tag, meta] : kCanonicalSheets)
    if (tag == page_tag) return meta;
  return std::nullopt;
}

// The span refers to a constant with static storage, so callers may keep it.
std::span<const std::pair<std::uint16_t, SheetMeta>> canonical_sheet_table() {
  return kCanonicalSheets;
}

// Looks in the catalogue first, then among the capital spellings. "VI_PHIN_COFFEE" misses the
// first table and gets "#41 Pha cà phê phin" from the second.
std::optional<std::string_view> short_label_for_sheet_id(std::string_view sheet_id) {
  for (const auto& [tag, meta] : kCanonicalSheets)
    if (meta.sheet_id == sheet_id) return meta.short_label;
  for (const auto& meta : kCapitalSheetIds)
    if (meta.sheet_id == sheet_id) return meta.short_label;
  return std::nullopt;
}

HandTrackSeam production_hand_tracking() {
  return [](std::span<const std::uint8_t> jpeg) -> Result<std::vector<ScoredHandTouch>> {
    auto result = sorvik_apple_vision::detect_hands_fast(jpeg);
    if (!result) return std::unexpected(result.error());
    // A member of a local object is not moved implicitly; the explicit move spares a copy of the
    // hand list.
    return std::move(result->hands);
  };
}

Result<std::vector<ScoredHandTouch>> frame_hands(
    const std::optional<std::vector<ScoredHandTouch>>& hint, std::span<const std::uint8_t> jpeg,
    const HandTrackSeam& track_hands) {
  // An engaged hint wins even when its list is empty: that means "no hands" and the tracker is not
  // asked.
  if (hint) return *hint;
  // Calling an empty std::function would throw, so a missing tracker is handled before the call.
  if (!track_hands) return std::vector<ScoredHandTouch>{};
  auto tracked = track_hands(jpeg);
  // Must stay ahead of the general failure test below, which would turn a busy or superseded
  // outcome into an empty hand list.
  SORVIK_PASS_ON_NOT_A_VERDICT(tracked);
  if (!tracked) return std::vector<ScoredHandTouch>{};
  return std::move(*tracked);
}

DualFrameEvalResult evaluate_dual_frame_sample(
    const NormalizedJpeg& cam1, const NormalizedJpeg* cam2, const StoredHands& hands,
    const HitlClientContext& context, std::optional<std::string_view> calibration_action,
    bool apply_calibration, double default_max_touch_height_mm, SessionCvTrackers& trackers) {
  DualFrameEvalResult result;
  const auto sheet = sorvik_cv::a5_sheet_spec();

  // 1. Frame interval and touch ceiling; a value that is not a number counts as absent.
  const double dt = std::clamp(finite(context.dt_ms).value_or(kDefaultDtMs), 10.0, 500.0);
  // The client's ceiling comes first, then the caller's default, then 10 mm; a non-finite value at
  // either step falls through to the next.
  const double ceiling =
      finite(context.max_touch_height_mm)
          .value_or(finite(default_max_touch_height_mm).value_or(kFallbackMaxTouchMm));
  // Limited to 4–60 mm and then rounded to one decimal: 2 becomes 4, 8.26 becomes 8.3 and 72
  // becomes 60. The same value reaches the side camera, the uncertainty test and the prediction.
  const double max_touch = round_half_away_or_zero(std::clamp(ceiling, 4.0, 60.0), 1);

  // 2. Cam 1 page.
  const double w1 = cam1.width, h1 = cam1.height;
  const auto tags1 =
      sorvik_cv::detect_april_tags(cam1.rgba, cam1.width, cam1.height, tag_options());
  // Advances the tracker, so it must run once per sample; a second call would count the same frame
  // twice.
  const sorvik_cv::PaperPoseUpdate page1 =
      trackers.cam1_page.update_with_frame(tags1, sheet, dt, w1, h1);
  const auto& h1_mm_to_cam = page1.page.h_mm_to_cam;
  const auto& h1_cam_to_mm = page1.page.h_cam_to_mm;
  const bool cam1_locked = page1.page.locked;

  // 3. Cam 1 hands.
  result.cam1_hands = hands.cam1;
  // The selected hand is later held as a pointer into this vector, so the list must not be resized
  // or reassigned after classification.
  const auto& hands1 = result.cam1_hands;

  // 4. Touch image: the rectified sheet when the page is known.
  std::vector<std::uint8_t> touch_rgba;
  // Starts as the camera frame's size and is replaced along with the pixels when the page is
  // warped. Pixels and size must change together.
  std::uint32_t touch_w = cam1.width, touch_h = cam1.height;
  if (h1_mm_to_cam) {
    touch_rgba = sorvik_cv::warp_region_rgba(cam1.rgba, cam1.width, cam1.height, *h1_mm_to_cam,
                                             {0, 0, kSheetWidthMm, kSheetHeightMm});
    touch_w = sorvik_cv::kWarpWidth;
    touch_h = sorvik_cv::kWarpHeight;
    // A reference is stored only from a rectified page with no detected hands, and only while none
    // is held. A hand in the reference would become part of the baseline that later touches are
    // compared with.
    if (hands1.empty() && !trackers.touch.has_clean_reference())
      trackers.touch.set_clean_reference_rgba(touch_rgba, touch_w, touch_h);
  } else {
    touch_rgba = cam1.rgba;
  }

  // 5.–7. Hand and tool classification.
  Cam1ClassifyInput classify_in;
  classify_in.hands = hands1;
  classify_in.frame = {cam1.rgba, cam1.width, cam1.height};
  classify_in.cam_to_sheet = h1_cam_to_mm;
  classify_in.client_tip_mm = as_point(context.cam1_tip_mm);
  if (h1_mm_to_cam)
    classify_in.teal_tip =
        sorvik_cv::detect_teal_pointer_tip(cam1.rgba, cam1.width, cam1.height, *h1_mm_to_cam);
  classify_in.touch_image = {touch_rgba, touch_w, touch_h};
  const Cam1HandClassification cls = classify_cam1_hands(classify_in);
  if (cls.fingertip_mm) result.cam1_tip_mm = HitlPair{cls.fingertip_mm->x, cls.fingertip_mm->y};
  // Null when the classifier selected no hand, even if hands were detected. The code below checks
  // it before use.
  const ScoredHandTouch* hand = cls.selected_hand ? &hands1[*cls.selected_hand] : nullptr;

  // 8.–9. Touch analysis on Cam 1.
  sorvik_cv::TouchEvalInput touch_in;
  if (hand) {
    // The wrist is passed on only with a homography; unlike the fingertips below it gets no
    // approximate position.
    if (hand->wrist && h1_cam_to_mm)
      touch_in.wrist_mm = map_norm_to_sheet(*h1_cam_to_mm, *hand->wrist, w1, h1);
    touch_in.pose_state = hand->pose_state;
    for (const auto& finger : hand->fingers) {
      // Without a homography the tip is placed as if the sheet filled the frame: a normalised
      // (0.5, 0.5) becomes (74, 105) mm.
      const Point2 tip = h1_cam_to_mm
                             ? map_norm_to_sheet(*h1_cam_to_mm, finger.tip, w1, h1)
                             : Point2{finger.tip.x * kSheetWidthMm, finger.tip.y * kSheetHeightMm};
      touch_in.fingers.push_back({finger.name, tip.x, tip.y, finger.straightness,
                                  finger.reach_ratio, finger.score, finger.confidence,
                                  finger.extended});
    }
    touch_in.active_finger = hand->active_finger;
    touch_in.extended_count = hand->extended_count;
  }
  touch_in.tip_mm = cls.fingertip_mm.value_or(Point2{74, 105});
  touch_in.dt_ms = dt;
  touch_in.sheet_width_mm = kSheetWidthMm;
  touch_in.sheet_height_mm = kSheetHeightMm;
  touch_in.is_pointing = cls.predicted_pointing;
  touch_in.paper_moving = page1.settling;
  // Taken from the detected list, not from the selected hand, so it can be true while the finger
  // list is empty.
  touch_in.hand_present = !hands1.empty();
  const sorvik_cv::TouchEvalOutput touch =
      trackers.touch.evaluate_touch(touch_rgba, touch_w, touch_h, touch_in);
  // The client's own contact and hover verdicts, when sent, replace those of the analyser. They
  // feed the side camera, the pen or pencil decision and the uncertainty; the last branch of the
  // touch decision reads touch.touch directly.
  const bool cam1_contact = context.cam1_monocular_contact_ok.value_or(touch.touch);
  const bool cam1_hover_veto =
      context.cam1_monocular_hover_veto.value_or(touch.verdict == "hover_above_paper");

  // 10.–11. Side camera.
  sorvik_cv::SideCamEvalOutput side = sorvik_cv::SideCamEvalOutput::disconnected(max_touch);
  if (cam2) {
    const double w2 = cam2->width, h2 = cam2->height;
    const auto tags2 =
        sorvik_cv::detect_april_tags(cam2->rgba, cam2->width, cam2->height, tag_options());
    const sorvik_cv::PaperPoseUpdate page2 =
        trackers.cam2_page.update_with_frame(tags2, sheet, dt, w2, h2);
    result.cam2_hands = hands.cam2;
    // Filled only if a hand is picked, it has a tip, the Cam 2 page has a homography and the
    // mapped point passes the bounds check.
    std::optional<Point2> cam2_tip;
    if (const auto pick = select_hand(result.cam2_hands)) {
      const auto tip = hand_tip(result.cam2_hands[*pick]);
      if (tip && page2.page.h_cam_to_mm) {
        const Point2 mm = map_norm_to_sheet(*page2.page.h_cam_to_mm, *tip, w2, h2);
        if (fingertip_in_bounds(mm)) cam2_tip = mm;
      }
    }
    const bool usb = context.cam2_source && equals_ascii_ci(*context.cam2_source, "usb");
    const auto cam1_tag = page1.page.page_tag_id;
    const auto cam2_tag = page2.page.page_tag_id;
    const auto scale_tag = cam1_tag ? cam1_tag : cam2_tag;
    // Tag 17 gives 1.0 and tag 18 about 1.419. This is a range test, so tags between 18 and 43
    // that the catalogue lacks scale as well; with no tag the scale is 1.0.
    const double scale = scale_tag && *scale_tag >= 18 && *scale_tag <= 43 ? kA4Scale : 1.0;
    std::optional<Point2> target = cls.fingertip_mm;
    // The Cam 2 tip replaces a missing Cam 1 tip only while the Cam 2 page is locked.
    if (!target && page2.page.locked) target = cam2_tip;

    auto& tracker = trackers.side;
    tracker.cam1_page_tag = cam1_tag;
    tracker.cam2_page_tag = cam2_tag;
    // Both cameras must see a tag for a mismatch: 16 against 17 is one, 16 against nothing is not.
    tracker.sheet_mismatch = cam1_tag && cam2_tag && *cam1_tag != *cam2_tag;
    if (tracker.sheet_mismatch) tracker.clear_cam2_sheet_state();
    tracker.cam1_sheet_locked = cam1_locked;
    sorvik_cv::StereoCameraContext stereo;
    stereo.cam1_homography = h1_mm_to_cam;
    stereo.cam1_frame_size = std::pair<double, double>(w1, h1);
    stereo.cam1_camera_name = context.cam1_label.value_or("");
    stereo.cam2_camera_id = context.cam2_label.value_or("");
    stereo.sheet_scale = scale;
    tracker.set_stereo_camera_context(stereo);
    if (tracker.sheet_mismatch) {
      tracker.clear_cam2_sheet_state();
    } else {
      // Reached only when the sheets agree or a tag is missing, so a homography of a different
      // sheet is not handed to the tracker. If neither camera sees a tag, resolved_page_tag keeps
      // its earlier value.
      tracker.cam2_sheet_homography = page2.page.h_mm_to_cam;
      if (cam2_tag || cam1_tag) tracker.resolved_page_tag = cam2_tag ? cam2_tag : cam1_tag;
    }

    sorvik_cv::SideCamEvalInput side_in;
    side_in.cam2_tip_sheet_mm = cam2_tip;
    side_in.cam1_tip_sheet_mm = target;
    // Tilt, roll and gravity readings are withheld for a USB camera. A missing cam2_source counts
    // as not USB, so the readings are passed on.
    if (!usb) {
      side_in.imu_grazing_deg = context.grazing_angle_deg;
      side_in.roll_deg = context.roll_deg;
      side_in.gravity_dir = as_point(context.gravity_down_2d);
    }
    side_in.luma = cam2->gray;
    side_in.cam2_hands = result.cam2_hands;
    side_in.cam2_tags = tags2;
    side_in.frame_width = cam2->width;
    side_in.frame_height = cam2->height;
    side_in.max_touch_height_mm = max_touch;
    side_in.frame_dt_ms = dt;
    side_in.cam2_sheet_locked = page2.page.locked;
    side_in.cam1_touch = cam1_contact;
    side_in.cam1_touch_blocked = cam1_hover_veto;
    side = tracker.evaluate(side_in);

    // 12. A calibration step runs only while Cam 2 sees the hand.
    std::optional<double> hover_scale;
    if (apply_calibration && calibration_action && side.cam2_hand_visible) {
      bool performed = false;
      if (*calibration_action == "zero_0mm") {
        performed = tracker.calibrate_zero_with_sheet_mm(target);
      } else if (*calibration_action == "hover_50mm") {
        hover_scale = tracker.calibrate_hover_height_mm(target, 50);
        // The hover step reports success by returning a scale. An unknown action leaves performed
        // false and changes nothing.
        performed = hover_scale.has_value();
      }
      // The verdict above was computed with the old calibration. The carried height and hold state
      // are cleared first, so that the second evaluation of the same input does not build on them.
      if (performed) {
        result.calibration_action_performed = std::string(*calibration_action);
        trackers.clear_carried_side_state();
        side = tracker.evaluate(side_in);
      }
    }
    // A fresh hover scale is reported to three decimals; otherwise the value comes from the latest
    // side evaluation.
    result.calibrated_vertical_px_per_mm =
        hover_scale ? std::optional<double>(round_half_away_or_zero(*hover_scale, 3))
                    : side.calibrated_vertical_px_per_mm;
  }

  // 13. Height.
  std::optional<double> height = side.est_height_mm ? side.est_height_mm : touch.height_mm;
  // Rounded before use, so the comparisons below see the same number that is reported.
  if (height) height = round_half_away_or_zero(*height, 2);

  // 14. Touch decision, veto, tracking mode.
  const std::string& tool = cls.tool;
  const bool side_sees_hand = side.active && side.cam2_hand_visible;
  bool predicted_touch = false;
  // Order sets the precedence: a non-touch tool rules touch out, then a side camera that sees the
  // hand decides over Cam 1. An unset touch_confirmed counts as no touch there, even if Cam 1
  // reports contact.
  if (is_non_touch_tool(tool))
    predicted_touch = false;
  else if (side_sees_hand)
    predicted_touch = side.touch_confirmed == true && !side.hover_vetoed;
  else if (tool == hitl_tool::kPenOrPencil)
    predicted_touch = cam1_contact && !cam1_hover_veto;
  else
    predicted_touch = touch.touch;

  const bool needs_up_down =
      side.active && side.guidance_code == sorvik_cv::side_guidance::kNeedsUpDownCalibration;
  // The first matching reason wins. It is chosen separately from predicted_touch, so a reason
  // alone does not prove that touch was denied.
  std::optional<std::string> veto;
  if (needs_up_down)
    veto = std::string(sorvik_cv::side_guidance::kNeedsUpDownCalibration);
  else if (side.active && side.hover_vetoed)
    veto = "cam2_hover_veto";
  else if (touch.reason)
    veto = touch.reason;
  else if (is_non_touch_tool(tool))
    veto = "non_touch_tool_" + tool;

  // Confidence and uncertainty.
  double conf = cam1_locked ? clamp01(page1.confidence) * 0.45 : 0.09;
  const double hand_term =
      hand ? clamp01(hand->confidence) : (tool == hitl_tool::kRealObject ? 0.75 : 0.35);
  conf += hand_term * 0.45;
  if (side.active && side.surface_calibrated)
    conf += 0.15;
  else if (side_sees_hand)
    conf += 0.05;
  const double confidence = round_half_away_or_zero(clamp01(conf), 3);

  // Starts from the missing confidence and adds a penalty per doubtful condition. With confidence
  // 0.915, a height of 12 mm against a 10 mm ceiling gives 0.02975 + 0.35, reported as 0.38. The
  // penalties can exceed 1 together and are clamped at the end.
  double u = (1 - confidence) * 0.35;
  if (needs_up_down) u += 0.5;
  if (height && std::abs(*height - max_touch) <= 3.5) u += 0.35;
  // Counts only a real disagreement between the cameras; an unset touch_confirmed adds nothing.
  if (side_sees_hand && side.touch_confirmed && *side.touch_confirmed != cam1_contact) u += 0.35;
  if (!cam1_locked) u += 0.25;
  if (hand && cam2 && !side.cam2_hand_visible) u += 0.3;

  // 15. Sheet identification from the Cam 1 page tag, else the page's sheet id.
  HitlPrediction& p = result.prediction;
  const auto canonical = page1.page.page_tag_id
                             ? canonical_sheet_meta_for_page_tag(*page1.page.page_tag_id)
                             : std::nullopt;
  if (canonical) {
    p.detected_sheet_id = std::string(canonical->sheet_id);
    p.detected_sheet_title = std::string(canonical->short_label);
  } else if (context.sheet_id) {
    std::string cleaned = sanitize_text_strict(*context.sheet_id, 64);
    if (!cleaned.empty()) {
      // The label lookup reads cleaned, so it has to run before the string is moved away. An id
      // without a label is still stored, just without a title.
      if (auto label = short_label_for_sheet_id(trim_unicode(cleaned)))
        p.detected_sheet_title = std::string(*label);
      p.detected_sheet_id = std::move(cleaned);
    }
  }

  // 16. The prediction.
  p.predicted_touch = predicted_touch;
  p.predicted_pointing = cls.predicted_pointing;
  p.predicted_height_mm = height;
  p.configured_max_touch_height_mm = max_touch;
  // Left unset without a height. The limit applied is 7.5 mm inclusive, so 7.5 is true and 7.51 is
  // false.
  if (height) p.physical_contact_under_8mm = *height <= 7.5;
  p.predicted_finger_count = cls.finger_count;
  p.predicted_tool = tool;
  p.confidence = confidence;
  p.uncertainty_score = round_half_away_or_zero(clamp01(u), 3);
  p.tracking_mode = side.active ? side.tracking_mode : page1.mode;
  p.veto_reason = std::move(veto);
  p.sheet_locked = cam1_locked;
  p.page_tag_id = page1.page.page_tag_id;
  p.cam1_tag_count = static_cast<std::uint32_t>(tags1.size());
  p.cam2_tag_count = side.cam2_tag_count;
  p.cam2_hand_visible = side.cam2_hand_visible;
  p.cam2_calibrated_zero = side.calibrated_zero;
  p.cam2_surface_calibrated = side.surface_calibrated;
  p.cam2_guidance_code = side.guidance_code;
  return result;
}

// Optional truth fields that are unset are skipped, and their match results stay unset. Reasons
// are appended in the order of the checks, and one sample can collect several.
HitlErrorMetrics compute_error_metrics(const HitlGroundTruth& truth,
                                       const HitlPrediction& prediction, bool requires_cam2,
                                       bool cam2_frame_present, bool zero_calibration_applied) {
  HitlErrorMetrics m;
  auto& reasons = m.failure_reasons;
  // A missing Cam 2 frame makes the capture incomplete. With the frame present, an unseen hand or
  // missing height does too, unless a zero calibration was applied to this sample.
  if (requires_cam2) {
    if (!cam2_frame_present) {
      reasons.emplace_back("missing_cam2_frame");
      m.incomplete_capture = true;
    } else if (!zero_calibration_applied &&
               (!prediction.cam2_hand_visible || !prediction.predicted_height_mm)) {
      reasons.emplace_back("cam2_hand_not_visible_or_uncalibrated");
      m.incomplete_capture = true;
    }
  }
  // Comparing the optional with false and true keeps an unset expectation out of both branches.
  if (truth.expected_touch == false) {
    // True when the ceiling reaches the target height: ceiling 10 with target 10 conflicts,
    // ceiling 8 does not. The flag is set even without a predicted touch, and it does not excuse a
    // false touch.
    m.policy_threshold_conflict =
        truth.target_height_mm &&
        !(prediction.configured_max_touch_height_mm < *truth.target_height_mm);
    if (prediction.predicted_touch) {
      if (m.policy_threshold_conflict)
        reasons.push_back("policy_threshold_" +
                          format_fixed(prediction.configured_max_touch_height_mm, 1) +
                          "mm_exceeds_target_" + format_fixed(*truth.target_height_mm, 1) + "mm");
      reasons.emplace_back("false_touch");
      m.false_touch = true;
    }
  } else if (truth.expected_touch == true && !prediction.predicted_touch) {
    reasons.emplace_back("missed_touch");
    m.missed_touch = true;
  }
  if (truth.target_height_mm && prediction.predicted_height_mm) {
    // Positive means predicted too high: 12.34 against 10 gives 2.34, which fails a tolerance of
    // 2. An error equal to the tolerance passes.
    const double signed_error =
        round_half_away_or_zero(*prediction.predicted_height_mm - *truth.target_height_mm, 2);
    m.height_signed_error_mm = signed_error;
    m.height_abs_error_mm = round_half_away_or_zero(std::abs(signed_error), 2);
    m.physical_height_ok = *m.height_abs_error_mm <= truth.height_tolerance_mm;
    if (!*m.physical_height_ok) reasons.emplace_back("height_error_exceeded");
  } else if (truth.target_height_mm && !m.incomplete_capture && prediction.cam2_hand_visible) {
    reasons.emplace_back("missing_cam2_height");
  }
  if (truth.expected_pointing) {
    m.pointing_match = *truth.expected_pointing == prediction.predicted_pointing;
    if (!*m.pointing_match) reasons.emplace_back("pointing_mismatch");
  }
  if (truth.expected_finger_count) {
    // Predicted minus expected, so 1 finger instead of 2 gives -1. Widening to signed 64 bits
    // first keeps an unsigned subtraction from wrapping.
    m.finger_count_error =
        static_cast<std::int32_t>(static_cast<std::int64_t>(prediction.predicted_finger_count) -
                                  static_cast<std::int64_t>(*truth.expected_finger_count));
    if (*m.finger_count_error != 0) reasons.emplace_back("finger_count_mismatch");
  }
  // An empty tool or "any" sets no requirement, and tool_match stays unset.
  if (!truth.expected_tool.empty() && truth.expected_tool != "any") {
    m.tool_match = prediction.predicted_tool == truth.expected_tool;
    if (!*m.tool_match) reasons.emplace_back("tool_mismatch");
  }
  if (truth.expected_touch) m.touch_match = *truth.expected_touch == prediction.predicted_touch;
  m.policy_touch_match = m.touch_match;
  // Must come after the checks above, since a reason added later would not be counted.
  m.overall_passed = !m.incomplete_capture && reasons.empty();
  return m;
}

// Builds the hand in normalised image coordinates. Thumb and wrist sit above the tip and are held
// at 0.05 or lower in the image: tip_y 0.6 puts the wrist at 0.38, while 0.08 puts both at 0.05.
// tip_y itself is not clamped.
sorvik_cv::ScoredHandTouch make_synthetic_side_hand(double tip_y) {
  ScoredHandTouch hand;
  hand.index_tip = sorvik_cv::Point2Norm{0.5, tip_y};
  hand.active_tip = hand.index_tip;
  hand.thumb_tip = sorvik_cv::Point2Norm{0.58, std::max(tip_y - 0.05, 0.05)};
  hand.wrist = sorvik_cv::Point2Norm{0.8, std::max(tip_y - 0.22, 0.05)};
  hand.pinch_dist = 0.11;
  hand.chirality = "right";
  hand.pose_state = sorvik_cv::pose::kPointing;
  hand.active_finger = "index";
  hand.extended_count = 1;
  hand.confidence = 0.94;
  hand.is_pointing = true;
  sorvik_cv::FingerTouchScore finger;
  // Has to match active_finger above, so that the single finger entry is the one the hand names as
  // active.
  finger.name = "index";
  finger.tip = {0.5, tip_y};
  finger.straightness = 0.97;
  finger.reach_ratio = 1.32;
  finger.width_px = 14.0;
  finger.sharpness = 60.0;
  finger.score = 1.18;
  finger.confidence = 0.94;
  finger.extended = true;
  finger.shadow_gap = false;
  hand.fingers.push_back(std::move(finger));
  return hand;
}

}  // namespace sorvik::lab
