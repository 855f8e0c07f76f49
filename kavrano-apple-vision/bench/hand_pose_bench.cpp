// Hand pose on a 1280 x 720 frame (the hand photo laid on a plain desk), one
// inference thread, the process pinned to one CPU: from a decoded frame to the
// joints, with the palm stage (a hand not yet followed) and without it (a
// hand followed from the previous frame), for the full and the lite models;
// then the round trip of the frame as JPEG through one helper daemon at the
// helper's own thread setting, on the CPUs the bench was started on: a
// followed hand, a palm-stage frame (a stills daemon) and an empty desk that
// runs the palm model alone, on the single-stream
// wire and on the --streams wire (stream 1, and stream 0 for the still), and
// the presence daemon; a 6320 x 6320 progressive claim through a stills
// daemon; and the frame's decodes alone and from the encoded frame to the
// joints in process, decoded stage by stage; and a followed hand's crop from
// a pixel slot. The argument of the in-process runs is the thread
// count; above 1 the process is not pinned. KAVRANO_BENCH_HELPER names
// another helper program for the round trips (a helper without --streams
// reports an error on those). "--kernels NAME" runs the in-process models on
// that kernel and passes it to the daemons. Held to one and to two CPUs:
//   taskset -c 0 BUILD/kavrano-apple-vision/hand_pose_bench --benchmark_filter=Daemon
//   taskset -c 0,1 BUILD/kavrano-apple-vision/hand_pose_bench --benchmark_filter=Daemon

#include <benchmark/benchmark.h>
#include <sched.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kavrano_vision/pixel_slot.hpp"
#include "linux/hand_pose_model.hpp"
#include "linux/pointwise_conv.hpp"
#include "sorvik_common/shared_memory.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/pipe_child.hpp"
#include "wire_io.hpp"

namespace {

cpu_set_t g_allowed;
std::vector<std::string> g_kernel_args;  // "--kernels NAME" for the daemons, or none

// One thread pinned to the first CPU the process may run on, or `threads`
// threads on all of them.
void use_threads(int threads) {
  kavrano_vision::linux_backend::set_opencv_threads(threads);
  if (threads != 1) {
    sched_setaffinity(0, sizeof g_allowed, &g_allowed);
    return;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &g_allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

using kavrano_vision::linux_backend::HandModelVariant;
using kavrano_vision::linux_backend::XnnpackHandPose;

const sorvik_image::RgbImage& desk_frame() {
  static const sorvik_image::RgbImage frame = [] {
    std::ifstream in(std::string(KAV_FIXTURE_DIR) + "/handSrc.jpg", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    // A camera's desk is not flat: a soft shading and sensor noise, which
    // make the JPEG about the size of a real frame's (some 150 KB at q90).
    sorvik_image::RgbImage out{1280, 720, sorvik_image::PixelBytes(1280 * 720 * 3)};
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      const auto x = static_cast<int>(i / 3 % 1280), y = static_cast<int>(i / 3 / 1280);
      const int noise = static_cast<int>(static_cast<std::uint32_t>(i * 2654435761u) >> 28) - 8;
      out.pixels[i] = static_cast<std::uint8_t>(std::clamp(200 + x / 32 - y / 24 + noise, 0, 255));
    }
    auto photo = sorvik_image::decode_rgb(bytes);
    if (!photo) return out;
    for (int y = 0; y < photo->height; ++y)
      std::memcpy(&out.pixels[(static_cast<std::size_t>(y + 180) * 1280 + 560) * 3],
                  &photo->pixels[static_cast<std::size_t>(y) * 640 * 3], 640 * 3);
    return out;
  }();
  return frame;
}

// Manual per-frame times, reported as their median and 95th percentile.
template <typename Step>
void time_frames(benchmark::State& state, Step&& step) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!step()) {
      state.SkipWithError("no hand found");
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// `palm`: every frame starts from the palm stage; otherwise the hand is
// followed, with `max_hands` asked for (1: no frame runs the palm stage; 2:
// the engine's stream, where every 10th frame looks for a second hand).
void model_frames(benchmark::State& state, HandModelVariant variant, bool palm, int max_hands) {
  const int threads = static_cast<int>(state.range(0));
  use_threads(threads);
  XnnpackHandPose pose(KAV_HAND_MODEL_DIR, variant, threads);
  const auto& frame = desk_frame();
  auto run = [&] { return palm ? pose.detect(frame, max_hands) : pose.track(frame, max_hands); };
  if (!run()) {
    state.SkipWithError("the hand-pose model did not load");
    return;
  }
  time_frames(state, [&] {
    auto hands = run();
    return hands && hands->size() == 1;
  });
}

void BM_PalmStageFrameFull(benchmark::State& s) {
  model_frames(s, HandModelVariant::full, true, 2);
}
void BM_PalmStageFrameLite(benchmark::State& s) {
  model_frames(s, HandModelVariant::lite, true, 2);
}
void BM_TrackedFrameFull(benchmark::State& s) {
  model_frames(s, HandModelVariant::full, false, 1);
}
void BM_TrackedFrameLite(benchmark::State& s) {
  model_frames(s, HandModelVariant::lite, false, 1);
}
void BM_StreamFrameFull(benchmark::State& s) {
  model_frames(s, HandModelVariant::full, false, 2);
}
BENCHMARK(BM_PalmStageFrameFull)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_PalmStageFrameLite)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_TrackedFrameFull)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_TrackedFrameLite)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(BM_StreamFrameFull)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

