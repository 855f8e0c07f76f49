// The presence lab over a 10,000-sample journal: one lab sample through the
// route (append, journal reread, two model computations, model file save)
// and the lab status (reread, two computations, install).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "lesson_intelligence/lab_routes.hpp"
#include "lesson_intelligence/learned_model.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "server/app_state.hpp"

namespace {
namespace fs = std::filesystem;
using namespace sorvik::lab;
namespace li = lesson_intelligence;

struct LabFixture {
  // The process id keeps two benchmark processes running at once from deleting each other's
  // journal.
  fs::path root = fs::temp_directory_path() / ("lab-bench-" + std::to_string(::getpid()));
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  LabFixture() {
    fs::remove_all(root);
    state->privacy_policy = std::make_shared<PrivacyPolicy>();
    state->privacy_policy->apply(PrivacyPolicyUpdateRequest{.kids_safe_mode = false});
    state->lesson_intelligence = LessonIntelligenceHub::create(root);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<li::PresenceKinematicSampleRecord> records(10'000);
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto& r = records[i];
      // Every third record is a viseme, so the 10,000 records split into 3,334 visemes and 6,666
      // reactions.
      const bool viseme = i % 3 == 0;
      r.sample_id = "ks-bench-" + std::to_string(i);
      r.sample_kind = viseme ? "viseme" : "reaction";
      r.ground_truth_label = viseme ? std::string(li::kVisemeClassNames[i % 9])
                                    : std::string(li::kReactionClassNames[i % 11]);
      r.predicted_label = r.ground_truth_label;
      r.was_correct = true;
      // Each record gets 21 features, as many as the vector BM_LabSampleRoute posts. Values are
      // rounded to five decimals, for example 0.123456 to 0.12346, which keeps the journal lines
      // short.
      for (std::size_t k = 0; k < 21; ++k) r.features.push_back(std::round(value(rng) * 1e5) / 1e5);
      r.meta = sorvik::Json{{"source", i % 2 ? "corpus_miner" : "human_lab"}, {"weight", 0.35}};
      // Timestamps rise by one millisecond per record, so no two are equal and journal order is
      // time order.
      r.captured_at_ms = 1'700'000'000'000 + i;
    }
    // Without the full journal the timings would describe a smaller workload, so a failed append
    // ends the process.
    if (!state->lesson_intelligence->append_lab_samples(records)) std::abort();
  }
  ~LabFixture() { fs::remove_all(root); }
};

// The peer and the host header both name the loopback address, so the request looks like one from
// a local client.
HttpRequest loopback_post(std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.peer = PeerAddress{"127.0.0.1", 50000};
  r.headers.set("host", "127.0.0.1:8787");
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

void BM_LabSampleRoute(benchmark::State& st) {
  LabFixture f;
  std::string vector = "[";
  // Joins 0. with a counter, giving 0.1, 0.2 up to 0.9, then 0.10, 0.11 up to 0.21. That makes 21
  // numbers, not evenly spaced, since 0.10 equals 0.1.
  for (int i = 0; i < 21; ++i) vector += (i ? ",0." : "0.") + std::to_string(i + 1);
  vector += "]";
  const std::string body = R"({"sampleKind":"reaction","groundTruthLabel":"nodding",)"
                           R"("adultTesterConsent":true,"kinematicVector":)" +
                           vector + "}";
  // Each accepted post adds a sample to the journal, so later passes reread slightly more.
  for (auto _ : st) {
    HttpResponse reply = api_intelligence_lab_sample(*f.state, loopback_post(body));
    if (reply.status != 200) st.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply);
  }
}
// Twenty passes hold that growth to about 10,020 samples, 0.2 percent above the start, so the
// passes stay comparable.
BENCHMARK(BM_LabSampleRoute)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LabStatus(benchmark::State& st) {
  LabFixture f;
  // One fixture serves all the passes, so filling the journal is not part of the timing.
  for (auto _ : st) benchmark::DoNotOptimize(f.state->lesson_intelligence->lab_status(false));
}
BENCHMARK(BM_LabStatus)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
