#pragma once
// Hand records as the native helper reports them (raw) and as the fingertip
// scorer judges them (scored), with their JSON forms. Usable on its own: the
// helper program and the engine's vision bridge read and write these forms.
//
// Positions are normalised image coordinates: x a fraction of the width from
// the left edge, y a fraction of the height from the top edge. Readers do not
// check ranges.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik_cv {

struct Point2Norm {
  double x = 0;
  double y = 0;

  friend bool operator==(const Point2Norm&, const Point2Norm&) = default;
  static constexpr const char* json_name = "Point2Norm";
  static constexpr auto json_fields() {
    return std::tuple{sorvik::json_field("x", &Point2Norm::x),
                      sorvik::json_field("y", &Point2Norm::y)};
  }
};

// One detected joint; `z` only from producers that have a third coordinate.
struct Joint2D {
  double x = 0;
  double y = 0;
  std::optional<double> z;
  double confidence = 0;

  friend bool operator==(const Joint2D&, const Joint2D&) = default;
  static constexpr const char* json_name = "Joint2D";
  static constexpr auto json_fields() {
    return std::tuple{sorvik::json_field("x", &Joint2D::x), sorvik::json_field("y", &Joint2D::y),
                      sorvik::json_field("z", &Joint2D::z),
                      sorvik::json_field("confidence", &Joint2D::confidence)};
  }
};

// Knuckle to tip; a joint the detector did not report is absent.
struct RawFingerChain {
  std::optional<Joint2D> mcp;
  std::optional<Joint2D> pip;
  std::optional<Joint2D> dip;
  std::optional<Joint2D> tip;

  friend bool operator==(const RawFingerChain&, const RawFingerChain&) = default;
  static constexpr const char* json_name = "RawFingerChain";
  static constexpr auto json_fields() {
    using R = RawFingerChain;
    return std::tuple{sorvik::json_field("mcp", &R::mcp), sorvik::json_field("pip", &R::pip),
                      sorvik::json_field("dip", &R::dip), sorvik::json_field("tip", &R::tip)};
  }
};

struct RawHandPose {
  std::string chirality;  // "left", "right" or "unknown" from the helper; any text is kept
  double confidence = 0;
  std::optional<Joint2D> wrist;
  std::optional<Joint2D> thumb_tip;  // the thumb has no chain
  RawFingerChain index;
  RawFingerChain middle;
  RawFingerChain ring;
  RawFingerChain little;

  friend bool operator==(const RawHandPose&, const RawHandPose&) = default;
  static constexpr const char* json_name = "RawHandPose";
  static constexpr auto json_fields() {
    using R = RawHandPose;
    return std::tuple{sorvik::json_field("chirality", &R::chirality),
                      sorvik::json_field("confidence", &R::confidence),
                      sorvik::json_field("wrist", &R::wrist),
                      sorvik::json_field("thumbTip", &R::thumb_tip),
                      sorvik::json_field("index", &R::index),
                      sorvik::json_field("middle", &R::middle),
                      sorvik::json_field("ring", &R::ring),
                      sorvik::json_field("little", &R::little)};
  }
};

// One finger's evidence inside a scored hand. Numbers carry the precision
// noted beside them; writers round to it.
struct FingerTouchScore {
  std::string name;         // "index", "middle", "ring" or "little"
  Point2Norm tip;           // raw fingertip, full precision
  double straightness = 0;  // 3 decimals, 0..1
  double reach_ratio = 0;   // 3 decimals, finger length over hand scale
  bool extended = false;
  double width_px = 0;   // 1 decimal; 0 when the image was not usable
  double sharpness = 0;  // 1 decimal, largest grey step near the tip
  bool shadow_gap = false;
  double score = 0;       // 3 decimals, pointing-likeness, not clamped
  double confidence = 0;  // 3 decimals, the tip joint's confidence

  friend bool operator==(const FingerTouchScore&, const FingerTouchScore&) = default;
  static constexpr const char* json_name = "FingerTouchScore";
  static constexpr auto json_fields() {
    using R = FingerTouchScore;
    return std::tuple{sorvik::json_field("name", &R::name),
                      sorvik::json_field("tip", &R::tip),
                      sorvik::json_field("straightness", &R::straightness),
                      sorvik::json_field_default("reachRatio", &R::reach_ratio),
                      sorvik::json_field_default("extended", &R::extended),
                      sorvik::json_field("widthPx", &R::width_px),
                      sorvik::json_field("sharpness", &R::sharpness),
                      sorvik::json_field("shadowGap", &R::shadow_gap),
                      sorvik::json_field("score", &R::score),
                      sorvik::json_field("confidence", &R::confidence)};
  }
};

