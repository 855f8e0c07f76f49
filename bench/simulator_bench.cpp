// render_and_evaluate_scenario: one built-in scenario rendered, run through the
// vision pipeline and graded, single-threaded; then the twelve in series.
#include <benchmark/benchmark.h>

#include <string>

#include "sorvik_cv/virtual_simulator.hpp"

namespace {

void BM_Scenario(benchmark::State& state) {
  const auto config =
      sorvik_cv::curated_virtual_scenarios()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(config.scenario_id);
  for (auto _ : state) benchmark::DoNotOptimize(sorvik_cv::render_and_evaluate_scenario(config));
}
BENCHMARK(BM_Scenario)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);

void BM_TwelveInSeries(benchmark::State& state) {
  const auto configs = sorvik_cv::curated_virtual_scenarios();
  for (auto _ : state)
    for (const auto& c : configs)
      benchmark::DoNotOptimize(sorvik_cv::render_and_evaluate_scenario(c));
}
BENCHMARK(BM_TwelveInSeries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
