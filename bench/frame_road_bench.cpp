// The frame road of a camera frame and its reference, one libjpeg-turbo
// decode of the same frame, measured in the same run:
//
// - BM_Decode: decode_rgba (and decode_gray) alone, thread CPU time.
// - BM_FrameRoad: in process, without the helper: raw-hand scoring of two
//   hands on the frame's grey pixels (the hand-track route's share), then
//   decode, optics, tag detection and page solve (analyze-local's), and both
//   replies written. "two_decodes" is the road with a grey and a colour
//   decode of its own, as the routes ran before they shared one; "shared" is
//   the engine's road as it is. Every iteration also decodes its frame once
//   alone, and `decodes` is the road's p50 over that decode's p50.
// - BM_SideHandScoring: the side and warped streams' share, two raw hands
//   scored on a frame only ever read as grey, over one decode_rgba of it;
//   "_both" decodes it to grey and colour at once, as before.
// - BM_FrameRoadHttp: the engine as a process with the fake helper, each
//   frame posted to hand-track (two scripted hands) and then analyze-local
//   (local side only), as the page posts them; `engine_cpu_ms` is the
//   engine's utime + stime per frame from /proc/<pid>/stat over the run, and
//   `decodes` that over the mean decode time measured here meanwhile.
// - BM_LargeClaimsRss: 16 requests at once, each a few kilobytes whose frame
//   header claims 6324 × 6324 pixels (sof0: a 160 × 120 baseline JPEG with
//   its SOF0 rewritten; progressive: a grey progressive one; whole: a real
//   flat 6324 × 6324 grey JPEG of some 400 KB), to hand-track or to
//   analyze-local (runAppleVision false); `rise_mib` is the engine's peak RSS
//   (VmHWM, reset through clear_refs first) over its RSS before, the worst
//   of the repetitions.
//
// - BM_HandTrackAtOnce: 40 distinct frames posted to hand-track at once,
//   each on a connection opened beforehand; `first_ms` is the first reply's
//   wall time from the release, `alone_ms` the median of five frames posted
//   one at a time, `first_over_alone` their ratio and `last_ms` the slowest.
//   A lesson's presence frame (its own daemon) is posted just after the
//   burst: `presence_ms` is its reply's time from its post, as
//   `presence_alone_ms` (the median of five posted alone) is measured,
//   `presence_over_alone` their ratio, and `presence_from_release_ms` its
//   reply's time from the release (the client's own threads, sending the
//   burst on the same CPUs, may post it late).
//   Each runs with the scripted fake helper, where a frame's time is the
//   engine's own (its decode and scoring), and with the real helper, where
//   most of it is the helper's, computing the hands and the face.
//   The usb_after row (real helper) posts a USB side camera's frame instead,
//   whose hands go to the hand daemons the burst's frames use (one for every
//   stream where the engine may use one CPU): `usb_ms`, `usb_alone_ms`,
//   `usb_over_alone` and `usb_from_release_ms` likewise.
//
// - BM_LessonStreams: a lesson's cameras, each posting at its rate for
//   --lesson_seconds (60 by default), with the real helper: the overhead
//   camera on hand-track at 30 a second and the USB side camera at 15, each
//   with at most two requests in flight (so a side frame may be superseded by
//   its camera's next), and presence frames at 5, one in flight; a tick
//   whose camera has its most in flight is dropped, not queued. The
//   frames are the helper's photo fixtures: the hand photo over the sheet
//   (1280 × 720), the sheet as the side camera sees it (no hand, so its hand
//   streams search every frame) and a face (both 640 × 480), each with
//   noise of 24 seeds in turn. Per stream (overhead_,
//   side_, presence_): `_posted`, `_200` (with the answer), `_superseded`
//   (409 "frame_superseded": a newer frame of its stream took its place),
//   `_busy` (429), `_other`; `_fps` the 200s a second, `_of_rate` that over
//   the camera's rate and `_p50_ms` a 200's median time from its post.
//   --lesson_runs=N (2 by default) runs each engine's lesson N times, the
//   engines in turn.
//
// The road's frames are 24 camera-like 146 KB 1280 × 720 renders of the
// sheet with different sensor noise, taken in turn, so no frame's bytes come
// again within 16 frames (the engine keeps the last four).
//
//   frame_road_bench [--engine=PATH ...] [--lesson_seconds=S] [--lesson_runs=N]
//                    [benchmark flags]
//
// Each engine named with --engine gets a BM_FrameRoadHttp, the three
// BM_HandTrackAtOnce runs, a BM_FramesAtOnce and the BM_LargeClaimsRss runs
// of its own after this build's, and its lessons in turn with this build's;
// --benchmark_repetitions=N with --benchmark_enable_random_interleaving=true
// interleaves the runs (a lesson's are interleaved already: leave the
// lessons out of repetitions with --benchmark_filter). Pin with taskset,
// which the engine and its helpers inherit, e.g. on one CPU (each command on
// one line; BASE the other build's engine):
//
//   taskset -c 1 build/default/bench/frame_road_bench --engine=BASE
//     --benchmark_filter=BM_HandTrackAtOnce --benchmark_repetitions=3
//     --benchmark_enable_random_interleaving=true
//   taskset -c 1 build/default/bench/frame_road_bench --engine=BASE
//     --benchmark_filter=BM_LessonStreams --lesson_seconds=60
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apple_vision/analyze_local.hpp"
#include "bench_stats.hpp"
#include "engine_args.hpp"
#include "side_cam_frames.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/frame_analysis.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/large_claims.hpp"
#include "support/overhead_frames.hpp"

