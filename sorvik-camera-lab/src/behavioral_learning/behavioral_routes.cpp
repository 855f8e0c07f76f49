/*
 * Turns pointer-anomaly batches from the pages into stored records, running counts and small
 * calibration steps, and answers with the resulting summary. The ingest route decodes the body,
 * asks the rate limiter, then runs apply_anomaly_batch under the hub's lock and saves whichever of
 * the two files changed before letting the lock go. Telemetry and the offline queue are told
 * afterwards, outside the lock, and only when at least one record was stored. The reset and
 * summary routes work on the same locked state. Page text passes through sanitize_stored_field
 * before it is stored or sent on.
 */
#include "behavioral_learning/behavioral_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "behavioral_learning/behavioral_learning_hub.hpp"
#include "behavioral_learning/behavioral_summary.hpp"
#include "behavioral_learning/zero_pii_text.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "server/app_state.hpp"
#include "server/background_runner.hpp"
#include "server/json_body.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace {

using behavioral_learning::sanitize_stored_field;

constexpr std::size_t kIngestWriteMax = 120;
// These limits count Unicode characters, not bytes, and apply after home paths have been redacted.
// A summary of 512 characters can therefore take up to 2048 bytes in UTF-8.
constexpr std::size_t kKindChars = 96;
constexpr std::size_t kIdChars = 128;
constexpr std::size_t kSummaryChars = 512;

// Both kinds are compared with the sanitized text, so the match is exact and case-sensitive. The
// dead-zone string is repeated in behavioral_summary.cpp, and the two must stay equal or the
// advice stops counting these events.
constexpr const char* kSelfCorrectionKind = "accidental_selection_self_correction";
constexpr const char* kDeadZoneKind = "dead_zone_repeated_dwell_abort";

// Calibration constants, millimetres.
constexpr double kMinBiasErrorMm = 1.0;
// Share of one measured error that goes into the bias: 4 mm gives a step of 0.64 mm. The step
// limit takes over above 9.375 mm.
constexpr double kErrorGain = 0.16;
constexpr double kStepLimitMm = 1.5;
// Each new step first shrinks the old bias to 85 percent, so old corrections fade. Repeated full
// steps of 1.5 mm would settle near 1.5 / 0.15 = 10 mm, which is why the axis limits below are
// needed as well.
constexpr double kBiasRetention = 0.85;
constexpr double kBiasXLimitMm = 5.0;
constexpr double kBiasYLimitMm = 6.5;
// A pad grows by at least 0.2 and at most 1.0 mm per event, up to the ceiling.
constexpr double kMinPadStepMm = 0.2;
constexpr double kMaxPadStepMm = 1.0;
constexpr double kPadCeilingMm = 4.5;

double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0;
}
// Non-finite input becomes 0 before rounding, so a record never carries a NaN or infinity into the
// saved JSON.
double rounded(double v) {
  return round_half_away_or_zero(finite_or_zero(v), 2);
}
double rounded_non_negative(double v) {
  return rounded(std::max(finite_or_zero(v), 0.0));
}

// The emptiness test comes after sanitizing, so an id made only of spaces or control characters
// also falls through to the page tag. A tag of 0 counts as present and gives "page-0".
std::string sheet_rule(const BehavioralAnomalyBatchRequest& batch) {
  std::string sheet = sanitize_stored_field(batch.sheet_id, kIdChars);
  if (!sheet.empty()) return sheet;
  if (batch.page_tag_id) return "page-" + std::to_string(*batch.page_tag_id);
  return "unknown_sheet";
}

// The camera name is used only when the key sanitizes to nothing.
std::string camera_rule(const BehavioralAnomalyBatchRequest& batch) {
  std::string camera = sanitize_stored_field(batch.camera_key, kIdChars);
  if (camera.empty()) camera = sanitize_stored_field(batch.camera_name, kIdChars);
  return camera.empty() ? "unknown_camera" : camera;
}

