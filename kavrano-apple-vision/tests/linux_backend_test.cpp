// The Linux platform's own conversions: pixel results into the platform
// convention, image headers, and the voice table.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "extraction.hpp"
#include "linux/face_dlib.hpp"
#include "linux/image_decode.hpp"
#include "linux/system_services.hpp"

namespace kavrano_vision::linux_backend {
namespace {

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(KAV_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LinuxBackend, FacePixelsComeBackAsTheirTopLeftNormalisedPositions) {
  // 68 points spread over a 200 x 100 image, box (40, 20)-(140, 90).
  std::vector<PixelPoint> parts;
  for (int i = 0; i < 68; ++i) parts.push_back({40.0 + i, 20.0 + i});
  FaceObservation obs = face_observation_from_pixels(40, 20, 140, 90, parts, 0.0, 200, 100);
  EXPECT_NEAR(obs.confidence, 0.75f, 0.001f);
  RawFaceLandmarks face = extract_raw_face(obs);
  EXPECT_DOUBLE_EQ(face.bbox.x, 0.2);
  EXPECT_DOUBLE_EQ(face.bbox.y, 0.2);
  EXPECT_DOUBLE_EQ(face.bbox.w, 0.5);
  EXPECT_DOUBLE_EQ(face.bbox.h, 0.7);
  ASSERT_EQ(face.face_contour.size(), 17u);
  EXPECT_EQ(face.face_contour[0], (NormPoint{0.2, 0.2}));
  EXPECT_EQ(face.face_contour[16], (NormPoint{0.28, 0.36}));
  // Point 36, the first of the subject's right eye.
  EXPECT_EQ(face.right_eye.front(), (NormPoint{0.38, 0.56}));
  EXPECT_EQ(face.outer_lips.size(), 12u);
  EXPECT_EQ(face.inner_lips.back(), (NormPoint{0.535, 0.87}));
  EXPECT_FALSE(face.left_pupil);
}

TEST(LinuxBackend, ImageSizesFromHeadersAndTheDecodeCap) {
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

TEST(LinuxBackend, EspeakVoiceTable) {
  auto voices = parse_espeak_voices(
      "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
      " 5  vi              --/M      Vietnamese_(Northern) aav/vi               \n"
      " 5  vi-vn-x-south   --/M      Vietnamese_(Southern) aav/vi-VN-x-south    \n"
      "\n");
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[0].name, "Vietnamese (Northern)");
  EXPECT_EQ(voices[0].language, "vi");
  EXPECT_EQ(voices[1].language, "vi-vn-x-south");
}

}  // namespace
}  // namespace kavrano_vision::linux_backend
