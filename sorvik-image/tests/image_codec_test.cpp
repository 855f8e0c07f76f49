// The codec's format sniffing, header sizes, decode cap and JPEG encoding.

#include "sorvik_image/image_codec.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <zlib.h>

// jpeglib.h leaves FILE to its includer.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "sorvik_image_test_support/ink_jpeg.hpp"

namespace sorvik_image {
namespace {

std::vector<std::uint8_t> as_vector(const PixelBytes& pixels) {
  return {pixels.begin(), pixels.end()};
}

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(SORVIK_IMAGE_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG signature and a valid IHDR declaring 60000 x 60000 pixels, and nothing else.
std::vector<std::uint8_t> huge_png_header() {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N',  'G',  '\r', '\n', 0x1A, '\n', 0,    0,
                                   0,    13,  'I',  'H',  'D',  'R',  0,    0,    0xEA, 0x60,
                                   0,    0,   0xEA, 0x60, 8,    0,    0,    0,    0};
  uLong crc = crc32(0, png.data() + 12, 17);
  for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>((crc >> shift) & 0xff));
  return png;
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
  auto png = huge_png_header();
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

// Side-by-side halves, red on the left and blue on the right.
std::vector<std::uint8_t> red_blue_rgb(int w, int h) {
  std::vector<std::uint8_t> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool left = x < w / 2;
      px.insert(px.end(), {static_cast<std::uint8_t>(left ? 255 : 0), 0,
                           static_cast<std::uint8_t>(left ? 0 : 255)});
    }
  return px;
}

TEST(ImageCodec, ColourDecodingOfEveryFormat) {
  auto jpeg = encode_jpeg(red_blue_rgb(32, 16), 32, 16, PixelLayout::rgb, 95);
  ASSERT_TRUE(jpeg);
  auto rgb = decode_rgb(*jpeg);
  auto rgba = decode_rgba(*jpeg);
  ASSERT_TRUE(rgb && rgba) << (rgb ? rgba.error().message() : rgb.error().message());
  ASSERT_EQ(rgb->width, 32);
  ASSERT_EQ(rgb->height, 16);
  ASSERT_EQ(rgb->pixels.size(), 32u * 16u * 3u);
  ASSERT_EQ(rgba->pixels.size(), 32u * 16u * 4u);
  const std::size_t left = (8 * 32 + 3), right = (8 * 32 + 28);  // away from the seam
  for (int c = 0; c < 3; ++c) {
    const int want_left = c == 0 ? 255 : 0, want_right = c == 2 ? 255 : 0;
    EXPECT_NEAR(rgb->pixels[left * 3 + c], want_left, 8) << c;
    EXPECT_NEAR(rgb->pixels[right * 3 + c], want_right, 8) << c;
    EXPECT_EQ(rgba->pixels[left * 4 + c], rgb->pixels[left * 3 + c]) << c;
  }
  EXPECT_EQ(rgba->pixels[right * 4 + 3], 255);

  // A 3 x 1 PNG: opaque green, fully transparent black, half-transparent red.
  const std::uint8_t straight[] = {0, 255, 0, 255, 0, 0, 0, 0, 255, 0, 0, 128};
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, straight, 0, nullptr));
  std::vector<std::uint8_t> png(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, straight, 0, nullptr));
  png.resize(size);
  auto png_rgba = decode_rgba(png);
  ASSERT_TRUE(png_rgba);
  EXPECT_EQ(as_vector(png_rgba->pixels),
            std::vector<std::uint8_t>(std::begin(straight), std::end(straight)));
  auto png_rgb = decode_rgb(png);
  ASSERT_TRUE(png_rgb);
  // Colour drops the alpha and keeps the samples under it, transparent or not.
  EXPECT_EQ(as_vector(png_rgb->pixels), (std::vector<std::uint8_t>{0, 255, 0, 0, 0, 0, 255, 0, 0}));
  // Grey still lays transparent parts on white, as on paper.
  auto png_grey = decode_gray(png);
  ASSERT_TRUE(png_grey);
  EXPECT_EQ(png_grey->pixels[1], 255);
  // Both from one decode: the same colour, and grey on white.
  auto both = decode_rgb_and_gray(png);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->rgb.pixels, png_rgb->pixels);
  EXPECT_EQ(both->gray.pixels[1], 255);
  auto jpeg_both = decode_rgb_and_gray(*jpeg);
  ASSERT_TRUE(jpeg_both);
  EXPECT_EQ(jpeg_both->rgb.pixels, rgb->pixels);

  // 16-bit samples scale to 8 bits as they are, with no gamma step: a grey
  // PNG of 32768 and 16384 reads as 128 and 64.
  {
    std::vector<std::uint8_t> deep = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&deep](const char* type, std::vector<std::uint8_t> data) {
      const auto n = static_cast<std::uint32_t>(data.size());
      for (int shift : {24, 16, 8, 0}) deep.push_back(static_cast<std::uint8_t>(n >> shift));
      std::vector<std::uint8_t> typed(type, type + 4);
      typed.insert(typed.end(), data.begin(), data.end());
      deep.insert(deep.end(), typed.begin(), typed.end());
      const uLong crc = crc32(0, typed.data(), static_cast<uInt>(typed.size()));
      for (int shift : {24, 16, 8, 0}) deep.push_back(static_cast<std::uint8_t>(crc >> shift));
    };
    chunk("IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 16, 0, 0, 0, 0});
    const std::uint8_t row[] = {0, 0x80, 0x00, 0x40, 0x00};
    std::vector<std::uint8_t> packed(compressBound(sizeof row));
    uLongf packed_size = packed.size();
    ASSERT_EQ(compress(packed.data(), &packed_size, row, sizeof row), Z_OK);
    packed.resize(packed_size);
    chunk("IDAT", packed);
    chunk("IEND", {});
    auto grey = decode_gray(deep);
    ASSERT_TRUE(grey) << grey.error().message();
    EXPECT_EQ(as_vector(grey->pixels), (std::vector<std::uint8_t>{128, 64}));
    auto colour = decode_rgb(deep);
    ASSERT_TRUE(colour);
    EXPECT_EQ(as_vector(colour->pixels), (std::vector<std::uint8_t>{128, 128, 128, 64, 64, 64}));
  }

  // Lossless WebP comes back exactly, alpha included.
  std::uint8_t* webp_out = nullptr;
  const std::size_t webp_size = WebPEncodeLosslessRGBA(straight, 3, 1, 12, &webp_out);
  ASSERT_GT(webp_size, 0u);
  const std::vector<std::uint8_t> webp(webp_out, webp_out + webp_size);
  WebPFree(webp_out);
  auto webp_rgba = decode_rgba(webp);
  auto webp_rgb = decode_rgb(webp);
  ASSERT_TRUE(webp_rgba && webp_rgb);
  EXPECT_EQ(webp_rgba->pixels[0 * 4 + 1], 255);
  EXPECT_EQ(webp_rgba->pixels[2 * 4 + 0], 255);
  EXPECT_EQ(webp_rgba->pixels[2 * 4 + 3], 128);
  ASSERT_EQ(webp_rgb->pixels.size(), 9u);
  EXPECT_EQ(webp_rgb->pixels[1], 255);
}

