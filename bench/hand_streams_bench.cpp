// The overhead camera's hand-track route with the real helper and its hand
// model, in one run:
//
// BM_OverheadHandTrack/tracked and /palm_stage: the overhead frame with the
// hand in view (followed from frame to frame) or without it (every frame
// searched by the palm stage), alone and with a USB side camera posting a
// frame between every two overhead frames, rounds of each alternating so the
// machine's load hits both alike. The side frame shows the sheet, so the side
// camera's evaluation sends its frame and its warped sheet view to the hand
// daemons too. After the run, the helpers' memory: each hand daemon's
// resident and proportional set, and the whole process tree's. Counters: the
// overhead median alone (back to back), paced (a pause as long as a side
// camera's frame gap and its frame between frames) and with the side camera,
// the side frame's median, the ratios, and the memory figures in MB.
//
// BM_OverheadBesideRooms: the overhead camera back to back, alone, beside a
// USB side camera posting at its default pace from a thread of its own, and
// beside that camera and 8 phone rooms cycled by 8 clients (each pushes a
// phone frame to one room, reads its side-cam/live, waits a camera's gap and
// takes the next room); rounds of the three alternate. A watcher counts the
// helper processes: at peak, and the starts after the warm-up per side frame.
// Then, afresh, the helpers' total PSS and RSS with seven streams live (the
// overhead camera and three phone rooms with their warped views).
//
// Set SORVIK_APPLE_VISION_BIN to run another helper, and
// HAND_STREAMS_BENCH_ROUNDS for fewer or more rounds of BM_OverheadHandTrack
// (8 by default) where a slow condition would make a run take minutes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apple_vision/hand_track.hpp"
#include "bench_stats.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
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

// Empty when the file cannot be read, as when its process has just ended.
std::string read_text(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::exception&) {
    return {};
  }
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

