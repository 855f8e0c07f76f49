#pragma once
// Which Cam 1 hand counts in a sample, whether it points, how many fingers it
// shows, where its fingertip lies on the sheet and which tool is in view.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sorvik_cv/hand_records.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_cv/optics.hpp"
#include "sorvik_cv/point.hpp"

namespace sorvik::lab {

namespace hitl_tool {
inline constexpr std::string_view kBareFinger = "bare_finger";
inline constexpr std::string_view kPenOrPencil = "pen_or_pencil";
inline constexpr std::string_view kFiveFingersPalm = "five_fingers_palm";
inline constexpr std::string_view kRealObject = "real_object";
inline constexpr std::string_view kRestingHand = "resting_hand";
inline constexpr std::string_view kNone = "none";
}  // namespace hitl_tool

// A tool in whose presence no touch is reported.
bool is_non_touch_tool(std::string_view tool);

struct RgbaView {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Cam1ClassifyInput {
  std::span<const sorvik_cv::ScoredHandTouch> hands;
  RgbaView frame;
  std::optional<sorvik_cv::Homography> cam_to_sheet;  // image pixels to sheet mm
  std::optional<sorvik_cv::Point2> client_tip_mm;     // the page's own fingertip
  std::optional<sorvik_cv::PointerTip> teal_tip;
  RgbaView touch_image;  // read by the real-object scan
};

struct Cam1HandClassification {
  std::optional<std::size_t> selected_hand;
  bool predicted_pointing = false;
  bool resting_pattern = false;
  std::uint32_t finger_count = 0;
  std::optional<sorvik_cv::Point2> fingertip_mm;
  std::string tool;
};

// The hand's active tip, else its index tip.
std::optional<sorvik_cv::Point2Norm> hand_tip(const sorvik_cv::ScoredHandTouch& hand);
// A normalised point of a width × height frame to sheet mm; the horizon gives (0, 0).
sorvik_cv::Point2 map_norm_to_sheet(const sorvik_cv::Homography& cam_to_sheet,
                                    sorvik_cv::Point2Norm point, double width, double height);
// Finite and within −30..180 × −30..245 mm.
bool fingertip_in_bounds(sorvik_cv::Point2 mm);
// The first pointing hand; else a single hand; else the most confident, the later on a tie.
std::optional<std::size_t> select_hand(std::span<const sorvik_cv::ScoredHandTouch> hands);

// Selection, resting pattern, pointing, finger count and fingertip: the part
// of the classification that needs no pixels.
Cam1HandClassification classify_cam1_hand_geometry(const Cam1ClassifyInput& input);
// The tool class on top of the geometry.
Cam1HandClassification classify_cam1_hands(const Cam1ClassifyInput& input);

// Pencil or pen marks in the 48 × 48 patch around a normalised point.
bool inspect_patch_for_pen_cue(std::span<const std::uint8_t> rgba, std::uint32_t width,
                               std::uint32_t height, double tip_x, double tip_y);

}  // namespace sorvik::lab
