/*
 * Ties each request and record member to its JSON key through compile-time field lists, and
 * declares the steps a report passes through: its code is made canonical, the record is written as
 * a line, and a reduced copy is built for the outbox. The request holds what the client sent,
 * unscrubbed; the record holds what is kept. A member added to either struct also needs an entry
 * in that struct's field list, or it does not take part in the JSON.
 */
#pragma once
// Field feedback: a learner's own consent-gated report that a touch was judged
// wrongly, its stored one-line record, the canonical correction codes and the
// results-only copy that may leave the machine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// Bounds the rows held in memory; when a new one arrives at the limit, the oldest is dropped.
inline constexpr std::size_t kMaxFieldFeedbackRows = 400;
// Counts files, not reports: a report with a frame from both cameras uses two of the 120.
inline constexpr std::size_t kMaxOptInFrames = 120;
// Shown in replies as text. The hub builds the real path from its data folder separately, so the
// two must be changed together.
inline constexpr std::string_view kFieldFeedbackStoragePath =
    "lab-sessions/hitl-dataset/field-feedback.jsonl";

struct HitlFieldFeedbackRequest {
  // Starts as false, so a request that never sets it carries no consent and is refused.
  bool user_consent = false;
  bool include_images_opt_in = false;
  std::string correction_code;
  std::optional<bool> expected_touch;
  std::optional<std::string> expected_zone_id;
  std::optional<std::string> note;
  std::optional<std::string> sheet_id;
  std::optional<std::string> predicted_zone_id;
  std::optional<bool> predicted_touch;
  // In millimetres and unchecked at this point; the hub drops a value that is not finite and
  // clamps the others to 0 to 300.
  std::optional<double> predicted_height_mm;
  std::optional<std::string> cam1_label;
  std::optional<std::string> cam2_label;
  // The encoded frames are discarded undecoded unless the images were opted in.
  std::optional<std::string> cam1_jpeg_base64;
  std::optional<std::string> cam2_jpeg_base64;
  std::optional<std::string> cam2_source;
  std::optional<std::string> room;

  static constexpr const char* json_name = "HitlFieldFeedbackRequest";
  static constexpr bool json_object_only = true;
  // Pairs each key with a pointer to its member. The correction code is listed with "issueType" as
  // a second key.
  static constexpr auto json_fields() {
    using R = HitlFieldFeedbackRequest;
    return std::tuple{json_field_default("userConsent", &R::user_consent),
                      json_field_default("includeImagesOptIn", &R::include_images_opt_in),
                      json_field_alias("correctionCode", "issueType", &R::correction_code),
                      json_field("expectedTouch", &R::expected_touch),
                      json_field("expectedZoneId", &R::expected_zone_id),
                      json_field("note", &R::note),
                      json_field("sheetId", &R::sheet_id),
                      json_field("predictedZoneId", &R::predicted_zone_id),
                      json_field("predictedTouch", &R::predicted_touch),
                      json_field("predictedHeightMm", &R::predicted_height_mm),
                      json_field("cam1Label", &R::cam1_label),
                      json_field("cam2Label", &R::cam2_label),
                      json_field("cam1JpegBase64", &R::cam1_jpeg_base64),
                      json_field("cam2JpegBase64", &R::cam2_jpeg_base64),
                      json_field("cam2Source", &R::cam2_source),
                      json_field("room", &R::room)};
  }
};

