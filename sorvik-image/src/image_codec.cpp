#include "sorvik_image/image_codec.hpp"

// jpeglib.h leaves FILE to its includer.
#include <jpeglib.h>

#include <cstdio>
// The colour converter the decoder calls, where the luma tap sits.
#include <jpegint.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csetjmp>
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

std::atomic<std::uint64_t> jpeg_decodes{0};

// Each JPEG decode of pixels, whichever decoder runs it.
void count_jpeg_decode() {
  jpeg_decodes.fetch_add(1, std::memory_order_relaxed);
}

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

// libjpeg reports a failure by jumping back out of the library.
struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool warned = false;
  bool stop_on_warning = false;  // a warning ends the work as a failure does
};

[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

void jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  errors->warned = true;
  if (errors->stop_on_warning) std::longjmp(errors->jump, 1);
}

void use_jpeg_errors(jpeg_decompress_struct& cinfo, JpegErrors& errors) {
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_failed;
  errors.pub.emit_message = jpeg_message;
}

// What a JPEG's header says a decode of it will need.
struct JpegLayout {
  bool read = false;
  // Kept for the whole picture by a decode of several scans (progressive, or
  // components in scans of their own): 64 two-byte coefficients a block.
  std::size_t coefficient_bytes = 0;
  // Whether the bytes after the first scan's header can hold that scan. In
  // sequential Huffman coding every block takes a DC code and an AC code (an
  // end-of-block at least) of one bit or more; progressive scans (whose runs
  // of empty blocks take one code) and arithmetic coding have no such floor.
  bool carried = true;
};

JpegLayout inspect_jpeg(EncodedBytes b) {
  struct Reader {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    Reader() { use_jpeg_errors(cinfo, errors); }
    ~Reader() { jpeg_destroy_decompress(&cinfo); }
  } r;
  if (setjmp(r.errors.jump)) return {};
  jpeg_create_decompress(&r.cinfo);
  jpeg_mem_src(&r.cinfo, b.data(), static_cast<unsigned long>(b.size()));
  if (jpeg_read_header(&r.cinfo, TRUE) != JPEG_HEADER_OK) return {};
  const jpeg_decompress_struct& c = r.cinfo;
  JpegLayout out;
  out.read = true;
  if (jpeg_has_multiple_scans(&r.cinfo))
    for (int i = 0; i < c.num_components; ++i) {
      const jpeg_component_info& comp = c.comp_info[i];
      const auto round_up = [](std::size_t n, int step) {
        const auto s = static_cast<std::size_t>(std::max(step, 1));
        return (n + s - 1) / s * s;
      };
      out.coefficient_bytes += round_up(comp.width_in_blocks, comp.h_samp_factor) *
                               round_up(comp.height_in_blocks, comp.v_samp_factor) * DCTSIZE2 *
                               sizeof(JCOEF);
    }
  if (!c.progressive_mode && !c.arith_code) {
    std::uint64_t blocks = 0;
    for (int i = 0; i < c.comps_in_scan; ++i)
      blocks +=
          std::uint64_t{c.cur_comp_info[i]->width_in_blocks} * c.cur_comp_info[i]->height_in_blocks;
    out.carried = std::uint64_t{c.src->bytes_in_buffer} * 8 >= blocks * 2;
  }
  return out;
}

ImageSize jpeg_size(EncodedBytes b) {
  TjHandle tj;
  if (!tj.handle) return {};
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.handle, b.data(), static_cast<unsigned long>(b.size()), &w, &h,
                          &subsamp, &colorspace) != 0 ||
      w <= 0 || h <= 0)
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

// What libwebp holds beside the pixels it writes: the Y, U and V planes a grey
// read decodes to, and for a lossless picture its whole ARGB image too.
std::size_t webp_working_bytes(EncodedBytes b, std::int64_t w, std::int64_t h) {
  const auto pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::size_t yuv =
      pixels + 2 * (static_cast<std::size_t>(w + 1) / 2) * (static_cast<std::size_t>(h + 1) / 2);
  WebPBitstreamFeatures features{};
  const bool lossless =
      WebPGetFeatures(b.data(), b.size(), &features) == VP8_STATUS_OK && features.format == 2;
  return yuv + (lossless ? pixels * 4 : 0);
}

sorvik::Status check_size(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return sorvik::fail("the image has no pixels");
  if (w * h > kMaxDecodedPixels) return sorvik::fail("the image is too large to decode");
  return {};
}

// The pixel kinds one decode can produce, with their channel count.
enum class Output { gray = 1, rgb = 3, rgba = 4 };

struct Pixels {
  int width = 0;
  int height = 0;
  PixelBytes bytes;             // every byte is written by the decoder
  bool file_has_alpha = false;  // set for PNG only
};

std::size_t buffer_size(std::int64_t w, std::int64_t h, Output out) {
  return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(out);
}

// A JPEG's luma as the encoder took it from RGB (full range).
std::uint8_t jpeg_grey(const std::uint8_t* px) {
  return static_cast<std::uint8_t>((19595u * px[0] + 38470u * px[1] + 7471u * px[2] + 32768u) >>
                                   16);
}

