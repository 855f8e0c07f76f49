#pragma once
// Rendered Cam 2 frames of the printed A5 sheet, seen from straight above,
// for the side-camera tests and benchmarks, and a hand tracker whose frames
// must wait.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "side_cam/side_cam_cache.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab::testing {

// The view that puts the whole sheet in a width × height frame.
inline sorvik_cv::Homography side_cam_view(int width, int height) {
  sorvik_cv_testkit::ViewPose pose;
  pose.anchor_px = {width / 2.0, height / 2.0};
  pose.px_per_mm = height * 0.85 / 210;
  return sorvik_cv_testkit::view_homography(pose);
}

// The sheet with the given page tag through side_cam_view, as JPEG.
inline const std::vector<std::uint8_t>& side_cam_sheet_jpeg(int width, int height,
                                                            std::uint16_t page_tag = 40) {
  static std::mutex mutex;
  static std::map<std::tuple<int, int, std::uint16_t>, std::vector<std::uint8_t>> cache;
  std::lock_guard lock(mutex);
  auto& jpeg = cache[{width, height, page_tag}];
  if (jpeg.empty()) {
    namespace kit = sorvik_cv_testkit;
    kit::A5SheetOptions options;
    options.page_tag_id = page_tag;
    const kit::PageImage page = kit::render_a5_sheet(options);
    const kit::RgbaImage frame =
        kit::project_page(page, side_cam_view(width, height), width, height, kit::kDesk, 1);
    auto encoded = sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                             sorvik_image::PixelLayout::rgba, 90);
    if (encoded) jpeg = std::move(*encoded);
  }
  return jpeg;
}

// The side camera's hands of every frame must wait: busy, or superseded by
// a newer frame of their stream, saying `message`.
inline void side_cam_hands_must_wait(bool superseded, std::string message) {
  set_side_cam_hand_tracker_for_test(
      [superseded, message = std::move(message)](
          std::span<const std::uint8_t>) -> Result<std::vector<sorvik_cv::ScoredHandTouch>> {
        if (superseded) return fail_superseded(message);
        return fail_busy(message);
      });
}

}  // namespace sorvik::lab::testing
