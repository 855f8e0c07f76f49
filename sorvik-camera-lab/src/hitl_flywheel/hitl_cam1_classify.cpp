/*
 * Turns tracked hands and raw RGBA pixels into one classification: the chosen hand, its finger
 * count, a fingertip in sheet millimetres and a tool name. classify_cam1_hands first runs
 * classify_cam1_hand_geometry and then adds the tool, so the tool rests on the same hand and
 * fingertip that the geometry reports. Pixels are read for two questions: whether pen-like marks
 * lie near the selected hand and, when no hand was found, whether an object covers enough of the
 * touch image. Nothing is kept between calls.
 */
#include "hitl_flywheel/hitl_cam1_classify.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "sorvik_common/numbers.hpp"
#include "sorvik_cv/pencil_detect.hpp"

namespace sorvik::lab {
namespace {

using sorvik_cv::Point2;
using sorvik_cv::Point2Norm;
using sorvik_cv::ScoredHandTouch;

constexpr int kPatchSide = 48;
constexpr double kPatchPixels = kPatchSide * kPatchSide;

// The weights add up to 256, so this is brightness times 256 and the callers divide it back. White
// gives 255 * 256 = 65280.
std::uint32_t luma(const std::uint8_t* p) {
  return 77u * p[0] + 150u * p[1] + 29u * p[2];
}

// The largest gap between two channels: 0 for a grey pixel, 50 for (200, 180, 150).
int colour_spread(const std::uint8_t* p) {
  const int r = p[0], g = p[1], b = p[2];
  return std::max({std::abs(r - g), std::abs(g - b), std::abs(r - b)});
}

// Has to hold before a pixel is addressed through width and height. 4ull makes the byte count a
// 64-bit product, so it does not wrap at 32 bits and let a short buffer pass.
bool fits(const RgbaView& view, std::uint32_t min_side) {
  return view.width >= min_side && view.height >= min_side &&
         view.bytes.size() >= 4ull * view.width * view.height;
}

const sorvik_cv::FingerTouchScore* finger_named(const ScoredHandTouch& hand,
                                                std::string_view name) {
  for (const auto& finger : hand.fingers)
    if (finger.name == name) return &finger;
  return nullptr;
}

// The middle finger must reach nearly as far as the index, as it does when a hand lies flat. Index
// 1.05 and middle 0.97 differ by 0.08 and pass; index 1.20 and middle 0.97 differ by 0.23 and
// fail. A hand lacking either finger record fails too.
bool looks_resting(const ScoredHandTouch& hand) {
  const auto* index = finger_named(hand, "index");
  const auto* middle = finger_named(hand, "middle");
  return index && middle && middle->reach_ratio >= 0.95 &&
         index->reach_ratio - middle->reach_ratio < 0.14;
}

bool resting_pattern(std::span<const ScoredHandTouch> hands) {
  if (hands.size() < 2) return false;
  // One writing grip or close pinch in either hand rules the pattern out for the whole frame,
  // before distances are compared.
  for (const auto& hand : hands)
    if (hand.pose_state == sorvik_cv::pose::kWritingPenGrip ||
        (hand.pinch_dist && *hand.pinch_dist < 0.075))
      return false;
  for (std::size_t i = 0; i < hands.size(); ++i) {
    const auto a = hand_tip(hands[i]);
    if (!a) continue;
    for (std::size_t j = i + 1; j < hands.size(); ++j) {
      const auto b = hand_tip(hands[j]);
      // The distance is in normalised units, so 0.09 is a share of the frame and not millimetres.
      // One flat-looking hand of the close pair is enough.
      if (!b || std::hypot(a->x - b->x, a->y - b->y) >= 0.09) continue;
      if (looks_resting(hands[i]) || looks_resting(hands[j])) return true;
    }
  }
  return false;
}

std::uint32_t finger_count(const ScoredHandTouch& hand) {
  const std::uint32_t e = hand.extended_count;
  if (hand.pose_state == sorvik_cv::pose::kOpenPalmResting) {
    // In an open palm a weakly seen finger still counts. With 3 extended, 4 seen and a thumb tip,
    // the result is max(3, 4) + 1 = 5; the cap keeps a fifth finger record plus the thumb from
    // giving 6.
    std::uint32_t seen = 0;
    for (const auto& finger : hand.fingers)
      if (finger.extended || finger.confidence >= 0.35) ++seen;
    const std::uint32_t m = std::max(e, seen);
    return std::min(hand.thumb_tip ? m + 1 : m, 5u);
  }
  if (e >= 4) {
    const bool pinched = hand.pinch_dist && *hand.pinch_dist < 0.11;
    // The condition groups as (no thumb or pinched). A thumb held away from the index completes
    // the hand to 5, and a missing pinch distance counts as held away.
    return !hand.thumb_tip || pinched ? std::min(e, 5u) : 5u;
  }
  if (e >= 1) return e;
  // A pointing hand shows at least one finger even if the tracker marked none as extended.
  return hand.is_pointing ? 1 : 0;
}

double rounded_mm(double v) {
  return round_half_away_or_zero(v, 2);
}

bool pen_cue_at_hand(const Cam1ClassifyInput& input, const ScoredHandTouch& hand) {
  const auto tip = hand_tip(hand);
  if (!tip || !fits(input.frame, 32)) return false;
  const auto& f = input.frame;
  bool cue = inspect_patch_for_pen_cue(f.bytes, f.width, f.height, tip->x, tip->y);
  // The patch at the tip can miss the shaft of a pen held between thumb and index, so the midpoint
  // of the two is tried next. Tips at x 0.40 and 0.50 give 0.45.
  if (!cue && hand.thumb_tip) {
    const double mx = std::clamp((tip->x + hand.thumb_tip->x) / 2, 0.0, 1.0);
    const double my = std::clamp((tip->y + hand.thumb_tip->y) / 2, 0.0, 1.0);
    cue = inspect_patch_for_pen_cue(f.bytes, f.width, f.height, mx, my);
  }
  return cue;
}

// Looks at every hand, not just the selected one, so a writing hand is found while the other hand
// points.
bool pen_grip_seen(const Cam1ClassifyInput& input) {
  for (const auto& hand : input.hands) {
    if (hand.pose_state != sorvik_cv::pose::kWritingPenGrip || !hand.pinch_dist ||
        *hand.pinch_dist > 0.065)
      continue;
    // Without a homography the grip cannot be placed, and the grip alone decides.
    if (!input.cam_to_sheet) return true;
    const auto tip = hand_tip(hand);
    if (!tip) continue;
    const Point2 mm =
        map_norm_to_sheet(*input.cam_to_sheet, *tip, input.frame.width, input.frame.height);
    // Tighter than fingertip_in_bounds: a grip at x = 170 mm is ignored here although a fingertip
    // there would be kept.
    if (std::isfinite(mm.x) && std::isfinite(mm.y) && mm.x >= -12 && mm.x <= 160 && mm.y >= -12 &&
        mm.y <= 222)
      return true;
  }
  return false;
}

bool real_object_in_view(const RgbaView& image) {
  if (!fits(image, 32)) return false;
  const std::uint32_t w = image.width, h = image.height;
  std::uint64_t sampled = 0, counted = 0;
  // Samples every second pixel of the middle three fifths in both directions, which leaves the
  // borders out. A 32 × 32 image gives rows 6 to 24, so 10 × 10 = 100 samples, and 8 of them are
  // enough.
  for (std::uint32_t y = h / 5; y < 4 * h / 5; y += 2) {
    for (std::uint32_t x = w / 5; x < 4 * w / 5; x += 2) {
      const std::uint8_t* p = image.bytes.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      ++sampled;
      // Dividing by 512 halves the usual 0 to 255 scale, so the limit of 55 matches a brightness
      // of 110.
      if (luma(p) / 512 < 55 || colour_spread(p) > 37) ++counted;
    }
  }
  // 8 % compared in integers so that exactly 8 % counts.
  return sampled > 0 && counted * 100 >= sampled * 8;
}

}  // namespace

// A name outside this list gives false, so a tool added to hitl_tool counts as a touching tool
// until it is listed here.
bool is_non_touch_tool(std::string_view tool) {
  return tool == hitl_tool::kNone || tool == hitl_tool::kRealObject ||
         tool == hitl_tool::kRestingHand || tool == hitl_tool::kFiveFingersPalm;
}

std::optional<Point2Norm> hand_tip(const ScoredHandTouch& hand) {
  if (hand.active_tip) return hand.active_tip;
  return hand.index_tip;
}

Point2 map_norm_to_sheet(const sorvik_cv::Homography& h, Point2Norm point, double width,
                         double height) {
  return sorvik_cv::apply_homography(h, point.x * width, point.y * height);
}

bool fingertip_in_bounds(Point2 mm) {
  return std::isfinite(mm.x) && std::isfinite(mm.y) && mm.x >= -30 && mm.x <= 180 && mm.y >= -30 &&
         mm.y <= 245;
}

std::optional<std::size_t> select_hand(std::span<const ScoredHandTouch> hands) {
  if (hands.empty()) return std::nullopt;
  for (std::size_t i = 0; i < hands.size(); ++i)
    if (hands[i].is_pointing) return i;
  std::size_t best = 0;
  // strong_order is a total order, so even a NaN confidence has a fixed rank and the result stays
  // repeatable. Confidences 0.7, 0.9, 0.9 select index 2.
  for (std::size_t i = 1; i < hands.size(); ++i)
    if (std::strong_order(hands[i].confidence, hands[best].confidence) >= 0) best = i;
  return best;
}

Cam1HandClassification classify_cam1_hand_geometry(const Cam1ClassifyInput& input) {
  Cam1HandClassification out;
  out.selected_hand = select_hand(input.hands);
  out.resting_pattern = resting_pattern(input.hands);
  if (out.selected_hand) {
    const ScoredHandTouch& hand = input.hands[*out.selected_hand];
    // A resting pattern overrides the tracker's pointing flag in the result, but hand.is_pointing
    // itself is unchanged and still feeds the finger count.
    out.predicted_pointing = hand.is_pointing && !out.resting_pattern;
    out.finger_count = finger_count(hand);
    const auto tip = hand_tip(hand);
    if (tip && input.cam_to_sheet) {
      const Point2 mm =
          map_norm_to_sheet(*input.cam_to_sheet, *tip, input.frame.width, input.frame.height);
      // Bounds are tested before rounding, so non-finite values never get that far. A tip off the
      // sheet area leaves fingertip_mm empty.
      if (fingertip_in_bounds(mm)) out.fingertip_mm = Point2{rounded_mm(mm.x), rounded_mm(mm.y)};
    }
  }
  // Runs without a selected hand too. A reading within bounds replaces the computed tip,
  // unrounded; one outside leaves the computed tip in place.
  if (input.client_tip_mm) {
    // The page's own reading stands in only where a computed tip could lie:
    // anything else would reach the touch analysis and the side camera's zero.
    if (fingertip_in_bounds(*input.client_tip_mm)) out.fingertip_mm = input.client_tip_mm;
  }
  return out;
}

Cam1HandClassification classify_cam1_hands(const Cam1ClassifyInput& input) {
  Cam1HandClassification out = classify_cam1_hand_geometry(input);
  bool teal_agrees = false;
  if (input.teal_tip) {
    // With no fingertip to compare against, the teal tip is accepted as it is; otherwise the two
    // may lie up to 28 mm apart.
    teal_agrees = !out.fingertip_mm || std::hypot(input.teal_tip->x_mm - out.fingertip_mm->x,
                                                  input.teal_tip->y_mm - out.fingertip_mm->y) <= 28;
  }
  if (!out.selected_hand) {
    out.tool = real_object_in_view(input.touch_image) ? hitl_tool::kRealObject : hitl_tool::kNone;
    return out;
  }
  const ScoredHandTouch& hand = input.hands[*out.selected_hand];
  const bool cue = pen_cue_at_hand(input, hand);
  const std::string_view pose = hand.pose_state;
  // The order of these tests is the rule: pen evidence wins over resting, resting over the palm,
  // and the palm over a lone finger. Moving the palm test up would turn two flat hands lying
  // together into a palm. The tests after the is_pointing check see only pointing hands, so bare
  // finger is what remains when nothing else explains the hand.
  if (pen_grip_seen(input) || pose == sorvik_cv::pose::kWritingPenGrip || teal_agrees)
    out.tool = hitl_tool::kPenOrPencil;
  else if (cue && hand.pinch_dist && *hand.pinch_dist < 0.074)
    out.tool = hitl_tool::kPenOrPencil;
  else if (out.resting_pattern)
    out.tool = hitl_tool::kRestingHand;
  else if (out.finger_count >= 4 || pose == sorvik_cv::pose::kOpenPalmResting)
    out.tool = hitl_tool::kFiveFingersPalm;
  else if (!hand.is_pointing)
    out.tool = hitl_tool::kRestingHand;
  else if (pose == sorvik_cv::pose::kMarginHolding || pose == sorvik_cv::pose::kFistOrResting ||
           pose == sorvik_cv::pose::kCCurlHoverOrReading)
    out.tool = hitl_tool::kRestingHand;
  else
    out.tool = hitl_tool::kBareFinger;
  return out;
}

bool inspect_patch_for_pen_cue(std::span<const std::uint8_t> rgba, std::uint32_t width,
                               std::uint32_t height, double tip_x, double tip_y) {
  if (width < kPatchSide || height < kPatchSide) return false;
  if (rgba.size() < 4ull * width * height) return false;
  // Centres the patch on the tip and shifts it inwards at the edges so that it is always full
  // size. With a side of 640, a norm of 0.5 starts at 320 - 24 = 296, and 1.0 would start at 616
  // but is held at 592. The size check above keeps side - kPatchSide from wrapping.
  const auto origin = [](double norm, std::uint32_t side) {
    const double start = round_half_away(norm * side) - kPatchSide / 2;
    const double last = static_cast<double>(side - kPatchSide);
    if (!(start >= 0)) return std::size_t{0};  // also NaN
    return static_cast<std::size_t>(std::min(start, last));
  };
  const std::size_t x0 = origin(tip_x, width), y0 = origin(tip_y, height);
  std::array<std::uint8_t, kPatchSide * kPatchSide * 4> patch;
  patch.fill(255);
  std::uint32_t coloured = 0;
  for (std::size_t y = 0; y < kPatchSide; ++y) {
    const std::uint8_t* src = rgba.data() + ((y0 + y) * width + x0) * 4;
    std::copy_n(src, kPatchSide * 4, patch.data() + y * kPatchSide * 4);
    for (std::size_t x = 0; x < kPatchSide; ++x) {
      const std::uint8_t* p = src + x * 4;
      // Colour is judged on the source pixels, while the dark count below is taken from the patch
      // after enhance_pencil_rgba has run on it.
      const std::uint32_t l = luma(p) / 256;
      if (colour_spread(p) > 41 && l >= 30 && l <= 188) ++coloured;
    }
  }
  sorvik_cv::enhance_pencil_rgba(patch, kPatchSide, kPatchSide);
  std::uint32_t dark = 0;
  for (std::size_t i = 0; i < patch.size(); i += 4)
    if (luma(patch.data() + i) / 256 < 95) ++dark;
  const double dark_share = dark / kPatchPixels;
  const double coloured_share = coloured / kPatchPixels;
  // The upper limits reject patches that are mostly dark or coloured, such as a shadow or a
  // sleeve. Of 2304 pixels, 139 to 1036 dark ones or 93 to 1036 coloured ones count as a cue.
  return (dark_share >= 0.06 && dark_share <= 0.45) ||
         (coloured_share >= 0.04 && coloured_share <= 0.45);
}

}  // namespace sorvik::lab
