#include "sorvik_cv/pencil_detect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sorvik_cv {
namespace {

std::vector<std::uint8_t> grey_rgba(std::uint32_t w, std::uint32_t h, std::uint8_t level,
                                    std::uint8_t alpha = 7) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, level);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = alpha;
  return px;
}

void set_grey(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x, std::uint32_t y,
              std::uint8_t g) {
  for (int c = 0; c < 3; ++c)
    px[(static_cast<std::size_t>(y) * w + x) * 4 + static_cast<std::size_t>(c)] = g;
}

std::uint8_t grey_at(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x,
                     std::uint32_t y) {
  return px[(static_cast<std::size_t>(y) * w + x) * 4];
}

TEST(PencilEnhance, ToneTableExamples) {
  // Paper level, stroke pixel (at an odd offset, so the paper estimate never samples it), result.
  struct Case {
    std::uint8_t paper;
    std::uint8_t pixel;
    std::uint8_t out;
  };
  for (const auto& c : std::vector<Case>{
           {200, 200, 255},  // blank paper turns white
           {200, 100, 103},  // half the paper level: 128 after normalising
           {200, 190, 255},  // 95 %: 242
           {255, 239, 254},
           {255, 240, 255},
           {40, 40, 57},  // dark paper uses the floor of 120: 85 after normalising
       }) {
    auto px = grey_rgba(48, 48, c.paper);
    set_grey(px, 48, 21, 21, c.pixel);
    enhance_pencil_rgba(px, 48, 48);
    EXPECT_EQ(grey_at(px, 48, 21, 21), c.out) << int(c.paper) << " " << int(c.pixel);
    EXPECT_EQ(grey_at(px, 48, 5, 5), c.paper >= 120 ? 255 : 57);
    EXPECT_EQ(px[3], 255);
  }
}

TEST(PencilEnhance, LeavesTooSmallOrShortBuffersAlone) {
  auto narrow = grey_rgba(7, 48, 100);
  const auto before = narrow;
  enhance_pencil_rgba(narrow, 7, 48);
  EXPECT_EQ(narrow, before);

  auto short_buffer = grey_rgba(48, 48, 100);
  short_buffer.pop_back();
  const auto kept = short_buffer;
  enhance_pencil_rgba(short_buffer, 48, 48);
  EXPECT_EQ(short_buffer, kept);
}

TEST(PencilEnhance, EvensOutAShadowedSheet) {
  // Left half lit at 220, right half shaded at 150; a stroke on each at 60 % of its paper.
  constexpr std::uint32_t w = 64, h = 48;
  auto px = grey_rgba(w, h, 220, 255);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 32; x < w; ++x) set_grey(px, w, x, y, 150);
  set_grey(px, w, 9, 25, 132);
  set_grey(px, w, 57, 25, 90);
  enhance_pencil_rgba(px, w, h);
  EXPECT_EQ(grey_at(px, w, 3, 3), 255);
  EXPECT_EQ(grey_at(px, w, 61, 3), 255);
  EXPECT_EQ(grey_at(px, w, 9, 25), grey_at(px, w, 57, 25));
  EXPECT_LT(grey_at(px, w, 9, 25), 140);
}

}  // namespace
}  // namespace sorvik_cv
