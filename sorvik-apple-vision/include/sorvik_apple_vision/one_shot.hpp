#pragma once
// One-shot runs of the native helper: the analysis of one still image, and
// the capability and camera probes. Each call starts its own helper process
// and keeps nothing; callers run them on a blocking worker thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrano_vision/wire_records.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/hand_records.hpp"

namespace sorvik_apple_vision {

// The helper's records, as it writes them (normalised image coordinates, top-left origin).
using kavrano_vision::BarcodeHit;
using kavrano_vision::DocumentQuad;
using kavrano_vision::NormPoint;
using kavrano_vision::NormRect;
using kavrano_vision::ObjectLabel;
using kavrano_vision::TextLine;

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

// Runs the helper once on the image ("--fast" when `fast`, one inference
// thread), within 30 s.
// Only a few analyses run at once; the next ones wait in a bounded line for a
// bounded time, and beyond it the call fails at once with the busy message.
sorvik::Result<AppleVisionResult> analyze_image_bytes(ImageBytes image, bool fast);
// The grey the analysis scores its hands on, asked for only once the helper
// found some: a caller that reads the picture itself gives it, and the hands
// are scored without sorvik_image::recent_frames() then.
using HandGrey = std::function<sorvik::Result<std::shared_ptr<const sorvik_image::GrayImage>>()>;
sorvik::Result<AppleVisionResult> analyze_image_bytes(ImageBytes image, bool fast,
                                                      const HandGrey& grey);

// The failure of an analysis the line had no room for; a route answers it 429.
inline constexpr std::string_view kOneShotBusyMessage =
    "Too many image analyses at once. Wait briefly and retry.";
bool is_one_shot_busy(const sorvik::Error& error);
// The longest analyze_image_bytes may take, from its line's wait, its run's
// time limit and its hands' wait for decode room, with room for the decode.
std::chrono::milliseconds one_shot_time_bound();
// The line has no place left to wait in: an analysis now fails busy at once.
bool one_shot_line_full();

// What the vision and speech services offer on this machine, read as the
// helper writes it; "objectClassifierLabels" must not be negative.
using AppleCapabilities = kavrano_vision::CapabilitiesOutput;

// No helper, or a probe that failed at start-up: nothing available.
AppleCapabilities capabilities_fallback();

// One camera as the helper writes it; "maxWidth" and "maxHeight" must fit 32 bits.
using NativeCameraHardwareInfo = kavrano_vision::NativeCameraHardwareInfo;

// Each within 10 s. No helper is not a failure: the fallback value, or no cameras.
sorvik::Result<AppleCapabilities> probe_capabilities();
sorvik::Result<std::vector<NativeCameraHardwareInfo>> probe_native_cameras();

// ---- seam, set from code only ----

struct OneShotLineLimits {
  std::size_t running = 0;
  std::size_t waiting = 0;
  std::chrono::milliseconds wait{0};
};
struct OneShotLineCounts {
  std::size_t running = 0;
  std::size_t waiting = 0;
};
// The analysis line's sizes (nothing: the engine's own); what is in it now.
void set_one_shot_line_for_test(std::optional<OneShotLineLimits> limits);
OneShotLineCounts one_shot_line_counts_for_test();

// How long one analysis (30 s) and one probe (10 s) may take.
void set_one_shot_time_limits_for_test(std::chrono::milliseconds analysis,
                                       std::chrono::milliseconds probe);

}  // namespace sorvik_apple_vision
