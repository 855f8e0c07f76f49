/*
 * Declares the request types that the pages' JSON is decoded into, the function that applies a
 * decoded batch and the route handlers around it. The types hold the values as sent: sanitizing,
 * rounding and limits happen only in apply_anomaly_batch, so other code must not store their text
 * directly. Its outcome tells the ingest route which files to save.
 */
#pragma once
// The pages' pointer-anomaly batches, the calibration reset and the summary
// routes over the behavioral learning hub.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server/http_types.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

struct AppState;
class BehavioralHubInner;

// One anomaly as the page reports it. It carries no id or creation time of its own; both are given
// when the record is made.
struct IncomingAnomalyEvent {
  std::string kind;
  // An absent zone becomes an empty string in the record. Without both zones no confused pair is
  // counted, and without either no pad grows.
  std::optional<std::string> from_zone_id;
  std::optional<std::string> to_zone_id;
  std::string summary;
  double dt_ms = 0;
  double pointer_jump_mm = 0;
  // The two errors keep their sign, which gives the bias its direction; the times, distances and
  // sharpness that are stored are raised to 0 when negative.
  double inferred_err_x_mm = 0;
  double inferred_err_y_mm = 0;
  double recommended_extra_pad_mm = 0;
  double sharpness = 0;
  bool speech_preempted = false;
  // Sent by the pages and not used.
  double at_clock_ms = 0;
  double pointer_x_mm = 0;
  double pointer_y_mm = 0;
  double speed_mm_s = 0;

  static constexpr const char* json_name = "IncomingAnomalyEvent";
  static constexpr bool json_object_only = true;
  // Fields listed with json_field_default may be missing from the body and then keep the defaults
  // above. A missing kind is thus empty, and the event is skipped.
  static constexpr auto json_fields() {
    using E = IncomingAnomalyEvent;
    return std::tuple{json_field_default("kind", &E::kind),
                      json_field("fromZoneId", &E::from_zone_id),
                      json_field("toZoneId", &E::to_zone_id),
                      json_field_default("summary", &E::summary),
                      json_field_default("dtMs", &E::dt_ms),
                      json_field_default("pointerJumpMm", &E::pointer_jump_mm),
                      json_field_default("inferredErrXMm", &E::inferred_err_x_mm),
                      json_field_default("inferredErrYMm", &E::inferred_err_y_mm),
                      json_field_default("recommendedExtraPadMm", &E::recommended_extra_pad_mm),
                      json_field_default("sharpness", &E::sharpness),
                      json_field_default("speechPreempted", &E::speech_preempted),
                      json_field_default("atClockMs", &E::at_clock_ms),
                      json_field_default("pointerXMm", &E::pointer_x_mm),
                      json_field_default("pointerYMm", &E::pointer_y_mm),
                      json_field_default("speedMmS", &E::speed_mm_s)};
  }
};

// The sheet and camera are given once and apply to every event in the batch.
struct BehavioralAnomalyBatchRequest {
  std::string sheet_id;
  // Stands in for the sheet only when sheet_id sanitizes to nothing: tag 7 is then stored as
  // "page-7".
  std::optional<std::uint16_t> page_tag_id;
  std::string camera_key;
  std::string camera_name;
  // May be empty; the ingest route then answers 200 with a count of 0 and saves nothing.
  std::vector<IncomingAnomalyEvent> anomalies;

  static constexpr const char* json_name = "BehavioralAnomalyBatchRequest";
  static constexpr auto json_fields() {
    using B = BehavioralAnomalyBatchRequest;
    return std::tuple{json_field_default("sheetId", &B::sheet_id),
                      json_field("pageTagId", &B::page_tag_id),
                      json_field_default("cameraKey", &B::camera_key),
                      json_field_default("cameraName", &B::camera_name),
                      json_field_default("anomalies", &B::anomalies)};
  }
};

struct AnomalyBatchOutcome {
  // Events kept, which can be fewer than were sent, because those without a usable kind are
  // skipped.
  std::uint64_t stored = 0;
  // Set whenever a bias or pad step ran, even if the value came out the same, as with a pad
  // already at its ceiling. The profile then gets a new time stamp and is saved.
  bool calibration_changed = false;
};

// Folds the batch into the counts, rings and calibration, every record
// stamped `now_ms`. Saves nothing; the caller holds the hub's lock.
AnomalyBatchOutcome apply_anomaly_batch(BehavioralHubInner& inner,
                                        const BehavioralAnomalyBatchRequest& batch,
                                        std::uint64_t now_ms);

// POST /api/sorvik/desktop/behavioral-anomalies/ingest
HttpResponse api_desktop_behavioral_anomalies_ingest(AppState& state, const HttpRequest& request);
// POST /api/sorvik/desktop/behavioral-anomalies/reset-calibration
HttpResponse api_desktop_behavioral_reset_calibration(AppState& state, const HttpRequest& request);
// GET /api/sorvik/desktop/behavioral-anomalies and .../summary
HttpResponse api_desktop_behavioral_anomalies(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