// Pose words of `ScoredHandTouch::pose_state`.
namespace pose {
inline constexpr std::string_view kPointing = "pointing";
inline constexpr std::string_view kPointingWithPenInPalm = "pointing_with_pen_in_palm";
inline constexpr std::string_view kWritingPenGrip = "writing_pen_grip";
inline constexpr std::string_view kOpenPalmResting = "open_palm_resting";
inline constexpr std::string_view kCCurlHoverOrReading = "c_curl_hover_or_reading";
inline constexpr std::string_view kFistOrResting = "fist_or_resting";
inline constexpr std::string_view kMarginHolding = "margin_holding";
inline constexpr std::string_view kBimanualTypingOrResting = "bimanual_typing_or_resting";
// Never produced by the scorer; may come back from stored hands.
inline constexpr std::string_view kMultiFingerConflict = "multi_finger_conflict";
}  // namespace pose

// The verdict on one hand. `active_tip`, `active_finger` and `is_pointing`
// are set or cleared together.
struct ScoredHandTouch {
  std::string chirality;
  std::optional<Point2Norm> index_tip;
  std::optional<Point2Norm> active_tip;
  std::optional<std::string> active_finger;
  bool is_pointing = false;
  std::string pose_state;
  std::uint32_t extended_count = 0;
  std::optional<Point2Norm> thumb_tip;
  std::optional<Point2Norm> wrist;
  std::optional<double> pinch_dist;       // 3 decimals
  double confidence = 0;                  // 3 decimals
  std::vector<FingerTouchScore> fingers;  // best score first

  friend bool operator==(const ScoredHandTouch&, const ScoredHandTouch&) = default;
  static constexpr const char* json_name = "ScoredHandTouch";
  static constexpr auto json_fields() {
    using R = ScoredHandTouch;
    return std::tuple{sorvik::json_field("chirality", &R::chirality),
                      sorvik::json_field("indexTip", &R::index_tip),
                      sorvik::json_field("activeTip", &R::active_tip),
                      sorvik::json_field("activeFinger", &R::active_finger),
                      sorvik::json_field_default("isPointing", &R::is_pointing),
                      sorvik::json_field_default("poseState", &R::pose_state),
                      sorvik::json_field_default("extendedCount", &R::extended_count),
                      sorvik::json_field("thumbTip", &R::thumb_tip),
                      sorvik::json_field("wrist", &R::wrist),
                      sorvik::json_field("pinchDist", &R::pinch_dist),
                      sorvik::json_field("confidence", &R::confidence),
                      sorvik::json_field("fingers", &R::fingers)};
  }
};

// ---- raw hands ----

// A hand list must be a JSON array; one bad element fails the whole list.
sorvik::Result<std::vector<RawHandPose>> read_raw_hands(const sorvik::Json& value);
// From text, read strictly: a key given twice fails with "duplicate field `key`".
sorvik::Result<std::vector<RawHandPose>> parse_raw_hands(std::string_view text);
// As above, and a failure names the path of the offending value ("[0].index.tip: …").
sorvik::Result<std::vector<RawHandPose>> parse_raw_hands_tracked(std::string_view text);

// Every key written in declared order, absent joints as null.
sorvik::OrderedJson raw_hands_to_json(const std::vector<RawHandPose>& hands);

// ---- scored hands ----

sorvik::Result<std::vector<ScoredHandTouch>> read_scored_hands(const sorvik::Json& value);
sorvik::Result<std::vector<ScoredHandTouch>> parse_scored_hands(std::string_view text);
sorvik::Result<std::vector<ScoredHandTouch>> parse_scored_hands_tracked(std::string_view text);
// A null or absent value (nullptr) gives no list.
sorvik::Result<std::optional<std::vector<ScoredHandTouch>>> read_optional_scored_hands(
    const sorvik::Json* value);

// Declared key order, every key written, numbers at their stated precision;
// non-finite numbers come out as null.
sorvik::OrderedJson scored_hands_to_json(const std::vector<ScoredHandTouch>& hands);
std::string scored_hands_to_compact(const std::vector<ScoredHandTouch>& hands);
std::string scored_hands_to_pretty(const std::vector<ScoredHandTouch>& hands);
// For embedding in a larger reply value (keys then sorted by the value type).
sorvik::Json scored_hands_to_value(const std::vector<ScoredHandTouch>& hands);

}  // namespace sorvik_cv
