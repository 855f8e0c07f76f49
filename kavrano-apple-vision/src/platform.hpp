#pragma once
// What the helper asks of the operating system's vision, camera and speech
// services. Every position, box and corner here is in the platform's own
// convention: normalised to the image, origin at the bottom-left corner, a
// rectangle's (x, y) naming its bottom-left corner. The core converts them to
// the top-left convention of the wire records, the same way for every backend.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvik_common/result.hpp"

namespace kavrano_vision {

using ImageBytes = std::span<const std::uint8_t>;

struct PlatformPoint {
  double x = 0;
  double y = 0;
};

struct PlatformRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// Pixel size read from the encoded image's header; 0 for whatever is unreadable.
struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// ---- hands ----

enum class HandJoint : std::size_t {
  wrist,
  thumb_tip,
  index_mcp,
  index_pip,
  index_dip,
  index_tip,
  middle_mcp,
  middle_pip,
  middle_dip,
  middle_tip,
  ring_mcp,
  ring_pip,
  ring_dip,
  ring_tip,
  little_mcp,
  little_pip,
  little_dip,
  little_tip,
};
inline constexpr std::size_t kHandJointCount = 18;

struct RecognizedPoint {
  PlatformPoint location;
  float confidence = 0;
};

struct HandObservation {
  int chirality = 0;  // -1 left, 1 right, anything else unknown
  float confidence = 0;
  // Indexed by HandJoint; empty where the platform gave no point (or an error).
  std::array<std::optional<RecognizedPoint>, kHandJointCount> joints{};
};

// ---- faces ----

enum class FaceRegion : std::size_t {
  outer_lips,
  inner_lips,
  left_eye,
  right_eye,
  left_pupil,
  right_pupil,
  left_eyebrow,
  right_eyebrow,
  nose_crest,
  face_contour,
};
inline constexpr std::size_t kFaceRegionCount = 10;

// Points relative to the face box, origin at the box's bottom-left corner.
struct LandmarkRegion {
  std::vector<PlatformPoint> points;
};

struct FaceLandmarks {
  std::array<std::optional<LandmarkRegion>, kFaceRegionCount> regions{};  // indexed by FaceRegion
};

struct FaceObservation {
  PlatformRect bounding_box;
  float confidence = 0;
  std::optional<double> yaw;    // radians
  std::optional<double> pitch;  // radians
  std::optional<double> roll;   // radians
  std::optional<FaceLandmarks> landmarks;
};

// ---- one-shot analysis ----

enum class TextRecognitionLevel { accurate, fast };

struct TextRequestSettings {
  TextRecognitionLevel level = TextRecognitionLevel::accurate;
  bool uses_language_correction = true;
  // Locale tags such as "vi-VN" and "en-US"; unset leaves the platform default.
  std::optional<std::vector<std::string>> recognition_languages;
};

struct TextCandidate {
  std::string text;
  float confidence = 0;
};

struct TextObservation {
  PlatformRect bounding_box;
  std::optional<TextCandidate> top_candidate;
};

struct ClassificationObservation {
  std::string identifier;
  float confidence = 0;
};

struct DocumentObservation {
  float confidence = 0;
  PlatformPoint top_left;
  PlatformPoint top_right;
  PlatformPoint bottom_right;
  PlatformPoint bottom_left;
};

struct BarcodeObservation {
  std::optional<std::string> payload;
  std::string symbology;
  PlatformRect bounding_box;
};

// Results of the five requests performed together; a request without results
// leaves its list empty.
struct AnalysisResults {
  std::vector<TextObservation> text;
  std::vector<ClassificationObservation> classifications;
  std::vector<DocumentObservation> documents;
  std::vector<BarcodeObservation> barcodes;
  std::vector<HandObservation> hands;
};

struct PresenceResults {
  std::vector<FaceObservation> faces;
  std::vector<HandObservation> hands;
};

// ---- cameras and speech ----

enum class CaptureDeviceKind {
  built_in_wide_angle,
  continuity,
  desk_view,
  external,
  external_unknown,
  other
};

struct CaptureDeviceType {
  CaptureDeviceKind kind = CaptureDeviceKind::other;
  std::string identifier;  // the platform's own type text
};

struct CaptureFormat {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<double> max_frame_rates;  // one per frame-rate range
};

enum class CapturePosition { unspecified = 0, back = 1, front = 2 };

struct CaptureDevice {
  std::string unique_id;
  std::string localized_name;
  std::string manufacturer;
  std::string model_id;
  CaptureDeviceType device_type;
  CapturePosition position = CapturePosition::unspecified;
  bool supports_continuous_auto_focus = false;
  bool supports_auto_focus = false;
  bool supports_locked_focus = false;
  bool has_torch = false;
  bool is_connected = false;
  std::vector<CaptureFormat> formats;
};

struct SpeechVoice {
  std::string name;
  std::string language;
};

inline constexpr int kMaximumHandCount = 2;

// What one stream keeps of its last frame so that its next frame can follow
// the hands found there. Made by the platform that reads it
// (new_hand_track); the caller only holds one per stream.
class HandTrack {
 public:
  virtual ~HandTrack() = default;
};

// A failed request reports an error whose message is the platform's localised
// description. Implementations keep their detectors loaded between calls, so a
// daemon pays for loading once.
// A frame's pixels decoded elsewhere: RGBA, rows packed.
struct FramePixels {
  const std::uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
};

class VisionPlatform {
 public:
  virtual ~VisionPlatform() = default;