// Decoded pixels start out unwritten, so the decoder must write every one,
// also for a scan cut short: the picture may not depend on what the buffer held.
TEST(ImageCodec, CutScanDecodesTheSameOverAnyBuffer) {
  std::vector<std::uint8_t> rgb(96 * 64 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 % 251);
  auto jpeg = encode_jpeg(rgb, 96, 64, PixelLayout::rgb, 90);
  ASSERT_TRUE(jpeg);
  const std::vector<std::uint8_t> cut(jpeg->begin(), jpeg->begin() + jpeg->size() * 3 / 5);
  for (auto [format, channels] : {std::pair{TJPF_GRAY, 1}, std::pair{TJPF_RGBA, 4}}) {
    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::uint8_t fill : {0x00, 0xA5}) {
      std::vector<std::uint8_t> out(96 * 64 * static_cast<std::size_t>(channels), fill);
      tjhandle tj = tjInitDecompress();
      ASSERT_NE(tj, nullptr);
      tjDecompress2(tj, cut.data(), cut.size(), out.data(), 96, 0, 64, format, TJFLAG_LIMITSCANS);
      tjDestroy(tj);
      pictures.push_back(std::move(out));
    }
    EXPECT_EQ(pictures[0], pictures[1]) << channels;
    std::vector<std::uint8_t> ours;
    if (channels == 1) {
      auto grey = decode_gray(cut);
      ASSERT_TRUE(grey);
      ours = as_vector(grey->pixels);
    } else {
      auto rgba = decode_rgba(cut);
      ASSERT_TRUE(rgba);
      ours = as_vector(rgba->pixels);
    }
    EXPECT_EQ(ours, pictures[0]) << channels;
  }
}