sorvik::Status check_carried(EncodedBytes b) {
  if (!inspect_jpeg(b).carried)
    return sorvik::fail("the JPEG data is too short for the picture size it declares");
  return {};
}

// The sides of a picture decoded at `eighths`/8 of its size, rounded up as
// libjpeg-turbo rounds them.
std::int64_t scaled_side(std::int64_t side, int eighths) {
  return (side * eighths + 7) / 8;
}

// A JPEG of four inks (CMYK, or YCCK, which the decoder turns back to CMYK),
// which TurboJPEG cannot turn to colour: decoded row by row, as decode_jpeg
// would, to the colours the inks print.
sorvik::Result<Pixels> decode_ink_jpeg(EncodedBytes b, Output kind, bool complete, int eighths,
                                       ImageSize size);

// `complete`: a warning (truncated or corrupt data) fails the decode.
// `eighths`: the JPEG is decoded straight at that many eighths of its size.
sorvik::Result<Pixels> decode_jpeg(EncodedBytes b, Output kind, bool complete = false,
                                   int eighths = 8) {
  TjHandle tj;
  if (!tj.handle) return sorvik::fail("the JPEG decoder could not start");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.handle, b.data(), static_cast<unsigned long>(b.size()), &w, &h,
                          &subsamp, &colorspace) != 0)
    return sorvik::fail(std::string("the JPEG data could not be read: ") +
                        tjGetErrorStr2(tj.handle));
  // A header cut short, or tables alone, can "succeed" with no size; the
  // library's text then is whatever an earlier call on this thread left.
  if (w <= 0 || h <= 0)
    return sorvik::fail("the JPEG data could not be read: no frame header gives its size");
  SORVIK_TRY_STATUS(check_size(w, h));
  SORVIK_TRY_STATUS(check_carried(b));
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
    return decode_ink_jpeg(b, kind, complete, eighths, {w, h});
  const int format = kind == Output::gray ? TJPF_GRAY : kind == Output::rgb ? TJPF_RGB : TJPF_RGBA;
  const auto out_w = static_cast<int>(scaled_side(w, eighths));
  const auto out_h = static_cast<int>(scaled_side(h, eighths));
  Pixels out{out_w, out_h, PixelBytes(buffer_size(out_w, out_h, kind))};
  // A warning (a truncated scan, say) still leaves a usable picture.
  const int flags = TJFLAG_LIMITSCANS | (complete ? TJFLAG_STOPONWARNING : 0);
  count_jpeg_decode();
  if (tjDecompress2(tj.handle, b.data(), static_cast<unsigned long>(b.size()), out.bytes.data(),
                    out_w, 0, out_h, format, flags) != 0 &&
      (complete || tjGetErrorCode(tj.handle) == TJERR_FATAL))
    return sorvik::fail(std::string("the JPEG data could not be decoded: ") +
                        tjGetErrorStr2(tj.handle));
  return out;
}

sorvik::Result<Pixels> decode_png(EncodedBytes b, Output kind) {
  ImageSize declared = png_size(b);
  SORVIK_TRY_STATUS(check_size(declared.width, declared.height));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, b.data(), b.size()))
    return sorvik::fail(std::string("the PNG data could not be read: ") + image.message);
  auto release = std::unique_ptr<png_image, void (*)(png_image*)>(&image, png_image_free);
  SORVIK_TRY_STATUS(check_size(image.width, image.height));
  // 16-bit samples are encoded values like 8-bit ones: scale them, do not
  // treat them as linear light to be gamma-encoded.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  // Colour keeps its samples under transparency (alpha is dropped after
  // reading); grey lays transparent parts on white, as on paper.
  const bool file_has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool drop_alpha = kind == Output::rgb && file_has_alpha;
  image.format = kind == Output::gray                 ? PNG_FORMAT_GRAY
                 : kind == Output::rgb && !drop_alpha ? PNG_FORMAT_RGB
                                                      : PNG_FORMAT_RGBA;
  Pixels out{static_cast<int>(image.width), static_cast<int>(image.height),
             PixelBytes(PNG_IMAGE_SIZE(image)), file_has_alpha};
  png_color background{255, 255, 255};
  if (!png_image_finish_read(&image, &background, out.bytes.data(), 0, nullptr))
    return sorvik::fail(std::string("the PNG data could not be decoded: ") + image.message);
  if (drop_alpha) {
    const std::size_t count = std::size_t{image.width} * image.height;
    for (std::size_t i = 0; i < count; ++i)
      std::memmove(out.bytes.data() + i * 3, out.bytes.data() + i * 4, 3);
    out.bytes.resize(count * 3);
  }
  return out;
}