namespace {

namespace kit = sorvik_cv_testkit;
using sorvik::Json;

constexpr std::size_t kFrames = 24;

// The frame with a camera's sensor noise of the given seed, as JPEG; empty
// if encoding failed.
std::vector<std::uint8_t> noisy_jpeg(kit::RgbaImage frame, std::uint32_t seed) {
  kit::add_gaussian_noise(frame, 4.0, seed);
  return sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                   sorvik_image::PixelLayout::rgba, 90)
      .value_or(std::vector<std::uint8_t>{});
}

std::vector<std::vector<std::uint8_t>> noisy_sheets(int width, int height) {
  std::vector<std::vector<std::uint8_t>> jpegs;
  const kit::PageImage page = kit::render_a5_sheet({});
  kit::ViewPose pose;
  pose.anchor_px = {width / 2.0, height / 2.0};
  pose.px_per_mm = 3.0 * width / 1280.0;
  const kit::RgbaImage frame = kit::project_page(page, kit::view_homography(pose), width, height);
  for (std::uint32_t seed = 11; jpegs.size() < kFrames; ++seed)
    jpegs.push_back(noisy_jpeg(frame, seed));
  return jpegs;
}

// `count` 1280 × 720 renders of the sheet, each with noise of its own seed.
std::vector<std::vector<std::uint8_t>> sheet_frames(std::size_t count, std::uint32_t first_seed) {
  std::vector<std::vector<std::uint8_t>> jpegs;
  const kit::PageImage page = kit::render_a5_sheet({});
  const kit::RgbaImage frame = kit::project_page(page, kit::view_homography({}), 1280, 720);
  for (std::uint32_t seed = first_seed; jpegs.size() < count; ++seed)
    jpegs.push_back(noisy_jpeg(frame, seed));
  return jpegs;
}

// `count` copies of a camera's JPEG, each with noise of its own seed: a
// stream of distinct frames, as a camera sends; empty if it does not decode.
std::vector<std::vector<std::uint8_t>> noisy_copies(const std::vector<std::uint8_t>& jpeg,
                                                    std::size_t count) {
  std::vector<std::vector<std::uint8_t>> jpegs;
  auto decoded = sorvik_image::decode_rgba(jpeg);
  if (!decoded) return jpegs;
  kit::RgbaImage frame{.width = decoded->width, .height = decoded->height};
  frame.pixels.assign(decoded->pixels.begin(), decoded->pixels.end());
  for (std::uint32_t seed = 1; jpegs.size() < count; ++seed)
    jpegs.push_back(noisy_jpeg(frame, seed));
  return jpegs;
}

const std::vector<std::vector<std::uint8_t>>& frames() {
  static const auto out = sheet_frames(kFrames, 11);
  return out;
}