// Grey beside colour is decode_gray's grey, as near as each format allows.
TEST(ImageCodec, GreyBesideColourFollowsDecodeGray) {
  // Smooth colour ramps, saturated patches and an alpha ramp with opaque rows.
  const int w = 64, h = 48;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool patch = (x / 8 + y / 8) % 3 == 0;
      p[0] = static_cast<std::uint8_t>(patch ? (x / 8 % 2) * 255 : x * 4);
      p[1] = static_cast<std::uint8_t>(patch ? (y / 8 % 2) * 255 : y * 5);
      p[2] = static_cast<std::uint8_t>(patch ? 255 - (x / 8 % 2) * 255 : 255 - x * 2 - y);
      p[3] = static_cast<std::uint8_t>(y % 4 == 0 ? 255 : x * 4);
    }
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
  auto png_of = [&](const std::vector<std::uint8_t>& pixels, std::uint32_t format) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
  };
  auto webp_of = [&](bool lossless) {
    std::uint8_t* out = nullptr;
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out)
                                      : WebPEncodeRGB(rgb.data(), w, h, w * 3, 90, &out);
    std::vector<std::uint8_t> bytes(out, out + size);
    WebPFree(out);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int most;  // grey levels apart at most
  };
  const Case cases[] = {
      {"PNG", png_of(rgb, PNG_FORMAT_RGB), 0},
      {"PNG with alpha", png_of(rgba, PNG_FORMAT_RGBA), 6},
      {"grey PNG",
       png_of(std::vector<std::uint8_t>(rgb.begin(), rgb.begin() + w * h), PNG_FORMAT_GRAY), 0},
      {"lossless WebP with alpha", webp_of(true), 1},
      {"lossy WebP", webp_of(false), 10},
      {"JPEG", encode_jpeg(rgb, w, h, PixelLayout::rgb, 90).value(), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto both = decode_rgb_and_gray(c.bytes);
    auto grey = decode_gray(c.bytes);
    auto colour = decode_rgb(c.bytes);
    ASSERT_TRUE(both && grey && colour);
    EXPECT_EQ(both->rgb.pixels, colour->pixels);
    ASSERT_EQ(both->gray.pixels.size(), grey->pixels.size());
    // Clipped colour (JPEG, lossy WebP) moves a few edge pixels further.
    int most = 0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < grey->pixels.size(); ++i) {
      const int apart = std::abs(both->gray.pixels[i] - grey->pixels[i]);
      most = std::max(most, apart);
      off += apart > 1;
    }
    EXPECT_LE(most, c.most);
    EXPECT_LE(off, grey->pixels.size() / 10);
  }
}

TEST(ImageCodec, ColourDecodingRefusals) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  auto jpeg = encode_jpeg(red_blue_rgb(16, 16), 16, 16, PixelLayout::rgb, 90);
  ASSERT_TRUE(jpeg);
  std::vector<std::uint8_t> cut_jpeg(jpeg->begin(), jpeg->begin() + 4);
  const std::vector<Case> cases = {
      {huge_png_header(), "the image is too large to decode"},
      {{'G', 'I', 'F', '8', '9', 'a'}, "the data is not an image in a format that can be read"},
      {{}, "the data is not an image in a format that can be read"},
      {cut_jpeg, "the JPEG data could not be read: "},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, "the WebP data could not be read"},
  };
  for (const auto& c : cases) {
    auto rgb = decode_rgb(c.bytes);
    auto rgba = decode_rgba(c.bytes);
    ASSERT_FALSE(rgb) << c.message;
    ASSERT_FALSE(rgba) << c.message;
    EXPECT_EQ(rgb.error().message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(rgba.error().message(), rgb.error().message());
  }
}

// `jpeg` with its frame header (the first SOFn segment) changed by `edit`,
// which gets the segment's bytes after its length field.
template <typename Edit>
std::vector<std::uint8_t> with_frame_header(std::vector<std::uint8_t> jpeg, Edit edit) {
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    if (jpeg[at] != 0xFF) return {};
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      edit(jpeg.data() + at + 4);
      return jpeg;
    }
    at += 2 + length;
  }
  return {};
}

std::vector<std::uint8_t> claiming(std::vector<std::uint8_t> jpeg, int width, int height) {
  return with_frame_header(std::move(jpeg), [&](std::uint8_t* sof) {
    sof[1] = static_cast<std::uint8_t>(height >> 8);
    sof[2] = static_cast<std::uint8_t>(height);
    sof[3] = static_cast<std::uint8_t>(width >> 8);
    sof[4] = static_cast<std::uint8_t>(width);
  });
}

std::vector<std::uint8_t> tj_jpeg(const std::vector<std::uint8_t>& rgb, int w, int h, int flags,
                                  int subsamp = TJSAMP_420, int quality = 85) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> bytes;
  if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, quality, flags) == 0)
    bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// One flat grey level with Huffman tables made for it: a one-bit DC code and
// a one-bit end of block, the fewest bits a block can take.
std::vector<std::uint8_t> flat_optimised_grey(int side) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(side) * side, 77);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = cinfo.image_height = static_cast<JDIMENSION>(side);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = px.data() + std::size_t{cinfo.next_scanline} * static_cast<std::size_t>(side);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