sorvik::Result<Pixels> decode_webp(EncodedBytes b, Output kind) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h))
    return sorvik::fail("the WebP data could not be read");
  SORVIK_TRY_STATUS(check_size(w, h));
  Pixels out{w, h, PixelBytes(buffer_size(w, h, kind))};
  const int stride = w * static_cast<int>(kind);
  if (kind == Output::rgb || kind == Output::rgba) {
    const auto decoded =
        kind == Output::rgb
            ? WebPDecodeRGBInto(b.data(), b.size(), out.bytes.data(), out.bytes.size(), stride)
            : WebPDecodeRGBAInto(b.data(), b.size(), out.bytes.data(), out.bytes.size(), stride);
    if (!decoded) return sorvik::fail("the WebP data could not be decoded");
    return out;
  }
  std::uint8_t *u = nullptr, *v = nullptr;
  int y_stride = 0, uv_stride = 0;
  std::uint8_t* y = WebPDecodeYUV(b.data(), b.size(), &w, &h, &u, &v, &y_stride, &uv_stride);
  if (!y) return sorvik::fail("the WebP data could not be decoded");
  for (int row = 0; row < h; ++row)
    std::memcpy(out.bytes.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w),
                y + static_cast<std::size_t>(row) * static_cast<std::size_t>(y_stride),
                static_cast<std::size_t>(w));
  WebPFree(y);
  return out;
}

sorvik::Result<Pixels> decode_any(EncodedBytes bytes, Output kind) {
  switch (sniff_format(bytes)) {
    case ImageFormat::jpeg:
      return decode_jpeg(bytes, kind);
    case ImageFormat::png:
      return decode_png(bytes, kind);
    case ImageFormat::webp:
      return decode_webp(bytes, kind);
    case ImageFormat::unknown:
      break;
  }
  return sorvik::fail("the data is not an image in a format that can be read");
}

template <typename Image>
sorvik::Result<Image> decode_as(EncodedBytes bytes, Output kind) {
  auto decoded = decode_any(bytes, kind);
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  return Image{decoded->width, decoded->height, std::move(decoded->bytes)};
}

// One axis of the resize: for every output sample the source span and its
// normalised weights.
struct AxisTaps {
  std::vector<int> first;          // first source index per output sample
  std::vector<int> count;          // number of taps per output sample
  std::vector<std::size_t> start;  // offset of its weights in `weights`
  std::vector<float> weights;
};

AxisTaps triangle_taps(int src, int dst) {
  AxisTaps taps;
  const double scale = static_cast<double>(src) / dst;
  const double support = std::max(scale, 1.0);
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    // Source pixels beyond the edges are left out and the rest renormalised.
    const int lo = std::clamp(static_cast<int>(std::floor(centre - support)), 0, src - 1);
    const int hi = std::clamp(static_cast<int>(std::ceil(centre + support)), lo, src - 1);
    const std::size_t at = taps.weights.size();
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double w = std::max(0.0, 1.0 - std::abs(j - centre) / support);
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // cannot happen for a positive support, kept for safety
      for (std::size_t k = at; k < taps.weights.size(); ++k) taps.weights[k] = 0;
      taps.weights[at] = 1;
      sum = 1;
    }
    for (std::size_t k = at; k < taps.weights.size(); ++k)
      taps.weights[k] = static_cast<float>(taps.weights[k] / sum);
    taps.first.push_back(lo);
    taps.count.push_back(hi - lo + 1);
    taps.start.push_back(at);
  }
  return taps;
}

// One output row of the horizontal pass. A fixed channel count (1, 3, 4)
// lets the compiler keep the sums in registers; 0 means `channels` at run time.
template <int kChannels>
void resample_row(const float* src, std::uint8_t* dst, const AxisTaps& cols, int new_width,
                  int channels) {
  const int n = kChannels > 0 ? kChannels : channels;
  float acc_fixed[kChannels > 0 ? kChannels : 1];
  std::vector<float> acc_dynamic(kChannels > 0 ? 0 : static_cast<std::size_t>(n));
  float* acc = kChannels > 0 ? acc_fixed : acc_dynamic.data();
  for (int j = 0; j < new_width; ++j) {
    for (int c = 0; c < n; ++c) acc[c] = 0.0f;
    const float* weights = cols.weights.data() + cols.start[j];
    const float* px = src + static_cast<std::size_t>(cols.first[j]) * static_cast<std::size_t>(n);
    for (int t = 0; t < cols.count[j]; ++t, px += n)
      for (int c = 0; c < n; ++c) acc[c] += weights[t] * px[c];
    // Halves away from zero, as lround does, without a library call per sample
    // (the fraction of a value below 256 is exact).
    for (int c = 0; c < n; ++c) {
      const float v = std::clamp(acc[c], 0.0f, 255.0f);
      const int whole = static_cast<int>(v);
      dst[static_cast<std::size_t>(j * n + c)] =
          static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
    }
  }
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
  return decode_as<GrayImage>(bytes, Output::gray);
}

sorvik::Result<RgbImage> decode_rgb(EncodedBytes bytes) {
  return decode_as<RgbImage>(bytes, Output::rgb);
}

sorvik::Result<RgbaImage> decode_rgba(EncodedBytes bytes) {
  return decode_as<RgbaImage>(bytes, Output::rgba);
}

