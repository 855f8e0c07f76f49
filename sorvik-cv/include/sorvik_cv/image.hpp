#pragma once
// Views over caller-owned pixel buffers. The library never allocates frames of
// its own for input and never keeps a view past the call that received it.

#include <cstddef>
#include <cstdint>

namespace sorvik_cv {

// Grey level of one RGBA pixel: (77·R + 150·G + 29·B) >> 8, in integers.
inline std::uint8_t luma(const std::uint8_t* rgba) {
  return static_cast<std::uint8_t>((77u * rgba[0] + 150u * rgba[1] + 29u * rgba[2]) >> 8);
}

// 8-bit grey levels, row-major; stride is the byte distance between rows.
struct GrayImageView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;

  bool valid() const { return data != nullptr && width > 0 && height > 0 && stride >= static_cast<std::size_t>(width); }
  std::uint8_t at(int x, int y) const { return data[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)]; }
};

// 8-bit RGBA, four bytes a pixel, row-major.
struct RgbaImageView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;

  bool valid() const { return data != nullptr && width > 0 && height > 0 && stride >= static_cast<std::size_t>(width) * 4; }
  const std::uint8_t* pixel(int x, int y) const { return data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4; }
};

}  // namespace sorvik_cv
