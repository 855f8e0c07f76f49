/*
 * Turns a submitted correction into a canonical code with its scenarios, moves records to and from
 * their one-line JSON form, builds the reduced copy for the outbox and trims the folder of opt-in
 * frames. The functions share no mutable state, only a constant alias table built on first use.
 * The stored line follows the field list declared with the record, while the outbox copy names its
 * keys by hand, so a new record field stays out of the outbox until it is added there.
 */
#include "hitl_flywheel/hitl_field_feedback.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// The views point at string literals; a row made from a temporary string would be left dangling.
struct CorrectionRow {
  std::string_view submitted;
  std::string_view canonical;
  std::vector<std::string> scenarios;
};

// Several spellings may lead to one code: "false_touch" and "not_touching_hover" both end as
// "not_touching_hover". The submitted column must be lower case, because the lookup lowers its
// input before comparing.
const std::vector<CorrectionRow>& correction_rows() {
  static const std::vector<CorrectionRow> rows = [] {
    const std::vector<std::string> hover = {"hover_index_10mm", "lift_index_50mm",
                                            "up_down_motion_sweep"};
    const std::vector<std::string> touch = {"touch_index_0mm", "two_fingers_one_touch_one_high"};
    return std::vector<CorrectionRow>{
        {"not_touching_hover", "not_touching_hover", hover},
        {"false_touch", "not_touching_hover", hover},
        {"height_drift", "height_drift", hover},
        {"missed_real_touch", "missed_real_touch", touch},
        {"missed_touch", "missed_real_touch", touch},
        {"wrong_button_zone", "wrong_button_zone", touch},
        {"wrong_zone", "wrong_button_zone", touch},
        {"holding_pen_writing", "holding_pen_writing", {"pen_hover_10mm", "pen_touch_write_0mm"}},
        {"five_fingers_or_resting",
         "five_fingers_or_resting",
         {"five_fingers_open_palm", "reading_rest_margin"}},
    };
  }();
  return rows;
}

// 1 to 48 bytes of [A-Za-z0-9._:-] after trimming; anything else may carry
// more than an id.
std::optional<std::string> payload_sheet_id(const std::optional<std::string>& sheet_id) {
  if (!sheet_id) return std::nullopt;
  const std::string_view id = trim(*sheet_id);
  // An id that is too long is dropped, not cut: 48 bytes pass and 49 give nothing.
  if (id.empty() || id.size() > 48) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    // One byte outside the set drops the whole id, so "desk 4" gives nothing because of its inner
    // space.
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

}  // namespace

CanonicalCorrection canonical_correction(std::string_view submitted) {
  const std::string lowered = to_ascii_lower(trim(submitted));
  // " False_Touch " becomes "false_touch" here and returns "not_touching_hover" with the three
  // hover scenarios.
  for (const CorrectionRow& row : correction_rows())
    if (row.submitted == lowered) return {std::string(row.canonical), row.scenarios};
  return {"other", {"real_object_presentation", "hover_index_10mm"}};
}

std::string write_field_feedback_line(const HitlFieldFeedbackRecord& record) {
  return dump_json(OrderedJson(record));
}

Result<HitlFieldFeedbackRecord> read_field_feedback_line(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // An array or a bare number is valid JSON too, so the shape is checked before any field is
  // decoded.
  if (!parsed->is_object()) return fail("field feedback line is not an object");
  return decode_record<HitlFieldFeedbackRecord>(*parsed);
}

Json field_feedback_to_json(const HitlFieldFeedbackRecord& record) {
  return Json(record);
}

Json field_feedback_offline_payload(const HitlFieldFeedbackRecord& record) {
  // Absent values are sent as explicit nulls, so the payload has the same keys for every record.
  auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json payload = Json::object();
  payload["feedbackId"] = record.feedback_id;
  payload["tsMs"] = record.ts_ms;
  payload["buildVersion"] = record.build_version;
  payload["correctionCode"] = record.correction_code;
  // Fixed rather than taken from the record: this copy carries no frames even when the record's
  // own tier says that some are stored locally.
  payload["privacyTier"] = "results_only_zero_pii";
  payload["storedImages"] = record.stored_images;
  payload["expectedTouch"] = or_null(record.expected_touch);
  payload["predictedTouch"] = or_null(record.predicted_touch);
  payload["predictedHeightMm"] = or_null(record.predicted_height_mm);
  payload["sheetId"] = or_null(payload_sheet_id(record.sheet_id));
  // Only the presence of the note and the labels is told, not their text.
  payload["hasNote"] = record.note.has_value();
  payload["hasCam1Label"] = record.cam1_label.has_value();
  payload["hasCam2Label"] = record.cam2_label.has_value();
  return sanitize_json_value_depth(std::move(payload), 0);
}

void prune_optin_frames_if_needed(const fs::path& dir) {
  struct Noted {
    fs::path path;
    std::int64_t mtime_ns;
  };
  std::vector<Noted> files;
  std::error_code ec;
  // A linked folder is not ours to prune.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // A link is never followed: it is not one of our frames.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({it->path(), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                     st.st_mtim.tv_nsec});
  }
  // A listing that broke off is incomplete, so nothing is deleted on its evidence.
  if (ec || files.size() <= kMaxOptInFrames) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const Noted& a, const Noted& b) { return a.mtime_ns < b.mtime_ns; });
  // With 123 files the indexes 0, 1 and 2 go, the oldest three, since 3 + 120 is no longer below
  // 123.
  for (std::size_t i = 0; i + kMaxOptInFrames < files.size(); ++i) {
    // Each removal has its own error code, so one file that cannot be removed does not stop the
    // rest.
    std::error_code remove_ec;
    fs::remove(files[i].path, remove_ec);
  }
}

}  // namespace sorvik::lab
