#include "apple_vision/sheet_warp.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sorvik_common/text.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// Paper white outside the frame for the sheet; dark for a region, so that
// what the camera did not see stands out from the paper.
constexpr Rgb kSheetFill = {250, 248, 242};
constexpr Rgb kRegionFill = {30, 34, 40};
constexpr double kSheetWidthMm = 148.0;
constexpr double kSheetHeightMm = 210.0;
constexpr double kNearZeroW = 1e-9;
constexpr double kBehindCameraW = 0.0001;
constexpr double kMinLineConfidence = 0.3;
constexpr std::size_t kMaxCountedChars = 32;

// Rounds a non-negative sample half away from zero, without a libm call
// per channel (the fraction is exact for values this small).
inline std::uint8_t round_channel(double v) {
  const auto whole = static_cast<unsigned>(static_cast<int>(v));
  const unsigned rounded = whole + (v - static_cast<double>(whole) >= 0.5 ? 1u : 0u);
  return static_cast<std::uint8_t>(std::min(rounded, 255u));
}

// Byte levels as doubles: a table load is cheaper here than a conversion.
constexpr auto kLevels = [] {
  std::array<double, 256> levels{};
  for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<double>(i);
  return levels;
}();

// Reads one frame bilinearly. A frame under 2 × 2 pixels, or with fewer
// bytes than its size says, is treated as having nothing to sample. Fields
// are plain values, and samples are stored only once all three channels are
// computed, so byte stores do not force reloads of the frame's fields.
class FrameSampler {
 public:
  explicit FrameSampler(const RgbFrame& frame)
      : data_(frame.pixels.data()),
        stride_(std::size_t{frame.width} * 3),
        usable_(frame.width >= 2 && frame.height >= 2 &&
                frame.pixels.size() / 3 / frame.width >= frame.height),
        max_x_(static_cast<double>(frame.width) - 1.0),
        max_y_(static_cast<double>(frame.height) - 1.0) {}

  // The right and bottom bounds are strict so x0 + 1 and y0 + 1 stay inside;
  // a not-a-number position fails every comparison and takes the fill.
  Rgb sample(double sx, double sy, const Rgb& fill) const {
    if (!(usable_ && sx >= 0.0 && sy >= 0.0 && sx < max_x_ && sy < max_y_)) return fill;
    // Both are non-negative here, so truncation is the floor.
    // Through a signed type: a double-to-unsigned conversion costs a branch.
    const auto x0 = static_cast<std::size_t>(static_cast<std::int64_t>(sx));
    const auto y0 = static_cast<std::size_t>(static_cast<std::int64_t>(sy));
    const double fx = sx - static_cast<double>(x0), fy = sy - static_cast<double>(y0);
    const std::uint8_t* p00 = data_ + y0 * stride_ + x0 * 3;
    const std::uint8_t* p10 = p00 + 3;
    const std::uint8_t* p01 = p00 + stride_;
    const std::uint8_t* p11 = p01 + 3;
    const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    const auto channel = [&](std::size_t c) {
      return round_channel(w00 * kLevels[p00[c]] + w10 * kLevels[p10[c]] + w01 * kLevels[p01[c]] +
                           w11 * kLevels[p11[c]]);
    };
    return {channel(0), channel(1), channel(2)};
  }

 private:
  const std::uint8_t* data_;
  std::size_t stride_;
  bool usable_;
  double max_x_, max_y_;
};

void store(std::uint8_t* px, const Rgb& rgb) {
  px[0] = rgb[0];
  px[1] = rgb[1];
  px[2] = rgb[2];
}

// Visits every (row, column) of a width × height picture tile by tile; each
// pixel is computed on its own, so the order changes nothing but the cache.
template <typename Fn>
void for_each_tile(std::uint32_t width, std::uint32_t height, Fn&& fn) {
  constexpr std::uint32_t kTileRows = 32, kTileColumns = 64;
  for (std::uint32_t ti = 0; ti < height; ti += kTileRows)
    for (std::uint32_t tj = 0; tj < width; tj += kTileColumns)
      for (std::uint32_t i = ti; i < std::min(height, ti + kTileRows); ++i)
        for (std::uint32_t j = tj; j < std::min(width, tj + kTileColumns); ++j) fn(i, j);
}

Result<std::vector<std::uint8_t>> to_jpeg(const std::vector<std::uint8_t>& pixels,
                                          std::uint32_t width, std::uint32_t height) {
  return sorvik_image::encode_jpeg(pixels, static_cast<int>(width), static_cast<int>(height),
                                   sorvik_image::PixelLayout::rgb, kWarpJpegQuality);
}

// Lower-case forms: the seven letters of their own, then each vowel with the
// grave, acute, hook above, tilde and dot below tones; upper-case likewise.
constexpr std::u32string_view kLowerLetters =
    U"ăâđêôơư"
    U"àáảãạ"
    U"ằắẳẵặ"
    U"ầấẩẫậ"
    U"èéẻẽẹ"
    U"ềếểễệ"
    U"ìíỉĩị"
    U"òóỏõọ"
    U"ồốổỗộ"
    U"ờớởỡợ"
    U"ùúủũụ"
    U"ừứửữự"
    U"ỳýỷỹỵ";
constexpr std::u32string_view kUpperLetters =
    U"ĂÂĐÊÔƠƯ"
    U"ÀÁẢÃẠ"
    U"ẰẮẲẴẶ"
    U"ẦẤẨẪẬ"
    U"ÈÉẺẼẸ"
    U"ỀẾỂỄỆ"
    U"ÌÍỈĨỊ"
    U"ÒÓỎÕỌ"
    U"ỒỐỔỖỘ"
    U"ỜỚỞỠỢ"
    U"ÙÚỦŨỤ"
    U"ỪỨỬỮỰ"
    U"ỲÝỶỸỴ";