TEST(ImageCodec, ClaimsTheBytesCannotCarryAreRefusedFromTheHeader) {
  const auto rgb = red_blue_rgb(160, 120);
  const auto baseline = claiming(tj_jpeg(rgb, 160, 120, 0), 6324, 6324);
  const auto progressive = claiming(tj_jpeg(rgb, 160, 120, TJFLAG_PROGRESSIVE), 6324, 6324);
  ASSERT_FALSE(baseline.empty());
  ASSERT_FALSE(progressive.empty());
  EXPECT_EQ(read_image_size(baseline).width, 6324);

  // Sequential Huffman data has a floor of two bits a block: a few kilobytes
  // cannot hold 40 megapixels, and no decoder allocates for them.
  EXPECT_TRUE(decode_demand(baseline).refused);
  const std::string too_short = "the JPEG data is too short for the picture size it declares";
  EXPECT_EQ(decode_gray(baseline).error().message(), too_short);
  EXPECT_EQ(decode_rgba(baseline).error().message(), too_short);
  EXPECT_EQ(decode_jpeg_gray_and_rgba(baseline).error().message(), too_short);

  // Progressive scans have no such floor: not refused, and what decoding it
  // keeps besides the pixels (every coefficient) is known beforehand.
  const DecodeDemand claimed = decode_demand(progressive);
  EXPECT_FALSE(claimed.refused);
  EXPECT_GE(claimed.working_bytes, std::size_t{6324} * 6324 * 3);
  EXPECT_EQ(decode_demand(fixture("astronaut_640x480.jpg")).working_bytes, 0u);

  // At the floor exactly, a picture is whole and decodes; a camera frame cut
  // to most of its bytes still decodes as before.
  const auto flat = flat_optimised_grey(1024);
  EXPECT_FALSE(decode_demand(flat).refused);
  auto grey = decode_gray(flat);
  ASSERT_TRUE(grey) << grey.error().chain();
  EXPECT_EQ(grey->pixels[12345], 77);
  auto cut = fixture("astronaut_640x480.jpg");
  cut.resize(cut.size() * 7 / 10);
  EXPECT_FALSE(decode_demand(cut).refused);
  EXPECT_TRUE(decode_rgba(cut));
}

TEST(ImageCodec, WhatAWebpDecodeHoldsBesideItsPixelsIsCounted) {
  const auto rgb = red_blue_rgb(101, 81);
  const auto encoded = [&](bool lossless) {
    std::uint8_t* out = nullptr;
    const std::size_t size = lossless ? WebPEncodeLosslessRGB(rgb.data(), 101, 81, 303, &out)
                                      : WebPEncodeRGB(rgb.data(), 101, 81, 303, 80, &out);
    std::vector<std::uint8_t> bytes(out, out + size);
    WebPFree(out);
    return bytes;
  };
  // Y, U and V planes for a grey read: 101 × 81 + 2 × 51 × 41; a lossless
  // picture's ARGB image besides, 4 bytes a pixel.
  EXPECT_EQ(decode_demand(encoded(false)).working_bytes, 12'363u);
  EXPECT_EQ(decode_demand(encoded(true)).working_bytes, 12'363u + 101u * 81 * 4);
}

TEST(ImageCodec, OneInputGivesOneErrorTextWhateverFailedBefore) {
  auto jpeg = encode_jpeg(red_blue_rgb(16, 16), 16, 16, PixelLayout::rgb, 90);
  ASSERT_TRUE(jpeg);
  const std::vector<std::uint8_t> soi_eoi = {0xFF, 0xD8, 0xFF, 0xD9};
  // The stream's tables up to its frame header, then EOI.
  std::vector<std::uint8_t> tables_only;
  for (std::size_t at = 2; at + 4 <= jpeg->size();) {
    if ((*jpeg)[at + 1] == 0xC0) {
      tables_only.assign(jpeg->begin(), jpeg->begin() + static_cast<std::ptrdiff_t>(at));
      tables_only.insert(tables_only.end(), {0xFF, 0xD9});
      break;
    }
    at += 2 + (std::size_t{(*jpeg)[at + 2]} << 8 | (*jpeg)[at + 3]);
  }
  ASSERT_FALSE(tables_only.empty());
  const auto texts = [&] {
    std::vector<std::string> out;
    for (EncodedBytes bytes : {EncodedBytes(soi_eoi), EncodedBytes(tables_only)})
      for (auto decode : {+[](EncodedBytes b) { return decode_gray(b).error().message(); },
                          +[](EncodedBytes b) { return decode_rgba(b).error().message(); }})
        out.push_back(decode(bytes));
    return out;
  };
  std::vector<std::string> fresh;
  std::thread([&] { fresh = texts(); }).join();
  for (const auto& text : fresh)
    EXPECT_EQ(text, "the JPEG data could not be read: no frame header gives its size");

  // Other failures on this thread leave the library's texts behind them.
  const std::vector<std::vector<std::uint8_t>> failures = {
      with_frame_header(*jpeg, [](std::uint8_t* sof) { sof[0] = 12; }),  // 12-bit samples
      {jpeg->begin(), jpeg->begin() + 4},
      {tables_only.begin(), tables_only.end() - 2},  // no frame header, no EOI
      {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 16, 0, 16, 1, 1, 0x11, 0, 0xFF, 0xD9},  // no scan
  };
  for (const auto& bad : failures) EXPECT_FALSE(decode_gray(bad));
  EXPECT_EQ(texts(), fresh);
}

TEST(ImageCodec, ScaledColourDecoding) {
  struct Case {
    ImageSize size;
    int min_width, min_height, eighths;
  };
  const Case cases[] = {
      {{6324, 6324}, 1280, 1280, 2}, {{4000, 3000}, 1280, 960, 3}, {{2560, 1440}, 1280, 720, 4},
      {{1920, 1080}, 1280, 720, 6},  {{1280, 720}, 1280, 720, 8},  {{1, 5000}, 1, 1280, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(jpeg_scale_covering(c.size, c.min_width, c.min_height), c.eighths)
        << c.size.width << "x" << c.size.height;
  EXPECT_EQ(scaled_size({1001, 667}, 3).width, 376);
  EXPECT_EQ(scaled_size({1001, 667}, 3).height, 251);

  const auto jpeg = tj_jpeg(red_blue_rgb(333, 211), 333, 211, 0);
  auto half = decode_rgba_scaled(jpeg, 4);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 167);
  EXPECT_EQ(half->height, 106);
  std::vector<std::uint8_t> expected(167u * 106u * 4);
  tjhandle tj = tjInitDecompress();
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), expected.data(), 167, 0, 106, TJPF_RGBA,
                          TJFLAG_LIMITSCANS),
            0);
  tjDestroy(tj);
  EXPECT_EQ(as_vector(half->pixels), expected);
  EXPECT_EQ(as_vector(decode_rgba_scaled(jpeg, 8)->pixels), as_vector(decode_rgba(jpeg)->pixels));
  const auto png = fixture("printed_text.png");
  EXPECT_EQ(decode_rgba_scaled(png, 2)->width, 640);
}

