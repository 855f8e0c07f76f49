#pragma once
// Uncalibrated lens models: a small table of known lenses and the rule that
// picks one from what a browser or the OS tells us about a camera.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik_cv {

// Preset ids, as stored in `CameraLensIntrinsics::preset`.
namespace lens_preset {
inline constexpr std::uint8_t kUltraWide = 0;
inline constexpr std::uint8_t kMain = 1;
inline constexpr std::uint8_t kTelephoto = 2;
inline constexpr std::uint8_t kFrontTrueDepth = 3;
inline constexpr std::uint8_t kM12Wide = 4;
inline constexpr std::uint8_t kM12Standard = 5;
inline constexpr std::uint8_t kLaptop = 6;
inline constexpr std::uint8_t kGenericWebcam = 7;
}  // namespace lens_preset

struct CameraLensIntrinsics {
  std::string name;
  double focal_mm_equiv = 0;  // 35 mm equivalent
  double hfov_deg = 0;
  double dfov_deg = 0;
  double k1 = 0;  // radial distortion, r² term
  double k2 = 0;  // radial distortion, r⁴ term
  bool has_lidar = false;
  bool ultra_wide = false;
  std::uint8_t preset = 0;

  // Rows 1..7; the ultra-wide lens only comes out of `infer_lens_intrinsics`,
  // so id 0 (or any other) gives none.
  static std::optional<CameraLensIntrinsics> from_preset(std::uint8_t id);

  friend bool operator==(const CameraLensIntrinsics&, const CameraLensIntrinsics&) = default;
};

// `name` is the device name, `facing` the browser's facing mode ("user",
// "environment" or empty), `lidar` whether the device offers LiDAR depth and
// `zoom` the zoom factor (1 for the main camera; anything not above 0 counts as 1).
CameraLensIntrinsics infer_lens_intrinsics(std::string_view name, std::string_view facing,
                                           bool lidar, double zoom);

}  // namespace sorvik_cv
