/*
 * Keeps the run history behind one mutex: a bounded deque of recent records, and counters that
 * outlive evicted ones. A finished run goes through record_run, which mints an id, builds the
 * record, stores it and then appends it to the journal. At start-up new_with_cap replays the
 * journal through the same push_record, so the counters are rebuilt from the lines that could
 * still be read. Scenario listing and rendering go to the seams without the lock.
 */
#include "simulator_hub/simulator_hub.hpp"

#include <fmt/format.h>

#include <utility>

#include "journal/jsonl_journal.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab::simulator_hub {

namespace fs = std::filesystem;

std::string simulator_journal_line(const SimulatorRunRecord& record) {
  return dump_json(OrderedJson(record));
}

void append_jsonl_with_cap(const fs::path& path, const SimulatorRunRecord& record,
                           std::uint64_t cap) {
  try {
    (void)append_jsonl_rotated(path, simulator_journal_line(record), cap);
  } catch (const std::exception&) {
    // The record already stands in the history; only its copy on disk is lost.
  }
}

// Called with the hub's lock held, as the sequence is a plain integer. It advances on every call,
// so fallback suffixes differ within one hub: if the random source fails on the third call, prefix
// sim at 1000 gives sim_1000_00000003.
std::string SimulatorHubInner::next_id(std::string_view prefix, std::uint64_t ts_ms,
                                       const RandomHex& random_hex) {
  ++id_sequence;
  Result<std::string> random = random_hex(4);
  const std::string suffix =
      random && random->size() == 8 ? *random : fmt::format("{:08x}", id_sequence);
  return fmt::format("{}_{}_{}", prefix, ts_ms, suffix);
}

// Evicting the oldest record leaves the counters alone, so after 101 runs total_runs is 101 while
// the deque holds 100.
void SimulatorHubInner::push_record(SimulatorRunRecord record) {
  total_runs = saturating_add(total_runs, 1);
  total_scenarios_simulated = saturating_add(total_scenarios_simulated, record.total_scenarios);
  total_passed_scenarios = saturating_add(total_passed_scenarios, record.passed_scenarios);
  if (records.size() >= kMaxSimulatorRecords) records.pop_front();
  records.push_back(std::move(record));
}

// Does not read the journal; a hub built directly starts with an empty history.
VirtualSimulatorHub::VirtualSimulatorHub(const fs::path& data_dir, SimulatorSeams seams)
    : runs_path_(data_dir / "lab-sessions" / kSimulatorJournalName),
      random_hex_(seams.random_hex ? std::move(seams.random_hex)
                                   : RandomHex(runtime_paths::random_hex)),
      clock_(seams.clock ? std::move(seams.clock) : system_clock()),
      scenarios_(seams.scenarios ? std::move(seams.scenarios)
                                 : ScenarioSource(sorvik_cv::curated_virtual_scenarios)),
      render_(seams.render ? std::move(seams.render)
                           : RenderScenario(sorvik_cv::render_and_evaluate_scenario)) {}

std::shared_ptr<VirtualSimulatorHub> VirtualSimulatorHub::new_with_cap(const fs::path& data_dir,
                                                                       SimulatorSeams seams) {
  auto hub = std::make_shared<VirtualSimulatorHub>(data_dir, std::move(seams));
  hub->reload();
  return hub;
}

void VirtualSimulatorHub::reload() {
  std::scoped_lock lock(mutex_);
  // Values that are not objects or do not decode are skipped, so one damaged record does not cost
  // the rest.
  for_each_jsonl_tail_value(runs_path_, [this](Json&& value) {
    if (!value.is_object()) return;
    auto record = decode_record<SimulatorRunRecord>(value);
    if (record) inner_.push_record(std::move(*record));
  });
}

std::string VirtualSimulatorHub::record_run(
    std::string_view prefix, std::uint64_t ts_ms,
    const std::function<SimulatorRunRecord(std::string run_id)>& build) {
  // Held across the append, so journal lines keep the history's order.
  std::scoped_lock lock(mutex_);
  // The build callback runs with the non-recursive mutex held, so it must not call history_json,
  // records or record_run on this hub, or it would deadlock. If it throws, nothing is stored or
  // written.
  std::string run_id = inner_.next_id(prefix, ts_ms, random_hex_);
  SimulatorRunRecord record = build(run_id);
  inner_.push_record(record);
  append_jsonl_with_cap(runs_path_, record, journal_cap_);
  return run_id;
}

Json VirtualSimulatorHub::history_json(std::size_t limit) {
  std::scoped_lock lock(mutex_);
  // A lifetime figure, not that of the returned runs: 7 passed of 9 gives 77.78, and no scenarios
  // gives 0 instead of a division by zero.
  const double rate =
      inner_.total_scenarios_simulated == 0
          ? 0.0
          : round_half_away_or_zero(static_cast<double>(inner_.total_passed_scenarios) * 100.0 /
                                        static_cast<double>(inner_.total_scenarios_simulated),
                                    2);
  Json runs = Json::array();
  for (auto it = inner_.records.rbegin(); it != inner_.records.rend() && runs.size() < limit; ++it)
    runs.push_back(Json(*it));
  return Json{{"lifetimePassRatePct", rate},
              {"ok", true},
              {"recentRuns", std::move(runs)},
              {"totalRuns", inner_.total_runs},
              {"totalScenariosSimulated", inner_.total_scenarios_simulated}};
}

std::vector<SimulatorRunRecord> VirtualSimulatorHub::records() {
  std::scoped_lock lock(mutex_);
  return {inner_.records.begin(), inner_.records.end()};
}

std::vector<sorvik_cv::VirtualScenarioConfig> VirtualSimulatorHub::scenarios() const {
  return scenarios_();
}

sorvik_cv::VirtualRenderOutput VirtualSimulatorHub::render(
    const sorvik_cv::VirtualScenarioConfig& config) const {
  return render_(config);
}

}  // namespace sorvik::lab::simulator_hub
