/*
 * Vets a posted webcam frame from the cheapest check to the dearest: marker bytes, sniffed format
 * and header size come before the pixel decode, which runs under a deadline. A frame within the
 * target square goes back byte for byte; a larger one is shrunk and encoded again. The only shared
 * state is an atomic wait override, read when a frame reaches its decode.
 */
#include "side_cam/usb_intake.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "side_cam/side_cam_cache.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_check_wait_for_test{0};

// An override of zero or less falls back to the normal frame wait, so setting 0 undoes a test's
// change.
std::chrono::milliseconds check_wait() {
  const auto wait = std::chrono::milliseconds(g_check_wait_for_test.load());
  return wait.count() > 0 ? wait : sorvik_image::kFrameDecodeWait;
}

}  // namespace

void set_usb_check_wait_for_test(std::chrono::milliseconds wait) {
  g_check_wait_for_test = wait.count();
}

Result<NormalizedUsbFrame> validate_and_normalize_usb_jpeg(std::span<const std::uint8_t> bytes) {
  namespace img = sorvik_image;
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8)
    return fail("USB Cam 2 frame must be a valid JPEG payload (missing SOI 0xFF 0xD8).");
  // The format comes from the content alone; in memory the probe cannot fail.
  if (img::sniff_format(bytes) != img::ImageFormat::jpeg)
    return fail("USB Cam 2 frame must be encoded as JPEG.");
  const img::ImageSize size = img::read_image_size(bytes);
  if (size.width <= 0 || size.height <= 0)
    return fail("USB Cam 2 JPEG header dimensions are invalid.");
  // Sides and area are separate limits: 1920 x 1080 is 2,073,600 pixels and passes, while 1920 x
  // 1200 is 2,304,000 and fails with both sides in range.
  const auto in_bounds = [](std::int64_t side) {
    return side >= kUsbFrameMinSide && side <= kUsbFrameMaxSide;
  };
  // Both sides are at most 1920 here, so the product cannot overflow.
  if (!in_bounds(size.width) || !in_bounds(size.height) ||
      static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) >
          kUsbFrameMaxPixels)
    return fail("USB Cam 2 JPEG dimensions " + std::to_string(size.width) + "x" +
                std::to_string(size.height) + " outside safe bounds (16..=1920, <= 2.1 MP).");
  // Decoded even when stored unchanged: a cut-off frame never reaches a room.
  auto rgb = img::decode_within_budget(bytes, img::decode_complete_jpeg_rgb,
                                       deadline_in(check_wait()));
  // Has to come before the next check, which would report a busy decode budget as a corrupt image.
  SORVIK_PASS_ON_NOT_A_VERDICT(rgb);
  if (!rgb) return fail("USB Cam 2 JPEG decode failed (corrupt or truncated image).");
  const int w = rgb->width, h = rgb->height;
  // Judged on the decoded size: 640 x 480 keeps its bytes, 641 x 480 is re-encoded.
  if (w <= kUsbFrameTargetSide && h <= kUsbFrameTargetSide)
    return NormalizedUsbFrame{std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                              static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  const auto [nw, nh] = fit_within(w, h, kUsbFrameTargetSide);
  const std::vector<std::uint8_t> shrunk = img::resize_triangle(rgb->pixels, w, h, 3, nw, nh);
  auto jpeg = img::encode_jpeg(shrunk, nw, nh, img::PixelLayout::rgb, kUsbFrameJpegQuality);
  if (!jpeg) return fail("USB Cam 2 JPEG normalization failed.");
  return NormalizedUsbFrame{std::move(*jpeg), static_cast<std::uint32_t>(nw),
                            static_cast<std::uint32_t>(nh)};
}

}  // namespace sorvik::lab
