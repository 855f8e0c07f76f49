#pragma once
// Makes faint graphite strokes stand out for dark-pixel counting: each pixel
// is divided by a locally estimated paper-white level, then a tone curve pushes
// near-white to white and darkens the rest.

#include <cstdint>
#include <span>

namespace sorvik_cv {

// Rewrites an RGBA buffer (4·width·height bytes) in place; alpha becomes 255.
// Images below 8 × 8 pixels or short buffers are left untouched.
void enhance_pencil_rgba(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace sorvik_cv