const std::vector<std::uint8_t>& desk_jpeg() {
  static const std::vector<std::uint8_t> bytes = [] {
    const auto& frame = desk_frame();
    return sorvik_image::encode_jpeg(frame.pixels, frame.width, frame.height,
                                     sorvik_image::PixelLayout::rgb, 90)
        .value_or(std::vector<std::uint8_t>{});
  }();
  return bytes;
}

// The frame's decode alone: whole, as the models read it before; the palm
// stage's scaled view; the crop a followed hand's landmark stage reads.
void BM_DecodeWhole1280x720(benchmark::State& state) {
  use_threads(1);
  for (auto _ : state) benchmark::DoNotOptimize(sorvik_image::decode_rgb(desk_jpeg()));
}
void BM_DecodePalmView1280x720(benchmark::State& state) {
  use_threads(1);
  for (auto _ : state) {
    auto frame = kavrano_vision::linux_backend::HandFrame::of_encoded(desk_jpeg());
    benchmark::DoNotOptimize(frame->palm_square());
  }
}
void BM_DecodeHandCrop1280x720(benchmark::State& state) {
  use_threads(1);
  XnnpackHandPose pose(KAV_HAND_MODEL_DIR, HandModelVariant::full, 1);
  kavrano_vision::linux_backend::HandPoseTrack track;
  auto first = pose.track(desk_frame(), 1, track);
  if (!first || track.hands.size() != 1) {
    state.SkipWithError("no hand found");
    return;
  }
  const auto region = kavrano_vision::linux_backend::region_from_landmarks(track.hands[0]);
  state.counters["eighths"] = kavrano_vision::linux_backend::landmark_eighths(region);
  state.counters["frame_bytes"] = static_cast<double>(desk_jpeg().size());
  for (auto _ : state) {
    auto frame = kavrano_vision::linux_backend::HandFrame::of_encoded(desk_jpeg());
    benchmark::DoNotOptimize(frame->landmark_crop(region));
  }
}
// The same crop from the frame's RGBA in a pixel slot, read through a second
// read-only mapping of it as the daemon reads the engine's pixels. Arg 1
// drops the pages read after each frame, as the daemon once did: each
// frame then faults them in again.
void BM_SlotHandCrop1280x720(benchmark::State& state) {
  use_threads(1);
  XnnpackHandPose pose(KAV_HAND_MODEL_DIR, HandModelVariant::full, 1);
  kavrano_vision::linux_backend::HandPoseTrack track;
  auto first = pose.track(desk_frame(), 1, track);
  auto rgba = sorvik_image::decode_rgba(desk_jpeg());
  auto made = sorvik::SharedMemory::create("bench-slot", rgba ? rgba->pixels.size() : 1);
  if (!first || track.hands.size() != 1 || !rgba || !made) {
    state.SkipWithError("no hand found or no pixel slot");
    return;
  }
  std::memcpy(made->bytes().data(), rgba->pixels.data(), rgba->pixels.size());
  auto slot = sorvik::SharedMemory::map(::dup(made->fd()), false);
  if (!slot) {
    state.SkipWithError("the pixel slot could not be mapped again");
    return;
  }
  const auto region = kavrano_vision::linux_backend::region_from_landmarks(track.hands[0]);
  const bool drop_pages = state.range(0) != 0;
  for (auto _ : state) {
    auto frame = kavrano_vision::linux_backend::HandFrame::of_encoded(desk_jpeg());
    frame->crop_from_pixels(slot->bytes().data(), rgba->width, rgba->height);
    benchmark::DoNotOptimize(frame->landmark_crop(region));
    if (drop_pages) slot->forget_pages(0, rgba->pixels.size());
  }
}
BENCHMARK(BM_DecodeWhole1280x720)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodePalmView1280x720)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecodeHandCrop1280x720)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SlotHandCrop1280x720)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

