#pragma once
// The application icon's artwork: a rounded-square tile with the built-in
// brand mark laid on it, rendered at any pixel size.

#include <cstddef>
#include <cstdint>

#include "sorvik_image/image_codec.hpp"

namespace sorvik::desktop {

// The built-in 320 × 320 RGBA mark, decoded on the first call only.
const sorvik_image::RgbaImage& official_quiblo_mark_rgba();

// The S × S icon tile.
sorvik_image::RgbaImage render_icon_tile(std::uint32_t size);

// The steps of render_icon_tile, exposed for their tests.
namespace icon_detail {

// How many times the built-in mark has been decoded in this process.
std::size_t quiblo_mark_decode_count();

// The frame and two-tone panel alone, before the mark is laid on.
sorvik_image::RgbaImage render_icon_background(std::uint32_t size);

struct MarkPlacement {
  std::uint32_t mark_size = 0;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
};
MarkPlacement mark_placement(std::uint32_t size);

// Three-lobe Lanczos resampling to size × size, columns first.
sorvik_image::RgbaImage resample_lanczos3(const sorvik_image::RgbaImage& source,
                                          std::uint32_t size);

// Lays `mark` on `tile` with its top-left corner at (left, top); transparent
// mark pixels and transparent tile pixels are left as they are.
void composite_mark(sorvik_image::RgbaImage& tile, const sorvik_image::RgbaImage& mark,
                    std::uint32_t left, std::uint32_t top);

}  // namespace icon_detail
}  // namespace sorvik::desktop
