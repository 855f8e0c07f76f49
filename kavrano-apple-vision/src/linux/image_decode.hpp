#pragma once
// Encoded image bytes (JPEG, PNG, WebP) to 8-bit grey pixels, with the header
// size read on its own for the image-size property.

#include <cstdint>
#include <vector>

#include "platform.hpp"

namespace kavrano_vision::linux_backend {

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows top first, width bytes each
};

// Decoding refuses pictures larger than this, so a small file declaring a huge
// size cannot exhaust memory.
inline constexpr std::int64_t kMaxDecodedPixels = 40'000'000;

// Width and height from the header; 0 for whatever cannot be read.
ImageSize read_image_size(ImageBytes bytes);

sorvik::Result<GrayImage> decode_gray(ImageBytes bytes);

}  // namespace kavrano_vision::linux_backend