// From the encoded frame to the joints in process, decoded stage by stage.
void encoded_frames(benchmark::State& state, bool palm) {
  use_threads(1);
  XnnpackHandPose pose(KAV_HAND_MODEL_DIR, HandModelVariant::full, 1);
  kavrano_vision::linux_backend::HandPoseTrack track;
  auto run = [&] {
    auto frame = kavrano_vision::linux_backend::HandFrame::of_encoded(desk_jpeg());
    if (!frame) return false;
    auto hands = palm ? pose.detect(*frame, 2) : pose.track(*frame, 1, track);
    return hands && hands->size() == 1;
  };
  if (!run()) {
    state.SkipWithError("no hand found");
    return;
  }
  time_frames(state, run);
}
void BM_PalmStageEncodedFrameFull(benchmark::State& s) {
  encoded_frames(s, true);
}
void BM_TrackedEncodedFrameFull(benchmark::State& s) {
  encoded_frames(s, false);
}
BENCHMARK(BM_PalmStageEncodedFrameFull)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(BM_TrackedEncodedFrameFull)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

std::string helper_program() {
  const char* other = std::getenv("KAVRANO_BENCH_HELPER");
  return other && *other ? other : KAV_HELPER_BINARY;
}

// The desk with no hand on it: a stills daemon runs the palm model alone.
const sorvik_image::RgbImage& empty_desk() {
  static const sorvik_image::RgbImage frame{1280, 720,
                                            sorvik_image::PixelBytes(1280 * 720 * 3, 236)};
  return frame;
}

// `stream`: the --streams wire with this stream number before each frame.
// `hand`: every reply finds the hand; otherwise none does. `pixels`: each
// frame goes with its decoded pixels in the pixel slot, as the engine sends
// the overhead camera's frames after one with hands (the engine's decode
// and its copy into the slot are the engine's time, not the daemon's).
void daemon_round_trip(benchmark::State& state, std::vector<std::string> args,
                       std::optional<std::uint32_t> stream = std::nullopt, bool hand = true,
                       bool pixels = false) {
  const auto& frame = hand ? desk_frame() : empty_desk();
  auto jpeg = sorvik_image::encode_jpeg(frame.pixels, frame.width, frame.height,
                                        sorvik_image::PixelLayout::rgb, 90);
  if (!jpeg) {
    state.SkipWithError("the frame could not be encoded");
    return;
  }
  std::optional<sorvik::SharedMemory> slot;
  std::optional<kavrano_vision::SlotPixels> in_slot;
  if (pixels) {
    auto decoded = sorvik_image::decode_rgba(*jpeg);
    auto made = sorvik::SharedMemory::create("bench-pixels", decoded ? decoded->pixels.size() : 1);
    if (!decoded || !made) {
      state.SkipWithError("no pixel slot");
      return;
    }
    slot.emplace(std::move(*made));
    std::memcpy(slot->bytes().data(), decoded->pixels.data(), decoded->pixels.size());
    in_slot = kavrano_vision::SlotPixels{.offset = 0,
                                         .width = static_cast<std::uint32_t>(decoded->width),
                                         .height = static_cast<std::uint32_t>(decoded->height)};
    args.emplace_back(kavrano_vision::kPixelSlotSwitch);
  }
  if (stream) args.push_back("--streams");
  args.insert(args.end(), g_kernel_args.begin(), g_kernel_args.end());
  const std::string bytes = stream ? kavrano_vision::encode_stream_frame(*stream, *jpeg, in_slot)
                                   : kavrano_vision::encode_frame(*jpeg);
  use_threads(0);
  kavrano_test::PipeChild daemon(helper_program(), args, {}, slot ? slot->fd() : -1);
  auto answered = [&] {
    if (!daemon.write_all(bytes)) return false;
    auto line = daemon.read_line();
    return line && line->find(hand ? R"("rawHands":[{)" : R"("rawHands":[])") != std::string::npos;
  };
  // The first frame pays for the first inference's allocations.
  if (!answered()) {
    state.SkipWithError(hand ? "the daemon did not answer with the hand"
                             : "the daemon found a hand on the empty desk");
    return;
  }
  time_frames(state, answered);
}