// If no random bytes can be had, the position in the batch keeps ids from one batch apart:
// position 10 gives the suffix "000ax". The final x is no hex digit, so such a suffix cannot equal
// a random one.
std::string record_id(std::uint64_t now_ms, std::size_t position) {
  auto hex = runtime_paths::random_hex(4);
  if (!hex) {
    char fallback[24];
    std::snprintf(fallback, sizeof fallback, "%04zx", position);
    return "anom_" + std::to_string(now_ms) + "_" + fallback;
  }
  return "anom_" + std::to_string(now_ms) + "_" + *hex;
}

// Past this many keys a map counts only the keys it has: the saved state
// must stay far inside what its reader accepts.
constexpr std::size_t kMaxCountedKeys = 1024;

// A new key that arrives when the map is full is dropped silently, while known keys keep counting.
// The sum over a map can therefore be lower than total_anomalies.
void bump(AnomalyCounts& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end()) {
    if (counts.size() >= kMaxCountedKeys) return;
    it = counts.emplace(key, 0).first;
  }
  it->second = saturating_add(it->second, 1);
}

Json calibration_reply(const UserCalibrationProfile& calibration) {
  return Json{{"calibration", Json(calibration)}, {"ok", true}};
}

}  // namespace

AnomalyBatchOutcome apply_anomaly_batch(BehavioralHubInner& inner,
                                        const BehavioralAnomalyBatchRequest& batch,
                                        std::uint64_t now_ms) {
  PersistedBehavioralState& state = inner.state;
  UserCalibrationProfile& calibration = inner.calibration;
  const std::string sheet = sheet_rule(batch);
  const std::string camera = camera_rule(batch);
  AnomalyBatchOutcome outcome;
  // Each event runs through the same order: sanitize, count, update the mean, add to the recent
  // list, learn, then queue. The calibration steps build on one another, so the order of events
  // within a batch affects the result.
  for (std::size_t i = 0; i < batch.anomalies.size(); ++i) {
    const IncomingAnomalyEvent& event = batch.anomalies[i];
    CloudAnomalyRecord record;
    record.kind = sanitize_stored_field(event.kind, kKindChars);
    // An event whose kind sanitizes to nothing leaves no trace: no count, no record and no
    // learning. This test must stay ahead of every change to the state.
    if (record.kind.empty()) continue;
    if (event.from_zone_id)
      record.from_zone_id = sanitize_stored_field(*event.from_zone_id, kIdChars);
    if (event.to_zone_id) record.to_zone_id = sanitize_stored_field(*event.to_zone_id, kIdChars);
    record.summary = sanitize_stored_field(event.summary, kSummaryChars);
    record.anomaly_id = record_id(now_ms, i);
    record.camera_key = camera;
    record.sheet_id = sheet;
    record.dt_ms = rounded_non_negative(event.dt_ms);
    record.pointer_jump_mm = rounded_non_negative(event.pointer_jump_mm);
    record.inferred_err_x_mm = rounded(event.inferred_err_x_mm);
    record.inferred_err_y_mm = rounded(event.inferred_err_y_mm);
    record.recommended_extra_pad_mm = rounded_non_negative(event.recommended_extra_pad_mm);
    record.speech_preempted = event.speech_preempted;
    record.sharpness = rounded_non_negative(event.sharpness);
    record.created_at = now_ms;

    state.total_anomalies = saturating_add(state.total_anomalies, 1);
    bump(state.by_kind, record.kind);
    bump(state.by_sheet, sheet);
    bump(state.by_camera, camera);
    // Pairs have a direction, so "a->b" and "b->a" are counted apart. A missing zone or a move
    // within one zone is not a confusion.
    if (!record.from_zone_id.empty() && !record.to_zone_id.empty() &&
        record.from_zone_id != record.to_zone_id)
      bump(state.confused_zone_pairs, record.from_zone_id + "->" + record.to_zone_id);

    // The means and the bias follow the errors as measured, not as stored.
    const double ex = finite_or_zero(event.inferred_err_x_mm);
    const double ey = finite_or_zero(event.inferred_err_y_mm);
    const double error_len = std::hypot(ex, ey);
    // An event without a pointing error adds no sample, since it would otherwise pull the mean
    // towards zero.
    if (error_len > 0) {
      const auto n = static_cast<double>(state.err_samples);
      // Running mean without a history: a mean of 2.0 over 3 samples and a new error of 6.0 give
      // (2.0 * 3 + 6.0) / 4 = 3.0.
      const double mean_x = (state.mean_err_x_mm * n + ex) / (n + 1);
      const double mean_y = (state.mean_err_y_mm * n + ey) / (n + 1);
      // An error so large the mean overflows is no measurement, and a
      // non-finite mean would save as null, which the state file refuses.
      if (std::isfinite(mean_x) && std::isfinite(mean_y)) {
        state.mean_err_x_mm = mean_x;
        state.mean_err_y_mm = mean_y;
        state.err_samples = saturating_add(state.err_samples, 1);
      }
    }

    // Making room before the append keeps the list at 200 records at most, oldest first.
    if (state.recent_anomalies.size() >= kRecentAnomaliesMax)
      state.recent_anomalies.erase(state.recent_anomalies.begin());
    state.recent_anomalies.push_back(record);

    // Only self-corrections of at least 1 mm teach the bias; the length is taken over both axes,
    // so a small error on one axis still counts when the other is large.
    if (record.kind == kSelfCorrectionKind && error_len >= kMinBiasErrorMm) {
      // From a bias of 0, an error of 4 mm gives 0.64. The same error again gives 0.64 + 0.85 *
      // 0.64 = 1.184, stored as 1.18.
      const auto learn = [](double bias, double error, double limit) {
        const double step = std::clamp(kErrorGain * error, -kStepLimitMm, kStepLimitMm);
        return round_half_away_or_zero(std::clamp(step + kBiasRetention * bias, -limit, limit), 2);
      };
      calibration.user_bias_x_mm = learn(calibration.user_bias_x_mm, ex, kBiasXLimitMm);
      calibration.user_bias_y_mm = learn(calibration.user_bias_y_mm, ey, kBiasYLimitMm);
      calibration.self_correction_samples = saturating_add(calibration.self_correction_samples, 1);
      outcome.calibration_changed = true;
    }
    // The recommendation is tested after rounding, so 0.004 mm counts as none. A dead-zone event
    // without a recommendation still adds the minimum step of 0.2 mm.
    if (record.kind == kDeadZoneKind || record.recommended_extra_pad_mm > 0) {
      const std::string& zone = record.to_zone_id.empty() ? record.from_zone_id : record.to_zone_id;
      // Zones that already have a pad keep growing once the map is full; only new zones are turned
      // away.
      if (!zone.empty() && (calibration.zone_extra_pad_mm.contains(zone) ||
                            calibration.zone_extra_pad_mm.size() < kMaxCountedKeys)) {
        const double step =
            std::clamp(record.recommended_extra_pad_mm, kMinPadStepMm, kMaxPadStepMm);
        double& pad = calibration.zone_extra_pad_mm[zone];
        // At the ceiling the step is cut: 4.2 + 1.0 becomes 4.5. Nothing here lowers a pad; only
        // the reset route clears it.
        pad = round_half_away_or_zero(std::min(pad + step, kPadCeilingMm), 2);
        outcome.calibration_changed = true;
      }
    }
    // The move has to come last, because the tests above still read the record's kind, zones and
    // pad.
    inner.queue_for_cloud(std::move(record));
    ++outcome.stored;
  }
  if (outcome.calibration_changed) calibration.updated_at_ms = now_ms;
  return outcome;
}

