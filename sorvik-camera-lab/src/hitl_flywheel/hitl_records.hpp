/*
 * Declares the store's data types and ties their members to JSON keys. A record's json_fields()
 * tuple drives the generic reading and writing, so the tuple and not the member order decides key
 * names and file order. Records own their parts by value: copying a session copies its samples
 * with their contexts, predictions and metrics. Numbers and texts in a client context are as
 * received until sanitized_for_storage() has built the stored form. The functions at the end are
 * the way in and out: strict file reading, file writing, object forms, and readers for request
 * members.
 */
#pragma once
// The HITL store's records: a guided session with its samples, and the
// prediction, error metrics, ground truth and client context each sample
// carries. Each record has a file form (declared key order, every key written,
// absent values null) and an object form for replies and uploads (the same
// content with keys sorted).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/hand_records.hpp"

namespace sorvik::lab {

// Largest session file that is read.
inline constexpr std::size_t kHitlSessionFileMaxBytes = 4'194'304;

// Two millimetre or unit-vector components, written as [x, y]; reading wants
// an array of exactly two numbers.
struct HitlPair {
  // A default pair is the point [0, 0]; a missing pair is expressed by an optional around the
  // struct, not by a special value.
  double x = 0;
  double y = 0;
  // Compares the doubles exactly, with no tolerance, and a pair holding NaN is unequal even to
  // itself.
  friend bool operator==(const HitlPair&, const HitlPair&) = default;
};

// A template because the file form and the object form use different JSON types; reading needs
// only Json, so from_json is a plain function. Components should be finite: a non-finite one is
// written as null, which from_json refuses.
template <typename J>
void to_json(J& j, const HitlPair& pair) {
  j = J::array({pair.x, pair.y});
}
// Throws RecordError on a wrong shape, such as [1], [1, 2, 3] or [1, "2"], and leaves the pair
// unchanged then. Integers are accepted and become doubles.
void from_json(const Json& j, HitlPair& pair);

// What the evaluation concluded for one sample; compute_error_metrics compares it with the ground
// truth. Optional members keep "no answer" apart from false and from zero.
struct HitlPrediction {
  bool predicted_touch = false;
  bool predicted_pointing = false;
  // Absent means that there is no height; 0 would be a height of its own.
  std::optional<double> predicted_height_mm;
  double configured_max_touch_height_mm = 0;
  std::optional<bool> physical_contact_under_8mm;
  std::uint32_t predicted_finger_count = 0;
  std::string predicted_tool;
  double confidence = 0;
  double uncertainty_score = 0;
  std::string tracking_mode;
  std::optional<std::string> veto_reason;
  bool sheet_locked = false;
  // Optional so that tag 0 stays distinct from no tag.
  std::optional<std::uint16_t> page_tag_id;
  std::optional<std::string> detected_sheet_id;
  std::optional<std::string> detected_sheet_title;
  std::uint32_t cam1_tag_count = 0;
  std::uint32_t cam2_tag_count = 0;
  bool cam2_hand_visible = false;
  bool cam2_calibrated_zero = false;
  bool cam2_surface_calibrated = false;
  std::string cam2_guidance_code;

