#pragma once
// Cutting the printed sheet (or a rectangle of its plane) out of a camera
// frame as an upright JPEG, and the two text functions the paper-reading
// routes share. Pure and reentrant.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// An RGB frame the caller owns: 3 bytes per pixel, rows top first, no padding.
struct RgbFrame {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Row-major, plane millimetres to frame pixels.
using PlaneHomography = std::array<double, 9>;
// Left x, top y, width, height, in plane millimetres.
using PlaneRegion = std::array<double, 4>;

inline constexpr std::uint32_t kSheetWarpWidth = 520;
inline constexpr std::uint32_t kSheetWarpHeight = 738;
inline constexpr int kWarpJpegQuality = 75;

// The whole A5 sheet (148 × 210 mm) as a 520 × 738 JPEG.
Result<std::vector<std::uint8_t>> warp_rgb_quad_to_jpeg(const RgbFrame& frame,
                                                        const PlaneHomography& h);
// A region of the plane as an out_width × out_height JPEG (each at least 2).
Result<std::vector<std::uint8_t>> warp_rgb_roi_to_jpeg(const RgbFrame& frame,
                                                       const PlaneHomography& h,
                                                       const PlaneRegion& region,
                                                       std::uint32_t out_width,
                                                       std::uint32_t out_height);

// The pixel passes under the two warps: interleaved RGB, rows top first.
// The region pass refuses an output smaller than 2 × 2 or past the codec's
// pixel cap before allocating anything.
std::vector<std::uint8_t> warp_rgb_quad_pixels(const RgbFrame& frame, const PlaneHomography& h);
Result<std::vector<std::uint8_t>> warp_rgb_roi_pixels(const RgbFrame& frame,
                                                      const PlaneHomography& h,
                                                      const PlaneRegion& region,
                                                      std::uint32_t out_width,
                                                      std::uint32_t out_height);

// The precomposed letters that mark a text as Vietnamese.
std::span<const char32_t> vietnamese_letters();

// How readable the lines are: confidence × characters (at most 32) over the
// lines read with confidence ≥ 0.3 and at least two bytes of trimmed text.
double ocr_orientation_score(std::span<const sorvik_apple_vision::TextLine> lines);

// "vi-VN" as soon as one precomposed Vietnamese letter appears, else "en-US".
std::string_view detect_text_language(std::string_view text);

}  // namespace sorvik::lab