const std::array<char32_t, kLowerLetters.size() + kUpperLetters.size()>& sorted_letters() {
  static const auto letters = [] {
    std::array<char32_t, kLowerLetters.size() + kUpperLetters.size()> all{};
    auto end = std::copy(kLowerLetters.begin(), kLowerLetters.end(), all.begin());
    std::copy(kUpperLetters.begin(), kUpperLetters.end(), end);
    std::sort(all.begin(), all.end());
    return all;
  }();
  return letters;
}

}  // namespace

std::vector<std::uint8_t> warp_rgb_quad_pixels(const RgbFrame& frame,
                                               const PlaneHomography& homography) {
  const FrameSampler sampler(frame);
  const PlaneHomography h = homography;  // a local copy the pixel stores cannot alias
  // Row 0 and the last row fall on the sheet's top and bottom edges, and
  // likewise the first and last columns on its sides. The column positions
  // are the same on every row, so they are worked out once.
  std::array<double, kSheetWarpWidth> xs;
  for (std::uint32_t j = 0; j < kSheetWarpWidth; ++j)
    xs[j] = j * kSheetWidthMm / (kSheetWarpWidth - 1);
  std::vector<std::uint8_t> out(std::size_t{kSheetWarpWidth} * kSheetWarpHeight * 3);
  // In tiles, so that a sheet lying across the frame (output rows running
  // down frame columns) still finds its source rows in cache.
  for_each_tile(kSheetWarpWidth, kSheetWarpHeight, [&](std::uint32_t i, std::uint32_t j) {
    const double y = i * kSheetHeightMm / (kSheetWarpHeight - 1);
    const double x = xs[j];
    const double w = h[6] * x + h[7] * y + h[8];
    // Only a w near zero stands for the top-left pixel; a w that is not a
    // number projects to no position and takes the fill.
    double sx = 0.0, sy = 0.0;
    if (!(std::abs(w) < kNearZeroW)) {
      sx = (h[0] * x + h[1] * y + h[2]) / w;
      sy = (h[3] * x + h[4] * y + h[5]) / w;
    }
    store(out.data() + (std::size_t{i} * kSheetWarpWidth + j) * 3,
          sampler.sample(sx, sy, kSheetFill));
  });
  return out;
}

Result<std::vector<std::uint8_t>> warp_rgb_roi_pixels(const RgbFrame& frame,
                                                      const PlaneHomography& homography,
                                                      const PlaneRegion& region,
                                                      std::uint32_t out_width,
                                                      std::uint32_t out_height) {
  if (out_width < 2 || out_height < 2)
    return fail("a region picture needs at least 2 x 2 pixels, not " + std::to_string(out_width) +
                " x " + std::to_string(out_height));
  const std::uint64_t count = std::uint64_t{out_width} * out_height;
  if (count > static_cast<std::uint64_t>(sorvik_image::kMaxDecodedPixels))
    return fail("a region picture of " + std::to_string(out_width) + " x " +
                std::to_string(out_height) + " pixels is too large");

  const FrameSampler sampler(frame);
  const PlaneHomography h = homography;
  const double dx = region[2] / (out_width - 1);
  const double dy = region[3] / (out_height - 1);
  std::vector<std::uint8_t> out(count * 3);
  for_each_tile(out_width, out_height, [&](std::uint32_t i, std::uint32_t j) {
    const double y = region[1] + i * dy;
    const double x = region[0] + j * dx;
    std::uint8_t* px = out.data() + (std::size_t{i} * out_width + j) * 3;
    const double w = h[6] * x + h[7] * y + h[8];
    if (w <= kBehindCameraW) {  // behind the camera or at infinity
      store(px, kRegionFill);
      return;
    }
    store(px, sampler.sample((h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w,
                             kRegionFill));
  });
  return out;
}

Result<std::vector<std::uint8_t>> warp_rgb_quad_to_jpeg(const RgbFrame& frame,
                                                        const PlaneHomography& h) {
  return to_jpeg(warp_rgb_quad_pixels(frame, h), kSheetWarpWidth, kSheetWarpHeight);
}

Result<std::vector<std::uint8_t>> warp_rgb_roi_to_jpeg(const RgbFrame& frame,
                                                       const PlaneHomography& h,
                                                       const PlaneRegion& region,
                                                       std::uint32_t out_width,
                                                       std::uint32_t out_height) {
  auto pixels = warp_rgb_roi_pixels(frame, h, region, out_width, out_height);
  if (!pixels) return fail(std::move(pixels).error());
  return to_jpeg(*pixels, out_width, out_height);
}

double ocr_orientation_score(std::span<const sorvik_apple_vision::TextLine> lines) {
  double score = 0.0;
  for (const auto& line : lines) {
    if (!(line.confidence >= kMinLineConfidence)) continue;
    const std::string_view text = trim_unicode(line.text);
    if (text.size() < 2) continue;
    score +=
        line.confidence * static_cast<double>(std::min(decode_utf8(text).size(), kMaxCountedChars));
  }
  return score;
}

std::span<const char32_t> vietnamese_letters() {
  return sorted_letters();
}

std::string_view detect_text_language(std::string_view text) {
  const auto& letters = sorted_letters();
  for (char32_t c : decode_utf8(text))
    if (std::binary_search(letters.begin(), letters.end(), c)) return "vi-VN";
  return "en-US";
}

}  // namespace sorvik::lab
