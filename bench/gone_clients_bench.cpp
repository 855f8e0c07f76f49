// A live hand-track frame just after many clients sent theirs and left.
//
// - BM_LiveFrameAfterLeavers: 100 hand-track requests are sent on
//   connections of their own, whose clients close them at once (each right
//   after its request) or 100 ms after the last was sent; a live frame is
//   posted right after the closes. `after_ms` is its reply's time (median
//   over the iterations), `alone_ms` the median of five frames posted one at
//   a time with the engine idle, `after_over_alone` their ratio. With the
//   scripted fake helper, `left_computed` is how many of the 100 frames
//   reached the helper (its log counts them), per iteration.
//   Each runs with the scripted fake helper, where a frame's time is the
//   engine's own, and with the real helper.
//
//   gone_clients_bench [--engine=PATH ...] [benchmark flags]
//
// Each engine named with --engine gets runs of its own after this build's;
// pin with taskset, which the engine inherits.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "engine_args.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/overhead_frames.hpp"

namespace {

namespace kit = sorvik_cv_testkit;
namespace t = sorvik::lab::testing;
using sorvik::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLeavers = 100;
constexpr std::size_t kAlone = 5;
constexpr std::size_t kLeaverFrames = 24;  // the engine keeps the last four decodes

// 1280 × 720 renders of the sheet, each with sensor noise of its own seed.
std::vector<std::string> sheet_frames(std::size_t count, std::uint32_t first_seed) {
  std::vector<std::string> jpegs;
  const kit::PageImage page = kit::render_a5_sheet({});
  for (std::uint32_t seed = first_seed; jpegs.size() < count; ++seed) {
    kit::RgbaImage frame = kit::project_page(page, kit::view_homography({}), 1280, 720);
    kit::add_gaussian_noise(frame, 4.0, seed);
    auto jpeg = sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                          sorvik_image::PixelLayout::rgba, 90)
                    .value_or(std::vector<std::uint8_t>{});
    jpegs.emplace_back(jpeg.begin(), jpeg.end());
  }
  return jpegs;
}

const std::vector<std::string>& leaver_frames() {
  static const auto out = sheet_frames(kLeaverFrames, 11);
  return out;
}
// Live frames: one more than a run posts alone, more than the engine keeps,
// so each post decodes afresh.
const std::vector<std::string>& live_frames() {
  static const auto out = sheet_frames(kAlone + 1, 500);
  return out;
}

constexpr std::string_view kTarget = "/api/sorvik/hand-track?roi=leafmark";

std::string request_bytes(const std::string& jpeg) {
  return "POST " + std::string(kTarget) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\nContent-Length: " +
         std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg;
}

bool tracked(const sorvik::Result<t::HttpReply>& reply) {
  return reply && reply->status == 200 && reply->body.find("\"ok\":true") != std::string::npos;
}

t::HttpCall live_call(const std::string& jpeg) {
  return {.method = "POST",
          .target = std::string(kTarget),
          .headers = {{"Content-Type", "image/jpeg"}},
          .body = jpeg};
}

double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Until the engine has been idle for a moment (whatever it still computed
// for the clients that left), at most 20 s.
void settle(pid_t pid) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  double before = process_cpu_ms(pid);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = process_cpu_ms(pid);
    if (now - before < 10) return;
    before = now;
  }
}

struct Engine {
  t::TempDir dir{"gone-clients-bench"};
  std::unique_ptr<t::EngineProcess> process;
  std::string error;
  std::string helper;
  std::filesystem::path log = dir.path() / "helper.log";

  std::size_t helper_frames() const {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with("frame handDaemon");
    return n;
  }
};

// The real helper for an engine: another build's beside its binary, when there is one.
std::string real_helper_for(const std::filesystem::path& binary) {
  if (binary.empty()) return SORVIK_REAL_HELPER_BINARY;
  std::error_code ec;
  const auto beside =
      std::filesystem::weakly_canonical(binary, ec).parent_path() / "kavrano-apple-vision";
  return !ec && std::filesystem::exists(beside) ? beside.string() : SORVIK_REAL_HELPER_BINARY;
}

