// The flight recorder's hot paths: diagnostics over a long session's event
// log (100,000 events, about 25 MB), one page batch of 50 events, a 200 KB
// frame save that prunes a session holding 140 tick frames, and the reports
// over a full store of 35 sessions of 10,000 events each: ending one, the
// learning summary (25 sessions) and the latest-session audit.
// Peak memory of the diagnostics is reported as "peakRssGrowthMiB", the growth
// of the process peak (ru_maxrss), beside the log's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "recorder/flight_recorder.hpp"
#include "recorder/session_diagnostics.hpp"
#include "recorder/session_records.hpp"
#include "recorder/user_calibration.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"

namespace {
namespace fs = std::filesystem;
using sorvik::Json;
using sorvik::lab::FlightRecorder;

fs::path scratch_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() /
                 (std::string("sorvik-recorder-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double max_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A page's mix: hand samples, optics, triggers over 12 zones, anomalies,
// each padded with the payload keys pages send (about 250 bytes a line).
void write_session_log(const fs::path& log, int events) {
  std::mt19937 rng(11);
  std::ofstream out(log, std::ios::binary);
  std::uint64_t ts = 1'700'000'000'000;
  for (int i = 0; i < events; ++i) {
    ts += 40 + rng() % 400;
    Json e;
    switch (i % 5) {
      case 0:
      case 1:
        e = {{"event", "hand_sample"},        {"aneMs", 8 + rng() % 30},
             {"conf", (rng() % 100) / 100.0}, {"activeFinger", i % 7 == 0 ? "middle" : "index"},
             {"shadowGap", i % 9 == 0},       {"tipX", rng() % 1280},
             {"tipY", rng() % 720},           {"page", "leafmark-sheet-07"}};
        break;
      case 2:
        e = {{"event", "optics_sample"},
             {"sharpness", 60 + rng() % 200},
             {"missingCorners", i % 11 == 0 ? Json::array({"tl"}) : Json::array()},
             {"exposure", "auto"},
             {"camera", "C922 Pro Stream Webcam"}};
        break;
      case 3:
        e = {{"event", "leafmark_trigger"},
             {"id", "zone_" + std::to_string(rng() % 12)},
             {"aneMs", 10 + rng() % 20},
             {"dwellMs", 600 + rng() % 300},
             {"sheet", "sheet-07"}};
        break;
      default:
        e = {{"event", "interaction_anomaly"},
             {"kind", "rapid_adjacent_switch"},
             {"fromZoneId", "zone_" + std::to_string(rng() % 12)},
             {"toZoneId", "zone_" + std::to_string(rng() % 12)},
             {"note", std::string(60, 'n')}};
    }
    e["serverTsMs"] = ts;
    e["clientTsMs"] = ts - 3;
    e["build"] = "web-2.29.0-r81-leafmark-page";
    e["sessionClock"] = std::string(48, 'c');
    out << sorvik::dump_json(e) << '\n';
  }
}

void BM_DiagnosticsOverSessionLog(benchmark::State& state) {
  // The process peak before the first run: later runs reuse what it grew.
  static const double rss_before = max_rss_mib();
  const fs::path dir = scratch_dir("diag");
  const fs::path log = dir / "events.jsonl";
  write_session_log(log, static_cast<int>(state.range(0)));
  const double file_mib = static_cast<double>(fs::file_size(log)) / (1 << 20);
  for (auto _ : state) {
    auto d = sorvik::lab::compute_diagnostics_from_file(log, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(d);
  }
  state.counters["logMiB"] = file_mib;
  state.counters["peakRssGrowthMiB"] = max_rss_mib() - rss_before;
  fs::remove_all(dir);
}
BENCHMARK(BM_DiagnosticsOverSessionLog)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_AppendEventBatch(benchmark::State& state) {
  const fs::path dir = scratch_dir("events");
  FlightRecorder recorder;
  recorder.open(dir, true);
  const std::string id = recorder.start_session({})->session_id;
  std::vector<Json> batch;
  for (int i = 0; i < 50; ++i)
    batch.push_back({{"event", "hand_sample"},
                     {"aneMs", 12.5},
                     {"activeFinger", "index"},
                     {"conf", 0.81},
                     {"tipX", 640 + i},
                     {"tipY", 360}});
  for (auto _ : state) {
    auto written = recorder.append_events(id, batch);
    if (!written || *written != batch.size()) state.SkipWithError("append failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendEventBatch)->Unit(benchmark::kMicrosecond);

void BM_SaveFrameWithTickPruning(benchmark::State& state) {
  const fs::path dir = scratch_dir("frames");
  FlightRecorder recorder;
  recorder.open(dir, true);
  const std::string id = recorder.start_session({})->session_id;
  const std::vector<std::uint8_t> jpeg(200'000, 0xAB);
  for (int i = 0; i < 140; ++i) (void)recorder.save_frame(id, "tick", "live", jpeg);
  for (auto _ : state) {
    auto saved = recorder.save_frame(id, "tick", "live", jpeg);
    if (!saved) state.SkipWithError("save failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveFrameWithTickPruning)->Unit(benchmark::kMicrosecond);

// A store as retention leaves it at most: 35 sessions of `events` each.
struct FullStore {
  explicit FullStore(int events) : dir(scratch_dir("store")) {
    recorder.open(dir, true);
    for (int i = 0; i < 35; ++i) {
      ids.push_back(recorder.start_session({})->session_id);
      write_session_log(dir / "sessions" / ids.back() / "events.jsonl", events);
    }
  }
  ~FullStore() { fs::remove_all(dir); }
  fs::path dir;
  FlightRecorder recorder;
  std::vector<std::string> ids;
};

// Runs one report over a full store and writes its reply as the route would.
template <typename Report>
void run_in_full_store(benchmark::State& state, Report&& report) {
  FullStore store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto reply = report(store);
    if (!reply) {
      state.SkipWithError(reply.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(sorvik::dump_json(Json(*reply)));
  }
}

void BM_EndSessionInFullStore(benchmark::State& state) {
  run_in_full_store(state, [](FullStore& store) {
    return store.recorder.end_session(store.ids.back(), sorvik::lab::UserCalibrationProfile{});
  });
}
BENCHMARK(BM_EndSessionInFullStore)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LearningSummaryInFullStore(benchmark::State& state) {
  run_in_full_store(state,
                    [](FullStore& store) { return store.recorder.build_learning_scoreboard(); });
}
BENCHMARK(BM_LearningSummaryInFullStore)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AuditLatestInFullStore(benchmark::State& state) {
  run_in_full_store(state, [](FullStore& store) { return store.recorder.audit_latest_session(); });
}
BENCHMARK(BM_AuditLatestInFullStore)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
