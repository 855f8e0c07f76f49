#pragma once
// One-shot runs of the native helper: the analysis of one still image, and
// the capability and camera probes. Each call starts its own helper process
// and keeps nothing; callers run them on a blocking worker thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/hand_records.hpp"

namespace sorvik_apple_vision {

// Normalised image coordinates, top-left origin, as the helper reports them.
struct NormRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;

  static constexpr const char* json_name = "NormRect";
  static constexpr auto json_fields() {
    return std::tuple{sorvik::json_field("x", &NormRect::x), sorvik::json_field("y", &NormRect::y),
                      sorvik::json_field("w", &NormRect::w), sorvik::json_field("h", &NormRect::h)};
  }
};

struct NormPoint {
  double x = 0;
  double y = 0;

  static constexpr const char* json_name = "NormPoint";
  static constexpr auto json_fields() {
    return std::tuple{sorvik::json_field("x", &NormPoint::x),
                      sorvik::json_field("y", &NormPoint::y)};
  }
};

struct TextLine {
  std::string text;
  double confidence = 0;
  NormRect bbox;

  static constexpr const char* json_name = "TextLine";
  static constexpr auto json_fields() {
    return std::tuple{sorvik::json_field("text", &TextLine::text),
                      sorvik::json_field("confidence", &TextLine::confidence),
                      sorvik::json_field("bbox", &TextLine::bbox)};
  }
};

struct ObjectLabel {
  std::string identifier;
  double confidence = 0;

  static constexpr const char* json_name = "ObjectLabel";
  static constexpr auto json_fields() {
    return std::tuple{sorvik::json_field("identifier", &ObjectLabel::identifier),
                      sorvik::json_field("confidence", &ObjectLabel::confidence)};
  }
};

struct DocumentQuad {
  double confidence = 0;
  NormPoint top_left;
  NormPoint top_right;
  NormPoint bottom_right;
  NormPoint bottom_left;

  static constexpr const char* json_name = "DocumentQuad";
  static constexpr auto json_fields() {
    using R = DocumentQuad;
    return std::tuple{sorvik::json_field("confidence", &R::confidence),
                      sorvik::json_field("topLeft", &R::top_left),
                      sorvik::json_field("topRight", &R::top_right),
                      sorvik::json_field("bottomRight", &R::bottom_right),
                      sorvik::json_field("bottomLeft", &R::bottom_left)};
  }
};

struct BarcodeHit {
  std::string payload;
  std::string symbology;
  NormRect bbox;

  static constexpr const char* json_name = "BarcodeHit";
  static constexpr auto json_fields() {
    return std::tuple{sorvik::json_field("payload", &BarcodeHit::payload),
                      sorvik::json_field("symbology", &BarcodeHit::symbology),
                      sorvik::json_field("bbox", &BarcodeHit::bbox)};
  }
};

struct AppleVisionResult {
  bool ok = false;
  std::string engine;
  double elapsed_ms = 0;
  std::uint64_t image_width = 0;
  std::uint64_t image_height = 0;
  std::vector<TextLine> text_lines;
  std::string full_text;
  std::vector<ObjectLabel> objects;
  std::optional<DocumentQuad> document;
  std::vector<BarcodeHit> barcodes;
  std::vector<sorvik_cv::ScoredHandTouch> hands;
  std::optional<std::string> error;

  // What a call gives when no helper is found: "ok" false, the "unavailable"
  // engine label and error text, nothing else.
  static AppleVisionResult unavailable();
};

// The twelve keys in declared order, every key written, "document"/"error" null when absent.
sorvik::OrderedJson apple_vision_result_to_json(const AppleVisionResult& result);

// Runs the helper once on the image ("--fast" when `fast`), within 30 s.
sorvik::Result<AppleVisionResult> analyze_image_bytes(ImageBytes image, bool fast);

// What the vision and speech services offer on this machine.
struct AppleCapabilities {
  bool available = false;
  std::string os_version = "macos";
  std::vector<std::string> ocr_languages;
  bool supports_vietnamese_ocr = false;
  std::string vietnamese_ocr_code;
  std::uint64_t object_classifier_labels = 0;
  std::vector<std::string> vietnamese_voices;
  std::vector<std::string> speech_locales;
  std::vector<std::string> detectors;

  // No helper, or a probe that failed at start-up: nothing available.
  static AppleCapabilities fallback() { return {}; }

  static constexpr const char* json_name = "AppleCapabilities";
  static constexpr auto json_fields() {
    using R = AppleCapabilities;
    return std::tuple{sorvik::json_field("available", &R::available),
                      sorvik::json_field("osVersion", &R::os_version),
                      sorvik::json_field("ocrLanguages", &R::ocr_languages),
                      sorvik::json_field("supportsVietnameseOcr", &R::supports_vietnamese_ocr),
                      sorvik::json_field("vietnameseOcrCode", &R::vietnamese_ocr_code),
                      sorvik::json_field("objectClassifierLabels", &R::object_classifier_labels),
                      sorvik::json_field("vietnameseVoices", &R::vietnamese_voices),
                      sorvik::json_field("speechLocales", &R::speech_locales),
                      sorvik::json_field("detectors", &R::detectors)};
  }
};

struct NativeCameraHardwareInfo {
  std::string unique_id;
  std::string localized_name;
  std::string manufacturer;
  std::string model_id;
  std::string device_type;
  std::string position;
  bool supports_continuous_auto_focus = false;
  bool supports_auto_focus = false;
  bool supports_locked_focus = false;
  bool has_torch = false;
  bool is_connected = false;
  std::int32_t max_width = 0;
  std::int32_t max_height = 0;
  double max_fps = 0;

  static constexpr const char* json_name = "NativeCameraHardwareInfo";
  static constexpr auto json_fields() {
    using R = NativeCameraHardwareInfo;
    return std::tuple{
        sorvik::json_field("uniqueId", &R::unique_id),
        sorvik::json_field("localizedName", &R::localized_name),
        sorvik::json_field("manufacturer", &R::manufacturer),
        sorvik::json_field("modelId", &R::model_id),
        sorvik::json_field("deviceType", &R::device_type),
        sorvik::json_field("position", &R::position),
        sorvik::json_field("supportsContinuousAutoFocus", &R::supports_continuous_auto_focus),
        sorvik::json_field("supportsAutoFocus", &R::supports_auto_focus),
        sorvik::json_field("supportsLockedFocus", &R::supports_locked_focus),
        sorvik::json_field("hasTorch", &R::has_torch),
        sorvik::json_field("isConnected", &R::is_connected),
        sorvik::json_field("maxWidth", &R::max_width),
        sorvik::json_field("maxHeight", &R::max_height),
        sorvik::json_field("maxFps", &R::max_fps)};
  }
};

// Each within 10 s. No helper is not a failure: the fallback value, or no cameras.
sorvik::Result<AppleCapabilities> probe_capabilities();
sorvik::Result<std::vector<NativeCameraHardwareInfo>> probe_native_cameras();

// ---- seam, set from code only ----

// How long one analysis (30 s) and one probe (10 s) may take.
void set_one_shot_time_limits_for_test(std::chrono::milliseconds analysis,
                                       std::chrono::milliseconds probe);

}  // namespace sorvik_apple_vision