// One engine per binary and helper, started on first use and kept.
Engine& engine_for(const std::filesystem::path& binary, bool real_helper) {
  static std::map<std::pair<std::filesystem::path, bool>, std::unique_ptr<Engine>> engines;
  auto& slot = engines[{binary, real_helper}];
  if (slot) return *slot;
  slot = std::make_unique<Engine>();
  slot->helper = real_helper ? real_helper_for(binary) : std::string(SORVIK_FAKE_HELPER_BINARY);
  const auto script = slot->dir.path() / "script.json";
  t::write_test_file(
      script, sorvik::dump_json(
                  Json{{"handDaemon", Json::array({t::hand_daemon_reply(t::two_raw_hands())})}}));
  auto started = t::EngineProcess::start({.env = {{"SORVIK_APPLE_VISION_BIN", slot->helper},
                                                  {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()},
                                                  {"KAVRANO_FAKE_HELPER_LOG", slot->log.string()}},
                                          .binary = binary});
  if (!started) {
    slot->error = started.error().chain();
    return *slot;
  }
  slot->process = std::move(*started);
  // The start-up self-tests run frames of their own: wait them out.
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (slot->process->stdout_text().find("Self-Tests:") == std::string::npos &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return *slot;
}

// Sends every leaver's request; each closes at once, or all `wait` after the last.
void send_and_leave(std::uint16_t port, std::chrono::milliseconds wait) {
  std::vector<int> open;
  for (std::size_t k = 0; k < kLeavers; ++k) {
    auto fd = t::connect_loopback(port, std::chrono::seconds(30));
    if (!fd) continue;
    const std::string bytes = request_bytes(leaver_frames()[k % kLeaverFrames]);
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(*fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (wait.count() == 0)
      ::close(*fd);
    else
      open.push_back(*fd);
  }
  if (open.empty()) return;
  std::this_thread::sleep_for(wait);
  for (int fd : open) ::close(fd);
}

void BM_LiveFrameAfterLeavers(benchmark::State& state, const std::filesystem::path& binary,
                              bool real_helper, std::chrono::milliseconds leave_after) {
  Engine& engine = engine_for(binary, real_helper);
  if (!engine.process) {
    state.SkipWithError(engine.error.c_str());
    return;
  }
  const std::uint16_t port = engine.process->port();
  const pid_t pid = engine.process->pid();
  // The daemon started and its model loaded outside every measurement.
  if (!tracked(t::http_call(port, live_call(leaver_frames()[0]), std::chrono::seconds(60)))) {
    state.SkipWithError("a frame alone was not answered with the helper's answer");
    return;
  }
  state.SetLabel(engine.helper);
  auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> alone_ms, after_ms;
  double computed = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    settle(pid);
    for (std::size_t k = 0; k < kAlone; ++k) {
      auto connection = t::HttpConnection::open(port, std::chrono::seconds(60));
      if (!connection) break;
      const auto t0 = Clock::now();
      if (tracked(connection->send(live_call(live_frames()[k])))) alone_ms.push_back(ms_since(t0));
    }
    auto live = t::HttpConnection::open(port, std::chrono::seconds(60));
    if (!live) {
      state.SkipWithError("no connection to the engine");
      return;
    }
    const std::size_t frames_before = engine.helper_frames();
    send_and_leave(port, leave_after);
    const auto t0 = Clock::now();
    if (tracked(live->send(live_call(live_frames()[kAlone])))) after_ms.push_back(ms_since(t0));
    settle(pid);
    computed += static_cast<double>(engine.helper_frames() - frames_before) - 1;
    ++runs;
  }
  const double alone = percentile(alone_ms, 0.5), after = percentile(after_ms, 0.5);
  state.counters["alone_ms"] = alone;
  state.counters["after_ms"] = after;
  state.counters["after_over_alone"] = alone > 0 ? after / alone : 0;
  if (!real_helper && runs > 0) state.counters["left_computed"] = computed / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const EngineArgs args = parse_engine_args(argc, argv);
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i)
    if (!std::string_view(argv[i]).starts_with("--engine=")) rest.push_back(argv[i]);
  // Each row once for every engine, one after another: base and new meet the
  // same load.
  for (const bool real_helper : {false, true})
    for (const int after : {0, 100})
      for (const auto& binary : args.engines) {
        const std::string label = binary.empty() ? "this_build" : binary.string();
        benchmark::RegisterBenchmark(
            ("BM_LiveFrameAfterLeavers/" + label + (real_helper ? "/real_helper" : "/fake_helper") +
             "/leave_after_ms:" + std::to_string(after))
                .c_str(),
            BM_LiveFrameAfterLeavers, binary, real_helper, std::chrono::milliseconds(after))
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
      }
  leaver_frames();  // rendered once, outside every measurement
  live_frames();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
