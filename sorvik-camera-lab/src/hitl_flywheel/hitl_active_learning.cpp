/*
 * Turns captures, runtime signals and field reports into per-scenario stats, and those stats into
 * a ranking of what to capture next. The recording methods change the map of stats; the ranking,
 * the prompt rule and the snapshot only read it and are worked out afresh on each call. Ranking
 * walks the catalog, not the map, so stats under an id outside the catalog are kept and saved but
 * never ranked. Apart from the file reader, nothing here changes the config or
 * total_runtime_signals, which are left to the caller. There is no locking, so threads sharing a
 * state need a guard of their own.
 */
#include "hitl_flywheel/hitl_active_learning.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "hitl_flywheel/hitl_catalog.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace {

// NaN stays NaN here; callers that must not keep it say so.
double clamp01(double value) {
  if (value < 0) return 0;
  if (value > 1) return 1;
  return value;
}

// A full counter stays at its maximum. Wrapping to 0 would make a much-sampled scenario look as if
// it had never been captured.
std::uint64_t inc(std::uint64_t value) {
  return saturating_add(value, std::uint64_t{1});
}

// The weights add up to 1. With 2 samples, 1 error, an uncertainty sum of 0.8, a moving
// uncertainty of 0.5 and 2 field reports, the parts are 0.5, 0.5, 0.6 and 0.5, and the priority is
// 0.515. A scenario with no history scores 0.15, from coverage alone.
RankedScenarioEntry rank_entry(const HitlScenarioSpec& spec, const ScenarioLearningStats& stats) {
  const double n = static_cast<double>(stats.sample_count);
  // The zero test avoids 0/0, and the cap holds the rate at 1 if a loaded file has more errors
  // than samples.
  const double error_rate =
      stats.sample_count > 0 ? std::min(1.0, static_cast<double>(stats.error_count) / n) : 0.0;
  const double mean_raw = stats.sample_count > 0 ? clamp01(stats.uncertainty_sum / n) : 0.0;
  // The larger of the two counts, so a fresh runtime signal lifts a scenario whose average is low.
  // fmax also passes over a NaN on one side.
  const double uncertainty = clamp01(std::fmax(mean_raw, stats.runtime_uncertainty_ema));
  // Falls from 1 to 0 over the first five samples: 2 samples give 0.6, and 5 or more give 0.
  const double coverage = clamp01(1.0 - std::min(n / 5.0, 1.0));
  const double wrong = static_cast<double>(stats.field_wrong_count);
  // Rises with each report but stays below 1: 1 report gives 0.333, 2 give 0.5. The added 2 also
  // keeps the divisor above zero.
  const double field_rate = wrong / (wrong + 2.0);
  const double priority =
      clamp01(0.45 * error_rate + 0.30 * uncertainty + 0.15 * coverage + 0.10 * field_rate);
  // Rounding happens only after the priority is computed, but ranks_before then compares the
  // rounded value, so scenarios equal to three decimals go on to the tie-breakers.
  return RankedScenarioEntry{.scenario_id = spec.scenario_id,
                             .title_en = spec.title_en,
                             .title_vi = spec.title_vi,
                             .category = spec.category,
                             .requires_cam2 = spec.requires_cam2,
                             .priority_score = round3(priority),
                             .error_rate = round3(error_rate),
                             .mean_uncertainty = round3(uncertainty),
                             .coverage_deficit = round3(coverage),
                             .field_wrong_rate = round3(field_rate),
                             .sample_count = stats.sample_count,
                             .pass_count = stats.pass_count,
                             .error_count = stats.error_count,
                             .false_touch_count = stats.false_touch_count,
                             .missed_touch_count = stats.missed_touch_count,
                             .field_wrong_count = stats.field_wrong_count,
                             .runtime_uncertainty_ema = round3(stats.runtime_uncertainty_ema),
                             .last_reason_code = stats.last_reason_code};
}

Json entry_list(const std::vector<RankedScenarioEntry>& entries, std::size_t count) {
  Json out = Json::array();
  for (std::size_t i = 0; i < std::min(count, entries.size()); ++i) out.push_back(entries[i]);
  return out;
}

}  // namespace

double round3(double value) {
  return round_half_away_or_zero(value, 3);
}

bool ranks_before(const RankedScenarioEntry& a, const RankedScenarioEntry& b) {
  // Plain < and > would treat NaN as equal to every number, which breaks the consistent order that
  // sorting requires.
  const auto priority = std::strong_order(a.priority_score, b.priority_score);
  if (priority != 0) return priority > 0;
  if (a.field_wrong_count != b.field_wrong_count) return a.field_wrong_count > b.field_wrong_count;
  if (a.sample_count != b.sample_count) return a.sample_count < b.sample_count;
  return a.scenario_id < b.scenario_id;
}

