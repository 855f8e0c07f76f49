/*
 * Defines what a capture request carries, how its JSON keys map to the fields, and what a
 * successful capture hands back to the page.
 */
#pragma once
// One guided capture: the request, and what the hub's capture gives back.

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include "hitl_flywheel/hitl_records.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

// Counted per session; the capture that would be number 61 is refused.
inline constexpr std::size_t kMaxHitlSamplesPerSession = 60;

// Images travel as base64 text and are decoded only during the capture. An optional that is left
// out means that the scenario or the hub supplies the value, for example the calibration choice.
struct HitlCaptureSampleRequest {
  std::string session_id;
  std::string scenario_id;
  std::string cam1_jpeg_base64;
  std::optional<std::string> cam2_jpeg_base64;
  std::optional<HitlClientContext> client_context;
  std::optional<HitlGroundTruthOverride> ground_truth_override;
  std::optional<std::string> room;
  std::optional<bool> apply_calibration;

  static constexpr const char* json_name = "HitlCaptureSampleRequest";
  static constexpr bool json_object_only = true;
  // Pairs each camelCase JSON key with its member; a field missing from this tuple has no key
  // here.
  static constexpr auto json_fields() {
    using R = HitlCaptureSampleRequest;
    return std::tuple{
        json_field_default("sessionId", &R::session_id),
        json_field("scenarioId", &R::scenario_id),
        json_field("cam1JpegBase64", &R::cam1_jpeg_base64),
        json_field("cam2JpegBase64", &R::cam2_jpeg_base64),
        json_field("clientContext", &R::client_context),
        json_field("groundTruthOverride", &R::ground_truth_override),
        json_field("room", &R::room),
        json_field_alias("applyCalibration", "applyLiveCalibration", &R::apply_calibration)};
  }
};

// Built only once the sample is stored, which is why ok starts as true; failures travel as the
// error of the Result instead.
struct HitlCaptureOutcome {
  bool ok = true;
  std::string session_id;
  HitlSampleRecord sample;
  std::optional<std::string> calibration_action_performed;
  std::optional<HitlPair> cam1_tip_mm;
  std::optional<double> calibrated_vertical_px_per_mm;
  std::string cam1_preview_data_url;
  std::optional<std::string> cam2_preview_data_url;
  Json active_learning;
  Json session_summary;
  // Set if the sample was stored but the upload queue could not be committed.
  std::optional<std::string> queue_persist_error;
};

// Every outcome key, sorted, absent values null.
Json hitl_capture_outcome_to_json(const HitlCaptureOutcome& outcome);

}  // namespace sorvik::lab
