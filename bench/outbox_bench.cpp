// Enqueue throughput of the offline outbox with 300 envelopes queued: every
// enqueue scrubs the record, rewrites the whole file and syncs it to disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "offline_sync/offline_sync_hub.hpp"

namespace {
namespace fs = std::filesystem;
using sorvik::Json;
using sorvik::lab::OfflineSyncHub;

sorvik::Json sample_payload(int i) {
  return Json{{"sheetId", "leafmark-a5-" + std::to_string(i % 22)},
              {"cardIndex", i},
              {"isCorrect", i % 3 != 0},
              {"answer", "the learner wrote a short answer number " + std::to_string(i)},
              {"timings", {120, 340, 560, 780}}};
}

void BM_OutboxEnqueue(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("sorvik-outbox-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  OfflineSyncHub hub(dir / "lab-sessions");
  // 300 distinct dedupe keys: the queue holds 300 envelopes and each enqueue
  // merges into one of them, so the file size stays put while it is rewritten.
  for (int i = 0; i < 300; ++i)
    if (!hub.enqueue("computer_study_grade", "grade:" + std::to_string(i), "Graded card", sample_payload(i)))
      state.SkipWithError("seeding failed");
  int i = 0;
  for (auto _ : state) {
    auto e = hub.enqueue("computer_study_grade", "grade:" + std::to_string(i % 300), "Graded card at /Users/ada/x",
                         sample_payload(i));
    if (!e) state.SkipWithError("enqueue failed");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["envelopes"] = static_cast<double>(hub.state().envelopes.size());
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(hub.outbox_path()));
  fs::remove_all(dir);
}
BENCHMARK(BM_OutboxEnqueue)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
