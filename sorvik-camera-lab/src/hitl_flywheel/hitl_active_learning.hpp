#pragma once
// Which capture scenarios most need new samples: per-scenario counters and a
// moving uncertainty fed by captures, runtime signals and field feedback, the
// ranking built from them, the prompt rule and the state file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hitl_flywheel/hitl_records.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kActiveLearningFileMaxBytes = 1'048'576;

struct HitlActiveLearningConfig {
  bool enabled = true;
  std::uint64_t prompt_interval_sec = 180;
  double uncertainty_threshold = 0.36;
  std::uint64_t snooze_until_ms = 0;
  std::uint64_t last_prompt_ms = 0;

  friend bool operator==(const HitlActiveLearningConfig&,
                         const HitlActiveLearningConfig&) = default;
  static constexpr const char* json_name = "HitlActiveLearningConfig";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = HitlActiveLearningConfig;
    return std::tuple{json_field("enabled", &R::enabled),
                      json_field("promptIntervalSec", &R::prompt_interval_sec),
                      json_field("uncertaintyThreshold", &R::uncertainty_threshold),
                      json_field("snoozeUntilMs", &R::snooze_until_ms),
                      json_field("lastPromptMs", &R::last_prompt_ms)};
  }
};

struct ScenarioLearningStats {
  std::uint64_t sample_count = 0;
  std::uint64_t pass_count = 0;
  std::uint64_t error_count = 0;
  std::uint64_t false_touch_count = 0;
  std::uint64_t missed_touch_count = 0;
  double uncertainty_sum = 0;
  double runtime_uncertainty_ema = 0;
  std::uint64_t field_wrong_count = 0;
  std::optional<std::uint64_t> last_captured_ms;
  std::optional<std::uint64_t> last_uncertainty_ms;
  std::optional<std::string> last_reason_code;

  friend bool operator==(const ScenarioLearningStats&, const ScenarioLearningStats&) = default;
  static constexpr const char* json_name = "ScenarioLearningStats";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = ScenarioLearningStats;
    return std::tuple{json_field("sampleCount", &R::sample_count),
                      json_field("passCount", &R::pass_count),
                      json_field("errorCount", &R::error_count),
                      json_field("falseTouchCount", &R::false_touch_count),
                      json_field("missedTouchCount", &R::missed_touch_count),
                      json_field("uncertaintySum", &R::uncertainty_sum),
                      json_field("runtimeUncertaintyEma", &R::runtime_uncertainty_ema),
                      json_field("fieldWrongCount", &R::field_wrong_count),
                      json_field("lastCapturedMs", &R::last_captured_ms),
                      json_field("lastUncertaintyMs", &R::last_uncertainty_ms),
                      json_field("lastReasonCode", &R::last_reason_code)};
  }
};

// Built on demand, never stored.
struct RankedScenarioEntry {
  std::string scenario_id;
  std::string title_en;
  std::string title_vi;
  std::string category;
  bool requires_cam2 = false;
  double priority_score = 0;
  double error_rate = 0;
  double mean_uncertainty = 0;
  double coverage_deficit = 0;
  double field_wrong_rate = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t pass_count = 0;
  std::uint64_t error_count = 0;
  std::uint64_t false_touch_count = 0;
  std::uint64_t missed_touch_count = 0;
  std::uint64_t field_wrong_count = 0;
  double runtime_uncertainty_ema = 0;
  std::optional<std::string> last_reason_code;

  static constexpr auto json_fields() {
    using R = RankedScenarioEntry;
    return std::tuple{json_field("scenarioId", &R::scenario_id),
                      json_field("titleEn", &R::title_en),
                      json_field("titleVi", &R::title_vi),
                      json_field("category", &R::category),
                      json_field("requiresCam2", &R::requires_cam2),
                      json_field("priorityScore", &R::priority_score),
                      json_field("errorRate", &R::error_rate),
                      json_field("meanUncertainty", &R::mean_uncertainty),
                      json_field("coverageDeficit", &R::coverage_deficit),
                      json_field("fieldWrongRate", &R::field_wrong_rate),
                      json_field("sampleCount", &R::sample_count),
                      json_field("passCount", &R::pass_count),
                      json_field("errorCount", &R::error_count),
                      json_field("falseTouchCount", &R::false_touch_count),
                      json_field("missedTouchCount", &R::missed_touch_count),
                      json_field("fieldWrongCount", &R::field_wrong_count),
                      json_field("runtimeUncertaintyEma", &R::runtime_uncertainty_ema),
                      json_field("lastReasonCode", &R::last_reason_code)};
  }
};

// The rank order: priority descending by the floats' total order (so NaN and
// −0 have fixed places), then fieldWrongCount descending, sampleCount
// ascending, scenarioId ascending.
bool ranks_before(const RankedScenarioEntry& a, const RankedScenarioEntry& b);

struct ActiveLearningState {
  HitlActiveLearningConfig config;
  std::map<std::string, ScenarioLearningStats> scenarios;  // ascending by id
  std::uint64_t total_runtime_signals = 0;

  void ensure_all_catalog_scenarios();
  // The entry of the id, created (also outside the catalog) when missing.
  ScenarioLearningStats& entry(const std::string& scenario_id);
  void record_sample(const std::string& scenario_id, const HitlErrorMetrics& errors,
                     std::uint64_t captured_ms, double uncertainty_score);
  void boost_uncertainty(const std::string& scenario_id, std::string_view reason_code,
                         std::uint64_t now_ms, double strength);
  // A field report naming the scenario as affected.
  void record_field_wrong(const std::string& scenario_id, std::string_view canonical_code,
                          std::uint64_t ts_ms);
  std::vector<RankedScenarioEntry> ranked_entries() const;
  std::vector<std::string> top3_scenario_ids() const;
  bool prompt_due(double top_priority, std::uint64_t now_ms) const;
  Json snapshot_json(std::uint64_t total_human_samples, std::uint64_t total_field_feedback,
                     std::uint64_t now_ms) const;

  friend bool operator==(const ActiveLearningState&, const ActiveLearningState&) = default;
};

// Rounds half away from zero to three decimals; −0 and non-finite give 0.
double round3(double value);

// Strict: all three top-level keys, all five config keys and the eight
// counters of each stats object are required; a repeated key fails.
Result<ActiveLearningState> read_active_learning_file(std::string_view bytes);
// Pretty, keys in declared order, no final line break.
std::string write_active_learning_file(const ActiveLearningState& state);

}  // namespace sorvik::lab
