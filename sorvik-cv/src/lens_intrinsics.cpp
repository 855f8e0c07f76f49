#include "sorvik_cv/lens_intrinsics.hpp"

#include <array>
#include <cmath>
#include <initializer_list>

#include "sorvik_common/text.hpp"

namespace sorvik_cv {
namespace {

const std::array<CameraLensIntrinsics, 8>& lens_table() {
  static const std::array<CameraLensIntrinsics, 8> table{{
      {"iPhone Ultra-Wide 0.5x (13mm)", 13, 108, 120, -0.045, 0.012, false, true,
       lens_preset::kUltraWide},
      {"iPhone Main 1x (24mm)", 24, 69, 78, -0.01, 0.002, true, false, lens_preset::kMain},
      {"iPhone Telephoto 2x (48mm)", 48, 38, 43, 0, 0, true, false, lens_preset::kTelephoto},
      {"iPhone Front TrueDepth (23mm)", 23, 72, 82, -0.018, 0.004, false, false,
       lens_preset::kFrontTrueDepth},
      {"DIY M12 2.1mm Wide (16mm eq)", 16, 98, 112, -0.022, 0.005, false, false,
       lens_preset::kM12Wide},
      {"DIY M12 2.8mm Standard (21mm eq)", 21, 78, 90, -0.012, 0.002, false, false,
       lens_preset::kM12Standard},
      {"MacBook FaceTime HD (25mm)", 25, 67, 76, -0.01, 0.002, false, false, lens_preset::kLaptop},
      {"Generic Webcam (26mm)", 26, 65, 78, -0.012, 0.002, false, false,
       lens_preset::kGenericWebcam},
  }};
  return table;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<CameraLensIntrinsics> CameraLensIntrinsics::from_preset(std::uint8_t id) {
  if (id < 1 || id >= lens_table().size()) return std::nullopt;
  return lens_table()[id];
}

CameraLensIntrinsics infer_lens_intrinsics(std::string_view name, std::string_view facing,
                                           bool lidar, double zoom) {
  const std::string n = sorvik::to_ascii_lower(sorvik::trim(name));
  const std::string f = sorvik::to_ascii_lower(sorvik::trim(facing));
  if (!(std::isfinite(zoom) && zoom > 0)) zoom = 1;
  const auto& table = lens_table();

  const bool front = contains_any(n, {"front", "truedepth"}) || f == "user";
  if (contains_any(n, {"ultra wide", "ultrawide", "ultra-wide", "0.5x", "13mm"}) ||
      (zoom <= 0.72 && !front))
    return table[lens_preset::kUltraWide];
  if (contains_any(n, {"facetime"})) return table[lens_preset::kLaptop];
  if (front) return table[lens_preset::kFrontTrueDepth];
  if (contains_any(n, {"2.8mm", "ov9732"})) return table[lens_preset::kM12Standard];
  if (contains_any(n, {"ov2710", "imx258", "2.1mm", "m12"})) return table[lens_preset::kM12Wide];

  // Only the rear main and telephoto cameras can pair with the device's LiDAR.
  auto with_lidar = [lidar](CameraLensIntrinsics lens) {
    lens.has_lidar = lidar;
    return lens;
  };
  if (zoom >= 1.85 || contains_any(n, {"tele"})) return with_lidar(table[lens_preset::kTelephoto]);
  if (f == "environment" || contains_any(n, {"iphone", "ipad", "back", "rear", "dual", "triple",
                                             "wide camera", "desk view", "1x", "24mm"}))
    return with_lidar(table[lens_preset::kMain]);
  return table[lens_preset::kGenericWebcam];
}

}  // namespace sorvik_cv