void ActiveLearningState::ensure_all_catalog_scenarios() {
  // try_emplace leaves existing stats as they are, so this can run before every update.
  for (const HitlScenarioSpec& spec : scenarios_catalog()) scenarios.try_emplace(spec.scenario_id);
}

ScenarioLearningStats& ActiveLearningState::entry(const std::string& scenario_id) {
  return scenarios[scenario_id];
}

void ActiveLearningState::record_sample(const std::string& scenario_id,
                                        const HitlErrorMetrics& errors, std::uint64_t captured_ms,
                                        double uncertainty_score) {
  ensure_all_catalog_scenarios();
  ScenarioLearningStats& stats = entry(scenario_id);
  // An incomplete capture says nothing about pass or fail, so the counters, the uncertainty and
  // last_captured_ms stay untouched; only the time and reason are noted.
  if (errors.incomplete_capture) {
    stats.last_uncertainty_ms = captured_ms;
    stats.last_reason_code = "incomplete_capture";
    return;
  }
  stats.sample_count = inc(stats.sample_count);
  if (errors.overall_passed) {
    stats.pass_count = inc(stats.pass_count);
    // Each pass shrinks the moving uncertainty by 28 percent, for example from 0.5 to 0.36.
    stats.runtime_uncertainty_ema = round3(stats.runtime_uncertainty_ema * 0.72);
  } else {
    stats.error_count = inc(stats.error_count);
    // fmax takes 0.65 for a NaN score, as a missing score should count.
    const double pulled = std::fmax(uncertainty_score, 0.65);
    // Moves halfway to the score, which counts as at least 0.65: from 0.2, a score of 0.3 gives
    // 0.425 and a score of 0.9 gives 0.55.
    stats.runtime_uncertainty_ema =
        round3(clamp01(0.5 * stats.runtime_uncertainty_ema + 0.5 * pulled));
  }
  // Outside the pass/fail branches, so touch faults are counted whatever the overall verdict.
  if (errors.false_touch) stats.false_touch_count = inc(stats.false_touch_count);
  if (errors.missed_touch) stats.missed_touch_count = inc(stats.missed_touch_count);
  // A NaN score adds nothing: a NaN sum would be written as null and make the
  // file unreadable.
  if (!std::isnan(uncertainty_score)) stats.uncertainty_sum += clamp01(uncertainty_score);
  stats.last_captured_ms = captured_ms;
}

void ActiveLearningState::boost_uncertainty(const std::string& scenario_id,
                                            std::string_view reason_code, std::uint64_t now_ms,
                                            double strength) {
  ensure_all_catalog_scenarios();
  ScenarioLearningStats& stats = entry(scenario_id);
  const double x = std::isnan(strength) ? 0.0 : clamp01(strength);
  // The 0.85 term makes a strong signal count at once: from 0, strength 1 gives 0.85 rather than
  // 0.45. A weak signal can lower a high value: from 0.9, strength 0.4 gives 0.675.
  stats.runtime_uncertainty_ema =
      round3(clamp01(std::fmax(0.45 * x + 0.55 * stats.runtime_uncertainty_ema, 0.85 * x)));
  stats.last_uncertainty_ms = now_ms;
  stats.last_reason_code = sanitize_text_strict(reason_code, 64);
}

void ActiveLearningState::record_field_wrong(const std::string& scenario_id,
                                             std::string_view canonical_code, std::uint64_t ts_ms) {
  ScenarioLearningStats& stats = entry(scenario_id);
  stats.field_wrong_count = inc(stats.field_wrong_count);
  // One report lifts the value to at least 0.6. Repeated reports draw it towards 0.8: 0.6 becomes
  // 0.69, while 0.9 falls to 0.855.
  stats.runtime_uncertainty_ema =
      round3(std::clamp(stats.runtime_uncertainty_ema * 0.55 + 0.36, 0.6, 1.0));
  stats.last_uncertainty_ms = ts_ms;
  stats.last_reason_code = sanitize_text_strict("field_" + std::string(canonical_code), 64);
}

std::vector<RankedScenarioEntry> ActiveLearningState::ranked_entries() const {
  // Stands in for catalog scenarios without stats, so this const method can rank them without
  // adding entries.
  static const ScenarioLearningStats kFresh{};
  std::vector<RankedScenarioEntry> entries;
  for (const HitlScenarioSpec& spec : scenarios_catalog()) {
    auto it = scenarios.find(spec.scenario_id);
    entries.push_back(rank_entry(spec, it == scenarios.end() ? kFresh : it->second));
  }
  std::stable_sort(entries.begin(), entries.end(), ranks_before);
  return entries;
}

std::vector<std::string> ActiveLearningState::top3_scenario_ids() const {
  std::vector<std::string> ids;
  for (const RankedScenarioEntry& e : ranked_entries()) {
    if (ids.size() == 3) break;
    ids.push_back(e.scenario_id);
  }
  return ids;
}

