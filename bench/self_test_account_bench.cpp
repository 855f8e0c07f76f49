// The account self-test check end to end: three key derivations of 210,000
// iterations and the private hubs' small file work (target: 400 ms).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lan_test_fleet/self_test_checks.hpp"

namespace {

void BM_AccountSelfTestCheck(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path base =
      fs::temp_directory_path() / ("sorvik-account-bench-" + std::to_string(::getpid()));
  std::size_t run = 0;
  for (auto _ : state) {
    const fs::path dir = base / std::to_string(run++);
    auto outcome = sorvik::lab::AccountSelfTestProbe::run(dir);
    if (!outcome) state.SkipWithError(outcome.error().c_str());
    benchmark::DoNotOptimize(outcome);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
}
BENCHMARK(BM_AccountSelfTestCheck)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
