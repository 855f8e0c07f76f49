#include "sorvik_image/image_codec.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cstring>
#include <memory>
#include <string>

namespace sorvik_image {

ImageFormat sniff_format(EncodedBytes b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::jpeg;
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::png;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::webp;
  return ImageFormat::unknown;
}

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

struct TjHandle {
  tjhandle handle = tjInitDecompress();
  ~TjHandle() {
    if (handle) tjDestroy(handle);
  }
};

struct TjCompressor {
  tjhandle handle = tjInitCompress();
  unsigned char* output = nullptr;  // allocated by the library
  ~TjCompressor() {
    tjFree(output);
    if (handle) tjDestroy(handle);
  }
};

ImageSize jpeg_size(EncodedBytes b) {
  TjHandle tj;
  if (!tj.handle) return {};
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.handle, b.data(), static_cast<unsigned long>(b.size()), &w, &h,
                          &subsamp, &colorspace) != 0)
    return {};
  return {w, h};
}

ImageSize png_size(EncodedBytes b) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height.
  if (b.size() < 24 || be32(b.data() + 8) != 13 || std::memcmp(b.data() + 12, "IHDR", 4) != 0)
    return {};
  const auto w = be32(b.data() + 16), h = be32(b.data() + 20);
  // Sides of 0 or past 2^31 - 1 make the header invalid: unreadable, size 0.
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return {};
  return {w, h};
}

ImageSize webp_size(EncodedBytes b) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return {};
  return {w, h};
}

sorvik::Status check_size(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return sorvik::fail("the image has no pixels");
  if (w * h > kMaxDecodedPixels) return sorvik::fail("the image is too large to decode");
  return {};
}

sorvik::Result<GrayImage> decode_jpeg(EncodedBytes b) {
  TjHandle tj;
  if (!tj.handle) return sorvik::fail("the JPEG decoder could not start");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.handle, b.data(), static_cast<unsigned long>(b.size()), &w, &h,
                          &subsamp, &colorspace) != 0)
    return sorvik::fail(std::string("the JPEG data could not be read: ") +
                        tjGetErrorStr2(tj.handle));
  SORVIK_TRY_STATUS(check_size(w, h));
  GrayImage out{
      w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h))};
  if (tjDecompress2(tj.handle, b.data(), static_cast<unsigned long>(b.size()), out.pixels.data(), w,
                    w, h, TJPF_GRAY, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.handle) == TJERR_FATAL)
    return sorvik::fail(std::string("the JPEG data could not be decoded: ") +
                        tjGetErrorStr2(tj.handle));
  return out;
}

sorvik::Result<GrayImage> decode_png(EncodedBytes b) {
  ImageSize declared = png_size(b);
  SORVIK_TRY_STATUS(check_size(declared.width, declared.height));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, b.data(), b.size()))
    return sorvik::fail(std::string("the PNG data could not be read: ") + image.message);
  auto release = std::unique_ptr<png_image, void (*)(png_image*)>(&image, png_image_free);
  SORVIK_TRY_STATUS(check_size(image.width, image.height));
  image.format = PNG_FORMAT_GRAY;
  GrayImage out{static_cast<int>(image.width), static_cast<int>(image.height),
                std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // Transparent parts are laid on white, as on paper.
  png_color background{255, 255, 255};
  if (!png_image_finish_read(&image, &background, out.pixels.data(), 0, nullptr))
    return sorvik::fail(std::string("the PNG data could not be decoded: ") + image.message);
  return out;
}

sorvik::Result<GrayImage> decode_webp(EncodedBytes b) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h))
    return sorvik::fail("the WebP data could not be read");
  SORVIK_TRY_STATUS(check_size(w, h));
  std::uint8_t *u = nullptr, *v = nullptr;
  int stride = 0, uv_stride = 0;
  std::uint8_t* y = WebPDecodeYUV(b.data(), b.size(), &w, &h, &u, &v, &stride, &uv_stride);
  if (!y) return sorvik::fail("the WebP data could not be decoded");
  GrayImage out{
      w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h))};
  for (int row = 0; row < h; ++row)
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w),
                y + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride),
                static_cast<std::size_t>(w));
  WebPFree(y);
  return out;
}

}  // namespace

ImageSize read_image_size(EncodedBytes bytes) {
  switch (sniff_format(bytes)) {
    case ImageFormat::jpeg:
      return jpeg_size(bytes);
    case ImageFormat::png:
      return png_size(bytes);
    case ImageFormat::webp:
      return webp_size(bytes);
    case ImageFormat::unknown:
      break;
  }
  return {};
}

sorvik::Result<GrayImage> decode_gray(EncodedBytes bytes) {
  switch (sniff_format(bytes)) {
    case ImageFormat::jpeg:
      return decode_jpeg(bytes);
    case ImageFormat::png:
      return decode_png(bytes);
    case ImageFormat::webp:
      return decode_webp(bytes);
    case ImageFormat::unknown:
      break;
  }
  return sorvik::fail("the data is not an image in a format that can be read");
}

sorvik::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> pixels,
                                                      int width, int height, PixelLayout layout,
                                                      int quality) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width <= 0 || height <= 0)
    return sorvik::fail("cannot encode a " + size + " image: both sides must be positive");
  const std::int64_t count = std::int64_t{width} * height;
  if (count > kMaxDecodedPixels)
    return sorvik::fail("cannot encode a " + size + " image: it has more than " +
                        std::to_string(kMaxDecodedPixels) + " pixels");
  if (quality < 1 || quality > 100)
    return sorvik::fail("JPEG quality must be between 1 and 100, not " + std::to_string(quality));
  const bool colour = layout != PixelLayout::gray;
  const int format = layout == PixelLayout::rgb    ? TJPF_RGB
                     : layout == PixelLayout::rgba ? TJPF_RGBA
                                                   : TJPF_GRAY;
  const int channels = tjPixelSize[format];
  const auto needed = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(channels);
  if (pixels.size() < needed)
    return sorvik::fail("cannot encode a " + size + " image: " + std::to_string(pixels.size()) +
                        " bytes of pixels given, " + std::to_string(needed) + " needed");

  TjCompressor tj;
  if (!tj.handle) return sorvik::fail("the JPEG encoder could not start");
  unsigned long length = 0;
  if (tjCompress2(tj.handle, pixels.data(), width, 0, height, format, &tj.output, &length,
                  colour ? TJSAMP_420 : TJSAMP_GRAY, quality, 0) != 0)
    return sorvik::fail(std::string("the JPEG data could not be encoded: ") +
                        tjGetErrorStr2(tj.handle));
  return std::vector<std::uint8_t>(tj.output, tj.output + length);
}

}  // namespace sorvik_image