  friend bool operator==(const HitlPrediction&, const HitlPrediction&) = default;
  static constexpr const char* json_name = "HitlPrediction";
  static constexpr bool json_object_only = true;  // stored and sent as objects only
  static constexpr auto json_fields() {
    using R = HitlPrediction;
    // Renaming a C++ member leaves the files alone, but changing a key string changes the stored
    // format. A member added to the struct and not listed here still takes part in ==, yet is lost
    // in a write and read back.
    return std::tuple{
        json_field("predictedTouch", &R::predicted_touch),
        json_field("predictedPointing", &R::predicted_pointing),
        json_field("predictedHeightMm", &R::predicted_height_mm),
        json_field_default("configuredMaxTouchHeightMm", &R::configured_max_touch_height_mm),
        json_field("physicalContactUnder8mm", &R::physical_contact_under_8mm),
        json_field("predictedFingerCount", &R::predicted_finger_count),
        json_field("predictedTool", &R::predicted_tool),
        json_field("confidence", &R::confidence),
        json_field("uncertaintyScore", &R::uncertainty_score),
        json_field("trackingMode", &R::tracking_mode),
        json_field("vetoReason", &R::veto_reason),
        json_field("sheetLocked", &R::sheet_locked),
        json_field("pageTagId", &R::page_tag_id),
        json_field("detectedSheetId", &R::detected_sheet_id),
        json_field("detectedSheetTitle", &R::detected_sheet_title),
        json_field("cam1TagCount", &R::cam1_tag_count),
        json_field("cam2TagCount", &R::cam2_tag_count),
        json_field_default("cam2HandVisible", &R::cam2_hand_visible),
        json_field_default("cam2CalibratedZero", &R::cam2_calibrated_zero),
        json_field_default("cam2SurfaceCalibrated", &R::cam2_surface_calibrated),
        json_field_default("cam2GuidanceCode", &R::cam2_guidance_code)};
  }
};

// The comparison of one prediction with its ground truth. The copy stored in a sample later serves
// as the baseline that a replay is measured against, and the replay leaves it unmodified.
struct HitlErrorMetrics {
  // The optional matches have three states, so a comparison without a result is not mistaken for a
  // mismatch.
  std::optional<bool> touch_match;
  bool false_touch = false;
  bool missed_touch = false;
  // The replay's mean and 95th percentile are built from this absolute value; the signed error
  // beside it keeps the direction, which averaging absolute errors loses.
  std::optional<double> height_abs_error_mm;
  std::optional<double> height_signed_error_mm;
  std::optional<bool> physical_height_ok;
  std::optional<bool> policy_touch_match;
  bool policy_threshold_conflict = false;
  std::optional<bool> pointing_match;
  // Signed, while the finger counts themselves are unsigned, so that a difference below zero can
  // be held.
  std::optional<std::int32_t> finger_count_error;
  std::optional<bool> tool_match;
  // When this is set the replay counts the sample as incomplete and leaves it out of the scored,
  // touch and height figures, whatever overall_passed says.
  bool incomplete_capture = false;
  // Read from two places in a replay: the stored record gives the baseline verdict, the freshly
  // computed metrics give the new one.
  bool overall_passed = false;
  std::vector<std::string> failure_reasons;

  friend bool operator==(const HitlErrorMetrics&, const HitlErrorMetrics&) = default;
  static constexpr const char* json_name = "HitlErrorMetrics";
  static constexpr bool json_object_only = true;  // stored and sent as objects only
  static constexpr auto json_fields() {
    using R = HitlErrorMetrics;
    return std::tuple{json_field("touchMatch", &R::touch_match),
                      json_field("falseTouch", &R::false_touch),
                      json_field("missedTouch", &R::missed_touch),
                      json_field("heightAbsErrorMm", &R::height_abs_error_mm),
                      json_field("heightSignedErrorMm", &R::height_signed_error_mm),
                      json_field("physicalHeightOk", &R::physical_height_ok),
                      json_field("policyTouchMatch", &R::policy_touch_match),
                      json_field_default("policyThresholdConflict", &R::policy_threshold_conflict),
                      json_field("pointingMatch", &R::pointing_match),
                      json_field("fingerCountError", &R::finger_count_error),
                      json_field("toolMatch", &R::tool_match),
                      json_field_default("incompleteCapture", &R::incomplete_capture),
                      json_field("overallPassed", &R::overall_passed),
                      json_field("failureReasons", &R::failure_reasons)};
  }
};

// The ground truth and its per-capture override share their seven keys.
template <typename R>
constexpr auto ground_truth_fields() {
  // R must have members with exactly these names, but their types may differ, because each entry
  // is built from the member pointer. That lets one list serve a plain double tolerance in the
  // ground truth and an optional one in the override.
  return std::tuple{json_field("expectedTouch", &R::expected_touch),
                    json_field("targetHeightMm", &R::target_height_mm),
                    json_field("heightToleranceMm", &R::height_tolerance_mm),
                    json_field("expectedPointing", &R::expected_pointing),
                    json_field("expectedFingerCount", &R::expected_finger_count),
                    json_field("expectedTool", &R::expected_tool),
                    json_field("note", &R::note)};
}

struct HitlGroundTruth {
  // Decides which rate a sample counts towards in a replay: true makes it a positive for missed
  // touches, false a negative for false touches, and absent leaves it out of both.
  std::optional<bool> expected_touch;
  std::optional<double> target_height_mm;
  // The tolerance and expected_tool have no absent state here, unlike the same two members of the
  // override.
  double height_tolerance_mm = 0;
  std::optional<bool> expected_pointing;
  std::optional<std::uint32_t> expected_finger_count;
  std::string expected_tool;
  std::optional<std::string> note;