bool ActiveLearningState::prompt_due(double top_priority, std::uint64_t now_ms) const {
  // An interval of 0 turns prompting off altogether; it does not mean prompting without a pause.
  if (config.prompt_interval_sec == 0) return false;
  const std::uint64_t interval_ms = saturating_mul(config.prompt_interval_sec, 1000);
  // A last_prompt_ms of 0 means no prompt yet, so there is no wait. The caller has to store the
  // time after prompting, since this method changes nothing.
  if (config.last_prompt_ms != 0 && ms_since(now_ms, config.last_prompt_ms) < interval_ms)
    return false;
  return now_ms >= config.snooze_until_ms && config.enabled &&
         top_priority >= config.uncertainty_threshold;
}

Json ActiveLearningState::snapshot_json(std::uint64_t total_human_samples,
                                        std::uint64_t total_field_feedback,
                                        std::uint64_t now_ms) const {
  const std::vector<RankedScenarioEntry> ranked = ranked_entries();
  Json top3_ids = Json::array();
  for (std::size_t i = 0; i < std::min<std::size_t>(3, ranked.size()); ++i)
    top3_ids.push_back(ranked[i].scenario_id);
  Json one_cam = Json::array();
  Json one_cam_ids = Json::array();
  // Goes on down the ranking past two-camera scenarios, so these three can include entries from
  // below the overall top three.
  for (const RankedScenarioEntry& e : ranked) {
    if (one_cam.size() == 3) break;
    if (e.requires_cam2) continue;
    one_cam.push_back(e);
    one_cam_ids.push_back(e.scenario_id);
  }
  const Json all = entry_list(ranked, ranked.size());
  Json out = Json::object();
  out["config"] = Json(config);
  out["enabled"] = config.enabled;
  out["ok"] = true;
  out["promptDue"] = prompt_due(ranked.empty() ? 0.0 : ranked.front().priority_score, now_ms);
  out["promptIntervalSec"] = config.prompt_interval_sec;
  out["rankedScenarios"] = all;
  out["recommendedPack1CamId"] = "cam1_overhead_3step";
  // Copied here because top3_ids is moved from further down; swapping the two would leave this key
  // without the ids.
  out["recommendedPackScenarioIds"] = top3_ids;
  out["scenarios"] = all;
  out["snoozedUntilMs"] = config.snooze_until_ms;
  out["top1CamScenarioIds"] = std::move(one_cam_ids);
  out["top1CamScenarios"] = std::move(one_cam);
  out["top3ScenarioIds"] = std::move(top3_ids);
  out["topScenario"] = ranked.empty() ? Json(nullptr) : Json(ranked.front());
  out["totalFieldFeedback"] = total_field_feedback;
  out["totalHumanSamples"] = total_human_samples;
  out["totalRuntimeSignals"] = total_runtime_signals;
  out["totalSamples"] = total_human_samples;
  return out;
}

Result<ActiveLearningState> read_active_learning_file(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& doc = *parsed;
  if (!doc.is_object()) return fail("active-learning state is not an object");
  const Json* config = json_member(doc, "config");
  const Json* scenarios = json_member(doc, "scenarios");
  const Json* total = json_member(doc, "totalRuntimeSignals");
  if (config == nullptr) return fail("missing field `config`");
  if (scenarios == nullptr || !scenarios->is_object()) return fail("missing field `scenarios`");
  // Rejects negative and fractional numbers, so the conversion to an unsigned integer below is
  // exact.
  if (total == nullptr || !total->is_number_unsigned())
    return fail("missing field `totalRuntimeSignals`");
  ActiveLearningState state;
  auto read_config = decode_record<HitlActiveLearningConfig>(*config);
  if (!read_config) return std::unexpected(std::move(read_config.error()));
  state.config = *read_config;
  for (const auto& [id, value] : scenarios->items()) {
    auto stats = decode_record<ScenarioLearningStats>(value);
    // One bad entry fails the whole read, with its id in the error; the caller never receives a
    // partly filled state.
    if (!stats) return std::unexpected(std::move(stats.error()).context("scenario " + id));
    state.scenarios[id] = std::move(*stats);
  }
  state.total_runtime_signals = total->get<std::uint64_t>();
  return state;
}

std::string write_active_learning_file(const ActiveLearningState& state) {
  // Keeps keys in the order they are added, and the map yields ids in ascending order, so equal
  // states give the same text.
  OrderedJson doc = OrderedJson::object();
  doc["config"] = OrderedJson(state.config);
  OrderedJson scenarios = OrderedJson::object();
  for (const auto& [id, stats] : state.scenarios) scenarios[id] = OrderedJson(stats);
  doc["scenarios"] = std::move(scenarios);
  doc["totalRuntimeSignals"] = state.total_runtime_signals;
  return dump_json_pretty(doc);
}

}  // namespace sorvik::lab
