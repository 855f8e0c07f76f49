#pragma once
// The one image codec of the system: encoded bytes (JPEG, PNG, WebP, told
// apart by their first bytes) to pixels, and pixels to JPEG. Sizes are read
// from the header first, so a small file declaring a huge picture is refused
// before anything is allocated.

#include <cstdint>
#include <span>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik_image {

using EncodedBytes = std::span<const std::uint8_t>;

enum class ImageFormat { unknown, jpeg, png, webp };

// Decoding refuses pictures with more pixels than this.
inline constexpr std::int64_t kMaxDecodedPixels = 40'000'000;

// Pixel size from the header; 0 by 0 for whatever cannot be read.
struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows top first, width bytes each
};

ImageFormat sniff_format(EncodedBytes bytes);
ImageSize read_image_size(EncodedBytes bytes);

// 8-bit grey levels; transparent PNG parts are laid on white, as on paper.
sorvik::Result<GrayImage> decode_gray(EncodedBytes bytes);

}  // namespace sorvik_image