HttpResponse api_desktop_behavioral_anomalies_ingest(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<BehavioralAnomalyBatchRequest>(request);
  if (!body) return std::move(body.error());
  // Checked after decoding, so a malformed body gets its own error, and before the lock, so a
  // refused batch changes nothing.
  if (!state.rate_limiter->check(kDiskWriteBucket, kIngestWriteMax))
    return api_error(429, "rate_limited",
                     "Behavioral anomaly ingest rate limit exceeded. Wait briefly and retry.");
  const BehavioralAnomalyBatchRequest& batch = *body;
  BehavioralLearningHub& hub = *state.behavioral_learning;
  const std::uint64_t now = hub.now_ms();

  // Both saves need the lock held, and building the reply under it keeps the calibration and
  // summary in step with this batch.
  Json reply = hub.with_inner([&](BehavioralHubInner& inner) {
    const AnomalyBatchOutcome outcome = apply_anomaly_batch(inner, batch, now);
    if (outcome.stored > 0) hub.persist_state_locked(inner.state);
    if (outcome.calibration_changed) hub.persist_calibration_locked(inner.calibration);
    return Json{{"calibration", Json(inner.calibration)},
                {"ingestedCount", outcome.stored},
                {"ok", true},
                {"summary", build_summary_value(inner.state, inner.calibration)}};
  });
  const std::uint64_t stored = reply["ingestedCount"].get<std::uint64_t>();
  // A batch with nothing stored is still a success, with a count of 0. Past this point the list is
  // known to hold an event, which front() relies on.
  if (stored == 0) return json_response(200, reply);

  // What leaves the hub is the scrubbed text, never the page's raw one.
  const IncomingAnomalyEvent& first = batch.anomalies.front();
  const std::string first_kind = sanitize_stored_field(first.kind, kKindChars);
  const std::string sheet_id = sanitize_stored_field(batch.sheet_id, kIdChars);
  const std::string message = sanitize_stored_field(first.summary, kSummaryChars) +
                              " (batch=" + std::to_string(stored) + ")";
  if (state.desktop) {
    TelemetryEventRequest event;
    event.level = "warn";
    event.category = "behavioral_pointer";
    event.event = first_kind;
    event.message = message;
    event.details = Json{{"ingestedCount", stored}, {"sheetId", sheet_id}};
    (void)state.desktop->record_telemetry_event(std::move(event));
  }
  // The task owns copies of the message and payload, so it needs nothing from the request when it
  // runs. A failed enqueue does not affect the reply.
  if (state.background && state.offline_sync)
    state.background->post([outbox = state.offline_sync, message,
                            payload = Json{{"firstKind", first_kind},
                                           {"ingestedCount", stored},
                                           {"sheetId", sheet_id}}]() mutable {
      (void)outbox->enqueue("behavioral_anomaly_batch", std::nullopt, message, std::move(payload));
    });
  return json_response(200, reply);
}

HttpResponse api_desktop_behavioral_reset_calibration(AppState& state, const HttpRequest&) {
  BehavioralLearningHub& hub = *state.behavioral_learning;
  return json_response(200, hub.with_inner([&](BehavioralHubInner& inner) {
    // Drops the bias, pads and sample count together, while the anomaly counts and records stay.
    // Calling now_ms here is fine because it reads only the clock; hub.calibration() would try to
    // take the lock already held.
    inner.calibration = UserCalibrationProfile{};
    inner.calibration.updated_at_ms = hub.now_ms();
    hub.persist_calibration_locked(inner.calibration);
    return calibration_reply(inner.calibration);
  }));
}

HttpResponse api_desktop_behavioral_anomalies(AppState& state, const HttpRequest&) {
  return json_response(200, state.behavioral_learning->with_inner([](BehavioralHubInner& inner) {
    return build_summary_value(inner.state, inner.calibration);
  }));
}

}  // namespace sorvik::lab