const std::vector<sorvik_cv::RawHandPose>& hands() {
  static const auto out = sorvik_cv::read_raw_hands(sorvik::lab::testing::two_raw_hands())
                              .value_or(std::vector<sorvik_cv::RawHandPose>{});
  return out;
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <typename F>
double cpu_ms_of(F&& f) {
  const double c0 = thread_cpu_ms();
  f();
  return thread_cpu_ms() - c0;
}

std::size_t replies_size(sorvik::lab::LocalCvOutcome local,
                         const std::vector<sorvik_cv::ScoredHandTouch>& scored, bool& locked) {
  locked = local.analysis && local.analysis->page.locked && scored.size() == 2;
  sorvik::lab::LocalAnalyzeResponse response;
  response.local_cv = std::move(local.analysis);
  response.ok = true;
  const std::string analysis = sorvik::lab::local_analyze_response_to_json(response).dump();
  const std::string hand_reply = sorvik_cv::scored_hands_to_json(scored).dump();
  return analysis.size() + hand_reply.size();
}

// The road with a decode per route, as the routes ran before sharing one.
std::size_t two_decodes_road(const std::vector<std::uint8_t>& jpeg, bool& locked) {
  sorvik_image::GrayImage grey;
  if (auto decoded = sorvik_image::decode_gray(jpeg)) grey = std::move(*decoded);
  std::vector<sorvik_cv::ScoredHandTouch> scored;
  for (const auto& hand : hands())
    scored.push_back(sorvik_cv::score_hand_touch(hand, grey.pixels,
                                                 static_cast<std::uint32_t>(grey.width),
                                                 static_cast<std::uint32_t>(grey.height)));
  sorvik::lab::LocalCvOutcome local;
  if (auto rgba = sorvik_image::decode_rgba(jpeg))
    local.analysis =
        sorvik_cv::analyze_frame_rgba(rgba->pixels, static_cast<std::size_t>(rgba->width),
                                      static_cast<std::size_t>(rgba->height));
  return replies_size(std::move(local), scored, locked);
}

std::size_t shared_road(const std::vector<std::uint8_t>& jpeg, bool& locked) {
  // As the hand-track route does: the overhead frame's colour follows.
  sorvik_image::recent_frames().expect_colour(jpeg);
  auto scored = sorvik_apple_vision::score_raw_hands_with_cv(hands(), jpeg).value();
  return replies_size(sorvik::lab::run_local_cv(jpeg), scored, locked);
}

void BM_Decode(benchmark::State& state, bool colour) {
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& jpeg = frames()[i++ % kFrames];
    ms.push_back(cpu_ms_of([&] {
      if (colour)
        benchmark::DoNotOptimize(sorvik_image::decode_rgba(jpeg));
      else
        benchmark::DoNotOptimize(sorvik_image::decode_gray(jpeg));
    }));
  }
  state.counters["cpu_p50_ms"] = percentile(ms, 0.5);
  state.counters["cpu_p90_ms"] = percentile(ms, 0.9);
}
BENCHMARK_CAPTURE(BM_Decode, rgba, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Decode, gray, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FrameRoad(benchmark::State& state, bool shared) {
  if (hands().size() != 2 || frames().back().empty()) {
    state.SkipWithError("no frame or no hands");
    return;
  }
  std::vector<double> road_ms, decode_ms;
  std::size_t i = 0;
  bool locked = false;
  for (auto _ : state) {
    const auto& jpeg = frames()[i++ % kFrames];
    decode_ms.push_back(
        cpu_ms_of([&] { benchmark::DoNotOptimize(sorvik_image::decode_rgba(jpeg)); }));
    road_ms.push_back(cpu_ms_of([&] {
      benchmark::DoNotOptimize(shared ? shared_road(jpeg, locked) : two_decodes_road(jpeg, locked));
    }));
    if (!locked) {
      state.SkipWithError("the frame did not lock the page or lost a hand");
      break;
    }
  }
  const double road = percentile(road_ms, 0.5), decode = percentile(decode_ms, 0.5);
  state.counters["jpeg_kb"] = static_cast<double>(frames()[0].size()) / 1000.0;
  state.counters["road_p50_ms"] = road;
  state.counters["road_p90_ms"] = percentile(road_ms, 0.9);
  state.counters["decode_p50_ms"] = decode;
  state.counters["decodes"] = decode > 0 ? road / decode : 0;
}
BENCHMARK_CAPTURE(BM_FrameRoad, two_decodes, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FrameRoad, shared, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// `both`: the frame decoded to grey and colour at once, as every stream's
// frames were before side frames were decoded grey only.
void BM_SideHandScoring(benchmark::State& state, int width, int height, bool both) {
  static std::map<int, std::vector<std::vector<std::uint8_t>>> by_width;
  auto& jpegs = by_width[width];
  if (jpegs.empty()) jpegs = noisy_sheets(width, height);
  std::vector<double> score_ms, decode_ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& jpeg = jpegs[i++ % kFrames];
    decode_ms.push_back(
        cpu_ms_of([&] { benchmark::DoNotOptimize(sorvik_image::decode_rgba(jpeg)); }));
    score_ms.push_back(cpu_ms_of([&] {
      if (both) sorvik_image::recent_frames().expect_colour(jpeg);
      benchmark::DoNotOptimize(sorvik_apple_vision::score_raw_hands_with_cv(hands(), jpeg));
    }));
  }
  const double score = percentile(score_ms, 0.5), decode = percentile(decode_ms, 0.5);
  state.counters["score_p50_ms"] = score;
  state.counters["decode_p50_ms"] = decode;
  state.counters["decodes"] = decode > 0 ? score / decode : 0;
}
BENCHMARK_CAPTURE(BM_SideHandScoring, 640x480, 640, 480, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SideHandScoring, 640x480_both, 640, 480, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SideHandScoring, 1280x720, 1280, 720, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SideHandScoring, 1280x720_both, 1280, 720, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// ---- over HTTP ----

// utime + stime of a process, in milliseconds.
double process_cpu_ms_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct HttpEngine {
  sorvik::lab::testing::TempDir dir{"frame-road-bench"};
  std::unique_ptr<sorvik::lab::testing::EngineProcess> process;
  std::string error;
  std::string helper;
};

// The real helper for an engine: another build's beside its binary (a link
// followed), when there is one.
std::string real_helper_for(const std::filesystem::path& binary) {
  if (binary.empty()) return SORVIK_REAL_HELPER_BINARY;
  std::error_code ec;
  const auto beside =
      std::filesystem::weakly_canonical(binary, ec).parent_path() / "kavrano-apple-vision";
  return !ec && std::filesystem::exists(beside) ? beside.string() : SORVIK_REAL_HELPER_BINARY;
}

// One engine per binary and helper, started on first use and kept for the
// repetitions.
HttpEngine& engine_for(const std::filesystem::path& binary, bool real_helper = false) {
  static std::map<std::pair<std::filesystem::path, bool>, std::unique_ptr<HttpEngine>> engines;
  auto& slot = engines[{binary, real_helper}];
  if (slot) return *slot;
  slot = std::make_unique<HttpEngine>();
  slot->helper = real_helper ? real_helper_for(binary) : std::string(SORVIK_FAKE_HELPER_BINARY);
  const auto script = slot->dir.path() / "script.json";
  sorvik::lab::testing::write_test_file(
      script, sorvik::dump_json(
                  Json{{"handDaemon", Json::array({sorvik::lab::testing::hand_daemon_reply(
                                          sorvik::lab::testing::two_raw_hands())})},
                       {"presenceDaemon", Json::array({{{"reply",
                                                         {{"ok", true},
                                                          {"elapsedMs", 1.0},
                                                          {"imageWidth", 1280},
                                                          {"imageHeight", 720},
                                                          {"rawFaces", Json::array()},
                                                          {"rawHands", Json::array()}}}}})}}));
  auto started = sorvik::lab::testing::EngineProcess::start(
      {.env = {{"SORVIK_APPLE_VISION_BIN", slot->helper},
               {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()}},
       .binary = binary});
  if (!started) {
    slot->error = started.error().chain();
    return *slot;
  }
  slot->process = std::move(*started);
  // The start-up self-tests run frames of their own: wait them out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (slot->process->stdout_text().find("Self-Tests:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return *slot;
}

// A frame route's reply with its answer: a hand-track helper that failed (a
// model missing, a reply past its time) is answered 200 with "ok" false.
bool tracked(const sorvik::Result<sorvik::lab::testing::HttpReply>& reply) {
  return reply && reply->status == 200 && reply->body.find("\"ok\":true") != std::string::npos;
}

sorvik::lab::testing::HttpCall hand_track_call(const std::vector<std::uint8_t>& jpeg) {
  sorvik::lab::testing::HttpCall call{.method = "POST",
                                      .target = "/api/sorvik/hand-track?roi=leafmark"};
  call.headers = {{"Content-Type", "image/jpeg"}};
  call.body.assign(jpeg.begin(), jpeg.end());
  return call;
}

void BM_FrameRoadHttp(benchmark::State& state, const std::filesystem::path& binary) {
  HttpEngine& engine = engine_for(binary);
  if (!engine.process) {
    state.SkipWithError(engine.error.c_str());
    return;
  }
  std::vector<std::string> analyze_bodies;
  for (const auto& jpeg : frames())
    analyze_bodies.push_back(sorvik::dump_json(
        Json{{"imageBase64", "data:image/jpeg;base64," + sorvik::encode_base64(jpeg)},
             {"runAppleVision", false}}));
  auto connection = sorvik::lab::testing::HttpConnection::open(engine.process->port());
  if (!connection) {
    state.SkipWithError("no connection to the engine");
    return;
  }
  double decode_ms = 0;
  std::size_t i = 0;
  const double c0 = process_cpu_ms_of(engine.process->pid());
  for (auto _ : state) {
    const std::size_t at = i++ % kFrames;
    auto hands_reply = connection->send(hand_track_call(frames()[at]));
    sorvik::lab::testing::HttpCall analyze{.method = "POST", .target = "/api/sorvik/analyze-local"};
    analyze.headers = {{"Content-Type", "application/json"}};
    analyze.body = analyze_bodies[at];
    auto analysis = connection->send(analyze);
    if (!hands_reply || !analysis || hands_reply->body.find("\"chirality\"") == std::string::npos ||
        analysis->body.find("\"locked\":true") == std::string::npos) {
      state.SkipWithError("a reply lacks the hands or the locked page");
      break;
    }
    decode_ms +=
        cpu_ms_of([&] { benchmark::DoNotOptimize(sorvik_image::decode_rgba(frames()[at])); });
  }
  const double done = static_cast<double>(std::max<std::size_t>(i, 1));
  const double engine_ms = (process_cpu_ms_of(engine.process->pid()) - c0) / done;
  state.counters["engine_cpu_ms"] = engine_ms;
  state.counters["decode_ms"] = decode_ms / done;
  state.counters["decodes"] = decode_ms > 0 ? engine_ms / (decode_ms / done) : 0;
}

constexpr std::size_t kAtOnce = 40;
constexpr std::size_t kAlone = 5;

// Frames of their own, so the burst's bytes are never the road's nor, within
// a run of kAtOnce + kAlone, each other's.
const std::vector<std::vector<std::uint8_t>>& burst_frames() {
  static const auto out = sheet_frames(kAtOnce + kAlone, 1000);
  return out;
}

// A frame of the lesson that presence_lesson() starts, on the presence daemon,
// `dt_ms` after its last.
sorvik::lab::testing::HttpCall presence_call(const std::vector<std::uint8_t>& jpeg,
                                             double dt_ms = 1) {
  sorvik::lab::testing::HttpCall call{.method = "POST", .target = "/api/sorvik/intelligence/frame"};
  call.headers = {{"Content-Type", "application/json"}};
  call.body = sorvik::dump_json(
      Json{{"lessonId", "bench-presence"},
           {"imageBase64", "data:image/jpeg;base64," + sorvik::encode_base64(jpeg)},
           {"dtMs", dt_ms}});
  return call;
}

// A frame of the USB side camera at 15 a second, on the side view's hand
// streams (its frame's and, with the sheet located, its warped view's).
sorvik::lab::testing::HttpCall usb_frame_call(const std::vector<std::uint8_t>& jpeg) {
  sorvik::lab::testing::HttpCall call{.method = "POST",
                                      .target = "/api/sorvik/side-cam/usb-frame?fps=15"};
  call.headers = {{"Content-Type", "image/jpeg"}};
  call.body.assign(jpeg.begin(), jpeg.end());
  return call;
}

bool presence_lesson(std::uint16_t port) {
  namespace t = sorvik::lab::testing;
  auto policy = t::http_post_json(port, "/api/sorvik/privacy-policy",
                                  sorvik::dump_json(Json{{"kidsSafeMode", false}}));
  auto started = t::http_post_json(port, "/api/sorvik/intelligence/lesson/start",
                                   sorvik::dump_json(Json{{"lessonId", "bench-presence"},
                                                          {"persistSegments", false},
                                                          {"adultAnalyticsConsent", true}}));
  return policy && policy->status == 200 && started && started->status == 200;
}

// The engine with a presence lesson started, or null with the run skipped,
// saying why.
HttpEngine* lesson_engine(benchmark::State& state, const std::filesystem::path& binary,
                          bool real_helper) {
  HttpEngine& engine = engine_for(binary, real_helper);
  if (!engine.process) {
    state.SkipWithError(engine.error.c_str());
    return nullptr;
  }
  if (!presence_lesson(engine.process->port())) {
    state.SkipWithError("the presence lesson did not start");
    return nullptr;
  }
  return &engine;
}

// What a BM_HandTrackAtOnce row posts alone and just after its burst, on a
// stream of its own: its counters' name, its call, and the pause before each
// post alone and before the burst.
struct AfterBurst {
  const char* name;
  sorvik::lab::testing::HttpCall (*call)(const std::vector<std::uint8_t>&);
  std::chrono::milliseconds pause{0};
};

// A lesson's presence frame: its own daemon.
const AfterBurst kPresenceAfter{
    "presence", [](const std::vector<std::uint8_t>& jpeg) { return presence_call(jpeg); }};
// A USB side camera's frame: the burst's hand daemon too where the engine
// runs one for every stream (on one CPU). A side frame within 67 ms of its
// room's last verdict takes that verdict, so each waits out the last.
const AfterBurst kUsbAfter{"usb", usb_frame_call, std::chrono::milliseconds(100)};

void BM_HandTrackAtOnce(benchmark::State& state, const std::filesystem::path& binary,
                        bool real_helper, const AfterBurst& after) {
  using Clock = std::chrono::steady_clock;
  HttpEngine* lesson = lesson_engine(state, binary, real_helper);
  if (lesson == nullptr) return;
  HttpEngine& engine = *lesson;
  const std::uint16_t port = engine.process->port();
  const auto& jpegs = burst_frames();
  // The daemons started and their models loaded outside every measurement.
  if (auto warm = sorvik::lab::testing::HttpConnection::open(port, std::chrono::seconds(60))) {
    // A frame no measurement posts, so none finds it among the recent frames.
    const bool warmed = tracked(warm->send(hand_track_call(frames()[kFrames - 1])));
    if (!warmed || !tracked(warm->send(after.call(frames()[kFrames - 1])))) {
      state.SkipWithError("a frame alone was not answered with the helper's answer");
      return;
    }
  }
  state.SetLabel(engine.helper);
  std::vector<double> alone_ms, first_ms, last_ms, after_alone_ms, after_ms, after_from_release_ms;
  std::size_t answered = 0, sent = 0;
  auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    for (std::size_t k = 0; k < kAlone; ++k) {
      auto connection = sorvik::lab::testing::HttpConnection::open(port);
      if (!connection) break;
      auto t0 = Clock::now();
      auto reply = connection->send(hand_track_call(jpegs[kAtOnce + k]));
      if (tracked(reply)) alone_ms.push_back(ms_since(t0));
      const auto follower = after.call(frames()[k]);
      std::this_thread::sleep_for(after.pause);
      t0 = Clock::now();
      reply = connection->send(follower);
      if (tracked(reply)) after_alone_ms.push_back(ms_since(t0));
    }
    const auto follower = after.call(frames()[kAlone]);
    std::this_thread::sleep_for(after.pause);
    auto follower_connection =
        sorvik::lab::testing::HttpConnection::open(port, std::chrono::seconds(60));
    std::vector<sorvik::lab::testing::HttpCall> calls;
    std::vector<std::optional<sorvik::lab::testing::HttpConnection>> connections;
    for (std::size_t k = 0; k < kAtOnce; ++k) {
      calls.push_back(hand_track_call(jpegs[k]));
      if (auto c = sorvik::lab::testing::HttpConnection::open(port, std::chrono::seconds(60)))
        connections.emplace_back(std::move(*c));
      else
        connections.emplace_back();
    }
    std::vector<double> at(kAtOnce, -1);
    // Every poster ready before the release is timed and given.
    std::latch ready(kAtOnce + 1), go(1);
    Clock::time_point t0;
    {
      std::vector<std::jthread> posts;
      for (std::size_t k = 0; k < kAtOnce; ++k)
        posts.emplace_back([&, k] {
          ready.count_down();
          go.wait();
          if (!connections[k]) return;
          auto reply = connections[k]->send(calls[k]);
          if (tracked(reply))
            at[k] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        });
      // Just after the burst: its frames are on their way first.
      posts.emplace_back([&] {
        ready.count_down();
        go.wait();
        if (!follower_connection) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto posted = Clock::now();
        if (tracked(follower_connection->send(follower))) {
          after_ms.push_back(ms_since(posted));
          after_from_release_ms.push_back(ms_since(t0));
        }
      });
      ready.wait();
      t0 = Clock::now();
      go.count_down();
    }
    std::vector<double> done;
    for (double ms : at)
      if (ms >= 0) done.push_back(ms);
    answered += done.size();
    sent += kAtOnce;
    if (!done.empty()) {
      first_ms.push_back(*std::ranges::min_element(done));
      last_ms.push_back(*std::ranges::max_element(done));
    }
  }
  const double alone = percentile(alone_ms, 0.5), first = percentile(first_ms, 0.5);
  state.counters["alone_ms"] = alone;
  state.counters["first_ms"] = first;
  state.counters["last_ms"] = percentile(last_ms, 0.5);
  state.counters["first_over_alone"] = alone > 0 ? first / alone : 0;
  state.counters["answered_200"] = sent ? static_cast<double>(answered) / sent : 0;
  const std::string name = after.name;
  const double after_alone = percentile(after_alone_ms, 0.5);
  const double after_burst = percentile(after_ms, 0.5);
  state.counters[name + "_alone_ms"] = after_alone;
  state.counters[name + "_ms"] = after_burst;
  state.counters[name + "_from_release_ms"] = percentile(after_from_release_ms, 0.5);
  state.counters[name + "_over_alone"] = after_alone > 0 ? after_burst / after_alone : 0;
}

// The engine's frame workers running or ready to run (state R in
// /proc/<pid>/task/*/stat): those computing a frame, not those waiting for a
// daemon, a core or a job.
std::size_t frame_workers_running(pid_t pid) {
  std::size_t running = 0;
  std::error_code ec;
  // Threads come and go while they are read: a task that ended is skipped.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::FILE* file = std::fopen((it->path() / "stat").c_str(), "r");
    if (file == nullptr) continue;
    char buffer[512];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const std::string_view text(buffer, got);
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos ||
        close + 2 >= text.size())
      continue;
    if (text.substr(open + 1, close - open - 1) == "frame worker" && text[close + 2] == 'R')
      ++running;
  }
  return running;
}

