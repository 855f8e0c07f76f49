/*
 * Builds the JSON summary that the ingest and summary routes return, from the hub's state and
 * calibration, without changing either. The counts and records are copied across as they are, and
 * a set of fixed rules turns them into advice sentences. Both arguments are read by reference, so
 * the hub's lock must be held until the Json is complete.
 */
#include "behavioral_learning/behavioral_summary.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "behavioral_learning/behavioral_learning_hub.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace {

// Must equal the kind that behavioral_routes.cpp acts on, as it is the key under which those
// events are counted.
constexpr const char* kDeadZoneKind = "dead_zone_repeated_dwell_abort";
constexpr const char* kNoAdvice = "No behavioral anomalies requiring calibration adjustments yet.";

// Uses find rather than the index operator, so asking about a kind never seen adds no key.
std::uint64_t count_of(const AnomalyCounts& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// "+0.64" or "-0.50": always signed, two decimals, never "-0.00".
std::string signed_mm(double value) {
  // The sign is decided on the formatted digits as well, since -0.004 is below zero but prints as
  // "0.00".
  const std::string digits = format_fixed(std::fabs(value), 2);
  return (value < 0 && digits != "0.00" ? "-" : "+") + digits;
}

// Each rule stands alone, so several sentences can appear together, in the order written here.
std::vector<std::string> recommendations(const PersistedBehavioralState& state,
                                         const UserCalibrationProfile& calibration) {
  std::vector<std::string> out;
  // One axis at 0.5 mm is enough, and the sentence then names both. A bias of 0.64 and -0.2 gives
  // "+0.64 mm X, -0.20 mm Y".
  if (calibration.self_correction_samples > 0 && (std::fabs(calibration.user_bias_x_mm) >= 0.5 ||
                                                  std::fabs(calibration.user_bias_y_mm) >= 0.5))
    out.push_back("Auto-learned pointer bias (" + signed_mm(calibration.user_bias_x_mm) +
                  " mm X, " + signed_mm(calibration.user_bias_y_mm) + " mm Y) from " +
                  std::to_string(calibration.self_correction_samples) +
                  " self-corrections is active.");
  // The map is in byte order, so the first of equal counts wins.
  const AnomalyCounts::value_type* top = nullptr;
  for (const auto& entry : state.confused_zone_pairs)
    if (top == nullptr || entry.second > top->second) top = &entry;
  if (top != nullptr)
    out.push_back("Top confused zone transition is " + top->first + " (" +
                  std::to_string(top->second) +
                  "x): check sheet alignment or widen cell border hysteresis.");
  // The zone count covers every padded zone, including those padded on a recommendation from
  // another kind of event, so it can exceed the number of aborts.
  if (const std::uint64_t n = count_of(state.by_kind, kDeadZoneKind); n > 0)
    out.push_back("Detected " + std::to_string(n) +
                  " dead-zone dwell aborts; adaptive extra padding is active for " +
                  std::to_string(calibration.zone_extra_pad_mm.size()) + " zone(s).");
  // The two kinds share one threshold: two of one and one of the other make 3, which is enough for
  // the advice.
  const std::uint64_t border =
      saturating_add(count_of(state.by_kind, "stationary_border_oscillation"),
                     count_of(state.by_kind, "post_trigger_border_drift_suppressed"));
  if (border > 2)
    out.push_back("Observed " + std::to_string(border) +
                  " border oscillation/drift events: verify overhead camera rigidity and even "
                  "desk lighting.");
  if (const std::uint64_t n = count_of(state.by_kind, "multi_cell_burst"); n > 0)
    out.push_back("Observed " + std::to_string(n) +
                  " multi-cell rapid bursts: tighten dwell stillness threshold to prevent glide "
                  "triggers.");
  // Keeps the list from ever being empty, so a reader can show its first entry without a check.
  if (out.empty()) out.emplace_back(kNoAdvice);
  return out;
}

}  // namespace

Json build_summary_value(const PersistedBehavioralState& state,
                         const UserCalibrationProfile& calibration) {
  // Starting from an array makes an empty history an empty list in the reply.
  Json recent = Json::array();
  for (const CloudAnomalyRecord& record : state.recent_anomalies) recent.push_back(Json(record));
  // The means are rounded only here; the state keeps full precision so rounding errors do not
  // build up. totalAnomalies can exceed the recent list, which is cut to 200, and
  // pendingCloudCount includes records in an open upload, since they stay queued until
  // acknowledged.
  return Json{{"byCamera", state.by_camera},
              {"byKind", state.by_kind},
              {"bySheet", state.by_sheet},
              {"calibration", Json(calibration)},
              {"confusedZonePairs", state.confused_zone_pairs},
              {"meanErrXMm", round_half_away_or_zero(state.mean_err_x_mm, 2)},
              {"meanErrYMm", round_half_away_or_zero(state.mean_err_y_mm, 2)},
              {"ok", true},
              {"pendingCloudCount", state.cloud_outbox.size()},
              {"recentAnomalies", std::move(recent)},
              {"recommendations", recommendations(state, calibration)},
              {"totalAnomalies", state.total_anomalies}};
}

}  // namespace sorvik::lab
