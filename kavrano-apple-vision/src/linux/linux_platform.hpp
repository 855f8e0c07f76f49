#pragma once
// The helper's platform on Linux, from Debian packages: Tesseract for text,
// ZXing-C++ for barcodes, dlib for face landmarks, XNNPACK for the pinned
// hand-pose model, OpenCV's image processing for crops and sheet outlines,
// V4L2 for cameras and espeak-ng for voices. Image classification and speech
// recognition have no package here: those requests run and find nothing.

#include <filesystem>
#include <memory>
#include <string>

#include "platform.hpp"

namespace kavrano_vision::linux_backend {

struct LinuxPlatformSettings {
  std::filesystem::path tessdata_dir = "/usr/share/tesseract-ocr/5/tessdata";
  std::filesystem::path face_model = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
  std::filesystem::path dev_dir = "/dev";
  std::filesystem::path espeak_bin = "/usr/bin/espeak-ng";
  // The pinned hand-pose models; the build puts them in hand-models/
  // beside the helper.
  std::filesystem::path hand_model_dir = default_hand_model_dir();
  // Inference threads (XNNPACK's pool, the caller counted, and OpenCV's for
  // crops); the helper sizes them from its command line and usable CPUs.
  int inference_threads = 1;

  static std::filesystem::path default_hand_model_dir();
};

// Debian's paths, with KAVRANO_VISION_TESSDATA_DIR, KAVRANO_VISION_FACE_MODEL
// and KAVRANO_VISION_HAND_MODEL_DIR overriding the data locations.
LinuxPlatformSettings settings_from_environment();

inline constexpr const char* kLinuxVisionService =
    "Linux vision (Tesseract, ZXing, dlib, XNNPACK hand pose)";

std::unique_ptr<VisionPlatform> make_linux_platform(LinuxPlatformSettings settings);

}  // namespace kavrano_vision::linux_backend