// One stored report. The hub fills it after consent and scrubs the optional texts first, so what
// is written to the journal is already the cleaned form.
struct HitlFieldFeedbackRecord {
  // Has the form "fb_<time in ms>_<tail>" and also begins the names of the report's frame files.
  std::string feedback_id;
  std::uint64_t ts_ms = 0;
  std::string build_version;
  bool user_consent = true;
  bool include_images_opt_in = false;
  // Follows stored_images: "opt_in_frames_local" when frames were kept, otherwise
  // "results_only_zero_pii".
  std::string privacy_tier;
  // True exactly when the hub has saved at least one frame. It can be false although the images
  // were opted in, namely when no frame came with the request.
  bool stored_images = false;
  std::uint64_t stored_image_count = 0;
  // Paths under the store's folder, not absolute ones. Pruning does not edit records, so a path
  // may name a frame that has since been removed.
  std::vector<std::string> opt_in_frame_rel_paths;
  std::string correction_code;
  // Kept with the record, so older rows retain their scenarios when the alias table changes.
  std::vector<std::string> affected_scenarios;
  std::optional<bool> expected_touch;
  std::optional<std::string> expected_zone_id;
  std::optional<std::string> note;
  std::optional<std::string> sheet_id;
  std::optional<std::string> predicted_zone_id;
  std::optional<bool> predicted_touch;
  // Finite, 0 to 300 and rounded to two decimals when the hub fills it.
  std::optional<double> predicted_height_mm;
  std::optional<std::string> cam1_label;
  std::optional<std::string> cam2_label;
  std::optional<std::string> cam2_source;  // left out of the line when absent

  friend bool operator==(const HitlFieldFeedbackRecord&, const HitlFieldFeedbackRecord&) = default;
  static constexpr const char* json_name = "HitlFieldFeedbackRecord";
  static constexpr bool json_object_only = true;
  // The order of the entries is the order of the keys in the stored line, so moving one changes
  // the text that is written.
  static constexpr auto json_fields() {
    using R = HitlFieldFeedbackRecord;
    return std::tuple{json_field("feedbackId", &R::feedback_id),
                      json_field("tsMs", &R::ts_ms),
                      json_field("buildVersion", &R::build_version),
                      json_field("userConsent", &R::user_consent),
                      json_field("includeImagesOptIn", &R::include_images_opt_in),
                      json_field("privacyTier", &R::privacy_tier),
                      json_field("storedImages", &R::stored_images),
                      json_field("storedImageCount", &R::stored_image_count),
                      json_field("optInFrameRelPaths", &R::opt_in_frame_rel_paths),
                      json_field("correctionCode", &R::correction_code),
                      json_field("affectedScenarios", &R::affected_scenarios),
                      json_field("expectedTouch", &R::expected_touch),
                      json_field("expectedZoneId", &R::expected_zone_id),
                      json_field("note", &R::note),
                      json_field("sheetId", &R::sheet_id),
                      json_field("predictedZoneId", &R::predicted_zone_id),
                      json_field("predictedTouch", &R::predicted_touch),
                      json_field("predictedHeightMm", &R::predicted_height_mm),
                      json_field("cam1Label", &R::cam1_label),
                      json_field("cam2Label", &R::cam2_label),
                      json_field_omit_empty("cam2Source", &R::cam2_source)};
  }
};

// On a match the code comes from the alias table and otherwise it is "other", so the submitted
// text itself never gets into it.
struct CanonicalCorrection {
  std::string code;
  std::vector<std::string> affected_scenarios;
};

// Trimmed and ASCII-lowered, then matched exactly; any other non-empty code
// is "other". The caller has refused an empty code.
CanonicalCorrection canonical_correction(std::string_view submitted);

// One compact line, keys in declared order.
std::string write_field_feedback_line(const HitlFieldFeedbackRecord& record);
// Strict; only white space may follow the object.
Result<HitlFieldFeedbackRecord> read_field_feedback_line(std::string_view line);
// The object form for replies (keys sorted).
Json field_feedback_to_json(const HitlFieldFeedbackRecord& record);

// The results-only copy for the outbox: no images, no free text.
Json field_feedback_offline_payload(const HitlFieldFeedbackRecord& record);

// Keeps the 120 newest regular files of the folder by modification time.
void prune_optin_frames_if_needed(const std::filesystem::path& dir);

}  // namespace sorvik::lab