DecodeDemand decode_demand(EncodedBytes bytes) {
  DecodeDemand demand{read_image_size(bytes)};
  const auto [w, h] = demand.size;
  demand.refused = w <= 0 || h <= 0 || w * h > kMaxDecodedPixels;
  if (!demand.refused && sniff_format(bytes) == ImageFormat::jpeg) {
    const JpegLayout layout = inspect_jpeg(bytes);
    demand.refused = !layout.carried;
    demand.working_bytes = layout.coefficient_bytes;
  }
  if (!demand.refused && sniff_format(bytes) == ImageFormat::webp)
    demand.working_bytes = webp_working_bytes(bytes, w, h);
  return demand;
}

ImageSize scaled_size(ImageSize size, int eighths) {
  return {scaled_side(size.width, eighths), scaled_side(size.height, eighths)};
}

int jpeg_scale_covering(ImageSize size, int min_width, int min_height) {
  for (int eighths = 1; eighths < 8; ++eighths)
    if (scaled_side(size.width, eighths) >= min_width &&
        scaled_side(size.height, eighths) >= min_height)
      return eighths;
  return 8;
}

sorvik::Result<RgbaImage> decode_rgba_scaled(EncodedBytes bytes, int eighths) {
  if (eighths >= 8 || eighths < 1 || sniff_format(bytes) != ImageFormat::jpeg)
    return decode_rgba(bytes);
  auto decoded = decode_jpeg(bytes, Output::rgba, false, eighths);
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  return RgbaImage{decoded->width, decoded->height, std::move(decoded->bytes)};
}

namespace {

// As TurboJPEG's TJFLAG_LIMITSCANS: a progressive JPEG of many tiny scans
// would cost a pass over the coefficients for each.
constexpr int kMaxJpegScans = 500;

struct ScanLimit {
  jpeg_progress_mgr pub{};
  bool exceeded = false;
};

void limit_scans(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* limit = reinterpret_cast<ScanLimit*>(cinfo->progress);
  if (d->input_scan_number > kMaxJpegScans) {
    limit->exceeded = true;
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
  }
}

// a × b / 255, rounded.
std::uint8_t times_over_255(unsigned a, unsigned b) {
  const unsigned v = a * b + 128;
  return static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
}

// Inks to the colours they print: each colour ink's complement times
// black's. Adobe's files store every ink inverted (255 is none), as
// libjpeg-based readers take every file with Adobe's marker to do.
void inks_to(Output kind, const std::uint8_t* inks, std::uint8_t* out, std::size_t count,
             bool inverted) {
  const unsigned flip = inverted ? 0 : 255;
  for (std::size_t i = 0; i < count; ++i, inks += 4) {
    const unsigned k = inks[3] ^ flip;
    const std::uint8_t px[3] = {times_over_255(inks[0] ^ flip, k),
                                times_over_255(inks[1] ^ flip, k),
                                times_over_255(inks[2] ^ flip, k)};
    if (kind == Output::gray) {
      *out++ = jpeg_grey(px);
      continue;
    }
    out = std::copy(px, px + 3, out);
    if (kind == Output::rgba) *out++ = 255;
  }
}

class AreaJpegDecoder {
 public:
  AreaJpegDecoder() {
    use_jpeg_errors(cinfo_, errors_);
    limit_.pub.progress_monitor = limit_scans;
  }
  ~AreaJpegDecoder() { jpeg_destroy_decompress(&cinfo_); }
  AreaJpegDecoder(const AreaJpegDecoder&) = delete;
  AreaJpegDecoder& operator=(const AreaJpegDecoder&) = delete;

