#pragma once
// Process-wide settings shared by the daemon calls.

#include <chrono>
#include <vector>

#include "sorvik_apple_vision/apple_vision.hpp"

namespace sorvik_apple_vision::detail {

std::chrono::milliseconds daemon_reply_timeout();
// score_raw_hands_with_cv, unless a test replaced it.
std::vector<sorvik_cv::ScoredHandTouch> rescore(const std::vector<sorvik_cv::RawHandPose>& hands,
                                                ImageBytes image);

}  // namespace sorvik_apple_vision::detail
