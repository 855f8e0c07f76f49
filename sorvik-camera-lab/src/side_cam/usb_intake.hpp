#pragma once
// Frames a USB webcam's page posts as the side camera: checked to be a whole
// JPEG of a safe size, and shrunk to at most 640 px a side.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::uint32_t kUsbFrameMinSide = 16;
inline constexpr std::uint32_t kUsbFrameMaxSide = 1920;
inline constexpr std::uint64_t kUsbFrameMaxPixels = 2'100'000;
inline constexpr int kUsbFrameTargetSide = 640;
inline constexpr int kUsbFrameJpegQuality = 78;

struct NormalizedUsbFrame {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The posted bytes unchanged when they fit 640 × 640, else a re-encoded
// smaller JPEG. The check's decode waits briefly for the engine's decode
// budget, a camera frame's wait, and fails busy past it; any other error's
// message is the one the client sees.
Result<NormalizedUsbFrame> validate_and_normalize_usb_jpeg(std::span<const std::uint8_t> bytes);

// How long the check's decode waits for room; zero: a camera frame's wait.
// A test holds a frame in its check this way, however slow the machine.
void set_usb_check_wait_for_test(std::chrono::milliseconds wait);

}  // namespace sorvik::lab