void BM_HandDaemonRoundTrip1280x720(benchmark::State& s) {
  daemon_round_trip(s, {"--hand-daemon"});
}
void BM_HandDaemonPalmStage1280x720(benchmark::State& s) {
  daemon_round_trip(s, {"--hand-daemon", "--stills"});
}
void BM_HandDaemonNoHand1280x720(benchmark::State& s) {
  daemon_round_trip(s, {"--hand-daemon", "--stills"}, std::nullopt, false);
}
void BM_HandStreamsDaemonRoundTrip1280x720(benchmark::State& s) {
  daemon_round_trip(s, {"--hand-daemon"}, 1);
}
void BM_HandStreamsDaemonPixels1280x720(benchmark::State& s) {
  daemon_round_trip(s, {"--hand-daemon"}, 1, true, true);
}
void BM_HandStreamsDaemonPalmStage1280x720(benchmark::State& s) {
  daemon_round_trip(s, {"--hand-daemon"}, 0);
}
void BM_PresenceDaemonRoundTrip1280x720(benchmark::State& s) {
  daemon_round_trip(s, {"--presence-daemon"});
}
// A claim far larger than a camera frame: 6320 x 6320, progressive, 4:4:4,
// the desk frame stretched over it with a fine texture, through a stills daemon.
void BM_HandDaemonClaim6320Progressive(benchmark::State& state) {
  const auto& frame = desk_frame();
  constexpr int kSide = 6320;
  auto big =
      sorvik_image::resize_triangle(frame.pixels, frame.width, frame.height, 3, kSide, kSide);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(
        std::clamp(big[i] + static_cast<int>(i * 2654435761u >> 29) - 4, 0, 255));
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> jpeg;
  if (tjCompress2(tj, big.data(), kSide, 0, kSide, TJPF_RGB, &out, &size, TJSAMP_444, 90,
                  TJFLAG_PROGRESSIVE) == 0)
    jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  big = {};
  if (jpeg.empty() || jpeg.size() > 16'000'000) {
    state.SkipWithError("the claim could not be encoded within a frame's length");
    return;
  }
  state.counters["claim_bytes"] = static_cast<double>(jpeg.size());
  const std::string bytes = kavrano_vision::encode_frame(jpeg);
  use_threads(0);
  kavrano_test::PipeChild daemon(helper_program(), {"--hand-daemon", "--stills"});
  auto answered = [&] {
    if (!daemon.write_all(bytes)) return false;
    auto line = daemon.read_line();
    return line && line->find(R"("ok":true)") != std::string::npos;
  };
  if (!answered()) {
    state.SkipWithError("the daemon did not answer the claim");
    return;
  }
  time_frames(state, answered);
}
BENCHMARK(BM_HandDaemonClaim6320Progressive)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

BENCHMARK(BM_HandDaemonRoundTrip1280x720)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_HandDaemonPalmStage1280x720)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_HandDaemonNoHand1280x720)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(BM_HandStreamsDaemonRoundTrip1280x720)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_HandStreamsDaemonPixels1280x720)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_HandStreamsDaemonPalmStage1280x720)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);
BENCHMARK(BM_PresenceDaemonRoundTrip1280x720)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  CPU_ZERO(&g_allowed);
  sched_getaffinity(0, sizeof g_allowed, &g_allowed);
  // Taken out before the benchmark library reads the rest.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--kernels") != 0) continue;
    if (auto chosen = kavrano_vision::linux_backend::choose_process_kernel(argv[i + 1]); !chosen) {
      std::fprintf(stderr, "%s\n", chosen.error().message().c_str());
      return 1;
    }
    g_kernel_args = {argv[i], argv[i + 1]};
    for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