// Soft gradients with sharp edges, so that both the scaled inverse DCT and
// the MCU edges of a crop show in the pixels.
std::vector<std::uint8_t> scene_rgb(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      const bool disc = (x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (w * w) / 25;
      p[0] = static_cast<std::uint8_t>(disc ? 230 : x * 255 / std::max(w - 1, 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1));
      p[2] = static_cast<std::uint8_t>(((x / 9 + y / 7) % 2) ? 200 : 40);
    }
  return px;
}

// Pixels unlike their neighbours, where chroma upsampling with and without
// its smooth filter part by tens of levels.
std::vector<std::uint8_t> noise_rgb(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t state = 12345;
  for (std::uint8_t& v : px) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(state >> 24);
  }
  return px;
}

std::vector<std::uint8_t> scene_jpeg(int w, int h, int subsamp, int flags, bool noisy = false) {
  return tj_jpeg(noisy ? noise_rgb(w, h) : scene_rgb(w, h), w, h, flags, subsamp, 90);
}

// TurboJPEG's own decode of the whole picture at `eighths`/8.
std::vector<std::uint8_t> tj_scaled_rgb(const std::vector<std::uint8_t>& jpeg, int eighths) {
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  tjhandle tj = tjInitDecompress();
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace);
  const ImageSize scaled = scaled_size({w, h}, eighths);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(scaled.width * scaled.height * 3));
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), static_cast<int>(scaled.width),
                          0, static_cast<int>(scaled.height), TJPF_RGB, TJFLAG_LIMITSCANS),
            0);
  tjDestroy(tj);
  return out;
}

