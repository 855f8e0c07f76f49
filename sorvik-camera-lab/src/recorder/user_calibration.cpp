// The recorder's pointer calibration from the newest sessions' pointing events.
#include "recorder/user_calibration.hpp"

#include <algorithm>
#include <cmath>

#include "recorder/flight_recorder.hpp"
#include "recorder/session_diagnostics.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Learns a pointer offset and extra padding per zone from the event logs of the newest sessions.
// One CalibrationTally takes in every log, and only then does profile() turn its weighted sums
// into clamped, rounded values. Two functions settle conflicts with the hub's profile:
// calibration_to_store for what goes to disk, merge_user_calibration for adding recorder results
// to a hub profile. In both, a hub bias backed by self-corrections wins over the recorder's.
constexpr double kMaxBiasSampleMm = 12.0;
constexpr double kNearMissWeight = 0.7;
constexpr double kNearMissZoneScore = 0.9;
constexpr double kMinNearMissMm = 0.5;
constexpr double kMaxNearMissMm = 11.5;
constexpr std::uint64_t kMinBiasSamples = 3;
constexpr double kBiasGain = 0.55;
constexpr double kMaxBiasXMm = 4.5;
constexpr double kMaxBiasYMm = 5.5;
constexpr double kPadPerScore = 0.85;
constexpr double kMinPadMm = 0.8;
constexpr double kMaxPadMm = 4.5;
// Below this a recorder bias is noise and leaves the hub's alone.
constexpr double kMergeBiasThresholdMm = 0.01;
constexpr std::string_view kOcrZonePrefix = "hs_ocr_";

double round1(double value) {
  return round_half_away_or_zero(value, 1);
}

// Zones the text recogniser made up on the fly get no padding.
bool is_paddable_zone(const std::string* id) {
  // The pointer is null when the event has no id or the id is not a string. An id such as hs_ocr_7
  // is refused by its prefix.
  return id != nullptr && !id->empty() && !id->starts_with(kOcrZonePrefix);
}

}  // namespace

std::string user_calibration_file_text(const UserCalibrationProfile& profile) {
  return dump_json_pretty(OrderedJson(profile));
}

// Fails either when the text is not strict JSON or when the JSON does not decode as a profile; the
// caller gets the error in both cases.
Result<UserCalibrationProfile> parse_user_calibration(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(std::move(value).error());
  return decode_record<UserCalibrationProfile>(*value);
}

void CalibrationTally::add_bias_sample(double weight, double dx, double dy) {
  // Drops far-off samples by distance, not per axis: (6, 8) is 10 mm away and counts, while (9, 9)
  // is about 12.7 mm away and does not. The sample count rises by one whatever the weight.
  if (std::hypot(dx, dy) > kMaxBiasSampleMm) return;
  ++bias_samples_;
  weight_sum_ += weight;
  x_sum_ += weight * dx;
  y_sum_ += weight * dy;
}

// Call once per session, since each call adds one to the sessions analysed, even if the log holds
// no pointing events. A line that is malformed or not an object is skipped by itself and the rest
// still count.
void CalibrationTally::add_session_log(std::string_view text) {
  counts_.sessions_analyzed = saturating_add(counts_.sessions_analyzed, 1);
  for_each_log_line(text, [&](std::string_view line) {
    // A cheap text search that spares most parsing. It may let unrelated lines through, so the
    // event name is compared again after the parse.
    if (!line_may_name(line, "near_miss") && !line_may_name(line, "soft_snap_trigger")) return;
    auto value = parse_json_strict(line);
    if (!value || !value->is_object()) return;
    const Json* event = json_member(*value, "event");
    if (event == nullptr || !event->is_string()) return;
    const auto dx = json_number(*value, "dxMm");
    const auto dy = json_number(*value, "dyMm");
    if (*event == "soft_snap_trigger") {
      counts_.soft_snap_samples = saturating_add(counts_.soft_snap_samples, 1);
      const Json* id = json_member(*value, "id");
      const std::string* zone = id != nullptr ? id->get_ptr<const std::string*>() : nullptr;
      if (is_paddable_zone(zone)) zone_scores_[*zone] += 1.0;
      // The offset is optional: without both dxMm and dyMm the event still counts as a sample and
      // still scores its zone.
      if (dx && dy) add_bias_sample(1.0, *dx, *dy);
    } else if (*event == "near_miss") {
      const auto dist = json_number(*value, "distMm");
      // Near misses from 0.5 to 11.5 mm, both ends included, are used. Any other, or one without a
      // distance, adds neither to the count nor to a zone or the bias.
      if (!dist || *dist < kMinNearMissMm || *dist > kMaxNearMissMm) return;
      counts_.near_miss_samples = saturating_add(counts_.near_miss_samples, 1);
      const Json* id = json_member(*value, "nearestId");
      const std::string* zone = id != nullptr ? id->get_ptr<const std::string*>() : nullptr;
      if (is_paddable_zone(zone)) zone_scores_[*zone] += kNearMissZoneScore;
      if (dx && dy) add_bias_sample(kNearMissWeight, *dx, *dy);
    }
  });
}