  // Called once when a daemon starts, so its first frame does not pay for
  // loading detectors.
  virtual void prepare_hand_requests() {}
  virtual void prepare_presence_requests() {}

  virtual ImageSize image_size(ImageBytes image) = 0;

  virtual sorvik::Result<std::vector<std::string>> supported_text_languages(
      TextRecognitionLevel level) = 0;
  virtual sorvik::Result<std::vector<std::string>> supported_classification_identifiers() = 0;

  // Text, classification, document, barcode and hand requests on one decode.
  virtual sorvik::Result<AnalysisResults> perform_analysis(ImageBytes image,
                                                           const TextRequestSettings& text,
                                                           int max_hands) = 0;
  virtual std::unique_ptr<HandTrack> new_hand_track() = 0;
  // One frame of a stream: the hands of the track's last frame may be
  // followed, and this frame's hands are kept in it for the next. `pixels`,
  // when given, are the frame's own, decoded by the engine: what they hold
  // need not be decoded again.
  virtual sorvik::Result<std::vector<HandObservation>> perform_hand_pose(
      ImageBytes image, int max_hands, HandTrack& track, const FramePixels* pixels) = 0;
  // One picture on its own: hands are found afresh and nothing is kept for the next.
  virtual sorvik::Result<std::vector<HandObservation>> perform_still_hand_pose(ImageBytes image,
                                                                               int max_hands) = 0;
  // Face landmarks, then hand pose, on one decode; the hands follow the
  // track's as perform_hand_pose does, or, without a track, are found afresh.
  virtual sorvik::Result<PresenceResults> perform_presence(ImageBytes image, int max_hands,
                                                           HandTrack* track) = 0;
  // Whether the picture decodes at all: asked only once a request on it has
  // failed, to tell a picture that cannot be read from a detector that failed.
  virtual bool reads_picture(ImageBytes image) {
    (void)image;
    return true;
  }

  virtual std::vector<SpeechVoice> speech_voices() = 0;
  virtual std::vector<std::string> speech_recognition_locales() = 0;
  virtual std::string os_version_text() = 0;

  // Whether the newer camera device types (continuity, external) exist here.
  virtual bool has_modern_capture_device_types() = 0;
  virtual std::vector<CaptureDevice> discover_capture_devices(
      std::span<const CaptureDeviceKind> kinds) = 0;
};

}  // namespace kavrano_vision
