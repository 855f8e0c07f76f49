#pragma once
// The simulator's run history: the newest 100 runs and lifetime counters in
// memory, one journal line per finished run in
// lab-sessions/simulator-runs.jsonl (".1" its predecessor), and the seams
// through which tests choose the scenarios, the renderer, the clock and the
// random source.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/virtual_simulator.hpp"

namespace sorvik::lab::simulator_hub {

inline constexpr std::size_t kMaxSimulatorRecords = 100;
inline constexpr std::uint64_t kSimulatorJournalCap = 1'048'576;
inline constexpr std::string_view kSimulatorJournalName = "simulator-runs.jsonl";

struct SimulatorRunRecord {
  std::string run_id;
  std::string kind;
  std::uint64_t ts_ms = 0;
  std::string scenario_id;
  std::string title;
  bool passed = false;
  std::uint64_t total_scenarios = 0;
  std::uint64_t passed_scenarios = 0;
  std::uint64_t failed_scenarios = 0;
  double pass_rate_pct = 0;
  bool page_locked = false;
  std::optional<double> homography_reproj_err_mm;
  std::optional<double> side_cam_measured_z_mm;
  std::optional<double> ground_truth_z_mm;
  std::optional<bool> touch_triggered;
  std::optional<bool> hover_vetoed;
  std::uint64_t dwell_anomalies_caught = 0;
  double pipeline_frame_ms = 0;
  double total_duration_ms = 0;
  std::string summary_en;

  static constexpr bool json_object_only = true;
  static constexpr const char* json_name = "SimulatorRunRecord";
  static constexpr auto json_fields() {
    using R = SimulatorRunRecord;
    return std::tuple{json_field("runId", &R::run_id),
                      json_field("kind", &R::kind),
                      json_field("tsMs", &R::ts_ms),
                      json_field("scenarioId", &R::scenario_id),
                      json_field("title", &R::title),
                      json_field("passed", &R::passed),
                      json_field("totalScenarios", &R::total_scenarios),
                      json_field("passedScenarios", &R::passed_scenarios),
                      json_field("failedScenarios", &R::failed_scenarios),
                      json_field("passRatePct", &R::pass_rate_pct),
                      json_field("pageLocked", &R::page_locked),
                      json_field("homographyReprojErrMm", &R::homography_reproj_err_mm),
                      json_field("sideCamMeasuredZMm", &R::side_cam_measured_z_mm),
                      json_field("groundTruthZMm", &R::ground_truth_z_mm),
                      json_field("touchTriggered", &R::touch_triggered),
                      json_field("hoverVetoed", &R::hover_vetoed),
                      json_field("dwellAnomaliesCaught", &R::dwell_anomalies_caught),
                      json_field("pipelineFrameMs", &R::pipeline_frame_ms),
                      json_field("totalDurationMs", &R::total_duration_ms),
                      json_field("summaryEn", &R::summary_en)};
  }

  friend bool operator==(const SimulatorRunRecord&, const SimulatorRunRecord&) = default;
};

// The journal line without its line feed: the twenty keys in declared order.
std::string simulator_journal_line(const SimulatorRunRecord& record);

// Appends one line, rolling the journal over before it would pass `cap`.
// Failures are swallowed: the record already stands in memory.
void append_jsonl_with_cap(const std::filesystem::path& path, const SimulatorRunRecord& record,
                           std::uint64_t cap);

using RandomHex = std::function<Result<std::string>(std::size_t)>;
using ScenarioSource = std::function<std::vector<sorvik_cv::VirtualScenarioConfig>()>;
using RenderScenario =
    std::function<sorvik_cv::VirtualRenderOutput(const sorvik_cv::VirtualScenarioConfig&)>;

// Empty members mean the real ones; set from test and benchmark code only.
struct SimulatorSeams {
  RandomHex random_hex;
  std::shared_ptr<const Clock> clock;
  ScenarioSource scenarios;
  RenderScenario render;
};

struct SimulatorHubInner {
  std::deque<SimulatorRunRecord> records;  // oldest first
  std::uint64_t total_runs = 0;
  std::uint64_t total_scenarios_simulated = 0;
  std::uint64_t total_passed_scenarios = 0;
  std::uint64_t id_sequence = 0;

  // "<prefix>_<ts_ms>_<8 hex>"; the sequence stands in for a failed random source.
  std::string next_id(std::string_view prefix, std::uint64_t ts_ms, const RandomHex& random_hex);
  void push_record(SimulatorRunRecord record);
};

class VirtualSimulatorHub {
 public:
  // The hub over <data_dir>/lab-sessions with the journal's tails reloaded
  // (".1" first). Creates no folder or file.
  static std::shared_ptr<VirtualSimulatorHub> new_with_cap(const std::filesystem::path& data_dir,
                                                           SimulatorSeams seams = {});

  VirtualSimulatorHub(const std::filesystem::path& data_dir, SimulatorSeams seams);
  VirtualSimulatorHub(const VirtualSimulatorHub&) = delete;
  VirtualSimulatorHub& operator=(const VirtualSimulatorHub&) = delete;

  // Under the lock: mints the id, lets `build` fill the record around it,
  // keeps a copy and appends the journal line. Returns the id.
  std::string record_run(std::string_view prefix, std::uint64_t ts_ms,
                         const std::function<SimulatorRunRecord(std::string run_id)>& build);

  // The history reply for an effective limit of 1..100.
  Json history_json(std::size_t limit);

  // A copy of the history, oldest first.
  std::vector<SimulatorRunRecord> records();

  std::vector<sorvik_cv::VirtualScenarioConfig> scenarios() const;
  sorvik_cv::VirtualRenderOutput render(const sorvik_cv::VirtualScenarioConfig& config) const;
  const Clock& clock() const { return *clock_; }
  const std::filesystem::path& runs_path() const { return runs_path_; }

  // Simulator renders share the blocking pool with the live vision routes,
  // so a page in a loop may hold at most one suite and two single runs
  // rendering; further runs wait their turn.
  std::binary_semaphore& suite_slot() { return suite_slot_; }
  std::counting_semaphore<2>& single_slots() { return single_slots_; }

 private:
  void reload();

  const std::filesystem::path runs_path_;
  const std::uint64_t journal_cap_ = kSimulatorJournalCap;
  const RandomHex random_hex_;
  const std::shared_ptr<const Clock> clock_;
  const ScenarioSource scenarios_;
  const RenderScenario render_;
  std::binary_semaphore suite_slot_{1};
  std::counting_semaphore<2> single_slots_{2};
  std::mutex mutex_;
  SimulatorHubInner inner_;
};

}  // namespace sorvik::lab::simulator_hub