  // Settings as TurboJPEG's decode to RGB: accurate DCT, smooth chroma
  // upsampling. A colour or grey JPEG gives RGB; one of four inks any
  // output. `complete`: a warning fails the decode. `to_end`: the data after
  // the area is read up to its end, as a whole decode reads it.
  sorvik::Status decode(EncodedBytes b, int eighths, PixelArea area, Output kind, std::uint8_t* out,
                        bool complete = false, bool to_end = false) {
    if (setjmp(errors_.jump)) return failure();
    errors_.stop_on_warning = complete;
    jpeg_create_decompress(&cinfo_);
    cinfo_.progress = &limit_.pub;
    jpeg_mem_src(&cinfo_, b.data(), static_cast<unsigned long>(b.size()));
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK)
      return sorvik::fail("the JPEG data could not be read: no frame header gives its size");
    const bool inks = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    if (!inks && kind != Output::rgb)
      return sorvik::fail("the JPEG decoder was asked for pixels it does not give");
    const bool inverted = inks && cinfo_.saw_Adobe_marker;
    const int channels = inks ? 4 : 3;
    cinfo_.scale_num = static_cast<unsigned>(eighths);
    cinfo_.scale_denom = 8;
    cinfo_.out_color_space = inks ? JCS_CMYK : JCS_RGB;
    cinfo_.dct_method = JDCT_ISLOW;
    cinfo_.do_fancy_upsampling = TRUE;
    count_jpeg_decode();
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_components != channels ||
        static_cast<std::int64_t>(area.x) + area.width > cinfo_.output_width ||
        static_cast<std::int64_t>(area.y) + area.height > cinfo_.output_height)
      return sorvik::fail("the JPEG decoded to another size than its header gives");
    // The crop starts at an MCU column: `left` is where the area starts in it.
    // Smooth chroma upsampling takes a crop's outer columns for the picture's
    // edges, so one more column each side keeps the area's own exact. A crop
    // under 3 columns is upsampled without the smooth filter at all: it is
    // widened to 3, inward from the picture's edge.
    const auto width = static_cast<std::int64_t>(cinfo_.output_width);
    std::int64_t begin = std::max(area.x - 1, 0);
    std::int64_t end = std::min<std::int64_t>(area.x + std::int64_t{area.width} + 1, width);
    if (end - begin < 3) {
      end = std::min<std::int64_t>(begin + 3, width);
      begin = std::max<std::int64_t>(end - 3, 0);
    }
    JDIMENSION first = static_cast<JDIMENSION>(begin);
    JDIMENSION columns = static_cast<JDIMENSION>(end - begin);
    if (columns < cinfo_.output_width) jpeg_crop_scanline(&cinfo_, &first, &columns);
    const std::size_t left = (static_cast<JDIMENSION>(area.x) - first) * channels;
    if (area.y > 0 && jpeg_skip_scanlines(&cinfo_, static_cast<JDIMENSION>(area.y)) !=
                          static_cast<JDIMENSION>(area.y))
      return sorvik::fail("the JPEG data could not be decoded: rows are missing");
    const std::size_t row_bytes = static_cast<std::size_t>(area.width) * static_cast<int>(kind);
    const bool straight = !inks && left == 0 && columns == static_cast<JDIMENSION>(area.width);
    row_.resize(straight ? 0 : std::size_t{columns} * channels);
    for (int y = 0; y < area.height; ++y) {
      std::uint8_t* dst = out + static_cast<std::size_t>(y) * row_bytes;
      JSAMPROW target = straight ? dst : row_.data();
      if (jpeg_read_scanlines(&cinfo_, &target, 1) != 1)
        return sorvik::fail("the JPEG data could not be decoded: rows are missing");
      if (inks)
        inks_to(kind, row_.data() + left, dst, static_cast<std::size_t>(area.width), inverted);
      else if (!straight)
        std::memcpy(dst, row_.data() + left, row_bytes);
    }
    // Unless read to the end, the rows below the area are never decoded:
    // destroying the decoder ends it.
    if (to_end) {
      if (cinfo_.output_scanline < cinfo_.output_height)
        return sorvik::fail("the JPEG decoded to another size than its header gives");
      jpeg_finish_decompress(&cinfo_);
    }
    return {};
  }

 private:
  sorvik::Status failure() {
    if (limit_.exceeded)
      return sorvik::fail(
          "the JPEG data could not be decoded: Progressive JPEG image has more "
          "than " +
          std::to_string(kMaxJpegScans) + " scans");
    char text[JMSG_LENGTH_MAX] = {};
    errors_.pub.format_message(reinterpret_cast<j_common_ptr>(&cinfo_), text);
    return sorvik::fail(std::string("the JPEG data could not be decoded: ") + text);
  }

  jpeg_decompress_struct cinfo_{};
  JpegErrors errors_{};
  ScanLimit limit_;
  // A member, so that a jump out of the library leaves nothing undestroyed.
  std::vector<std::uint8_t> row_;
};

sorvik::Result<Pixels> decode_ink_jpeg(EncodedBytes b, Output kind, bool complete, int eighths,
                                       ImageSize size) {
  const ImageSize scaled = scaled_size(size, eighths);
  const auto w = static_cast<int>(scaled.width), h = static_cast<int>(scaled.height);
  // One row of inks at a time beside the pixels: no picture of four bytes a pixel.
  Pixels out{w, h, PixelBytes(buffer_size(w, h, kind))};
  AreaJpegDecoder decoder;
  SORVIK_TRY_STATUS(
      decoder.decode(b, eighths, {0, 0, w, h}, kind, out.bytes.data(), complete, true));
  return out;
}

}  // namespace

sorvik::Result<RgbImage> decode_jpeg_rgb_area(EncodedBytes bytes, int eighths, PixelArea area) {
  if (sniff_format(bytes) != ImageFormat::jpeg) return sorvik::fail("the data is not a JPEG");
  if (eighths < 1 || eighths > 8) return sorvik::fail("a JPEG scales by 1 to 8 eighths");
  const ImageSize size = jpeg_size(bytes);
  if (size.width <= 0)
    return sorvik::fail("the JPEG data could not be read: no frame header gives its size");
  SORVIK_TRY_STATUS(check_size(size.width, size.height));
  SORVIK_TRY_STATUS(check_carried(bytes));
  const ImageSize scaled = scaled_size(size, eighths);
  if (area.x < 0 || area.y < 0 || area.width <= 0 || area.height <= 0 ||
      area.x + std::int64_t{area.width} > scaled.width ||
      area.y + std::int64_t{area.height} > scaled.height)
    return sorvik::fail("the area lies outside the scaled picture");
  RgbImage out{area.width, area.height,
               PixelBytes(buffer_size(area.width, area.height, Output::rgb))};
  AreaJpegDecoder decoder;
  SORVIK_TRY_STATUS(decoder.decode(bytes, eighths, area, Output::rgb, out.pixels.data()));
  return out;
}