  friend bool operator==(const HitlGroundTruth&, const HitlGroundTruth&) = default;
  static constexpr const char* json_name = "HitlGroundTruth";
  static constexpr bool json_object_only = true;  // stored and sent as objects only
  static constexpr auto json_fields() { return ground_truth_fields<HitlGroundTruth>(); }
};

// A capture request's corrections of the scenario's ground truth; every key optional.
struct HitlGroundTruthOverride {
  // An optional has a single empty state, so a key sent as null and a key left out look the same
  // once they are in this struct.
  std::optional<bool> expected_touch;
  std::optional<double> target_height_mm;
  std::optional<double> height_tolerance_mm;
  std::optional<bool> expected_pointing;
  std::optional<std::uint32_t> expected_finger_count;
  std::optional<std::string> expected_tool;
  std::optional<std::string> note;

  friend bool operator==(const HitlGroundTruthOverride&, const HitlGroundTruthOverride&) = default;
  static constexpr const char* json_name = "HitlGroundTruthOverride";
  static constexpr bool json_object_only = true;  // stored and sent as objects only
  static constexpr auto json_fields() { return ground_truth_fields<HitlGroundTruthOverride>(); }
};

// What the capturing page knew at the moment of capture; every field optional.
struct HitlClientContext {
  std::optional<HitlPair> cam1_tip_mm;
  std::optional<bool> cam1_monocular_contact_ok;
  std::optional<bool> cam1_monocular_hover_veto;
  // The ranges hold only after sanitized_for_storage(): grazing angle 2 to 88, roll -180 to 180,
  // touch height 4 to 60 and dt_ms 10 to 500. Code that gets a context straight from a request
  // cannot rely on them.
  std::optional<double> grazing_angle_deg;
  std::optional<double> roll_deg;
  // Stored with three decimals where the tip position gets two, since unit-vector components are
  // at most 1 in size: 0.70711 is kept as 0.707.
  std::optional<HitlPair> gravity_down_2d;
  std::optional<double> max_touch_height_mm;
  std::optional<double> dt_ms;
  std::optional<std::string> sheet_id;
  std::optional<std::string> cam1_label;
  std::optional<std::string> cam2_label;
  std::optional<std::string> cam2_source;
  // A missing hint and an empty list are different states. A context that went through
  // sanitized_for_storage() has neither hint.
  std::optional<std::vector<sorvik_cv::ScoredHandTouch>> cam1_hands_hint;
  std::optional<std::vector<sorvik_cv::ScoredHandTouch>> cam2_hands_hint;

  // Rounded, clamped and scrubbed, hands hints dropped: the form that is
  // stored and uploaded. A value that cannot be kept sensibly becomes absent.
  HitlClientContext sanitized_for_storage() const;

