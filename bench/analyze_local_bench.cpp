// The analyze-local route's local side: decode, shrink to fit 1280 and the
// frame analysis, for a 1280 × 720 sheet frame (analysed as it is) and a
// 4000 × 3000 one (analysed at 1280 × 960). The helper side is not run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "apple_vision/analyze_local.hpp"
#include "sheet_frame_jpeg.hpp"

namespace {

void run(benchmark::State& state, const std::vector<std::uint8_t>& jpeg) {
  auto outcome = sorvik::lab::run_local_cv(jpeg);
  if (!outcome.analysis || !outcome.analysis->page.locked) {
    state.SkipWithError("the sheet frame does not lock the page");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(sorvik::lab::run_local_cv(jpeg));
  state.counters["analysed_width"] = static_cast<double>(outcome.analysis->width);
  state.counters["tags"] = static_cast<double>(outcome.analysis->tags.size());
}

void BM_LocalCv_1280x720(benchmark::State& state) {
  static const auto jpeg = sheet_frame_jpeg(1280, 720, 3);
  run(state, jpeg);
}

void BM_LocalCv_4000x3000(benchmark::State& state) {
  static const auto jpeg = sheet_frame_jpeg(4000, 3000, 12);
  run(state, jpeg);
}

BENCHMARK(BM_LocalCv_1280x720)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LocalCv_4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