namespace {

// The steps libpng takes from colour to grey, as tables: a file without alpha
// goes through 8-bit linear light on a 2.2 power curve with fixed-point Rec. 709
// weights; one with alpha is laid on white in 16-bit linear light on the sRGB
// curve (libpng's own path there differs by a few levels).
struct PngGreyTables {
  std::array<std::uint8_t, 256> to_linear8{};
  std::array<std::uint8_t, 256> from_linear8{};
  std::array<std::uint16_t, 256> to_linear16{};
  std::vector<std::uint8_t> from_linear16 = std::vector<std::uint8_t>(65536);
};

const PngGreyTables& png_grey_tables() {
  static const PngGreyTables tables = [] {
    PngGreyTables t;
    for (int v = 0; v < 256; ++v) {
      const double x = v / 255.0;
      t.to_linear8[v] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(x, 2.2)));
      t.from_linear8[v] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(x, 1 / 2.2)));
      const double linear = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
      t.to_linear16[v] = static_cast<std::uint16_t>(std::lround(65535.0 * linear));
    }
    for (int l = 0; l < 65536; ++l) {
      const double x = l / 65535.0;
      const double encoded = x <= 0.0031308 ? x * 12.92 : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
      t.from_linear16[l] = static_cast<std::uint8_t>(std::lround(255.0 * encoded));
    }
    return t;
  }();
  return tables;
}

unsigned rec709_fixed(unsigned r, unsigned g, unsigned b) {
  return (6968u * r + 23434u * g + 2366u * b + 16384u) >> 15;
}

std::uint8_t png_grey(const PngGreyTables& t, const std::uint8_t* px, bool file_has_alpha) {
  const unsigned alpha = px[3];
  if (!file_has_alpha) {
    if (px[0] == px[1] && px[1] == px[2]) return px[0];
    return t
        .from_linear8[rec709_fixed(t.to_linear8[px[0]], t.to_linear8[px[1]], t.to_linear8[px[2]])];
  }
  const unsigned y = rec709_fixed(t.to_linear16[px[0]], t.to_linear16[px[1]], t.to_linear16[px[2]]);
  return t.from_linear16[(y * alpha + 65535u * (255u - alpha) + 127u) / 255u];
}

// libwebp's luma plane (studio range, alpha not applied).
std::uint8_t webp_grey(const std::uint8_t* px) {
  return static_cast<std::uint8_t>(
      (16839u * px[0] + 33059u * px[1] + 6420u * px[2] + 32768u + (16u << 16)) >> 16);
}

}  // namespace

sorvik::Result<RgbAndGray> decode_rgb_and_gray(EncodedBytes bytes) {
  // A JPEG has no alpha and decodes straight to RGB; the others decode to RGBA,
  // packed down to RGB in the same buffer once grey is taken.
  const ImageFormat format = sniff_format(bytes);
  const bool opaque = format == ImageFormat::jpeg;
  auto decoded = decode_any(bytes, opaque ? Output::rgb : Output::rgba);
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  const std::size_t count =
      static_cast<std::size_t>(decoded->width) * static_cast<std::size_t>(decoded->height);
  const std::size_t step = opaque ? 3 : 4;
  GrayImage gray{decoded->width, decoded->height, PixelBytes(count)};
  const PngGreyTables* png = format == ImageFormat::png ? &png_grey_tables() : nullptr;
  std::uint8_t* pixels = decoded->bytes.data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* px = pixels + i * step;
    gray.pixels[i] = opaque ? jpeg_grey(px)
                     : png  ? png_grey(*png, px, decoded->file_has_alpha)
                            : webp_grey(px);
    // Pixel i lands at or before where it was read, past every pixel already packed.
    if (!opaque) std::memmove(pixels + i * 3, px, 3);
  }
  decoded->bytes.resize(count * 3);
  return RgbAndGray{RgbImage{decoded->width, decoded->height, std::move(decoded->bytes)},
                    std::move(gray)};
}

namespace {

// Where the decoder turns YCbCr rows to RGBA, their Y row is what a grey
// decode of the same data writes; it is copied out on the way.
struct LumaTap {
  void (*convert)(j_decompress_ptr, JSAMPIMAGE, JDIMENSION, JSAMPARRAY, int) = nullptr;
  std::uint8_t* rgba = nullptr;
  std::uint8_t* gray = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t rows = 0;
  bool stray = false;  // an output row outside the frame: nothing is trusted
};

void convert_and_tap(j_decompress_ptr cinfo, JSAMPIMAGE input, JDIMENSION input_row,
                     JSAMPARRAY output, int num_rows) {
  auto* tap = static_cast<LumaTap*>(cinfo->client_data);
  const std::size_t stride = tap->width * 4;
  for (int i = 0; i < num_rows; ++i) {
    const auto offset = static_cast<std::size_t>(output[i] - tap->rgba);
    if (output[i] < tap->rgba || offset % stride != 0 || offset / stride >= tap->height) {
      tap->stray = true;
      continue;
    }
    std::memcpy(tap->gray + offset / stride * tap->width, input[0][input_row + i], tap->width);
  }
  tap->rows += static_cast<std::size_t>(num_rows);
  tap->convert(cinfo, input, input_row, output, num_rows);
}

class TappedJpegDecoder {
 public:
  TappedJpegDecoder() {
    use_jpeg_errors(cinfo_, errors_);
    // Data the decoder warns about goes to the two decoders anyway: stop at
    // the first warning rather than decode the rest for nothing.
    errors_.stop_on_warning = true;
  }
  ~TappedJpegDecoder() { jpeg_destroy_decompress(&cinfo_); }
  TappedJpegDecoder(const TappedJpegDecoder&) = delete;
  TappedJpegDecoder& operator=(const TappedJpegDecoder&) = delete;

