// One whole self-test run (the runner's precomputed inputs and the suite)
// as the run route and the start-up task do it, on this build's engine root.

#include <benchmark/benchmark.h>

#include "computer_study/partner_sheets.hpp"
#include "computer_study/sheet_map_catalog.hpp"
#include "lan_test_fleet/self_test_runner.hpp"
#include "lan_test_fleet/self_test_suite.hpp"
#include "sorvik_common/json.hpp"

namespace {

using namespace sorvik::lab;

void BM_WholeSelfTestRun(benchmark::State& state) {
  SelfTestRunInputs inputs;
  inputs.engine_root = compiled_source_root();
  inputs.data_dir = std::filesystem::temp_directory_path() / "sorvik_self_test_bench_data";
  auto maps = load_canonical_sheet_maps(inputs.engine_root);
  if (!maps) {
    state.SkipWithError(maps.error().chain().c_str());
    return;
  }
  inputs.sheet_maps = std::move(*maps);
  std::uint32_t passed = 0;
  for (auto _ : state) {
    const SelfTestReport report = run_self_test_blocking_body(inputs);
    passed = report.passed_count;
    benchmark::DoNotOptimize(report);
  }
  state.counters["passed"] = passed;
}
BENCHMARK(BM_WholeSelfTestRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The suite alone (checks 1 to 21) on inputs computed once, as the runner
// hands them in.
void BM_SuiteOnly(benchmark::State& state) {
  const std::filesystem::path root = compiled_source_root();
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / "sorvik_self_test_bench_data";
  auto maps = load_canonical_sheet_maps(root);
  if (!maps) {
    state.SkipWithError(maps.error().chain().c_str());
    return;
  }
  const sorvik::Json snapshot = self_test_machine_snapshot(nullptr);
  std::uint32_t passed = 0;
  for (auto _ : state) {
    const SelfTestReport report =
        run_automated_self_tests(root, data, true, snapshot, true, true, true, true, *maps);
    passed = report.passed_count;
    benchmark::DoNotOptimize(report);
  }
  state.counters["passed"] = passed;
}
BENCHMARK(BM_SuiteOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// The precomputed inputs one by one, to see where a run spends its time.
void BM_AudioChain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_audio_glitch_chain());
}
BENCHMARK(BM_AudioChain)->Unit(benchmark::kMicrosecond);

void BM_SimulatorPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_simulator_ground_truth_pair());
}
BENCHMARK(BM_SimulatorPair)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OutboxCycle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_offline_outbox_cycle());
}
BENCHMARK(BM_OutboxCycle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
