#include "hitl_flywheel/hitl_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sorvik_common/base64.hpp"
#include "sorvik_cv/versioning.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A colour gradient, so scaling and re-encoding change the bytes.
Bytes camera_jpeg(int width, int height, int quality = 90) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
    }
  return sorvik_image::encode_jpeg(rgb, width, height, sorvik_image::PixelLayout::rgb, quality)
      .value();
}

std::string error_of(const Result<Bytes>& r) {
  return r ? "ok" : r.error().message();
}
std::string error_of(const Result<NormalizedJpeg>& r) {
  return r ? "ok" : r.error().message();
}

TEST(HitlFrameIntake, DecodesBase64AndDataUrls) {
  const Bytes jpeg = camera_jpeg(32, 32);
  const std::string b64 = encode_base64(jpeg);
  std::string wrapped;
  for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  std::string unpadded = encode_base64(Bytes{1, 2, 3, 4});
  ASSERT_EQ(unpadded, "AQIDBA==");
  unpadded.resize(6);
  std::string url_safe = encode_base64(Bytes{0xFB, 0xFF, 0xBF});
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {b64, "ok"},
      {" DATA:Image/JPG;Base64 ," + b64, "ok"},
      {"data:image/jpeg;base64," + wrapped, "ok"},
      {"  \n", "cam1JpegBase64 is empty."},
      {"data:image/png;base64," + b64, "cam1JpegBase64 must use image/jpeg base64 encoding."},
      {"data:image/jpeg;base64", "cam1JpegBase64 has malformed data URL header."},
      {"abc,def", "cam1JpegBase64 has invalid data URL prefix."},
      {"data:image/jpeg;base64, \r\n", "cam1JpegBase64 base64 payload is empty."},
      {unpadded, "cam1JpegBase64 contains invalid base64 data."},
      {url_safe, "cam1JpegBase64 contains invalid base64 data."},
      // The size bound holds before decoding, header included.
      {std::string(kFrameBase64MaxChars, 'A'),
       "cam1JpegBase64 decoded size (4718592 bytes) exceeds 4 MiB limit."},
      {std::string(kFrameBase64MaxChars + 1, 'A'),
       "cam1JpegBase64 exceeds maximum allowed encoded payload size."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(decode_jpeg_base64_input("cam1JpegBase64", c.text)), c.outcome)
        << c.text.substr(0, 40);
  EXPECT_EQ(decode_jpeg_base64_input("cam1JpegBase64", "data:image/jpeg;base64," + wrapped).value(),
            jpeg);
  EXPECT_EQ(error_of(decode_jpeg_base64_input("cam2JpegBase64",
                                              encode_base64(Bytes(kFrameMaxBytes + 1, 7)))),
            "cam2JpegBase64 decoded size (4194305 bytes) exceeds 4 MiB limit.");
}

TEST(HitlFrameIntake, ChecksBoundsBeforeNormalising) {
  struct Case {
    Bytes bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {{0xFF, 0xD8, 0xFF}, "cam1JpegBase64 byte length (3) outside safe bounds."},
      {{0x89, 'P', 'N', 'G'}, "cam1JpegBase64 must be a valid JPEG (missing SOI 0xFF 0xD8)."},
      {{0xFF, 0xD8, 0x00, 0x00, 0x00}, "cam1JpegBase64 must be encoded as JPEG."},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02}, "cam1JpegBase64 JPEG header dimensions are invalid."},
      {camera_jpeg(1920, 1200),
       "cam1JpegBase64 JPEG dimensions 1920x1200 outside safe bounds (16..=1920, <= 2.1 MP)."},
      {camera_jpeg(15, 100),
       "cam1JpegBase64 JPEG dimensions 15x100 outside safe bounds (16..=1920, <= 2.1 MP)."},
      {camera_jpeg(1921, 100),
       "cam1JpegBase64 JPEG dimensions 1921x100 outside safe bounds (16..=1920, <= 2.1 MP)."},
      {camera_jpeg(800, 16), "cam1JpegBase64 normalized dimensions 640x13 are too small."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(validate_and_normalize_jpeg_bytes(c.bytes, "cam1JpegBase64")), c.outcome);
}

TEST(HitlFrameIntake, StoresTheCanonicalReencodingAndReadsItBackExactly) {
  struct Case {
    int width, height;
    std::uint32_t stored_width, stored_height;
  };
  for (const Case c :
       {Case{1920, 1080, 640, 360}, Case{640, 480, 640, 480}, Case{100, 1900, 34, 640}}) {
    const Bytes upload = camera_jpeg(c.width, c.height, 95);
    auto frame = validate_and_normalize_jpeg_bytes(upload, "fallbackCam2Jpeg");
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->width, c.stored_width);
    EXPECT_EQ(frame->height, c.stored_height);
    EXPECT_NE(frame->jpeg_bytes, upload);
    EXPECT_EQ(frame->sha256,
              sorvik_cv::sha256_hex(std::span<const std::uint8_t>(frame->jpeg_bytes)));
    EXPECT_EQ(frame->rgba.size(), std::size_t{c.stored_width} * c.stored_height * 4);
    EXPECT_EQ(frame->gray, rgba_to_gray(frame->rgba, frame->width, frame->height));

    auto stored = decode_stored_canonical_jpeg_bytes(frame->jpeg_bytes, frame->sha256);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->jpeg_bytes, frame->jpeg_bytes);
    EXPECT_EQ(stored->rgba, frame->rgba);
    EXPECT_EQ(stored->gray, frame->gray);
    EXPECT_EQ(stored->width, frame->width);
  }
}