TEST(ImageCodec, AnAreaDecodeIsTheWholeScaledDecodeThere) {
  struct Case {
    const char* name;
    int width, height, subsamp, flags;
    bool noisy = false;
  };
  const Case cases[] = {
      {"4:2:0", 333, 211, TJSAMP_420, 0},
      {"4:2:2 odd sides", 101, 67, TJSAMP_422, 0},
      {"4:4:0", 95, 203, TJSAMP_440, 0},
      {"4:4:4", 130, 70, TJSAMP_444, 0},
      {"grey", 64, 48, TJSAMP_GRAY, 0},
      {"progressive 4:4:4", 150, 97, TJSAMP_444, TJFLAG_PROGRESSIVE},
      {"progressive 4:2:0", 97, 150, TJSAMP_420, TJFLAG_PROGRESSIVE},
      {"one MCU", 16, 16, TJSAMP_420, 0},
      {"one pixel", 1, 1, TJSAMP_420, 0},
      // Both edge columns' areas would need crops of 2 columns (the last
      // column's starts on an MCU's edge), too few for smooth upsampling.
      {"noisy 4:2:0", 34, 40, TJSAMP_420, 0, true},
  };
  for (const Case& c : cases) {
    const auto jpeg = scene_jpeg(c.width, c.height, c.subsamp, c.flags, c.noisy);
    ASSERT_FALSE(jpeg.empty()) << c.name;
    for (int eighths = 1; eighths <= 8; ++eighths) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(eighths) + "/8");
      const ImageSize scaled = scaled_size({c.width, c.height}, eighths);
      const int sw = static_cast<int>(scaled.width), sh = static_cast<int>(scaled.height);
      const auto whole = tj_scaled_rgb(jpeg, eighths);
      // The whole; corners; areas starting inside an MCU, on its edge and one
      // pixel before it; full-width strips (rows skipped, no crop); the first
      // and the last column.
      const PixelArea areas[] = {
          {0, 0, sw, sh},
          {0, 0, std::min(sw, 5), std::min(sh, 3)},
          {sw - std::min(sw, 7), sh - std::min(sh, 9), std::min(sw, 7), std::min(sh, 9)},
          {sw / 3, sh / 3, std::max(sw / 3, 1), std::max(sh / 3, 1)},
          {std::min(sw - 1, 8), std::min(sh - 1, 8), sw - std::min(sw - 1, 8), 1},
          {std::min(sw - 1, 15), std::min(sh - 1, 7), 1, sh - std::min(sh - 1, 7)},
          {0, sh / 2, sw, sh - sh / 2},
          {0, sh - 1, sw, 1},
          {0, 0, 1, sh},
          {sw - 1, 0, 1, sh},
      };
      for (const PixelArea& a : areas) {
        auto got = decode_jpeg_rgb_area(jpeg, eighths, a);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->width, a.width);
        ASSERT_EQ(got->height, a.height);
        bool same = true;
        for (int y = 0; y < a.height && same; ++y)
          same = std::equal(got->pixels.begin() + static_cast<std::ptrdiff_t>(y) * a.width * 3,
                            got->pixels.begin() + static_cast<std::ptrdiff_t>(y + 1) * a.width * 3,
                            whole.begin() + (static_cast<std::ptrdiff_t>(y + a.y) * sw + a.x) * 3);
        EXPECT_TRUE(same) << "area " << a.x << "," << a.y << " " << a.width << "x" << a.height;
      }
    }
  }
}

TEST(ImageCodec, AScaledDecodeIsCloseToTheFullDecodeResized) {
  // A camera photo: the scaled inverse DCT keeps what a resize of the whole keeps.
  const auto jpeg = fixture("handSrc.jpg");
  const auto full = decode_rgb(jpeg);
  ASSERT_TRUE(full);
  for (int eighths : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(eighths);
    const ImageSize scaled = scaled_size({full->width, full->height}, eighths);
    const int sw = static_cast<int>(scaled.width), sh = static_cast<int>(scaled.height);
    auto got = decode_jpeg_rgb_area(jpeg, eighths, {0, 0, sw, sh});
    ASSERT_TRUE(got);
    const auto resized = resize_triangle(full->pixels, full->width, full->height, 3, sw, sh);
    double sum = 0;
    for (std::size_t i = 0; i < resized.size(); ++i)
      sum += std::abs(int{got->pixels[i]} - int{resized[i]});
    EXPECT_LT(sum / static_cast<double>(resized.size()), 3.0);
  }
}

TEST(ImageCodec, AnAreaDecodeRefusesWhatItCannotRead) {
  const auto jpeg = scene_jpeg(64, 48, TJSAMP_420, 0);
  const PixelArea outside[] = {{-1, 0, 4, 4}, {0, 0, 0, 4}, {60, 0, 5, 4}, {0, 45, 4, 4}};
  for (const PixelArea& a : outside) EXPECT_FALSE(decode_jpeg_rgb_area(jpeg, 8, a));
  EXPECT_FALSE(decode_jpeg_rgb_area(jpeg, 4, {0, 0, 33, 24}));
  EXPECT_TRUE(decode_jpeg_rgb_area(jpeg, 4, {0, 0, 32, 24}));
  EXPECT_FALSE(decode_jpeg_rgb_area(jpeg, 0, {0, 0, 1, 1}));
  EXPECT_FALSE(decode_jpeg_rgb_area(fixture("printed_text.png"), 8, {0, 0, 1, 1}));
  // A header claiming more pixels than the cap is refused before decoding.
  const auto huge = claiming(jpeg, 6325, 6325);
  auto refused = decode_jpeg_rgb_area(huge, 1, {0, 0, 1, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the image is too large to decode");
  // A truncated scan still gives its picture, as the whole decode does.
  std::vector<std::uint8_t> cut(jpeg.begin(),
                                jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 3 / 4));
  auto partial = decode_jpeg_rgb_area(cut, 8, {0, 40, 64, 8});
  ASSERT_TRUE(partial) << partial.error().message();
  auto whole = decode_rgb(cut);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::equal(partial->pixels.begin(), partial->pixels.end(),
                         whole->pixels.begin() + 40 * 64 * 3));
}

// Mean difference per sample of two pictures of one size.
double mean_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(a[i] - b[i]);
  return sum / static_cast<double>(std::max<std::size_t>(a.size(), 1));
}

std::vector<std::uint8_t> rgb_of_rgba(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
  return rgb;
}

