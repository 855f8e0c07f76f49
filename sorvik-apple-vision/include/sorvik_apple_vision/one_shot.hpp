#pragma once
// One-shot runs of the native helper: the analysis of one still image, and
// the capability and camera probes. Each call starts its own helper process
// and keeps nothing; callers run them on a blocking worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/hand_records.hpp"

namespace sorvik_apple_vision {

// Normalised image coordinates, top-left origin, as the helper reports them.
struct NormRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

struct NormPoint {
  double x = 0;
  double y = 0;
};

struct TextLine {
  std::string text;
  double confidence = 0;
  NormRect bbox;
};

struct ObjectLabel {
  std::string identifier;
  double confidence = 0;
};

struct DocumentQuad {
  double confidence = 0;
  NormPoint top_left;
  NormPoint top_right;
  NormPoint bottom_right;
  NormPoint bottom_left;
};

struct BarcodeHit {
  std::string payload;
  std::string symbology;
  NormRect bbox;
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

// Runs the helper once on the image ("--fast" when `fast`).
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
};

sorvik::Result<AppleCapabilities> probe_capabilities();
sorvik::Result<std::vector<NativeCameraHardwareInfo>> probe_native_cameras();

}  // namespace sorvik_apple_vision
