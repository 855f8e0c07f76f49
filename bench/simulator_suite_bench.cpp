// The full simulator suite with the real renderer (targets: the whole suite
// under 1.5 s, a mean frame under 16 ms), and the history reload at start-up
// over two full 1 MiB journal tails (target: under 80 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "simulator_hub/simulator_hub.hpp"
#include "simulator_hub/simulator_runs.hpp"

namespace {

namespace fs = std::filesystem;
using sorvik::lab::simulator_hub::SimulatorRunRecord;
using sorvik::lab::simulator_hub::VirtualSimulatorHub;

fs::path scratch_dir(const char* name) {
  const fs::path dir = fs::temp_directory_path() /
                       (std::string("simulator_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "lab-sessions");
  return dir;
}

void BM_FullSuite(benchmark::State& state) {
  const fs::path dir = scratch_dir("suite");
  auto hub = VirtualSimulatorHub::new_with_cap(dir);
  double mean_frame_ms = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const sorvik::Json reply = sorvik::lab::simulator_hub::run_full_suite(*hub);
    mean_frame_ms = reply["meanFrameMs"].get<double>();
    total_ms = reply["totalDurationMs"].get<double>();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["meanFrameMs"] = mean_frame_ms;
  state.counters["suiteTotalMs"] = total_ms;
  fs::remove_all(dir);
}
BENCHMARK(BM_FullSuite)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HistoryReloadTwoFullTails(benchmark::State& state) {
  const fs::path dir = scratch_dir("reload");
  const fs::path live = dir / "lab-sessions" / "simulator-runs.jsonl";
  SimulatorRunRecord record{.run_id = "sim_1734000000000_0a1b2c3d",
                            .kind = "single",
                            .ts_ms = 1'734'000'000'000,
                            .scenario_id = "dual_usb_2cam_touch_0mm",
                            .title = "Dual USB 2-cam touch at 0 mm",
                            .passed = true,
                            .total_scenarios = 1,
                            .passed_scenarios = 1,
                            .pass_rate_pct = 100,
                            .page_locked = true,
                            .homography_reproj_err_mm = 0.412,
                            .side_cam_measured_z_mm = 0.8,
                            .ground_truth_z_mm = 0,
                            .touch_triggered = true,
                            .hover_vetoed = false,
                            .dwell_anomalies_caught = 0,
                            .pipeline_frame_ms = 9.27,
                            .total_duration_ms = 9.27,
                            .summary_en = "Page locked and the touch committed at 0 mm."};
  const std::string line = sorvik::lab::simulator_hub::simulator_journal_line(record) + "\n";
  for (const fs::path& file : {live, fs::path(live.string() + ".1")}) {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written + line.size() <= 1'048'576; written += line.size())
      out << line;
  }
  for (auto _ : state) {
    auto hub = VirtualSimulatorHub::new_with_cap(dir);
    benchmark::DoNotOptimize(hub);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_HistoryReloadTwoFullTails)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
