#pragma once
// Fingertip touch scoring of one raw hand against the overhead grey frame,
// hand-pose classification, and the ranking of the hands on the desk.

#include <cstdint>
#include <span>
#include <vector>

#include "sorvik_cv/hand_records.hpp"

namespace sorvik_cv {

// Scores a raw hand against the grey image (W·H bytes, row-major, no padding).
// An empty or too small image skips the fingertip optics; the geometry is
// still scored. Never fails.
ScoredHandTouch score_hand_touch(const RawHandPose& hand, std::span<const std::uint8_t> grey,
                                 std::uint32_t width, std::uint32_t height);

// Linear map from normalised image coordinates to sheet millimetres:
// (u, v) -> (origin_x + u·span_x, origin_y + v·span_y).
struct DeskSheetMapping {
  double origin_x = 0;
  double origin_y = 0;
  double span_x = 0;
  double span_y = 0;
};

// The overhead camera's view of the desk: 258 × 335 mm of desk, the sheet's
// top-left corner 55 mm from the image's left edge and 25 mm from its top.
inline constexpr DeskSheetMapping kOverheadDeskMapping{-55, -25, 258, 335};

// Demotes hands that only hold the sheet's margin or rest/type beside another
// hand, then orders the list so the likeliest pointer on the page comes first.
// Callers pass a non-empty list.
void rank_bimanual_desk_hands(std::vector<ScoredHandTouch>& hands, const DeskSheetMapping& mapping);

}  // namespace sorvik_cv
