// The platform catalog routes' handlers in process: the platform report
// over the repository's 22 sheet maps, the versions catalogue, and a 200 KB
// Markdown document. Each reports its 95th percentile per request in p95_ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "computer_study/partner_sheets.hpp"
#include "platform_catalog/platform_catalog_routes.hpp"
#include "server/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using sorvik::lab::AppState;
using sorvik::lab::HttpRequest;
using sorvik::lab::HttpResponse;

AppState& bench_state() {
  static AppState* state = [] {
    const fs::path root =
        fs::temp_directory_path() / ("sorvik-catalog-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "docs");
    fs::create_directory_symlink(sorvik::lab::compiled_source_root() / "data", root / "data");
    std::string doc = "# Bench document\n";
    while (doc.size() < 200 * 1024) doc += "A line of Markdown text for the document route.\n";
    std::ofstream(root / "docs/bench-doc.md", std::ios::binary) << doc;
    auto* s = new AppState();
    s->engine_root = root;
    return s;
  }();
  return *state;
}

template <typename Call>
void run_timed(benchmark::State& state, Call call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    HttpResponse reply = call();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reply.body.data());
    if (reply.status != 200) state.SkipWithError("handler did not answer 200");
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_PlatformSpec(benchmark::State& state) {
  AppState& app = bench_state();
  run_timed(state, [&] { return sorvik::lab::api_platform_spec(app, HttpRequest{}); });
}
BENCHMARK(BM_PlatformSpec)->Unit(benchmark::kMillisecond);

void BM_DesktopVersions(benchmark::State& state) {
  AppState& app = bench_state();
  run_timed(state, [&] { return sorvik::lab::api_desktop_versions(app, HttpRequest{}); });
}
BENCHMARK(BM_DesktopVersions)->Unit(benchmark::kMillisecond);

void BM_MarkdownDoc200KB(benchmark::State& state) {
  AppState& app = bench_state();
  HttpRequest request;
  request.path_params["name"] = "bench-doc.md";
  run_timed(state, [&] { return sorvik::lab::api_platform_doc_markdown(app, request); });
}
BENCHMARK(BM_MarkdownDoc200KB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