TEST(HitlStoredFrame, RefusesWithCodesInOrder) {
  const Bytes good = validate_and_normalize_jpeg_bytes(camera_jpeg(64, 48), "x").value().jpeg_bytes;
  Bytes changed = good;
  changed[changed.size() / 2] ^= 0x01;
  const Bytes not_jpeg{0xFF, 0xD8, 0x00, 0x00, 0x00};
  const Bytes no_header{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02};
  const Bytes too_big = camera_jpeg(1920, 1200);
  const Bytes whole = camera_jpeg(640, 480);
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 3));
  auto sha = [](const Bytes& b) { return sorvik_cv::sha256_hex(std::span<const std::uint8_t>(b)); };

  struct Case {
    Bytes bytes;
    std::string digest;
    std::string_view code;
  };
  const Case cases[] = {
      {{0xFF, 0xD8, 0xFF}, sha({0xFF, 0xD8, 0xFF}), "artifact_size_out_of_bounds"},
      {{0, 0, 0, 0}, "wrong", "corrupt_jpeg_missing_soi"},
      {changed, sha(good), "sha256_mismatch"},
      {not_jpeg, sha(not_jpeg), "corrupt_jpeg_wrong_format"},
      {no_header, sha(no_header), "corrupt_jpeg_invalid_dimensions"},
      {too_big, sha(too_big), "corrupt_jpeg_dimensions_out_of_bounds"},
      {cut, sha(cut), "corrupt_jpeg_decode_failed"},
  };
  for (const auto& c : cases) {
    auto read = decode_stored_canonical_jpeg_bytes(c.bytes, c.digest);
    ASSERT_FALSE(read) << c.code;
    EXPECT_EQ(read.error(), c.code);
  }
  // The same cut-off scan is refused at intake rather than stored.
  EXPECT_EQ(error_of(validate_and_normalize_jpeg_bytes(cut, "cam1JpegBase64")),
            "cam1JpegBase64 JPEG decode failed (corrupt or truncated).");
}

TEST(HitlStoredFrame, ResolvesPathsOnlyInsideTheSessionFrames) {
  const fs::path dir = "/data/lab-sessions/hitl-dataset/sessions";
  const std::string s = "hitl_sess_1_0000abcd";
  const std::string prefix = "lab-sessions/hitl-dataset/sessions/" + s + "/frames/";
  EXPECT_EQ(session_frame_rel_path(s, "smp_2_1_cam1.jpg"), prefix + "smp_2_1_cam1.jpg");
  EXPECT_EQ(resolve_session_frame_path_in_dir(dir, s, prefix + "smp_2_1_cam1.jpg").value(),
            dir / s / "frames" / "smp_2_1_cam1.jpg");
  const std::string name160 = std::string(156, 'a') + ".jpg";
  EXPECT_TRUE(resolve_session_frame_path_in_dir(dir, s, prefix + name160));

  struct Case {
    std::string session, rel;
    std::string_view code;
  };
  const Case cases[] = {
      {s, prefix + "a" + name160, "invalid_artifact_filename"},
      {s, prefix + "a/b.jpg", "invalid_artifact_filename"},
      {s, prefix + "..x.jpg", "invalid_artifact_filename"},
      {s, prefix + "a.JPG", "invalid_artifact_filename"},
      {s, prefix + "a\\b.jpg", "invalid_artifact_filename"},
      {s, prefix, "invalid_artifact_filename"},
      {s, "lab-sessions/hitl-dataset/sessions/hitl_sess_2_0000abcd/frames/a.jpg",
       "invalid_artifact_rel_path"},
      {s, "/" + prefix + "a.jpg", "invalid_artifact_rel_path"},
      {"a/b", "lab-sessions/hitl-dataset/sessions/a/b/frames/a.jpg", "invalid_session_id"},
      {"a..b", "lab-sessions/hitl-dataset/sessions/a..b/frames/a.jpg", "invalid_session_id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_session_frame_path_in_dir(dir, c.session, c.rel).error(), c.code) << c.rel;
}

TEST(HitlFramePixels, GreyWeightsAndDataUrl) {
  const Bytes rgba = {255, 255, 255, 0,   255, 0,   0,   9,   0, 255, 0,
                      9,   0,   0,   255, 9,   128, 128, 128, 1, 7,   7};
  EXPECT_EQ(rgba_to_gray(rgba, 3, 2), (Bytes{255, 76, 149, 28, 128}));
  EXPECT_EQ(rgba_to_gray(rgba, 1, 2), (Bytes{255, 76}));
  EXPECT_EQ(jpeg_to_data_url(Bytes{0xFF, 0xD8}), "data:image/jpeg;base64,/9g=");
}

}  // namespace
}  // namespace sorvik::lab