void BM_OverheadHandTrack(benchmark::State& state, bool palm_stage) {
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
           palm_stage ? sorvik::lab::testing::sheet_frame_jpeg()
                      : sorvik::lab::testing::hand_over_sheet_jpeg(
                            fs::path(SORVIK_FIXTURE_DIR) / "kavrano-apple-vision" / "handSrc.jpg"));
  const auto side = post("/api/sorvik/side-cam/usb-frame", "",
                         sorvik::lab::testing::side_cam_sheet_jpeg(640, 480));

  auto overhead_ms = [&] {
    const auto t0 = Clock::now();
    auto reply = sorvik::lab::api_hand_track(*app, overhead);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const bool found = reply.body.find("\"chirality\"") != std::string::npos;
    if (found == palm_stage || reply.body.find("\"ok\":true") == std::string::npos)
      state.SkipWithError(("unexpected overhead reply: " + reply.body).c_str());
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
  const char* rounds_set = ::getenv("HAND_STREAMS_BENCH_ROUNDS");
  const int rounds = rounds_set ? std::max(1, std::atoi(rounds_set)) : kRounds;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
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
  state.counters["overhead_p90_alone_ms"] = percentile(alone, 0.9);
  state.counters["overhead_p50_with_side_ms"] = p50_with_side;
  state.counters["overhead_p90_with_side_ms"] = percentile(with_side, 0.9);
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
BENCHMARK_CAPTURE(BM_OverheadHandTrack, tracked, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OverheadHandTrack, palm_stage, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Helper processes seen by polling this process's children: the most at once,
// and every pid that ever showed.
class HelperWatch {
 public:
  HelperWatch()
      : thread_([this] {
          while (!stop_) {
            const auto now = children();
            {
              std::lock_guard lock(mutex_);
              peak_ = std::max(peak_, now.size());
              seen_.insert(now.begin(), now.end());
            }
            // A helper takes far longer than this to load its models.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~HelperWatch() {
    stop_ = true;
    thread_.join();
  }
  HelperWatch(const HelperWatch&) = delete;
  HelperWatch& operator=(const HelperWatch&) = delete;
  std::size_t peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::size_t peak_ = 0;
  std::set<pid_t> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_OverheadBesideRooms(benchmark::State& state) {
  constexpr int kRooms = 8;
  constexpr int kRoundFrames = 24;
  char tmpl[] = "/tmp/hand-rooms-bench-XXXXXX";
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
  const auto& sheet = sorvik::lab::testing::side_cam_sheet_jpeg(640, 480);
  const auto usb_post = post("/api/sorvik/side-cam/usb-frame", "", sheet);
  std::atomic<bool> failed{false};
  auto fail = [&](const std::string& why) {
    if (!failed.exchange(true)) state.SkipWithError(why.c_str());
  };
  auto overhead_ms = [&] {
    const auto t0 = Clock::now();
    auto reply = sorvik::lab::api_hand_track(*app, overhead);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (reply.body.find("\"chirality\"") == std::string::npos)
      fail("the overhead hand was not found: " + reply.body);
    return ms;
  };
  std::atomic<std::size_t> side_frames{0};
  auto usb_frame = [&] {
    auto reply = sorvik::lab::api_side_cam_usb_frame(*app, usb_post);
    if (reply.status != 200) fail("side frame refused: " + reply.body);
    ++side_frames;
  };
  auto room_frame = [&](int room) {
    const std::string name = "room" + std::to_string(room + 1);
    app->phone_bridge->push_frame(name, std::vector<std::uint8_t>(sheet), "wss");
    sorvik::lab::HttpRequest live;
    live.method = "GET";
    live.path = live.raw_path = "/api/sorvik/side-cam/live";
    live.raw_query = "room=" + name;
    live.peer = sorvik::lab::PeerAddress{"127.0.0.1", 50000};
    auto reply = sorvik::lab::api_side_cam_live(*app, live);
    if (reply.status != 200) fail("side-cam/live refused: " + reply.body);
    ++side_frames;
  };

  // Daemons started and models loaded, every stream seen once, outside the count.
  overhead_ms();
  usb_frame();
  for (int room = 0; room < kRooms; ++room) room_frame(room);
  overhead_ms();
  side_frames = 0;

  enum class Beside { nothing, usb, usb_and_rooms };
  std::vector<double> alone, with_usb, with_rooms;
  std::size_t peak = 0, starts = 0;
  {
    HelperWatch watch;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t warm = watch.started();
    for (auto _ : state) {
      for (int round = 0; round < kRounds && !failed; ++round) {
        for (Beside beside : {Beside::nothing, Beside::usb, Beside::usb_and_rooms}) {
          std::atomic<bool> stop{false};
          std::vector<std::thread> load;
          if (beside != Beside::nothing)
            load.emplace_back([&] {
              while (!stop) {
                usb_frame();
                std::this_thread::sleep_for(kSideFrameGap);
              }
            });
          if (beside == Beside::usb_and_rooms)
            for (int client = 0; client < kRooms; ++client)
              load.emplace_back([&, client] {
                for (int step = 0; !stop; ++step) {
                  room_frame((client + step) % kRooms);
                  std::this_thread::sleep_for(kSideFrameGap);
                }
              });
          auto& samples = beside == Beside::nothing ? alone
                          : beside == Beside::usb   ? with_usb
                                                    : with_rooms;
          for (int i = 0; i < kRoundFrames; ++i) samples.push_back(overhead_ms());
          stop = true;
          for (auto& t : load) t.join();
        }
      }
    }
    peak = watch.peak();
    starts = watch.started() - warm;
  }
  state.counters["helpers_at_peak"] = static_cast<double>(peak);
  state.counters["side_frames"] = static_cast<double>(side_frames);
  state.counters["helper_starts_per_side_frame"] =
      side_frames > 0 ? static_cast<double>(starts) / static_cast<double>(side_frames) : 0;
  state.counters["overhead_p50_alone_ms"] = percentile(alone, 0.5);
  state.counters["overhead_p90_alone_ms"] = percentile(alone, 0.9);
  state.counters["overhead_p50_with_usb_ms"] = percentile(with_usb, 0.5);
  state.counters["overhead_p90_with_usb_ms"] = percentile(with_usb, 0.9);
  state.counters["overhead_p50_with_rooms_ms"] = percentile(with_rooms, 0.5);
  state.counters["overhead_p90_with_rooms_ms"] = percentile(with_rooms, 0.9);

  // Seven streams live on fresh helpers: the overhead camera, three rooms and their warped views.
  sorvik_apple_vision::drop_daemons_for_test();
  overhead_ms();
  for (int room = 0; room < 3; ++room) room_frame(room);
  overhead_ms();
  int live = 0;
  for (const std::string stream : {"overhead", "side:room1", "side-warped:room1", "side:room2",
                                   "side-warped:room2", "side:room3", "side-warped:room3"})
    live += sorvik_apple_vision::hand_daemon_pid_for_test(stream) ? 1 : 0;
  state.counters["streams_live"] = live;
  Memory helpers;
  for (pid_t child : children()) {
    const Memory m = memory_of(child);
    helpers.rss_mb += m.rss_mb;
    helpers.pss_mb += m.pss_mb;
  }
  state.counters["helpers"] = static_cast<double>(children().size());
  state.counters["helpers_pss_mb"] = helpers.pss_mb;
  state.counters["helpers_rss_mb"] = helpers.rss_mb;
  sorvik_apple_vision::drop_daemons_for_test();
  fs::remove_all(root);
}
BENCHMARK(BM_OverheadBesideRooms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