  // The header of a frame the tap can take: YCbCr, one scan, luma at full size.
  // Creating the decompressor can fail too (out of memory), so it is done here,
  // under the jump; destroying one never created is harmless.
  bool read_header(EncodedBytes b) {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    jpeg_mem_src(&cinfo_, b.data(), static_cast<unsigned long>(b.size()));
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK) return false;
    return !errors_.warned && cinfo_.jpeg_color_space == JCS_YCbCr && cinfo_.num_components == 3 &&
           !jpeg_has_multiple_scans(&cinfo_) &&
           cinfo_.comp_info[0].h_samp_factor == cinfo_.max_h_samp_factor &&
           cinfo_.comp_info[0].v_samp_factor == cinfo_.max_v_samp_factor;
  }
  int width() const { return static_cast<int>(cinfo_.image_width); }
  int height() const { return static_cast<int>(cinfo_.image_height); }

  // Decodes as decode_rgba's decoder does (RGBA, accurate DCT, smooth
  // chroma upsampling), with the luma rows copied to `gray`.
  bool decode(std::uint8_t* rgba, std::uint8_t* gray) {
    if (setjmp(errors_.jump)) return false;
    cinfo_.out_color_space = JCS_EXT_RGBA;
    cinfo_.dct_method = JDCT_ISLOW;
    cinfo_.do_fancy_upsampling = TRUE;
    count_jpeg_decode();
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_width != cinfo_.image_width || cinfo_.output_height != cinfo_.image_height ||
        cinfo_.output_components != 4 || !cinfo_.cconvert || !cinfo_.cconvert->color_convert)
      return false;
    tap_ = LumaTap{cinfo_.cconvert->color_convert, rgba, gray, cinfo_.output_width,
                   cinfo_.output_height};
    cinfo_.client_data = &tap_;
    cinfo_.cconvert->color_convert = convert_and_tap;
    const std::size_t stride = std::size_t{cinfo_.output_width} * 4;
    JSAMPROW rows[16];
    while (cinfo_.output_scanline < cinfo_.output_height) {
      const JDIMENSION n = std::min<JDIMENSION>(16, cinfo_.output_height - cinfo_.output_scanline);
      for (JDIMENSION i = 0; i < n; ++i) rows[i] = rgba + (cinfo_.output_scanline + i) * stride;
      if (jpeg_read_scanlines(&cinfo_, rows, n) == 0) return false;
    }
    // What follows the scan up to EOI is read as TurboJPEG reads it: a stray
    // marker there fails its decode, so it must not pass here.
    jpeg_finish_decompress(&cinfo_);
    return !errors_.warned && !tap_.stray && tap_.rows == tap_.height;
  }

 private:
  jpeg_decompress_struct cinfo_{};
  JpegErrors errors_{};
  LumaTap tap_;
};

}  // namespace

sorvik::Result<GrayAndRgba> decode_jpeg_gray_and_rgba(EncodedBytes bytes) {
  if (sniff_format(bytes) != ImageFormat::jpeg) return sorvik::fail("the data is not a JPEG");
  // A sampling layout TurboJPEG cannot name is one the two decoders refuse.
  TappedJpegDecoder decoder;
  if (jpeg_size(bytes).width <= 0 || !decoder.read_header(bytes))
    return sorvik::fail("the JPEG is not one colour scan that decodes in one pass");
  SORVIK_TRY_STATUS(check_size(decoder.width(), decoder.height()));
  SORVIK_TRY_STATUS(check_carried(bytes));
  GrayAndRgba out{
      GrayImage{decoder.width(), decoder.height(),
                PixelBytes(buffer_size(decoder.width(), decoder.height(), Output::gray))},
      RgbaImage{decoder.width(), decoder.height(),
                PixelBytes(buffer_size(decoder.width(), decoder.height(), Output::rgba))}};
  if (!decoder.decode(out.rgba.pixels.data(), out.gray.pixels.data()))
    return sorvik::fail("the JPEG did not decode cleanly in one pass");
  return out;
}

sorvik::Result<RgbImage> decode_complete_jpeg_rgb(EncodedBytes bytes) {
  if (sniff_format(bytes) != ImageFormat::jpeg) return sorvik::fail("the data is not a JPEG");
  auto decoded = decode_jpeg(bytes, Output::rgb, true);
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  return RgbImage{decoded->width, decoded->height, std::move(decoded->bytes)};
}

