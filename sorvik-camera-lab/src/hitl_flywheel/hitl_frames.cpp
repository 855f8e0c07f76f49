/*
 * Turns picture text from a request into one canonical JPEG with its digest and pixels, and reads
 * such JPEGs back from the store. Intake runs in two steps: decode_jpeg_base64_input yields raw
 * bytes, then validate_and_normalize_jpeg_bytes shrinks, re-encodes and hashes them.
 * decode_stored_canonical_jpeg_bytes later checks stored bytes against that digest and rebuilds
 * the same result type without re-encoding. The path functions build and check the relative names
 * of stored frames. Nothing here keeps state between calls; both decoding routes wait a bounded
 * time for decode room and report finding none apart from a bad picture.
 */
#include "hitl_flywheel/hitl_frames.hpp"

#include <algorithm>

#include "hitl_flywheel/hitl_files.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/versioning.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFramesRelRoot = "lab-sessions/hitl-dataset/sessions/";

Error frame_error(std::string_view label, std::string_view rest) {
  return Error(std::string(label) + std::string(rest));
}

std::string dims(std::int64_t w, std::int64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// The side checks come first, so the product is positive and small when it is formed. The pixel
// limit is the tighter one for square pictures: 1920x1080 is 2,073,600 pixels and fits 2.1 MP,
// while 1920x1920 is 3,686,400 and does not.
bool input_dims_in_bounds(std::int64_t w, std::int64_t h) {
  return w >= kFrameMinSide && w <= kFrameMaxSide && h >= kFrameMinSide && h <= kFrameMaxSide &&
         static_cast<std::uint64_t>(w * h) <= kFrameMaxPixels;
}

bool has_soi(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

bool starts_with_data_scheme(std::string_view text) {
  return text.size() > 4 && iequals_ascii(text.substr(0, 5), "data:");
}

}  // namespace

// Accepts bare base64 or a data URL and returns the raw bytes. Whether they are a JPEG is left to
// validate_and_normalize_jpeg_bytes.
Result<std::vector<std::uint8_t>> decode_jpeg_base64_input(std::string_view label,
                                                           std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return fail(frame_error(label, " is empty."));
  // The limit counts characters, but bytes are never fewer than characters, so the slower count
  // runs just for text whose byte size is already over.
  if (trimmed.size() > kFrameBase64MaxChars && utf8_length(trimmed) > kFrameBase64MaxChars)
    return fail(frame_error(label, " exceeds maximum allowed encoded payload size."));

  std::string_view payload = trimmed;
  // A comma is not a base64 character, so its presence means the text must open with a data URL
  // header.
  if (const auto comma = trimmed.find(','); comma != std::string_view::npos) {
    const std::string header = to_ascii_lower(trim_unicode(trimmed.substr(0, comma)));
    if (!starts_with_data_scheme(header))
      return fail(frame_error(label, " has invalid data URL prefix."));
    // The whole header is compared, so an extra parameter such as ";charset=x" is refused, while
    // "DATA:Image/JPG;Base64" passes after lower-casing.
    if (header != "data:image/jpeg;base64" && header != "data:image/jpg;base64")
      return fail(frame_error(label, " must use image/jpeg base64 encoding."));
    payload = trim_unicode(trimmed.substr(comma + 1));
  } else if (starts_with_data_scheme(trimmed)) {
    return fail(frame_error(label, " has malformed data URL header."));
  }

  // Line-wrapped base64 is accepted.
  std::string compact;
  compact.reserve(payload.size());
  for (char c : payload)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') compact.push_back(c);
  // Reached by a header with nothing after it, such as "data:image/jpeg;base64,".
  if (compact.empty()) return fail(frame_error(label, " base64 payload is empty."));
  auto decoded = decode_base64_strict(compact);
  if (!decoded) return fail(frame_error(label, " contains invalid base64 data."));
  if (decoded->size() > kFrameMaxBytes)
    return fail(frame_error(label, " decoded size (" + std::to_string(decoded->size()) +
                                       " bytes) exceeds 4 MiB limit."));
  return std::move(*decoded);
}

// Cheap checks run before the costly ones: length, marker, format and header size, then the
// decode. The pixels returned come from decoding the new JPEG, not the input, because JPEG is
// lossy and later readers will see the stored bytes.
Result<NormalizedJpeg> validate_and_normalize_jpeg_bytes(std::span<const std::uint8_t> bytes,
                                                         std::string_view label) {
  if (bytes.size() < 4 || bytes.size() > kFrameMaxBytes)
    return fail(frame_error(
        label, " byte length (" + std::to_string(bytes.size()) + ") outside safe bounds."));
  if (!has_soi(bytes))
    return fail(frame_error(label, " must be a valid JPEG (missing SOI 0xFF 0xD8)."));
  if (sorvik_image::sniff_format(bytes) != sorvik_image::ImageFormat::jpeg)
    return fail(frame_error(label, " must be encoded as JPEG."));
  // Reads the size from the header, so an oversized picture is refused before its pixels are
  // decoded.
  const sorvik_image::ImageSize size = sorvik_image::read_image_size(bytes);
  if (size.width <= 0 || size.height <= 0)
    return fail(frame_error(label, " JPEG header dimensions are invalid."));
  if (!input_dims_in_bounds(size.width, size.height))
    return fail(frame_error(label, " JPEG dimensions " + dims(size.width, size.height) +
                                       " outside safe bounds (16..=1920, <= 2.1 MP)."));
  // The first decode, and its budget, end with the encode: the canonical
  // check below reserves again.
  int width = 0, height = 0;
  // The starting error is a placeholder; the block below either returns or replaces it.
  Result<std::vector<std::uint8_t>> encoded = fail("not encoded");
  {
    // A cut-off scan must fail here, not be filled in and stored as a sample.
    auto rgb =
        sorvik_image::decode_within_budget(bytes, sorvik_image::decode_complete_jpeg_rgb,
                                           sorvik::deadline_in(sorvik_image::kPictureDecodeWait));
    // Must precede the corrupt-picture message, or a decode that found no room in time would be
    // blamed on the picture.
    SORVIK_PASS_ON_NOT_A_VERDICT(rgb);
    if (!rgb) return fail(frame_error(label, " JPEG decode failed (corrupt or truncated)."));

    width = rgb->width;
    height = rgb->height;
    sorvik_image::PixelBytes pixels = std::move(rgb->pixels);
    if (width > static_cast<int>(kCanonicalFrameSide) ||
        height > static_cast<int>(kCanonicalFrameSide)) {
      // The smaller ratio keeps both sides within the limit and the proportions intact. For
      // 1920x1080 the width decides: r is side / 1920, and the height becomes 0.5625 of the side.
      const double r = std::min(static_cast<double>(kCanonicalFrameSide) / width,
                                static_cast<double>(kCanonicalFrameSide) / height);
      // The floor of 1 keeps a very thin picture from rounding to a zero side before the resize;
      // the minimum-side check below still judges the result.
      const int new_width = std::max(1, static_cast<int>(round_half_away(width * r)));
      const int new_height = std::max(1, static_cast<int>(round_half_away(height * r)));
      const auto resized =
          sorvik_image::resize_triangle(pixels, width, height, 3, new_width, new_height);
      pixels.assign(resized.begin(), resized.end());
      width = new_width;
      height = new_height;
    }
    if (width < static_cast<int>(kFrameMinSide) || height < static_cast<int>(kFrameMinSide))
      return fail(
          frame_error(label, " normalized dimensions " + dims(width, height) + " are too small."));

    encoded = sorvik_image::encode_jpeg(pixels, width, height, sorvik_image::PixelLayout::rgb,
                                        kCanonicalJpegQuality);
    if (!encoded) return fail(frame_error(label, " JPEG normalization encoding failed."));
  }

  NormalizedJpeg out;
  out.jpeg_bytes = std::move(*encoded);
  // Hashes the re-encoded bytes, not the input, since those are what a stored frame is compared
  // with.
  out.sha256 = sorvik_cv::sha256_hex(std::span<const std::uint8_t>(out.jpeg_bytes));
  auto canonical =
      sorvik_image::decode_within_budget(out.jpeg_bytes, sorvik_image::decode_rgba,
                                         sorvik::deadline_in(sorvik_image::kPictureDecodeWait));
  SORVIK_PASS_ON_NOT_A_VERDICT(canonical);
  if (!canonical) return fail(frame_error(label, " canonical JPEG decode verification failed."));
  if (canonical->width != width || canonical->height != height)
    return fail(frame_error(label, " canonical JPEG dimensions " +
                                       dims(canonical->width, canonical->height) +
                                       " diverged from " + dims(width, height) + "."));
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgba.assign(canonical->pixels.begin(), canonical->pixels.end());
  out.gray = rgba_to_gray(out.rgba, out.width, out.height);
  return out;
}

// Errors are short fixed codes instead of labelled sentences. Takes the bytes by value so that
// they can move into the result unchanged.
std::expected<NormalizedJpeg, std::string_view> decode_stored_canonical_jpeg_bytes(
    std::vector<std::uint8_t> bytes, std::string_view expected_sha256) {
  if (bytes.size() < 4 || bytes.size() > kFrameMaxBytes)
    return std::unexpected("artifact_size_out_of_bounds");
  if (!has_soi(bytes)) return std::unexpected("corrupt_jpeg_missing_soi");
  // The digest comes before any decoding, so a tampered file is refused cheaply.
  std::string digest = sorvik_cv::sha256_hex(std::span<const std::uint8_t>(bytes));
  if (digest != expected_sha256) return std::unexpected("sha256_mismatch");
  if (sorvik_image::sniff_format(bytes) != sorvik_image::ImageFormat::jpeg)
    return std::unexpected("corrupt_jpeg_wrong_format");
  const sorvik_image::ImageSize size = sorvik_image::read_image_size(bytes);
  if (size.width <= 0 || size.height <= 0)
    return std::unexpected("corrupt_jpeg_invalid_dimensions");
  if (!input_dims_in_bounds(size.width, size.height))
    return std::unexpected("corrupt_jpeg_dimensions_out_of_bounds");
  // A replay runs holding its gate, so it waits no longer than a camera
  // frame and does not try again; a frame that found no room is busy, never
  // filed as corrupt.
  auto rgb =
      sorvik_image::decode_within_budget(bytes, sorvik_image::decode_complete_jpeg_rgb,
                                         sorvik::deadline_in(sorvik_image::kFrameDecodeWait));
  // Tested before the general failure, which would otherwise report a busy decoder as a corrupt
  // file.
  if (!rgb && rgb.error().not_a_verdict()) return std::unexpected(kStoredFrameDecodeBusy);
  if (!rgb) return std::unexpected("corrupt_jpeg_decode_failed");
  NormalizedJpeg out;
  out.jpeg_bytes = std::move(bytes);
  out.sha256 = std::move(digest);
  out.width = static_cast<std::uint32_t>(rgb->width);
  out.height = static_cast<std::uint32_t>(rgb->height);
  // Three bytes per pixel become four: 6 bytes of RGB, two pixels, give 8 of RGBA.
  out.rgba.resize(rgb->pixels.size() / 3 * 4);
  for (std::size_t i = 0, j = 0; i + 2 < rgb->pixels.size(); i += 3, j += 4) {
    out.rgba[j] = rgb->pixels[i];
    out.rgba[j + 1] = rgb->pixels[i + 1];
    out.rgba[j + 2] = rgb->pixels[i + 2];
    out.rgba[j + 3] = 255;
  }
  out.gray = rgba_to_gray(out.rgba, out.width, out.height);
  return out;
}

// Does not check its parts. An empty file name gives the folder prefix with its trailing slash,
// which the resolver below relies on.
std::string session_frame_rel_path(std::string_view session_id, std::string_view file_name) {
  std::string out(kFramesRelRoot);
  out.append(session_id).append("/frames/").append(file_name);
  return out;
}

// Works on the text alone and does not look at the disk, so a returned path may name no existing
// file.
std::expected<fs::path, std::string_view> resolve_session_frame_path_in_dir(
    const fs::path& sessions_dir, std::string_view session_id, std::string_view rel_path) {
  if (!is_safe_id(session_id)) return std::unexpected("invalid_session_id");
  const std::string prefix = session_frame_rel_path(session_id, "");
  if (!rel_path.starts_with(prefix)) return std::unexpected("invalid_artifact_rel_path");
  const std::string_view name = rel_path.substr(prefix.size());
  // The name must be a single path component. ".." is refused anywhere, so "a..b.jpg" fails too,
  // and the suffix is case-sensitive.
  if (name.size() < 4 || name.size() > 160 || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      !name.ends_with(".jpg"))
    return std::unexpected("invalid_artifact_filename");
  // Built from the given directory; the root inside the relative path serves just for the prefix
  // check.
  return sessions_dir / fs::path(std::string(session_id)) / "frames" / fs::path(std::string(name));
}

// Writes a header that decode_jpeg_base64_input accepts.
std::string jpeg_to_data_url(std::span<const std::uint8_t> jpeg_bytes) {
  return "data:image/jpeg;base64," + encode_base64(jpeg_bytes);
}

// Integer luma that ignores alpha. The weights add up to 256, so the shift by 8 scales back to a
// byte: white gives 65280 >> 8 = 255, pure red 19635 >> 8 = 76.
std::vector<std::uint8_t> rgba_to_gray(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height) {
  // Takes the smaller of the pixels present and the pixels claimed, so a short buffer is not
  // overread and yields a shorter result. The product is formed in 64 bits so it cannot wrap.
  const std::size_t groups =
      std::min<std::uint64_t>(rgba.size() / 4, std::uint64_t{width} * std::uint64_t{height});
  std::vector<std::uint8_t> gray(groups);
  for (std::size_t i = 0; i < groups; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    gray[i] = static_cast<std::uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
  }
  return gray;
}

}  // namespace sorvik::lab
