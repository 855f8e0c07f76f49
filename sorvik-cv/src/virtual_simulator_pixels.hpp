#pragma once
// Private to the simulator's painting sources: the checks that stand between a
// real-valued bound or colour and a pixel index or byte.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvik_cv::sim_detail {

struct PixelRange {
  std::size_t begin = 0;
  std::size_t end = 0;  // exclusive
};

// Whole-pixel bounds [lo, hi) clipped to [0, limit); a bound that is not a
// number, or one past the other, gives the empty range.
inline PixelRange pixel_range(double lo, double hi, std::size_t limit) {
  if (std::isnan(lo) || std::isnan(hi)) return {};
  const double top = static_cast<double>(limit);
  const double l = lo > 0 ? lo : 0;
  const double h = hi < top ? hi : top;
  if (!(l < h)) return {};
  return {static_cast<std::size_t>(l), static_cast<std::size_t>(h)};
}

// Rounded half away from zero and clamped to 0..255; NaN gives 0.
inline std::uint8_t to_channel(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 255) return 255;
  return static_cast<std::uint8_t>(r);
}

inline std::uint8_t channel_of(std::uint32_t colour, int c) {
  return static_cast<std::uint8_t>(colour >> (8 * c));
}

inline bool frame_fits(std::span<const std::uint8_t> rgba, std::size_t width, std::size_t height) {
  return width > 0 && height > 0 && width <= rgba.size() / 4 / height;
}

}  // namespace sorvik_cv::sim_detail
