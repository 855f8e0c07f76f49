// The overhead camera's hand-track route with the real helper and its hand
// model, alone and with a USB side camera posting a frame between every two
// overhead frames, in one run: rounds of each alternate so the machine's load
// hits both alike. The side frame shows the sheet, so the side camera's
// evaluation sends its frame and its warped sheet view to the hand daemons
// too. After the run, the helpers' memory: each hand daemon's resident and
// proportional set, and the whole process tree's.
//
// Counters: the overhead median alone (back to back), paced (a pause as long
// as a side camera's frame gap and its frame between frames) and with the
// side camera, the side frame's median, the ratios, and
// the memory figures in MB. Set SORVIK_APPLE_VISION_BIN to run another helper.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "apple_vision/hand_track.hpp"
#include "bench_stats.hpp"
#include "server/app_state.hpp"
#include "side_cam/side_cam_routes.hpp"
#include "side_cam_frames.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/app_state_fixture.hpp"
#include "support/overhead_frames.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 8;
constexpr int kFramesPerRound = 12;
// A USB side camera's frames come at 12 a second by default; the side road
// reuses its last evaluation for a frame within 67 ms of it, so side frames
// any closer would skip the hand stage this measures.
constexpr std::chrono::milliseconds kSideFrameGap{83};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

sorvik::lab::HttpRequest post(std::string path, std::string query,
                              const std::vector<std::uint8_t>& body) {
  sorvik::lab::HttpRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.raw_path = request.path;
  request.raw_query = std::move(query);
  request.peer = sorvik::lab::PeerAddress{"127.0.0.1", 50000};
  request.body.assign(body.begin(), body.end());
  return request;
}

// A "Name:   1234 kB" line of /proc/<pid>/status or smaps_rollup, in MB.
double kb_field_mb(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr) / 1024;
}

struct Memory {
  double rss_mb = 0;
  double pss_mb = 0;
};

Memory memory_of(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  return {kb_field_mb("\n" + read_text(proc / "status"), "VmRSS"),
          kb_field_mb("\n" + read_text(proc / "smaps_rollup"), "Pss")};
}

// This process's children, by their pid's parent field.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
      out.push_back(std::stoi(name));
  }
  return out;
}

void BM_OverheadHandTrack(benchmark::State& state) {
  char tmpl[] = "/tmp/hand-streams-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path root = tmpl;
  if (!::getenv("SORVIK_APPLE_VISION_BIN"))
    ::setenv("SORVIK_APPLE_VISION_BIN", SORVIK_REAL_HELPER_BINARY, 1);
  sorvik_apple_vision::drop_daemons_for_test();
  auto app = sorvik::lab::testing::make_test_app_state(root);
  const auto overhead =
      post("/api/sorvik/hand-track", "roi=leafmark",
           sorvik::lab::testing::hand_over_sheet_jpeg(fs::path(SORVIK_FIXTURE_DIR) /
                                                      "kavrano-apple-vision" / "handSrc.jpg"));
  const auto side = post("/api/sorvik/side-cam/usb-frame", "",
                         sorvik::lab::testing::side_cam_sheet_jpeg(640, 480));

  auto overhead_ms = [&] {
    const auto t0 = Clock::now();
    auto reply = sorvik::lab::api_hand_track(*app, overhead);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (reply.body.find("\"chirality\"") == std::string::npos)
      state.SkipWithError(("the overhead hand was not found: " + reply.body).c_str());
    return ms;
  };
  std::vector<double> side_ms;
  auto side_frame = [&] {
    const auto t0 = Clock::now();
    auto reply = sorvik::lab::api_side_cam_usb_frame(*app, side);
    side_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply.status != 200) state.SkipWithError(("side frame refused: " + reply.body).c_str());
  };
  // Daemons started and models loaded outside the measurement.
  overhead_ms();
  side_frame();
  overhead_ms();

  // Alone, back to back; with a side frame a camera's gap after the last;
  // and paced: a pause as long as that gap and a side frame take, which on a
  // busy machine costs the idle daemon its CPU.
  std::vector<double> alone, paced, with_side;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kFramesPerRound; ++i) alone.push_back(overhead_ms());
      for (int i = 0; i < kFramesPerRound; ++i) {
        std::this_thread::sleep_for(kSideFrameGap);
        side_frame();
        with_side.push_back(overhead_ms());
      }
      for (int i = 0; i < kFramesPerRound; ++i) {
        std::this_thread::sleep_for(
            kSideFrameGap + std::chrono::duration<double, std::milli>(percentile(side_ms, 0.5)));
        paced.push_back(overhead_ms());
      }
    }
  }
  const double p50_alone = percentile(alone, 0.5);
  const double p50_with_side = percentile(with_side, 0.5);
  state.counters["overhead_p50_alone_ms"] = p50_alone;
  state.counters["overhead_p50_with_side_ms"] = p50_with_side;
  state.counters["with_side_ratio"] = p50_alone > 0 ? p50_with_side / p50_alone : 0;
  const double p50_paced = percentile(paced, 0.5);
  state.counters["overhead_p50_paced_ms"] = p50_paced;
  state.counters["with_side_to_paced_ratio"] = p50_paced > 0 ? p50_with_side / p50_paced : 0;
  state.counters["side_p50_ms"] = percentile(side_ms, 0.5);

  Memory tree = memory_of(::getpid());
  state.counters["engine_rss_mb"] = tree.rss_mb;
  int helpers = 0;
  double helper_rss_max = 0, helper_pss_max = 0;
  for (pid_t child : children()) {
    const Memory m = memory_of(child);
    ++helpers;
    helper_rss_max = std::max(helper_rss_max, m.rss_mb);
    helper_pss_max = std::max(helper_pss_max, m.pss_mb);
    tree.rss_mb += m.rss_mb;
    tree.pss_mb += m.pss_mb;
  }
  tree.pss_mb += memory_of(::getpid()).pss_mb;
  state.counters["helpers"] = helpers;
  state.counters["helper_rss_max_mb"] = helper_rss_max;
  state.counters["helper_pss_max_mb"] = helper_pss_max;
  state.counters["tree_rss_mb"] = tree.rss_mb;
  state.counters["tree_pss_mb"] = tree.pss_mb;
  sorvik_apple_vision::drop_daemons_for_test();
  fs::remove_all(root);
}
BENCHMARK(BM_OverheadHandTrack)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
