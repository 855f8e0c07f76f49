// The codec's format sniffing, header sizes, decode cap and JPEG encoding.

#include "sorvik_image/image_codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>

namespace sorvik_image {
namespace {

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(SORVIK_IMAGE_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ImageCodec, SizesFromHeadersAndTheDecodeCap) {
  EXPECT_EQ(read_image_size(fixture("astronaut_640x480.jpg")).width, 640);
  EXPECT_EQ(read_image_size(fixture("printed_text.png")).height, 200);
  std::vector<std::uint8_t> junk = {'G', 'I', 'F', '8'};
  EXPECT_EQ(read_image_size(junk).width, 0);
  EXPECT_FALSE(decode_gray(junk));

  auto gray = decode_gray(fixture("printed_text.png"));
  ASSERT_TRUE(gray);
  EXPECT_EQ(gray->pixels.size(), 640u * 200u);
  EXPECT_EQ(gray->pixels[0], 255);

  // A valid PNG header declaring 60000 x 60000 pixels is refused before any allocation.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N',  'G',  '\r', '\n', 0x1A, '\n', 0,    0,
                                   0,    13,  'I',  'H',  'D',  'R',  0,    0,    0xEA, 0x60,
                                   0,    0,   0xEA, 0x60, 8,    0,    0,    0,    0};
  uLong crc = crc32(0, png.data() + 12, 17);
  for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>((crc >> shift) & 0xff));
  EXPECT_EQ(read_image_size(png).width, 60000);
  auto refused = decode_gray(png);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the image is too large to decode");

  // A side past 2^31 - 1 is an invalid header: unreadable, size 0.
  png[16] = png[17] = png[18] = png[19] = 0xFF;
  EXPECT_EQ(read_image_size(png).width, 0);
}

TEST(ImageCodec, JpegRoundTripsEveryLayout) {
  // A 24 x 16 picture: left half one colour, right half another, so both the
  // pixel values and the row/column order survive the trip.
  constexpr int kW = 24, kH = 16;
  struct Case {
    PixelLayout layout;
    std::vector<std::uint8_t> left, right;  // one pixel each
    int left_gray, right_gray;              // expected luma
  };
  const std::vector<Case> cases = {
      {PixelLayout::gray, {40}, {220}, 40, 220},
      {PixelLayout::rgb, {255, 0, 0}, {0, 0, 255}, 76, 29},
      {PixelLayout::rgba, {0, 255, 0, 0}, {255, 255, 255, 255}, 150, 255},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const auto& px = x < kW / 2 ? c.left : c.right;
        pixels.insert(pixels.end(), px.begin(), px.end());
      }
    auto jpeg = encode_jpeg(pixels, kW, kH, c.layout, 95);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    EXPECT_EQ(sniff_format(*jpeg), ImageFormat::jpeg);
    auto gray = decode_gray(*jpeg);
    ASSERT_TRUE(gray);
    ASSERT_EQ(gray->width, kW);
    ASSERT_EQ(gray->height, kH);
    // Away from the edge, where the blocks do not mix the halves.
    EXPECT_NEAR(gray->pixels[5 * kW + 2], c.left_gray, 3) << static_cast<int>(c.layout);
    EXPECT_NEAR(gray->pixels[10 * kW + 21], c.right_gray, 3) << static_cast<int>(c.layout);
  }

  // Quality changes the output; 1 and 100 are both usable.
  std::vector<std::uint8_t> noise(64 * 64);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 % 251);
  auto low = encode_jpeg(noise, 64, 64, PixelLayout::gray, 1);
  auto high = encode_jpeg(noise, 64, 64, PixelLayout::gray, 100);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
}

TEST(ImageCodec, JpegEncodingRefusesBadInput) {
  const std::vector<std::uint8_t> pixels(4 * 3 * 3);
  struct Case {
    int width, height;
    PixelLayout layout;
    int quality;
    const char* message;
  };
  const std::vector<Case> cases = {
      {0, 3, PixelLayout::gray, 80, "cannot encode a 0 x 3 image: both sides must be positive"},
      {4, -1, PixelLayout::gray, 80, "cannot encode a 4 x -1 image: both sides must be positive"},
      {8000, 5001, PixelLayout::gray, 80,
       "cannot encode a 8000 x 5001 image: it has more than 40000000 pixels"},
      {65536, 65536, PixelLayout::gray, 80,
       "cannot encode a 65536 x 65536 image: it has more than 40000000 pixels"},
      {4, 3, PixelLayout::rgba, 80,
       "cannot encode a 4 x 3 image: 36 bytes of pixels given, 48 needed"},
      {4, 3, PixelLayout::rgb, 0, "JPEG quality must be between 1 and 100, not 0"},
      {4, 3, PixelLayout::rgb, 101, "JPEG quality must be between 1 and 100, not 101"},
  };
  for (const auto& c : cases) {
    auto refused = encode_jpeg(pixels, c.width, c.height, c.layout, c.quality);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // Exactly enough bytes is accepted.
  EXPECT_TRUE(encode_jpeg(pixels, 4, 3, PixelLayout::rgb, 80));
}

}  // namespace
}  // namespace sorvik_image
