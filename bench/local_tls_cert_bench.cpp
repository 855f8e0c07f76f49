// The LAN certificate files: a call that reuses them, and a full issue of a
// new root and leaf.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "phone_bridge/local_tls_cert.hpp"

namespace {

namespace fs = std::filesystem;
using sorvik::lab::LanEndpoint;

const std::vector<LanEndpoint> kEndpoints = {{.host = "192.168.1.20"}, {.host = "studio.local"}};

fs::path bench_dir(const char* name) {
  return fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
}

void BM_EnsureReuse(benchmark::State& state) {
  const fs::path dir = bench_dir("tls_reuse");
  fs::remove_all(dir);
  if (!sorvik::lab::ensure_local_tls_cert(dir, kEndpoints)) state.SkipWithError("issue failed");
  for (auto _ : state)
    benchmark::DoNotOptimize(sorvik::lab::ensure_local_tls_cert(dir, kEndpoints));
  fs::remove_all(dir);
}
BENCHMARK(BM_EnsureReuse)->Unit(benchmark::kMicrosecond);

void BM_EnsureFullIssue(benchmark::State& state) {
  const fs::path dir = bench_dir("tls_issue");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    benchmark::DoNotOptimize(sorvik::lab::ensure_local_tls_cert(dir, kEndpoints));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_EnsureFullIssue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
