// The codec's format sniffing, header sizes and decode cap.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "sorvik_image/image_codec.hpp"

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

}  // namespace
}  // namespace sorvik_image