// Every decode reads a four-ink JPEG as the colours it was made from: whole,
// scaled and cropped, as grey, RGB and RGBA, Adobe's inverted inks and plain
// ones alike, as close to them as the same colours' own JPEG decoded at that
// scale (of the same chroma sampling: YCCK's halves its chroma). Read the
// wrong way round, its inks would be tens of levels off.
TEST(ImageCodec, CmykAndYcckJpegsDecodeAsTheirColours) {
  using sorvik::test_support::InkJpeg;
  const int w = 133, h = 91;
  const auto rgb = scene_rgb(w, h);
  const struct {
    const char* name;
    InkJpeg kind;
    bool progressive;
    int subsamp;
  } cases[] = {{"Adobe CMYK", InkJpeg::adobe_cmyk, false, TJSAMP_444},
               {"Adobe YCCK", InkJpeg::adobe_ycck, false, TJSAMP_420},
               {"plain CMYK", InkJpeg::plain_cmyk, false, TJSAMP_444},
               {"progressive Adobe CMYK", InkJpeg::adobe_cmyk, true, TJSAMP_444}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = sorvik::test_support::ink_jpeg(rgb, w, h, c.kind, 95, c.progressive);
    ASSERT_FALSE(jpeg.empty());
    const auto colour_jpeg = tj_jpeg(rgb, w, h, 0, c.subsamp, 95);
    const DecodeDemand demand = decode_demand(jpeg);
    EXPECT_FALSE(demand.refused);
    EXPECT_EQ(demand.size.width, w);
    EXPECT_EQ(demand.size.height, h);

    auto colour = decode_rgb(jpeg);
    ASSERT_TRUE(colour) << colour.error().message();
    ASSERT_EQ(colour->width, w);
    ASSERT_EQ(colour->height, h);
    EXPECT_LT(mean_difference(colour->pixels, tj_scaled_rgb(colour_jpeg, 8)), 6.0);
    auto complete = decode_complete_jpeg_rgb(jpeg);
    ASSERT_TRUE(complete) << complete.error().message();
    EXPECT_EQ(as_vector(complete->pixels), as_vector(colour->pixels));
    auto rgba = decode_rgba(jpeg);
    ASSERT_TRUE(rgba) << rgba.error().message();
    EXPECT_EQ(rgb_of_rgba(rgba->pixels), as_vector(colour->pixels));
    for (std::size_t i = 3; i < rgba->pixels.size(); i += 4) ASSERT_EQ(rgba->pixels[i], 255) << i;
    auto grey = decode_gray(jpeg);
    auto colour_grey = decode_gray(colour_jpeg);
    ASSERT_TRUE(grey && colour_grey);
    EXPECT_LT(mean_difference(grey->pixels, colour_grey->pixels), 2.0);
    auto both = decode_rgb_and_gray(jpeg);
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(as_vector(both->rgb.pixels), as_vector(colour->pixels));
    EXPECT_EQ(as_vector(both->gray.pixels), as_vector(grey->pixels));

    for (int eighths : {1, 3, 4, 7}) {
      SCOPED_TRACE(eighths);
      const ImageSize scaled = scaled_size({w, h}, eighths);
      const int sw = static_cast<int>(scaled.width), sh = static_cast<int>(scaled.height);
      auto small = decode_rgba_scaled(jpeg, eighths);
      ASSERT_TRUE(small) << small.error().message();
      ASSERT_EQ(small->width, sw);
      ASSERT_EQ(small->height, sh);
      const auto whole = rgb_of_rgba(small->pixels);
      EXPECT_LT(mean_difference(whole, tj_scaled_rgb(colour_jpeg, eighths)), 6.0);
      const PixelArea areas[] = {{0, 0, sw, sh},
                                 {sw / 3, sh / 4, std::max(sw / 2, 1), std::max(sh / 2, 1)},
                                 {sw - 1, sh - 1, 1, 1},
                                 {0, sh / 2, sw, sh - sh / 2}};
      for (const PixelArea& a : areas) {
        auto got = decode_jpeg_rgb_area(jpeg, eighths, a);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->width, a.width);
        ASSERT_EQ(got->height, a.height);
        for (int y = 0; y < a.height; ++y)
          ASSERT_TRUE(
              std::equal(got->pixels.begin() + static_cast<std::ptrdiff_t>(y) * a.width * 3,
                         got->pixels.begin() + static_cast<std::ptrdiff_t>(y + 1) * a.width * 3,
                         whole.begin() + (static_cast<std::ptrdiff_t>(y + a.y) * sw + a.x) * 3))
              << "area " << a.x << "," << a.y << " " << a.width << "x" << a.height << " row " << y;
      }
    }
  }
}