// The CPUs this process, and the engine it starts, may run on.
int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

// - BM_FramesAtOnce: a mixed burst posted at once, each on a connection
//   opened beforehand: 12 hand-track frames, 12 USB side camera frames, 12
//   presence frames and 12 analyze-local ones (its helper run too), with the
//   real helper; `most_running` is the most frame workers seen computing at
//   once (sampled from /proc as fast as it reads), `cpus` the CPUs the engine
//   may use (its frame slots), and `most_over_cpus` their ratio, the worst of
//   the repetitions.
void BM_FramesAtOnce(benchmark::State& state, const std::filesystem::path& binary) {
  namespace t = sorvik::lab::testing;
  HttpEngine* lesson = lesson_engine(state, binary, true);
  if (lesson == nullptr) return;
  HttpEngine& engine = *lesson;
  const std::uint16_t port = engine.process->port();
  constexpr std::size_t kEach = 12;
  const auto& jpegs = burst_frames();
  std::vector<t::HttpCall> calls;
  for (std::size_t k = 0; k < kEach; ++k) {
    calls.push_back(hand_track_call(jpegs[k]));
    calls.push_back(usb_frame_call(jpegs[kEach + k]));
    calls.push_back(presence_call(jpegs[2 * kEach + k]));
    t::HttpCall analyze{.method = "POST", .target = "/api/sorvik/analyze-local"};
    analyze.headers = {{"Content-Type", "application/json"}};
    analyze.body = sorvik::dump_json(
        Json{{"imageBase64", "data:image/jpeg;base64," + sorvik::encode_base64(frames()[k])},
             {"runAppleVision", true}});
    calls.push_back(std::move(analyze));
  }
  state.SetLabel(engine.helper);
  std::size_t most = 0, answered = 0, sent = 0;
  for (auto _ : state) {
    std::vector<std::optional<t::HttpConnection>> connections;
    for (std::size_t k = 0; k < calls.size(); ++k)
      if (auto c = t::HttpConnection::open(port, std::chrono::seconds(60)))
        connections.emplace_back(std::move(*c));
      else
        connections.emplace_back();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> ok{0};
    std::latch ready(calls.size() + 1), go(1);
    std::jthread sampler([&] {
      go.wait();
      while (!done) most = std::max(most, frame_workers_running(engine.process->pid()));
    });
    {
      std::vector<std::jthread> posts;
      for (std::size_t k = 0; k < calls.size(); ++k)
        posts.emplace_back([&, k] {
          ready.count_down();
          go.wait();
          if (!connections[k]) return;
          auto reply = connections[k]->send(calls[k]);
          if (reply && reply->status == 200) ++ok;
        });
      ready.arrive_and_wait();
      go.count_down();
    }
    done = true;
    answered += ok;
    sent += calls.size();
  }
  const auto cpus = static_cast<double>(affinity_cpus());
  state.counters["most_running"] = static_cast<double>(most);
  state.counters["cpus"] = cpus;
  state.counters["most_over_cpus"] = cpus > 0 ? static_cast<double>(most) / cpus : 0;
  state.counters["answered_200"] = sent ? static_cast<double>(answered) / sent : 0;
}

