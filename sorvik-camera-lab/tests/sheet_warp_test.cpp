// The sheet and region warps (pixel passes and JPEG output) and the two text
// functions of the paper-reading routes.
#include "apple_vision/sheet_warp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace {

using Rgb = std::array<std::uint8_t, 3>;
// The two passes paint different colours where the frame has no sample: this one for the whole
// sheet, kRegionFill for a region. A test that mixes them up fails on the first filled pixel.
constexpr Rgb kSheetFill = {250, 248, 242};
constexpr Rgb kRegionFill = {30, 34, 40};
// Nine numbers, row by row, taking plane coordinates to frame pixels: the third and sixth are the
// x and y shift, and the last row gives w, by which x and y are divided.
constexpr PlaneHomography kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A picture of three bytes per pixel, stored row by row without padding. Nothing ties the vector's
// length to width and height, which lets a case below build a frame that is one byte short.
struct Frame {
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;
  RgbFrame view() const { return {pixels, width, height}; }
  Rgb at(std::uint32_t x, std::uint32_t y) const {
    // The offset is counted in size_t so that large frames do not wrap. In a frame 4 wide, pixel
    // (1, 2) starts at byte (2 * 4 + 1) * 3 = 27. There is no bounds check.
    const auto* p = pixels.data() + (std::size_t{y} * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

// Every pixel different, and green chosen so that halfway between columns 1
// and 2 the mean ends in .5 (168 and 137).
Frame small_frame() {
  // No channel leaves the byte range: red runs from 10 to 190, green from 106 to 199, blue from 0
  // to 14. Red alone is not unique, since (3, 0) and (0, 1) are both 70, but their greens are 106
  // and 199.
  Frame f{4, 3, {}};
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x)
      f.pixels.insert(f.pixels.end(),
                      {static_cast<std::uint8_t>(10 + 20 * x + 60 * y),
                       static_cast<std::uint8_t>(199 - 31 * x), static_cast<std::uint8_t>(7 * y)});
  return f;
}

Frame uniform_frame(std::uint32_t w, std::uint32_t h, Rgb colour) {
  Frame f{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    f.pixels.insert(f.pixels.end(), colour.begin(), colour.end());
  return f;
}

// The same lookup as Frame::at for a warp's output, which is a bare vector, so the caller has to
// pass the width it asked for.
Rgb pixel(const std::vector<std::uint8_t>& out, std::uint32_t out_width, std::uint32_t x,
          std::uint32_t y) {
  const auto* p = out.data() + (std::size_t{y} * out_width + x) * 3;
  return {p[0], p[1], p[2]};
}

TEST(SheetWarp, RegionSamplingBoundsRoundingAndFill) {
  const Frame f = small_frame();
  // Halfway between columns 1 and 2 of row 0: red (30 + 50) / 2, green
  // (168 + 137) / 2 = 152.5 rounded away from zero.
  const Rgb halfway = {40, 153, 0};
  struct Case {
    const char* name;
    PlaneHomography h;
    // Left, top, width and height on the plane. The first and last output pixels lie on the
    // region's edges: {0, 0, 3, 2} at 2 x 2 samples x at 0 and 3 and y at 0 and 2. A width of zero
    // therefore repeats one column, as the 1.5 case shows.
    PlaneRegion region;
    std::uint32_t out_w, out_h;
    std::vector<Rgb> corners;  // top-left, top-right, bottom-left, bottom-right
  };
  // Samples count only when x < width - 1 and y < height - 1, since blending needs a neighbour to
  // the right and below. On the 4 x 3 frame x = 3 takes the fill, while 2.9999 blends columns 2
  // and 3 and rounds to column 3. The scaled case lands there too: 3.9998 * 0.5 + 1 = 2.9999.
  const std::vector<Case> cases = {
      // x = width - 1 and y = height - 1 are pixel centres but never sampled.
      {"last column and row",
       kIdentity,
       {0, 0, 3, 2},
       2,
       2,
       {f.at(0, 0), kRegionFill, kRegionFill, kRegionFill}},
      {"just inside",
       kIdentity,
       {0, 0, 2.9999, 1.9999},
       2,
       2,
       {f.at(0, 0), f.at(3, 0), f.at(0, 2), f.at(3, 2)}},
      {"zero width and height",
       kIdentity,
       {1.5, 0, 0, 0},
       3,
       2,
       {halfway, halfway, halfway, halfway}},
      {"negative coordinates",
       kIdentity,
       {-1, -1, 1, 1},
       2,
       2,
       {kRegionFill, kRegionFill, kRegionFill, f.at(0, 0)}},
      {"behind the camera",
       {1, 0, 0, 0, 1, 0, 0, 0, -1},
       {0, 0, 1, 1},
       2,
       2,
       {kRegionFill, kRegionFill, kRegionFill, kRegionFill}},
      // w of exactly the limit counts as behind the camera, without projecting.
      {"w at the limit",
       {0, 0, 0, 0, 0, 0, 0, 0, 0.0001},
       {0, 0, 1, 1},
       2,
       2,
       {kRegionFill, kRegionFill, kRegionFill, kRegionFill}},
      {"not a number",
       {std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1},
       {0, 0, 1, 1},
       2,
       2,
       {kRegionFill, kRegionFill, kRegionFill, kRegionFill}},
      // Plane millimetres at half a pixel each, shifted by one pixel.
      {"scaled and shifted",
       {0.5, 0, 1, 0, 0.5, 0, 0, 0, 1},
       {0, 0, 3.9998, 3.9998},
       2,
       2,
       {f.at(1, 0), f.at(3, 0), f.at(1, 2), f.at(3, 2)}},
  };
  for (const auto& c : cases) {
    auto out = warp_rgb_roi_pixels(f.view(), c.h, c.region, c.out_w, c.out_h);
    ASSERT_TRUE(out) << c.name;
    // Checked with ASSERT because pixel() below reads by offset and would run off the end of a
    // shorter vector.
    ASSERT_EQ(out->size(), std::size_t{c.out_w} * c.out_h * 3) << c.name;
    const std::uint32_t r = c.out_w - 1, b = c.out_h - 1;
    EXPECT_EQ(pixel(*out, c.out_w, 0, 0), c.corners[0]) << c.name;
    EXPECT_EQ(pixel(*out, c.out_w, r, 0), c.corners[1]) << c.name;
    EXPECT_EQ(pixel(*out, c.out_w, 0, b), c.corners[2]) << c.name;
    EXPECT_EQ(pixel(*out, c.out_w, r, b), c.corners[3]) << c.name;
  }

  // A negative w everywhere gives a uniform picture, whatever the region.
  auto behind =
      warp_rgb_roi_pixels(f.view(), {1, 0, 0, 0, 1, 0, 0.01, 0, -5}, {-50, -50, 90, 90}, 17, 9);
  ASSERT_TRUE(behind);
  // The region spans x from -50 to 40, so w = 0.01x - 5 goes from -5.5 to -4.6 and never reaches
  // zero. Byte i belongs to channel i % 3.
  for (std::size_t i = 0; i < behind->size(); ++i) ASSERT_EQ((*behind)[i], kRegionFill[i % 3]);
}

// One side below 2 is enough for a refusal. The product 65536 * 65536 is 2^32, which wraps to 0 in
// 32 bits, so this size would look like an empty picture to a check done in that width.
TEST(SheetWarp, RegionSizeRefusalsAndJpeg) {
  const Frame f = small_frame();
  struct Case {
    std::uint32_t w, h;
    std::string message;
  };
  for (const auto& c :
       std::vector<Case>{{1, 5, "a region picture needs at least 2 x 2 pixels, not 1 x 5"},
                         {5, 0, "a region picture needs at least 2 x 2 pixels, not 5 x 0"},
                         {65536, 65536, "a region picture of 65536 x 65536 pixels is too large"}}) {
    auto refused = warp_rgb_roi_to_jpeg(f.view(), kIdentity, {0, 0, 1, 1}, c.w, c.h);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }

  // Only the size is compared after decoding, because JPEG is lossy and the pixel values need not
  // come back exactly.
  auto jpeg = warp_rgb_roi_to_jpeg(f.view(), kIdentity, {0, 0, 2, 1}, 320, 416);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  auto decoded = sorvik_image::decode_rgb(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 320);
  EXPECT_EQ(decoded->height, 416);
}

TEST(SheetWarp, QuadCoversTheSheetEdgeToEdge) {
  // Two frame pixels per millimetre: the sheet's right and bottom edges land
  // exactly on the frame's last column and row, which take the fill.
  const Rgb grey = {10, 20, 30};
  // The sheet is 148 x 210 plane millimetres, so at 2 pixels per millimetre its far edges fall on
  // column 296 and row 420, the last ones of a 297 x 421 frame.
  const Frame exact = uniform_frame(297, 421, grey);
  const auto out = warp_rgb_quad_pixels(exact.view(), {2, 0, 0, 0, 2, 0, 0, 0, 1});
  // 520 * 738 pixels of three bytes each.
  ASSERT_EQ(out.size(), 1'151'280u);
  for (std::uint32_t y = 0; y < kSheetWarpHeight; ++y)
    for (std::uint32_t x = 0; x < kSheetWarpWidth; ++x) {
      // With a uniform frame a blended sample has the frame's own colour, so every pixel must be
      // exactly grey or exactly the fill, and only the last column and row are fill.
      const bool edge = x == kSheetWarpWidth - 1 || y == kSheetWarpHeight - 1;
      ASSERT_EQ(pixel(out, kSheetWarpWidth, x, y), edge ? kSheetFill : grey) << x << "," << y;
    }

  // A sheet wholly inside a camera frame: no fill anywhere, and its corners
  // land on the mapped corners (3 px/mm from (100, 50) to (544, 680)).
  Frame camera{1280, 720, {}};
  // Red and green follow the position, staying below 160 and 180, so they fit a byte. Blue is zero
  // everywhere, while the sheet fill has blue 242.
  for (std::uint32_t y = 0; y < camera.height; ++y)
    for (std::uint32_t x = 0; x < camera.width; ++x)
      camera.pixels.insert(camera.pixels.end(),
                           {static_cast<std::uint8_t>(x / 8), static_cast<std::uint8_t>(y / 4), 0});
  const auto inside = warp_rgb_quad_pixels(camera.view(), {3, 0, 100, 0, 3, 50, 0, 0, 1});
  // Starts at 2 and steps by 3 to visit the blue bytes only; a single filled pixel would show up
  // as a value other than zero.
  for (std::size_t i = 2; i < inside.size(); i += 3) ASSERT_EQ(inside[i], 0) << i / 3;
  EXPECT_EQ(pixel(inside, kSheetWarpWidth, 0, 0), camera.at(100, 50));
  // The last output pixel is plane point (148, 210), which maps to 3 * 148 + 100 = 544 and 3 * 210
  // + 50 = 680.
  EXPECT_EQ(pixel(inside, kSheetWarpWidth, 519, 737), camera.at(544, 680));
  EXPECT_EQ(pixel(inside, kSheetWarpWidth, 519, 0), camera.at(544, 50));

  auto jpeg = warp_rgb_quad_to_jpeg(camera.view(), {3, 0, 100, 0, 3, 50, 0, 0, 1});
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(sorvik_image::read_image_size(*jpeg).width, 520);
  EXPECT_EQ(sorvik_image::read_image_size(*jpeg).height, 738);
}

// The sheet pass differs from the region pass at w near zero: it copies the frame's top-left pixel
// where the region pass paints its fill.
TEST(SheetWarp, QuadNearZeroWAndTinyFrames) {
  const Frame f = small_frame();
  const PlaneHomography flat = {1, 0, 0, 0, 1, 0, 0, 0, 0};  // w = 0 everywhere
  struct Case {
    const char* name;
    Frame frame;
    PlaneHomography h;
    Rgb every_pixel;
  };
  // Frame checks win over the w rule: with the same flat matrix a 1 x 1 frame gives the fill, not
  // its own pixel. One row or one column leaves no neighbour to blend with, so those frames are
  // all fill too. The short frame has 35 bytes where 4 * 3 * 3 = 36 are needed.
  const std::vector<Case> cases = {
      {"near-zero w copies the top-left pixel", f, flat, f.at(0, 0)},
      {"near-zero w on a 2 x 2 frame", uniform_frame(2, 2, {1, 2, 3}), flat, {1, 2, 3}},
      {"a w that is not a number is outside", f,
       PlaneHomography{1, 0, 0, 0, 1, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()},
       kSheetFill},
      {"a 1 x 1 frame", uniform_frame(1, 1, {1, 2, 3}), flat, kSheetFill},
      {"a one-row frame", uniform_frame(300, 1, {1, 2, 3}), kIdentity, kSheetFill},
      {"a one-column frame", uniform_frame(1, 300, {1, 2, 3}), kIdentity, kSheetFill},
      {"a frame shorter than its size", Frame{4, 3, std::vector<std::uint8_t>(35, 9)}, flat,
       kSheetFill},
  };
  for (const auto& c : cases) {
    const auto out = warp_rgb_quad_pixels(c.frame.view(), c.h);
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], c.every_pixel[i % 3]) << c.name << " at " << i / 3;
  }
}

// The score adds confidence times length for each line that counts. "Hello world" gives 11 * 0.9 =
// 9.9, and 40 letters at 0.5 are capped at 32 and give 16.
TEST(SheetText, OrientationScore) {
  using sorvik_apple_vision::TextLine;
  struct Case {
    const char* name;
    std::vector<TextLine> lines;
    double score;
  };
  // The minimum length is two bytes after trimming, but the length that scores is in characters:
  // "ệ" is three bytes, so it passes, and counts as one character. A confidence of exactly 0.3
  // still counts, 0.2999 does not.
  const std::vector<Case> cases = {
      {"empty", {}, 0.0},
      {"one-byte line ignored", {{"Hello world", 0.9, {}}, {"a", 0.99, {}}}, 9.9},
      {"at most 32 characters", {{std::string(40, 'x'), 0.5, {}}}, 16.0},
      {"characters, not bytes", {{"ệ", 0.8, {}}}, 0.8},
      {"Unicode white space trimmed", {{"\u3000 ab\u00A0\n", 0.5, {}}, {" b\u2003", 0.9, {}}}, 1.0},
      {"confidence threshold", {{"ab", 0.3, {}}, {"abcdef", 0.2999, {}}}, 0.6},
      {"not a number is ignored", {{"abc", std::nan(""), {}}}, 0.0},
  };
  // Compared with a tolerance because products such as 11 * 0.9 are not exact in binary floating
  // point.
  for (const auto& c : cases) EXPECT_NEAR(ocr_orientation_score(c.lines), c.score, 1e-9) << c.name;
}

// One letter from the table is enough to choose Vietnamese, and everything else, including empty
// text and bytes that are not UTF-8, falls back to English. Letters are matched as single code
// points, so a decomposed letter does not match. French ï and ç are not in the table, but é is.
TEST(SheetText, LanguageFromPrecomposedVietnameseLetters) {
  struct Case {
    std::string text;
    std::string_view language;
  };
  for (const auto& c : std::vector<Case>{{"Xin chào", "vi-VN"},
                                         {"Xin chao", "en-US"},
                                         {"ĐI", "vi-VN"},
                                         {"", "en-US"},
                                         {"NGƯỜI", "vi-VN"},
                                         {"Ỵ", "vi-VN"},
                                         {"café", "vi-VN"},  // é is one of the toned vowels
                                         {"naïve façade", "en-US"},
                                         // e + circumflex + dot below, decomposed
                                         {"e\u0302\u0323", "en-US"},
                                         {"\xFF\xFE", "en-US"}}) {
    EXPECT_EQ(detect_text_language(c.text), c.language) << c.text;
  }

  const auto letters = vietnamese_letters();
  // Twelve vowels with six tone forms each make 72; without the six plain ASCII ones and with đ
  // added that is 67, and twice that for both cases is 134.
  EXPECT_EQ(letters.size(), 134u);
  // A set drops repeats, so an equal size proves that no letter is listed twice.
  EXPECT_EQ(std::set<char32_t>(letters.begin(), letters.end()).size(), 134u);
  // An ASCII letter in the table would make plain English text count as Vietnamese.
  for (char32_t c : letters) EXPECT_GT(c, 0x7Fu) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace sorvik::lab
