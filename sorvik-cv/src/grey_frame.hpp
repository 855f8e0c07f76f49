#pragma once
// A frame's grey plane made once and read by the optics and the tag detector
// alike: the grey levels both compute with luma() from the same RGBA pixels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorvik_common/large_blocks.hpp"
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/optics.hpp"

namespace sorvik_cv::detail {

// A frame-sized working plane, left unwritten until its user fills it.
template <typename T>
using Plane = std::vector<T, sorvik::LargeBlockAllocator<T>>;

// luma() of each pixel of `rgba`, which holds at least width·height pixels.
Plane<std::uint8_t> grey_plane(std::span<const std::uint8_t> rgba, std::size_t width,
                               std::size_t height);

// measure_optical_metrics with the frame's grey_plane at hand.
OpticalMetrics measure_optical_metrics_in(std::span<const std::uint8_t> rgba,
                                          std::span<const std::uint8_t> grey, std::size_t width,
                                          std::size_t height);

// detect_april_tags on the frame's grey_plane, which screen mode squashes in place.
std::vector<DetectedTag> detect_april_tags_in(Plane<std::uint8_t>& grey, std::size_t width,
                                              std::size_t height, const DetectOptions& options);

// The optics of a frame and the tags found with the options they call for.
struct OpticsAndTags {
  OpticalMetrics optics;
  std::vector<DetectedTag> tags;
};
OpticsAndTags optics_and_tags(std::span<const std::uint8_t> rgba, std::size_t width,
                              std::size_t height);

}  // namespace sorvik_cv::detail