UserCalibrationProfile CalibrationTally::profile(std::uint64_t now_ms) const {
  UserCalibrationProfile out = counts_;
  out.updated_at_ms = now_ms;
  out.self_correction_samples = 0;
  // Fewer than three samples leave the bias at its default. Three soft snaps with dx 2.0 give 0.55
  // * 6.0 / 3 = 1.1 mm; a mean dx of 10 would give 5.5 and is clamped to 4.5. The weight check
  // guards the division.
  if (bias_samples_ >= kMinBiasSamples && weight_sum_ > 0) {
    out.user_bias_x_mm =
        round1(std::clamp(kBiasGain * x_sum_ / weight_sum_, -kMaxBiasXMm, kMaxBiasXMm));
    out.user_bias_y_mm =
        round1(std::clamp(kBiasGain * y_sum_ / weight_sum_, -kMaxBiasYMm, kMaxBiasYMm));
  }
  // A single near miss scores 0.9, giving 0.765, which is raised to 0.8 mm. Two soft snaps give
  // 1.7 mm, and six give 5.1, cut to 4.5.
  for (const auto& [zone, score] : zone_scores_)
    out.zone_extra_pad_mm[zone] = round1(std::clamp(kPadPerScore * score, kMinPadMm, kMaxPadMm));
  return out;
}

// Keeps a hub bias learned from self-corrections from being overwritten on disk by the recorder's
// estimate. Zone paddings and the other counts still come from the computed profile.
UserCalibrationProfile calibration_to_store(UserCalibrationProfile computed,
                                            const UserCalibrationProfile& hub) {
  if (hub.self_correction_samples > 0) {
    computed.self_correction_samples = hub.self_correction_samples;
    computed.user_bias_x_mm = hub.user_bias_x_mm;
    computed.user_bias_y_mm = hub.user_bias_y_mm;
  }
  return computed;
}

UserCalibrationProfile merge_user_calibration(UserCalibrationProfile hub,
                                              const UserCalibrationProfile& recorder) {
  // Both axes move together once either passes the threshold, so a recorder bias of (0, 1.2) also
  // sets the hub's x to 0.
  if (hub.self_correction_samples == 0 &&
      (std::abs(recorder.user_bias_x_mm) > kMergeBiasThresholdMm ||
       std::abs(recorder.user_bias_y_mm) > kMergeBiasThresholdMm)) {
    hub.user_bias_x_mm = recorder.user_bias_x_mm;
    hub.user_bias_y_mm = recorder.user_bias_y_mm;
  }
  for (const auto& [zone, pad] : recorder.zone_extra_pad_mm) {
    auto [it, added] = hub.zone_extra_pad_mm.try_emplace(zone, pad);
    // Padding only grows in a merge: hub 1.2 and recorder 2.0 give 2.0, and the reverse keeps the
    // hub's. Zones known only to the hub stay as they are.
    if (!added) it->second = std::max(it->second, pad);
  }
  return hub;
}

UserCalibrationProfile FlightRecorder::compute_and_save_user_calibration_locked(
    const UserCalibrationProfile& hub) {
  std::vector<fs::path> folders = session_folders_newest_first();
  // The list is newest first, so the resize drops the oldest sessions. Folders count towards the
  // limit even if their log then cannot be read.
  if (folders.size() > kCalibrationSessions) folders.resize(kCalibrationSessions);
  CalibrationTally tally;
  for (const fs::path& folder : folders)
    if (auto text = read_event_log(folder / kLabTelemetryLogName)) tally.add_session_log(*text);
  UserCalibrationProfile computed = tally.profile(unix_ms_or_zero(*clock_));
  // Replaced whole, so the hub's start-up never reads a torn file.
  (void)write_file_atomic(root_dir_ / kUserCalibrationName,
                          user_calibration_file_text(calibration_to_store(computed, hub)),
                          {.parent_dir_0700 = true});
  // Returns the recorder's own result, which can differ from the stored file when the hub's bias
  // was kept there. A failed save is not reported.
  return computed;
}

}  // namespace sorvik::lab
