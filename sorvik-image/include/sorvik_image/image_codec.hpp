#pragma once
// The one image codec of the system: encoded bytes (JPEG, PNG, WebP, told
// apart by their first bytes) to pixels, and pixels to JPEG. Sizes are read
// from the header first, so a small file declaring a huge picture is refused
// before anything is allocated.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sorvik_common/large_blocks.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik_image {

using EncodedBytes = std::span<const std::uint8_t>;

enum class ImageFormat { unknown, jpeg, png, webp };

// Decoding refuses pictures with more pixels than this.
inline constexpr std::int64_t kMaxDecodedPixels = 40'000'000;

// Pixel size from the header; 0 by 0 for whatever cannot be read.
struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Pixel storage whose bytes start out unwritten (a decoder fills every one
// of them), its blocks kept for the next frame's pixels.
using PixelBytes = std::vector<std::uint8_t, sorvik::LargeBlockAllocator<std::uint8_t>>;

struct GrayImage {
  int width = 0;
  int height = 0;
  PixelBytes pixels;  // rows top first, width bytes each
};

ImageFormat sniff_format(EncodedBytes bytes);
ImageSize read_image_size(EncodedBytes bytes);

// Every decoder below reads a JPEG of four inks (CMYK, or YCCK, as image
// editors and print workflows write them) as the colours its inks print,
// whole, scaled and cropped alike; the inks of a file with Adobe's marker are
// taken as stored inverted, as Adobe writes them.

// 8-bit grey levels; transparent PNG parts are laid on white, as on paper.
sorvik::Result<GrayImage> decode_gray(EncodedBytes bytes);

// Interleaved 8-bit samples, rows top first without padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  PixelBytes pixels;  // 3 bytes per pixel
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  PixelBytes pixels;  // 4 bytes per pixel
};

sorvik::Result<RgbImage> decode_rgb(EncodedBytes bytes);
sorvik::Result<RgbaImage> decode_rgba(EncodedBytes bytes);

// What a decode of the picture will take, from its header alone: its size,
// and the bytes the decoder holds beside the pixels it writes (a progressive
// or multi-scan JPEG keeps every coefficient of the picture; a WebP read grey
// decodes to Y, U and V planes first, and a lossless one keeps its whole ARGB
// image; the larger of a picture's ways is counted). `refused`: a
// decode is sure to fail, for want of a size, for too many pixels, or
// because the JPEG's bytes cannot hold the picture it declares.
struct DecodeDemand {
  ImageSize size;
  std::size_t working_bytes = 0;
  bool refused = false;
};
DecodeDemand decode_demand(EncodedBytes bytes);

// A picture's size at `eighths`/8 of it, sides rounded up as libjpeg-turbo
// rounds them; and the fewest eighths (1..8) at which a JPEG of `size` still
// covers min_width × min_height.
ImageSize scaled_size(ImageSize size, int eighths);
int jpeg_scale_covering(ImageSize size, int min_width, int min_height);
// decode_rgba's colour of a JPEG decoded straight at `eighths`/8 of its size
// by libjpeg-turbo's scaled inverse DCT; 8, and other formats, decode as
// decode_rgba does.
sorvik::Result<RgbaImage> decode_rgba_scaled(EncodedBytes bytes, int eighths);
// A rectangle of a picture decoded at some number of eighths of its size, in
// that scaled picture's pixels.
struct PixelArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// decode_rgb's colour of `area` of a JPEG decoded at `eighths`/8 of its size
// (1..8; the area must lie inside scaled_size), byte for byte the pixels of
// the whole scaled decode there. Only the area's rows, and of them only the
// MCU columns it touches, go through the inverse DCT and colour conversion;
// the rows below it are not read at all. Entropy decoding still reads every
// row above it (and, in a progressive JPEG, every scan of the whole picture).
sorvik::Result<RgbImage> decode_jpeg_rgb_area(EncodedBytes bytes, int eighths, PixelArea area);
// Colour as decode_rgb gives it and, from the same decode, grey computed from
// it the way decode_gray's decoder does: the same for PNGs without alpha and
// lossless WebP; within a few levels for PNGs with alpha (laid on white) and,
// at saturated colour edges where the decoded colour was clipped, for JPEG and
// lossy WebP (whose grey is the studio-range luma; alpha does not count).
struct RgbAndGray {
  RgbImage rgb;
  GrayImage gray;
};
sorvik::Result<RgbAndGray> decode_rgb_and_gray(EncodedBytes bytes);
// decode_gray's grey and decode_rgba's colour of a baseline colour JPEG, byte
// for byte, from one decode: the grey rows are the decoder's own luma, taken
// as it turns them to colour. Anything else (other formats, grey or CMYK or
// progressive JPEGs, data the decoder warns about) fails, and the two
// decoders above stay the way to read it.
struct GrayAndRgba {
  GrayImage gray;
  RgbaImage rgba;
};
sorvik::Result<GrayAndRgba> decode_jpeg_gray_and_rgba(EncodedBytes bytes);
// A JPEG whose data must be whole: where the decoders above keep the picture
// of a truncated or corrupt scan, this one fails.
sorvik::Result<RgbImage> decode_complete_jpeg_rgb(EncodedBytes bytes);

// Resamples interleaved 8-bit pixels (`channels` per pixel) to the new size
// with a triangle (linear) filter whose support widens with the scale when
// shrinking, so every source pixel counts.
std::vector<std::uint8_t> resize_triangle(std::span<const std::uint8_t> pixels, int width,
                                          int height, int channels, int new_width, int new_height);

// How raw pixels are laid out: 1, 3 or 4 bytes per pixel, rows top first
// with no padding between them.
enum class PixelLayout { gray, rgb, rgba };

// Baseline JPEG at quality 1..100: greyscale for gray, 4:2:0 chroma for
// colour (alpha is dropped). Sizes past kMaxDecodedPixels are refused, so
// whatever is written here can be read back.
sorvik::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> pixels,
                                                      int width, int height, PixelLayout layout,
                                                      int quality);

// PNG of 8-bit RGBA pixels (4 bytes each, rows top first): 8 bits per
// channel, colour type RGBA, not interlaced, marked sRGB. Samples are written
// as given, so decode_rgba gives back the same pixels.
sorvik::Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels,
                                                          int width, int height);

// ---- seam for tests: the JPEG pixel decodes begun in this process so far ----
std::uint64_t jpeg_decodes_for_test();

}  // namespace sorvik_image