  friend bool operator==(const HitlClientContext&, const HitlClientContext&) = default;
  static constexpr const char* json_name = "HitlClientContext";
  static constexpr bool json_object_only = true;  // stored and sent as objects only
  static constexpr auto json_fields() {
    using R = HitlClientContext;
    // The strings cam1HandsHint and cam2HandsHint are also written out in context_json, which
    // overwrites those keys. If they differ, the output gains a second key instead of replacing
    // the first.
    return std::tuple{
        json_field("cam1TipMm", &R::cam1_tip_mm),
        json_field_alias("cam1MonocularContactOk", "cam1ContactOk", &R::cam1_monocular_contact_ok),
        json_field_alias("cam1MonocularHoverVeto", "cam1HoverVeto", &R::cam1_monocular_hover_veto),
        json_field("grazingAngleDeg", &R::grazing_angle_deg),
        json_field("rollDeg", &R::roll_deg),
        json_field_alias("gravityDown2d", "downDir", &R::gravity_down_2d),
        json_field("maxTouchHeightMm", &R::max_touch_height_mm),
        json_field("dtMs", &R::dt_ms),
        json_field("sheetId", &R::sheet_id),
        json_field("cam1Label", &R::cam1_label),
        json_field("cam2Label", &R::cam2_label),
        json_field("cam2Source", &R::cam2_source),
        json_field("cam1HandsHint", &R::cam1_hands_hint),
        json_field("cam2HandsHint", &R::cam2_hands_hint)};
  }
};

// One capture with its inputs and its verdict. The images are not in the record: it holds their
// paths and SHA-256 values, and a replay hands both to the frame loader.
struct HitlSampleRecord {
  std::string sample_id;
  std::string session_id;
  // Groups the results of a replay. An id that the catalog does not list still gets its own entry
  // there.
  std::string scenario_id;
  // Sets the order in which a replay feeds the samples to the session's trackers; samples with
  // equal times keep their order in the file.
  std::uint64_t ts_ms = 0;
  std::string build_version;
  std::string cam1_rel_path;
  std::string cam1_sha256;
  std::uint32_t cam1_width = 0;
  std::uint32_t cam1_height = 0;
  // Set this together with cam2_sha256. A replay skips a sample that has the path without the
  // hash, with the reason missing_cam2_sha256.
  std::optional<std::string> cam2_rel_path;
  std::optional<std::string> cam2_sha256;
  std::optional<std::uint32_t> cam2_width;
  std::optional<std::uint32_t> cam2_height;
  // Passed to the evaluation again in a replay, so that the trackers go through the same
  // calibration step as at capture.
  std::optional<std::string> calibration_action;
  std::optional<HitlPair> cam1_tip_mm;
  HitlClientContext client_context;
  // Needed because an empty hand list is a valid result: true with two empty lists means that no
  // hands were found, false means that nothing was cached.
  bool has_cached_hands = false;
  // Makes a replay use the cached hands even when the hand helper is available, provided
  // has_cached_hands is set too.
  bool hands_from_synthetic_hint = false;
  std::vector<sorvik_cv::ScoredHandTouch> cached_cam1_hands;
  std::vector<sorvik_cv::ScoredHandTouch> cached_cam2_hands;
  HitlGroundTruth ground_truth;
  HitlPrediction prediction;
  HitlErrorMetrics errors;