// A cut four-ink scan is read as a cut colour one is: the whole decoders keep
// what arrived, the one that must have it all refuses it.
TEST(ImageCodec, ACutCmykScanKeepsItsPictureUnlessItMustBeWhole) {
  const auto rgb = scene_rgb(96, 64);
  const auto jpeg =
      sorvik::test_support::ink_jpeg(rgb, 96, 64, sorvik::test_support::InkJpeg::adobe_cmyk);
  ASSERT_FALSE(jpeg.empty());
  const std::vector<std::uint8_t> cut(
      jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 3 / 5));
  auto kept = decode_rgb(cut);
  ASSERT_TRUE(kept) << kept.error().message();
  auto full = decode_rgb(jpeg);
  ASSERT_TRUE(full);
  EXPECT_TRUE(
      std::equal(kept->pixels.begin(), kept->pixels.begin() + 96 * 3 * 8, full->pixels.begin()));
  EXPECT_FALSE(decode_complete_jpeg_rgb(cut));
  EXPECT_TRUE(decode_complete_jpeg_rgb(jpeg));
}

TEST(ImageCodec, TriangleResize) {
  // Identity is exact, whatever the content.
  std::vector<std::uint8_t> noise(7 * 5 * 3);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 97 % 256);
  EXPECT_EQ(resize_triangle(noise, 7, 5, 3, 7, 5), noise);
  // Only one axis changing leaves the other exact: every row of a 1-row picture.
  EXPECT_EQ(resize_triangle(noise, 35, 1, 3, 35, 1), noise);

  // A constant picture stays constant, up and down, on every channel.
  const std::vector<std::uint8_t> flat = {12, 200, 255, 0};
  std::vector<std::uint8_t> constant;
  for (int i = 0; i < 9 * 6; ++i) constant.insert(constant.end(), flat.begin(), flat.end());
  for (auto [w, h] : {std::pair{4, 3}, {1, 1}, {20, 13}, {9, 1}}) {
    auto out = resize_triangle(constant, 9, 6, 4, w, h);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(w * h * 4));
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], flat[i % 4]) << w << "x" << h;
  }

  // Halving a horizontal ramp 0, 10, ..., 70: each output centre lies between
  // two source pixels and the support of 2 reaches one more on either side
  // (weights 1/8, 3/8, 3/8, 1/8), cut off and renormalised at the edges.
  std::vector<std::uint8_t> ramp;
  for (int x = 0; x < 8; ++x) ramp.push_back(static_cast<std::uint8_t>(10 * x));
  EXPECT_EQ(resize_triangle(ramp, 8, 1, 1, 4, 1), (std::vector<std::uint8_t>{7, 25, 45, 63}));
  // The same ramp as a column gives the same samples.
  EXPECT_EQ(resize_triangle(ramp, 1, 8, 1, 1, 4), (std::vector<std::uint8_t>{7, 25, 45, 63}));
  // Doubling: the ends repeat, the inside interpolates at quarter steps.
  EXPECT_EQ(resize_triangle(std::vector<std::uint8_t>{0, 100}, 2, 1, 1, 4, 1),
            (std::vector<std::uint8_t>{0, 25, 75, 100}));

  // A camera-sized frame shrinks to the analysis size.
  std::vector<std::uint8_t> big(4000u * 3000u * 4u, 90);
  EXPECT_EQ(resize_triangle(big, 4000, 3000, 4, 1280, 960).size(), 1280u * 960u * 4u);

  // Input that does not match its declared size gives nothing.
  EXPECT_TRUE(resize_triangle(noise, 8, 5, 3, 4, 4).empty());
  EXPECT_TRUE(resize_triangle(noise, 7, 5, 3, 0, 4).empty());
}

TEST(ImageCodec, PngRgbaRoundTripsStraightAlpha) {
  // Colour under partial and zero alpha must come back as given, not
  // premultiplied or dropped.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      pixels.insert(
          pixels.end(),
          {static_cast<std::uint8_t>(x * 36), static_cast<std::uint8_t>(y * 60),
           static_cast<std::uint8_t>(200 - x * y), static_cast<std::uint8_t>((x + y) * 25)});
  auto png = encode_png_rgba(pixels, 7, 5);
  ASSERT_TRUE(png) << png.error().chain();
  ASSERT_EQ(sniff_format(*png), ImageFormat::png);
  // IHDR: 8 bits, colour type 6 (RGBA), not interlaced; marked sRGB.
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 6);
  EXPECT_EQ((*png)[28], 0);
  EXPECT_NE(std::string(png->begin(), png->end()).find("sRGB"), std::string::npos);
  auto back = decode_rgba(*png);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->width, 7);
  EXPECT_EQ(back->height, 5);
  EXPECT_EQ(as_vector(back->pixels), pixels);

  const std::vector<std::uint8_t> short_by_one(4 * 7 * 5 - 1);
  auto refused = encode_png_rgba(short_by_one, 7, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot encode a 7 x 5 image: 139 bytes of pixels given, 140 needed");
  refused = encode_png_rgba(pixels, 0, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot encode a 0 x 5 image: both sides must be positive");
}

}  // namespace
}  // namespace sorvik_image
