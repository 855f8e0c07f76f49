#pragma once
// Process-wide settings shared by the daemon calls.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sorvik_apple_vision/apple_vision.hpp"

namespace sorvik_apple_vision::detail {

std::chrono::milliseconds daemon_reply_timeout();
// Hand daemons for this many usable CPUs: the overhead camera's own as soon
// as there are two, the side streams and stills on the other; never more, as
// each holds its models (seven streams must fit 150 MB).
constexpr std::size_t hand_daemons_for(std::size_t usable_cpus) {
  return usable_cpus >= 2 ? 2 : 1;
}
// This process's environment for the helper, with OMP_THREAD_LIMIT=1 unless
// set: its text engine's worker threads spin, and on a busy machine one
// image then takes seconds instead of a fraction of one.
std::vector<std::pair<std::string, std::string>> helper_environment();
// score_raw_hands_with_cv, unless a test replaced it; within `room` when the
// frame's call reserved it (RecentFrames::reserve_gray), so never busy then.
sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>> rescore(
    const std::vector<sorvik_cv::RawHandPose>& hands, ImageBytes image,
    sorvik_image::DecodeBudget::Hold room = {});

}  // namespace sorvik_apple_vision::detail
