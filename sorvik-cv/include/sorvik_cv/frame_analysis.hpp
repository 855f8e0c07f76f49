#pragma once
// One-call, stateless analysis of an overhead-camera frame: optics, tags, the
// A5 page and the pointer tip.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/optics.hpp"

namespace sorvik_cv {

struct FrameAnalysis {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<DetectedTag> tags;  // by id, then contrast descending
  PageSolve page;
  OpticalMetrics optics;
  std::optional<PointerTip> pointer;  // only with a page homography
};
void to_json(sorvik::Json& j, const FrameAnalysis& a);
void to_json(sorvik::OrderedJson& j, const FrameAnalysis& a);
void from_json(const sorvik::Json& j, FrameAnalysis& a);

// Detector settings for a frame with these optics: a glowing screen showing
// the sheet gets a wider threshold margin and highlight compression.
DetectOptions detect_options_for_optics(const OpticalMetrics& optics);

FrameAnalysis analyze_frame_rgba(std::span<const std::uint8_t> rgba, std::size_t width, std::size_t height);

}  // namespace sorvik_cv
