#pragma once
// The daemons' reply lines, read strictly: one JSON object per line, a key
// given twice or text after the object refused, unknown keys skipped.

#include <cstddef>
#include <string_view>
#include <vector>

#include "sorvik_common/result.hpp"
#include "sorvik_cv/face_landmarks.hpp"
#include "sorvik_cv/hand_records.hpp"

namespace sorvik_apple_vision {

// The hand daemon's reply. A missing "rawHands" is no hands; null is an error.
struct RawFastHandOutput {
  bool ok = false;
  double elapsed_ms = 0;
  std::vector<sorvik_cv::RawHandPose> raw_hands;
};

// The presence daemon's reply. Image sizes must be non-negative integers.
struct RawFastPresenceOutput {
  bool ok = false;
  double elapsed_ms = 0;
  std::size_t image_width = 0;
  std::size_t image_height = 0;
  std::vector<sorvik_cv::RawFaceLandmarks> raw_faces;
  std::vector<sorvik_cv::RawHandPose> raw_hands;
};

// `line` is one reply with surrounding white space already removed.
sorvik::Result<RawFastHandOutput> read_fast_hand_output(std::string_view line);
sorvik::Result<RawFastPresenceOutput> read_fast_presence_output(std::string_view line);

}  // namespace sorvik_apple_vision
