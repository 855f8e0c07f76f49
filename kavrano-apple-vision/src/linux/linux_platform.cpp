#include "linux/linux_platform.hpp"

#include <algorithm>
#include <exception>

#include "linux/barcode_zxing.hpp"
#include "linux/document_outline.hpp"
#include "linux/face_dlib.hpp"
#include "linux/hand_pose_model.hpp"
#include "linux/system_services.hpp"
#include "linux/text_tesseract.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_platform/executable_path.hpp"

namespace kavrano_vision::linux_backend {

namespace {

class LinuxVisionPlatform final : public VisionPlatform {
 public:
  explicit LinuxVisionPlatform(LinuxPlatformSettings settings)
      : settings_(std::move(settings)),
        text_(settings_.tessdata_dir),
        faces_(settings_.face_model),
        hands_(settings_.hand_model_dir, HandModelVariant::full, settings_.inference_threads) {
    set_opencv_threads(settings_.inference_threads);
  }

  // A failed load is kept and answered per request; nothing may end the process here.
  void prepare_hand_requests() override {
    try {
      (void)hands_.prepare();
    } catch (const std::exception&) {
    }
  }
  void prepare_presence_requests() override {
    try {
      (void)faces_.prepare();
      (void)hands_.prepare();
    } catch (const std::exception&) {
    }
  }

  ImageSize image_size(ImageBytes image) override {
    const auto size = sorvik_image::read_image_size(image);
    return {size.width, size.height};
  }

  sorvik::Result<std::vector<std::string>> supported_text_languages(TextRecognitionLevel) override {
    return text_.supported_locales();
  }

  // No image classifier is packaged here.
  sorvik::Result<std::vector<std::string>> supported_classification_identifiers() override {
    return std::vector<std::string>{};
  }

  sorvik::Result<AnalysisResults> perform_analysis(ImageBytes image,
                                                   const TextRequestSettings& text,
                                                   int max_hands) override {
    try {
      auto decoded = sorvik_image::decode_rgb_and_gray(image);
      if (!decoded) return sorvik::fail(decoded.error());
      AnalysisResults results;
      auto lines = text_.recognize(decoded->gray, text);
      if (!lines) return sorvik::fail(lines.error());
      results.text = std::move(*lines);
      if (auto outline = find_document_outline(decoded->gray))
        results.documents.push_back(*outline);
      results.barcodes = detect_barcodes(decoded->gray);
      // One picture on its own: no tracking. A request for no hands needs no model.
      if (max_hands > 0) {
        auto hands = hands_.detect(decoded->rgb, max_hands);
        if (!hands) return sorvik::fail(hands.error());
        results.hands = std::move(*hands);
      }
      return results;
    } catch (const std::exception& e) {
      return sorvik::fail(std::string("image analysis failed: ") + e.what());
    }
  }

  std::unique_ptr<HandTrack> new_hand_track() override { return std::make_unique<HandPoseTrack>(); }

  // The daemons see streams of frames: hands are followed from frame to frame.
  sorvik::Result<std::vector<HandObservation>> perform_hand_pose(
      ImageBytes image, int max_hands, HandTrack& track, const FramePixels* pixels) override {
    return hands_of_frame(
        image, [&](HandFrame& frame) { return hands_.track(frame, max_hands, ours(track)); },
        pixels);
  }

  // A stills daemon: each frame is a picture on its own.
  sorvik::Result<std::vector<HandObservation>> perform_still_hand_pose(ImageBytes image,
                                                                       int max_hands) override {
    return hands_of_frame(image, [&](HandFrame& frame) { return hands_.detect(frame, max_hands); });
  }

  sorvik::Result<PresenceResults> perform_presence(ImageBytes image, int max_hands,
                                                   HandTrack* track) override {
    try {
      auto decoded = sorvik_image::decode_rgb_and_gray(image);
      if (!decoded) return sorvik::fail(decoded.error());
      auto faces = faces_.detect(decoded->gray);
      if (!faces) return sorvik::fail(faces.error());
      auto hands = track ? hands_.track(decoded->rgb, max_hands, ours(*track))
                         : hands_.detect(decoded->rgb, max_hands);
      if (!hands) return sorvik::fail(hands.error());
      return PresenceResults{.faces = std::move(*faces), .hands = std::move(*hands)};
    } catch (const std::exception& e) {
      return sorvik::fail(std::string("presence detection failed: ") + e.what());
    }
  }

  // At the smallest scale: only whether it decodes counts.
  bool reads_picture(ImageBytes image) override {
    return sorvik_image::decode_rgba_scaled(image, 1).has_value();
  }

  std::vector<SpeechVoice> speech_voices() override {
    return espeak_voices(*sorvik::system_command_runner(), settings_.espeak_bin);
  }

  // No speech recogniser is packaged here.
  std::vector<std::string> speech_recognition_locales() override { return {}; }

  std::string os_version_text() override { return linux_version_text(); }

  bool has_modern_capture_device_types() override { return true; }

  std::vector<CaptureDevice> discover_capture_devices(
      std::span<const CaptureDeviceKind> kinds) override {
    // V4L2 cameras are all external devices.
    if (std::find(kinds.begin(), kinds.end(), CaptureDeviceKind::external) == kinds.end())
      return {};
    return discover_v4l2_cameras(settings_.dev_dir);
  }

 private:
  // Every track the core holds was made by new_hand_track above.
  static HandPoseTrack& ours(HandTrack& track) { return static_cast<HandPoseTrack&>(track); }

  // The frame is decoded stage by stage, at the scale and crop each reads.
  template <typename Find>
  static sorvik::Result<std::vector<HandObservation>> hands_of_frame(
      ImageBytes image, const Find& find, const FramePixels* pixels = nullptr) {
    try {
      auto frame = HandFrame::of_encoded(image);
      if (!frame) return sorvik::fail(frame.error());
      if (pixels) frame->crop_from_pixels(pixels->rgba, pixels->width, pixels->height);
      return find(*frame);
    } catch (const std::exception& e) {
      return sorvik::fail(std::string("hand-pose detection failed: ") + e.what());
    }
  }

  LinuxPlatformSettings settings_;
  TesseractText text_;
  DlibFaceLandmarker faces_;
  XnnpackHandPose hands_;
};

}  // namespace

std::filesystem::path LinuxPlatformSettings::default_hand_model_dir() {
  auto exe = sorvik::platform::current_executable_path();
  return exe ? exe->parent_path() / "hand-models" : std::filesystem::path("hand-models");
}

LinuxPlatformSettings settings_from_environment() {
  LinuxPlatformSettings settings;
  if (auto dir = sorvik::usable_env_var("KAVRANO_VISION_TESSDATA_DIR"))
    settings.tessdata_dir = *dir;
  if (auto model = sorvik::usable_env_var("KAVRANO_VISION_FACE_MODEL"))
    settings.face_model = *model;
  if (auto dir = sorvik::usable_env_var("KAVRANO_VISION_HAND_MODEL_DIR"))
    settings.hand_model_dir = *dir;
  return settings;
}

std::unique_ptr<VisionPlatform> make_linux_platform(LinuxPlatformSettings settings) {
  return std::make_unique<LinuxVisionPlatform>(std::move(settings));
}

}  // namespace kavrano_vision::linux_backend