// ---- a lesson's cameras at their rates ----

// One camera of a lesson: its frames' calls, posted in turn, its rate, and
// the most requests it keeps in flight.
struct LessonStream {
  const char* name;
  std::vector<sorvik::lab::testing::HttpCall> calls;
  double fps;
  std::size_t in_flight;
};

// One of the helper's photo fixtures.
std::filesystem::path photo_fixture(std::string_view name) {
  return std::filesystem::path(SORVIK_FIXTURE_DIR) / "kavrano-apple-vision" / name;
}

std::vector<std::uint8_t> photo_jpeg(std::string_view name) {
  auto text = sorvik::read_file_bounded(photo_fixture(name), 1 << 20);
  return text ? std::vector<std::uint8_t>(text->begin(), text->end()) : std::vector<std::uint8_t>{};
}

// The overhead camera (the hand photo over the sheet, 1280 × 720) on
// hand-track, the USB side camera (the sheet, 640 × 480) and the learner's
// camera (a face, 640 × 480) on the presence lesson; each camera's frames
// distinct within the frames the engine keeps.
const std::vector<LessonStream>& lesson_streams() {
  static const auto out = [] {
    namespace t = sorvik::lab::testing;
    std::vector<LessonStream> streams = {
        {"overhead", {}, 30, 2}, {"side", {}, 15, 2}, {"presence", {}, 5, 1}};
    for (const auto& jpeg :
         noisy_copies(t::hand_over_sheet_jpeg(photo_fixture("handSrc.jpg")), kFrames))
      streams[0].calls.push_back(hand_track_call(jpeg));
    for (const auto& jpeg : noisy_copies(t::side_cam_sheet_jpeg(640, 480), kFrames))
      streams[1].calls.push_back(usb_frame_call(jpeg));
    for (const auto& jpeg : noisy_copies(photo_jpeg("astronaut_640x480.jpg"), kFrames))
      streams[2].calls.push_back(presence_call(jpeg, 1000 / streams[2].fps));
    return streams;
  }();
  return out;
}