  friend bool operator==(const HitlSampleRecord&, const HitlSampleRecord&) = default;
  static constexpr const char* json_name = "HitlSampleRecord";
  static constexpr bool json_object_only = true;  // stored and sent as objects only
  static constexpr auto json_fields() {
    using R = HitlSampleRecord;
    // The strings clientContext, cachedCam1Hands and cachedCam2Hands are repeated in sample_json
    // and must stay equal to those there.
    return std::tuple{json_field("sampleId", &R::sample_id),
                      json_field("sessionId", &R::session_id),
                      json_field("scenarioId", &R::scenario_id),
                      json_field("tsMs", &R::ts_ms),
                      json_field("buildVersion", &R::build_version),
                      json_field("cam1RelPath", &R::cam1_rel_path),
                      json_field("cam1Sha256", &R::cam1_sha256),
                      json_field("cam1Width", &R::cam1_width),
                      json_field("cam1Height", &R::cam1_height),
                      json_field("cam2RelPath", &R::cam2_rel_path),
                      json_field("cam2Sha256", &R::cam2_sha256),
                      json_field("cam2Width", &R::cam2_width),
                      json_field("cam2Height", &R::cam2_height),
                      json_field("calibrationAction", &R::calibration_action),
                      json_field("cam1TipMm", &R::cam1_tip_mm),
                      json_field_default("clientContext", &R::client_context),
                      json_field_default("hasCachedHands", &R::has_cached_hands),
                      json_field_default("handsFromSyntheticHint", &R::hands_from_synthetic_hint),
                      json_field_default("cachedCam1Hands", &R::cached_cam1_hands),
                      json_field_default("cachedCam2Hands", &R::cached_cam2_hands),
                      json_field("groundTruth", &R::ground_truth),
                      json_field("prediction", &R::prediction),
                      json_field("errors", &R::errors)};
  }
};

struct HitlSessionRecord {
  // Must equal the name of the folder that holds the session file; the regression run passes over
  // a session where the two differ.
  std::string session_id;
  std::string pack_id;
  std::string label;
  // Orders the sessions in a regression run.
  std::uint64_t started_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::string build_version;
  std::optional<std::string> cam1_label;
  std::optional<std::string> cam2_label;
  std::optional<std::string> sheet_id;
  // A replay gives this session-wide value to the evaluation for each sample, next to the optional
  // one in the sample's own client context.
  double max_touch_height_mm = 0;
  std::vector<std::string> planned_scenarios;
  std::vector<HitlSampleRecord> samples;

  friend bool operator==(const HitlSessionRecord&, const HitlSessionRecord&) = default;
  static constexpr const char* json_name = "HitlSessionRecord";
  static constexpr bool json_object_only = true;  // stored and sent as objects only
  static constexpr auto json_fields() {
    using R = HitlSessionRecord;
    // The key samples is overwritten by session_json under the same string, so a rename has to be
    // made in both places.
    return std::tuple{json_field("sessionId", &R::session_id),
                      json_field("packId", &R::pack_id),
                      json_field("label", &R::label),
                      json_field("startedAtMs", &R::started_at_ms),
                      json_field("updatedAtMs", &R::updated_at_ms),
                      json_field("buildVersion", &R::build_version),
                      json_field("cam1Label", &R::cam1_label),
                      json_field("cam2Label", &R::cam2_label),
                      json_field("sheetId", &R::sheet_id),
                      json_field("maxTouchHeightMm", &R::max_touch_height_mm),
                      json_field("plannedScenarios", &R::planned_scenarios),
                      json_field("samples", &R::samples)};
  }
};

// Object form only: the catalog and session-start replies carry it.
struct HitlCapturePack {
  // The pack has no key table and no equality operator; hitl_capture_pack_to_json writes it member
  // by member.
  std::string pack_id;
  std::string title_en;
  std::string title_vi;
  std::string description_en;
  std::string description_vi;
  std::vector<std::string> scenario_ids;
  bool requires_cam2 = false;
};

// ---- the session file ----

// Strict: a repeated key anywhere fails and is named, as is a missing required
// key; unknown keys are skipped; only white space may follow the object.
Result<HitlSessionRecord> read_hitl_session_file(std::string_view bytes);
// Pretty with two spaces, keys in declared order, no final line break.
std::string write_hitl_session_file(const HitlSessionRecord& session);

// ---- object forms (keys sorted) ----

Json hitl_sample_to_json(const HitlSampleRecord& sample);
Json hitl_session_to_json(const HitlSessionRecord& session);
// Writes what the context holds, hands hints included, so call sanitized_for_storage() first when
// the result is to be stored or uploaded.
Json hitl_client_context_to_json(const HitlClientContext& context);
Json hitl_capture_pack_to_json(const HitlCapturePack& pack);

// ---- request members ----

Result<HitlClientContext> read_hitl_client_context(const Json& value);
// A missing (nullptr) or null member is no override.
Result<std::optional<HitlGroundTruthOverride>> read_hitl_ground_truth_override(const Json* value);

}  // namespace sorvik::lab
