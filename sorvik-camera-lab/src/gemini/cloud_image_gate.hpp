#pragma once
// The check every image passes before it may leave the desk for a cloud AI
// service: never a front-camera image, only a small crop of the sheet.

#include <optional>
#include <string>
#include <string_view>

namespace sorvik::lab {

struct ImageGateRefusal {
  const char* code;
  const char* message;
};

inline constexpr int kMaxCloudCropSide = 1100;

// The image text that is checked and sent: what follows the first comma (a
// data-URL header ends there; the whole text without one), blanks trimmed.
// Any comma left makes the payload invalid base64, so the gate never passes a
// second image hidden behind the one it checked.
std::string_view cloud_image_payload(std::string_view image);

// Nothing when the image may be sent, or when there is none and none is
// required. Sizes come from the image header, so a small file declaring a huge
// picture is refused before any pixels are decoded.
//
// With `sendable_jpeg_base64`, a passing image is also re-encoded from the
// pixels that were checked (base64 of a JPEG): only that leaves the desk, so
// nothing riding in the file beside the picture (bytes after its end, metadata
// segments, a second image) is ever sent.
std::optional<ImageGateRefusal> validate_cloud_image_privacy(
    bool is_front_camera, std::string_view camera_facing, bool is_cropped_region,
    std::string_view crop_kind, std::string_view image, bool require_image,
    std::string* sendable_jpeg_base64 = nullptr);

// Quality of the re-encoded crop: handwriting stays legible.
inline constexpr int kCloudCropJpegQuality = 90;

// 403 for "front_camera_prohibited", 400 for every other refusal.
int image_gate_status(const ImageGateRefusal& refusal);

}  // namespace sorvik::lab