// A stream's replies over a lesson, and the next of its ticks no request has
// taken.
struct StreamRun {
  std::mutex mutex;
  std::int64_t next_tick = 0;
  std::size_t posted = 0, served = 0, superseded = 0, busy = 0, other = 0;
  std::vector<double> served_ms;

  void add(const sorvik::Result<sorvik::lab::testing::HttpReply>& reply, double ms) {
    std::lock_guard lock(mutex);
    ++posted;
    if (tracked(reply)) {
      ++served;
      served_ms.push_back(ms);
    } else if (reply && reply->status == 409 &&
               reply->body.find("\"frame_superseded\"") != std::string::npos) {
      ++superseded;
    } else if (reply && reply->status == 429) {
      ++busy;
    } else {
      ++other;
    }
  }
};

// One of a stream's posters: takes the stream's next tick still to come and
// posts that tick's frame at its time, until `end`. A tick that passed while
// every poster had its request in flight is dropped, not queued, as a page
// drops a camera's frames.
void post_ticks(std::uint16_t port, const LessonStream& stream, StreamRun& run,
                std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point end) {
  namespace t = sorvik::lab::testing;
  using Clock = std::chrono::steady_clock;
  const auto period =
      std::chrono::round<Clock::duration>(std::chrono::duration<double>(1 / stream.fps));
  std::optional<t::HttpConnection> connection;
  for (;;) {
    if (!connection)
      if (auto opened = t::HttpConnection::open(port, std::chrono::seconds(60)))
        connection.emplace(std::move(*opened));
    std::int64_t tick = 0;
    {
      std::lock_guard lock(run.mutex);
      const auto now = Clock::now();
      const std::int64_t due =
          now <= start ? 0 : (now - start + period - Clock::duration(1)) / period;
      tick = std::max(run.next_tick, due);
      run.next_tick = tick + 1;
    }
    const auto at = start + tick * period;
    if (at >= end) return;
    std::this_thread::sleep_until(at);
    const auto& call = stream.calls[static_cast<std::size_t>(tick) % stream.calls.size()];
    sorvik::Result<t::HttpReply> reply = sorvik::fail("no connection to the engine");
    const auto posted = Clock::now();
    if (connection) reply = connection->send(call);
    run.add(reply, std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
    if (!reply || reply->header("Connection") == "close") connection.reset();
  }
}

void BM_LessonStreams(benchmark::State& state, const std::filesystem::path& binary,
                      double seconds) {
  using Clock = std::chrono::steady_clock;
  HttpEngine* lesson = lesson_engine(state, binary, true);
  if (lesson == nullptr) return;
  const std::uint16_t port = lesson->process->port();
  const auto& streams = lesson_streams();
  // The daemons started and their models loaded outside the measurement.
  if (auto warm = sorvik::lab::testing::HttpConnection::open(port, std::chrono::seconds(60))) {
    for (const auto& stream : streams)
      if (!tracked(warm->send(stream.calls.back()))) {
        state.SkipWithError(
            (std::string(stream.name) + ": a frame alone was not answered").c_str());
        return;
      }
  }
  state.SetLabel(lesson->helper);
  std::vector<std::unique_ptr<StreamRun>> runs;
  for (auto _ : state) {
    runs.clear();
    // Every poster's connection open before the first tick.
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::jthread> posters;
    for (const auto& stream : streams) {
      runs.push_back(std::make_unique<StreamRun>());
      for (std::size_t p = 0; p < stream.in_flight; ++p)
        posters.emplace_back(post_ticks, port, std::cref(stream), std::ref(*runs.back()), start,
                             end);
    }
  }
  for (std::size_t s = 0; s < runs.size(); ++s) {
    const StreamRun& run = *runs[s];
    const std::string name = streams[s].name;
    const double fps = static_cast<double>(run.served) / seconds;
    state.counters[name + "_posted"] = static_cast<double>(run.posted);
    state.counters[name + "_200"] = static_cast<double>(run.served);
    state.counters[name + "_superseded"] = static_cast<double>(run.superseded);
    state.counters[name + "_busy"] = static_cast<double>(run.busy);
    state.counters[name + "_other"] = static_cast<double>(run.other);
    state.counters[name + "_fps"] = fps;
    state.counters[name + "_of_rate"] = fps / streams[s].fps;
    state.counters[name + "_p50_ms"] = percentile(run.served_ms, 0.5);
  }
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
double status_kib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stod(line.substr(key.size() + 1));
  return 0;
}

const std::vector<std::uint8_t>& claim_of(std::string_view kind) {
  static const auto sof0 = sorvik::lab::testing::baseline_claim_jpeg();
  static const auto progressive = sorvik::lab::testing::progressive_claim_jpeg();
  static const auto whole = [] {
    constexpr int kSide = sorvik::lab::testing::kClaimedSide;
    std::vector<std::uint8_t> flat(std::size_t{kSide} * kSide, 140);
    return sorvik_image::encode_jpeg(flat, kSide, kSide, sorvik_image::PixelLayout::gray, 85)
        .value_or(std::vector<std::uint8_t>{});
  }();
  return kind == "sof0" ? sof0 : kind == "progressive" ? progressive : whole;
}

void BM_LargeClaimsRss(benchmark::State& state, const std::filesystem::path& binary,
                       bool hand_track, std::string_view kind) {
  HttpEngine& engine = engine_for(binary);
  if (!engine.process) {
    state.SkipWithError(engine.error.c_str());
    return;
  }
  const std::vector<std::uint8_t>& claim = claim_of(kind);
  sorvik::lab::testing::HttpCall call{.method = "POST"};
  if (hand_track) {
    call.target = "/api/sorvik/hand-track?roi=leafmark";
    call.headers = {{"Content-Type", "image/jpeg"}};
    call.body.assign(claim.begin(), claim.end());
  } else {
    call.target = "/api/sorvik/analyze-local";
    call.headers = {{"Content-Type", "application/json"}};
    call.body = sorvik::dump_json(
        Json{{"imageBase64", "data:image/jpeg;base64," + sorvik::encode_base64(claim)},
             {"runAppleVision", false}});
  }
  const pid_t pid = engine.process->pid();
  double worst_mib = 0, start_mib = 0;
  std::size_t answered = 0, sent = 0;
  for (auto _ : state) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const double before = status_kib(pid, "VmRSS");
    if (start_mib == 0) start_mib = before / 1024;
    std::vector<char> ok(16, 0);
    {
      std::vector<std::jthread> posts;
      for (std::size_t i = 0; i < ok.size(); ++i)
        posts.emplace_back([&, i] {
          auto connection = sorvik::lab::testing::HttpConnection::open(engine.process->port());
          if (!connection) return;
          auto reply = connection->send(call);
          ok[i] = reply && reply->status == 200;
        });
    }
    worst_mib = std::max(worst_mib, (status_kib(pid, "VmHWM") - before) / 1024);
    answered += static_cast<std::size_t>(std::ranges::count(ok, 1));
    sent += ok.size();
  }
  state.counters["claim_kb"] = static_cast<double>(claim.size()) / 1000.0;
  state.counters["rss_before_mib"] = start_mib;
  state.counters["rise_mib"] = worst_mib;
  state.counters["answered_200"] = sent ? static_cast<double>(answered) / sent : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --engine=PATH names the HTTP runs' engines, --lesson_seconds=S and
  // --lesson_runs=N the length and the number of each engine's lessons; the
  // rest is Google Benchmark's.
  const EngineArgs args = parse_engine_args(argc, argv);
  double lesson_seconds = 60;
  int lesson_runs = 2;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--lesson_seconds="))
      lesson_seconds = std::max(1.0, std::atof(argv[i] + 17));
    else if (arg.starts_with("--lesson_runs="))
      lesson_runs = std::max(1, std::atoi(argv[i] + 14));
    else if (!arg.starts_with("--engine="))
      rest.push_back(argv[i]);
  }
  auto label_of = [](const std::filesystem::path& binary) {
    return binary.empty() ? std::string("this_build") : binary.string();
  };
  for (const auto& binary : args.engines) {
    const std::string label = label_of(binary);
    benchmark::RegisterBenchmark(("BM_FrameRoadHttp/" + label).c_str(), BM_FrameRoadHttp, binary)
        ->Iterations(300)
        ->Unit(benchmark::kMillisecond);
    for (const bool real_helper : {false, true})
      benchmark::RegisterBenchmark(
          ("BM_HandTrackAtOnce/" + label + (real_helper ? "/real_helper" : "/fake_helper")).c_str(),
          BM_HandTrackAtOnce, binary, real_helper, kPresenceAfter)
          ->Iterations(5)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_HandTrackAtOnce/" + label + "/real_helper/usb_after").c_str(),
                                 BM_HandTrackAtOnce, binary, true, kUsbAfter)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_FramesAtOnce/" + label).c_str(), BM_FramesAtOnce, binary)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    for (const bool hand_track : {false, true})
      for (const std::string_view kind : {"sof0", "progressive", "whole"})
        benchmark::RegisterBenchmark(
            ("BM_LargeClaimsRss/" + label + "/" + (hand_track ? "hand-track/" : "analyze-local/") +
             std::string(kind))
                .c_str(),
            BM_LargeClaimsRss, binary, hand_track, kind)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
  }
  // Each engine's lessons in turn, so every engine meets the machine's load alike.
  for (int run = 0; run < lesson_runs; ++run)
    for (const auto& binary : args.engines)
      benchmark::RegisterBenchmark(
          ("BM_LessonStreams/" + label_of(binary) + "/run:" + std::to_string(run)).c_str(),
          BM_LessonStreams, binary, lesson_seconds)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
  frames();  // rendered once, outside every measurement
  burst_frames();
  lesson_streams();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
