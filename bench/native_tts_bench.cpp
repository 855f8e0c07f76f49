// The speech hub with the fake speech command: the speak reply (process
// start, text hand-over and the 35 ms start window), stop and status while
// an utterance plays, how soon a canceled utterance's process is gone, and
// whether any child is left after 1,000 speak/stop cycles. Figures are p95
// counters in milliseconds.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native_tts/native_tts_hub.hpp"
#include "sorvik_common/json.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sorvik::lab::NativeTtsHub;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

struct BenchHub {
  fs::path logs;
  std::shared_ptr<NativeTtsHub> hub;

  BenchHub() {
    char tmpl[] = "/tmp/native-tts-bench-XXXXXX";
    logs = ::mkdtemp(tmpl) != nullptr ? fs::path(tmpl) : fs::temp_directory_path();
    auto program = sorvik::platform::macos_say_program();
    program.program = SORVIK_FAKE_SPEECH_BINARY;
    program.env = {{"FAKE_SPEECH_LOG_DIR", logs.string()}};
    hub = NativeTtsHub::with_inventory({true, "Linh", "Samantha"}, program);
  }
  ~BenchHub() {
    hub.reset();
    std::error_code ignored;
    fs::remove_all(logs, ignored);
  }
  // The pid the fake recorded last (its log is written once its text ended).
  pid_t newest_pid() const {
    for (int i = 0; i < 2000; ++i) {
      pid_t newest = -1;
      fs::file_time_type newest_time{};
      for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path().extension() != ".log") continue;
        if (newest < 0 || entry.last_write_time() > newest_time) {
          newest_time = entry.last_write_time();
          newest = static_cast<pid_t>(std::stoi(entry.path().stem().string()));
        }
      }
      if (newest > 0) return newest;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
  }
  void clear_logs() const {
    for (const auto& entry : fs::directory_iterator(logs)) fs::remove(entry.path());
  }
};

// Children of this process still in the process table, zombies included.
int children_left() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state_code, ppid;
    rest >> state_code >> ppid;
    if (ppid == self) ++count;
  }
  return count;
}

void BM_NativeTtsSpeak(benchmark::State& state) {
  BenchHub bench;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = bench.hub->speak({.text = "sleep while it plays", .lang = "en"});
    samples.push_back(ms_between(start, Clock::now()));
    if (!reply || !(*reply)["speaking"].get<bool>()) state.SkipWithError("speak did not play");
  }
  bench.hub->stop(std::nullopt);
  state.counters["p95_ms"] = percentile(samples, 0.95);
  state.counters["p50_ms"] = percentile(samples, 0.5);
}
BENCHMARK(BM_NativeTtsSpeak)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_NativeTtsStopAndStatus(benchmark::State& state) {
  BenchHub bench;
  std::vector<double> stops;
  std::vector<double> statuses;
  for (auto _ : state) {
    state.PauseTiming();
    (void)bench.hub->speak({.text = "sleep", .lang = "en"});
    state.ResumeTiming();
    auto start = Clock::now();
    benchmark::DoNotOptimize(bench.hub->status());
    statuses.push_back(ms_between(start, Clock::now()));
    start = Clock::now();
    benchmark::DoNotOptimize(bench.hub->stop(std::nullopt));
    stops.push_back(ms_between(start, Clock::now()));
  }
  state.counters["stop_p95_ms"] = percentile(stops, 0.95);
  state.counters["status_p95_ms"] = percentile(statuses, 0.95);
}
BENCHMARK(BM_NativeTtsStopAndStatus)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_NativeTtsCanceledProcessGone(benchmark::State& state) {
  BenchHub bench;
  std::vector<double> gone;
  for (auto _ : state) {
    state.PauseTiming();
    bench.clear_logs();
    (void)bench.hub->speak({.text = "sleep", .lang = "en"});
    const pid_t pid = bench.newest_pid();
    state.ResumeTiming();
    const auto start = Clock::now();
    bench.hub->stop(std::nullopt);
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) std::this_thread::yield();
    gone.push_back(ms_between(start, Clock::now()));
  }
  state.counters["gone_p95_ms"] = percentile(gone, 0.95);
  state.counters["gone_max_ms"] = percentile(gone, 1.0);
}
BENCHMARK(BM_NativeTtsCanceledProcessGone)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_NativeTtsThousandCycles(benchmark::State& state) {
  for (auto _ : state) {
    BenchHub bench;
    for (int i = 0; i < 1000; ++i) {
      // Half play on into their reaper, half end inside the start window.
      (void)bench.hub->speak({.text = i % 2 == 0 ? "sleep" : "done", .lang = "en"});
      bench.hub->stop(std::nullopt);
    }
    // Reapers collect within their wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["children_left"] = children_left();
  }
}
BENCHMARK(BM_NativeTtsThousandCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