std::vector<std::uint8_t> resize_triangle(std::span<const std::uint8_t> pixels, int width,
                                          int height, int channels, int new_width, int new_height) {
  if (width <= 0 || height <= 0 || channels <= 0 || new_width <= 0 || new_height <= 0) return {};
  const auto row_len = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  if (pixels.size() < row_len * static_cast<std::size_t>(height)) return {};
  if (new_width == width && new_height == height)
    return {pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(row_len * height)};

  // Each output row: its source rows first, kept in floats so only the final
  // samples are rounded, then across. One row of floats at a time, so a wide
  // picture costs no more than one of its rows beside the output.
  const AxisTaps rows = triangle_taps(height, new_height);
  const AxisTaps cols = triangle_taps(width, new_width);
  const auto new_row_len = static_cast<std::size_t>(new_width) * static_cast<std::size_t>(channels);
  std::vector<std::uint8_t> out(new_row_len * static_cast<std::size_t>(new_height));
  std::vector<float> tall(row_len);
  for (int i = 0; i < new_height; ++i) {
    std::fill(tall.begin(), tall.end(), 0.0f);
    float* __restrict sum = tall.data();
    for (int t = 0; t < rows.count[i]; ++t) {
      const float w = rows.weights[rows.start[i] + static_cast<std::size_t>(t)];
      const std::uint8_t* __restrict src =
          pixels.data() + row_len * static_cast<std::size_t>(rows.first[i] + t);
      for (std::size_t k = 0; k < row_len; ++k) sum[k] += w * static_cast<float>(src[k]);
    }
    const float* src = tall.data();
    std::uint8_t* dst = out.data() + new_row_len * static_cast<std::size_t>(i);
    switch (channels) {
      case 1:
        resample_row<1>(src, dst, cols, new_width, channels);
        break;
      case 3:
        resample_row<3>(src, dst, cols, new_width, channels);
        break;
      case 4:
        resample_row<4>(src, dst, cols, new_width, channels);
        break;
      default:
        resample_row<0>(src, dst, cols, new_width, channels);
        break;
    }
  }
  return out;
}

namespace {

// Both encoders refuse what the decoders could not read back.
sorvik::Status check_encode_size(int width, int height) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width <= 0 || height <= 0)
    return sorvik::fail("cannot encode a " + size + " image: both sides must be positive");
  if (std::int64_t{width} * height > kMaxDecodedPixels)
    return sorvik::fail("cannot encode a " + size + " image: it has more than " +
                        std::to_string(kMaxDecodedPixels) + " pixels");
  return {};
}

sorvik::Status check_encode_bytes(std::size_t given, int width, int height, int channels) {
  const auto needed = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                      static_cast<std::uint64_t>(channels);
  if (given < needed)
    return sorvik::fail("cannot encode a " + std::to_string(width) + " x " +
                        std::to_string(height) + " image: " + std::to_string(given) +
                        " bytes of pixels given, " + std::to_string(needed) + " needed");
  return {};
}

}  // namespace

sorvik::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> pixels,
                                                      int width, int height, PixelLayout layout,
                                                      int quality) {
  SORVIK_TRY_STATUS(check_encode_size(width, height));
  if (quality < 1 || quality > 100)
    return sorvik::fail("JPEG quality must be between 1 and 100, not " + std::to_string(quality));
  const bool colour = layout != PixelLayout::gray;
  const int format = layout == PixelLayout::rgb    ? TJPF_RGB
                     : layout == PixelLayout::rgba ? TJPF_RGBA
                                                   : TJPF_GRAY;
  SORVIK_TRY_STATUS(check_encode_bytes(pixels.size(), width, height, tjPixelSize[format]));

  TjCompressor tj;
  if (!tj.handle) return sorvik::fail("the JPEG encoder could not start");
  unsigned long length = 0;
  if (tjCompress2(tj.handle, pixels.data(), width, 0, height, format, &tj.output, &length,
                  colour ? TJSAMP_420 : TJSAMP_GRAY, quality, 0) != 0)
    return sorvik::fail(std::string("the JPEG data could not be encoded: ") +
                        tjGetErrorStr2(tj.handle));
  return std::vector<std::uint8_t>(tj.output, tj.output + length);
}

sorvik::Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels,
                                                          int width, int height) {
  SORVIK_TRY_STATUS(check_encode_size(width, height));
  SORVIK_TRY_STATUS(check_encode_bytes(pixels.size(), width, height, 4));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the worst-case size, trimmed after.
  std::vector<std::uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t length = out.size();
  if (!png_image_write_to_memory(&image, out.data(), &length, 0, pixels.data(), 0, nullptr))
    return sorvik::fail(std::string("the PNG could not be encoded: ") + image.message);
  out.resize(length);
  return out;
}

std::uint64_t jpeg_decodes_for_test() {
  return jpeg_decodes.load(std::memory_order_relaxed);
}

}  // namespace sorvik_image
