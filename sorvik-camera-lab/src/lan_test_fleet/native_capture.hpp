#pragma once
// The station's whole-desktop preview: one screenshot through the platform's
// grabber, scaled to at most 960 pixels wide, encoded as JPEG and stored as
// the local viewport with the source "native_screen".

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik::platform {
class ScreenGrabber;
}

namespace sorvik::lab {

class LanTestFleetHub;

inline constexpr int kNativeCaptureMaxWidth = 960;
inline constexpr int kNativeCaptureQuality = 72;
inline constexpr int kNativeCaptureRetryQuality = 52;
inline constexpr const char* kNativeCaptureTempPrefix = "kavrano_sorvik_native_screen_";

struct PreparedScreenshot {
  std::vector<std::uint8_t> jpeg;
  int width = 0;
  int height = 0;
};

// 960 wide and the nearest whole height (halves away from zero, at least 1)
// for wider pictures; narrower ones keep their size.
std::pair<int, int> native_capture_size(int width, int height);

enum class ScreenshotFault { no_screenshot, encode_failed };
struct ScreenshotFailure {
  ScreenshotFault fault = ScreenshotFault::no_screenshot;
  std::string detail;  // the encoder's text for encode_failed
};

// The grabber's file to the stored picture: no JPEG start bytes or no
// complete JPEG is no screenshot.
std::expected<PreparedScreenshot, ScreenshotFailure> prepare_screenshot_jpeg(
    std::span<const std::uint8_t> file);

// The whole job; every outcome is a JSON object (sorted keys) whose `ok` tells success.
Json run_native_capture_job(LanTestFleetHub& hub, platform::ScreenGrabber& grabber);

}  // namespace sorvik::lab
