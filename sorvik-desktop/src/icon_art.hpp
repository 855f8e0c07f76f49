#pragma once
// The application icon's artwork: a rounded-square tile with the built-in
// brand mark laid on it, rendered at any pixel size.

#include <cstdint>

#include "sorvik_image/image_codec.hpp"

namespace sorvik::desktop {

// The built-in 320 × 320 RGBA mark, decoded on the first call only.
const sorvik_image::RgbaImage& official_quiblo_mark_rgba();

// The S × S icon tile.
sorvik_image::RgbaImage render_icon_tile(std::uint32_t size);

}  // namespace sorvik::desktop
