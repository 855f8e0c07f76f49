// The side-camera evaluation on a 1280 × 720 sheet frame with hands from a
// stub (full and reused), and USB frame normalising at 1920 × 1080 and
// 640 × 480.
#include <benchmark/benchmark.h>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "side_cam/usb_intake.hpp"
#include "side_cam_frames.hpp"

namespace {
using namespace sorvik::lab;

std::vector<sorvik_cv::ScoredHandTouch> pointing_hand(std::span<const std::uint8_t>) {
  sorvik_cv::ScoredHandTouch hand;
  hand.chirality = "right";
  hand.is_pointing = true;
  hand.confidence = 0.9;
  hand.index_tip = hand.active_tip = sorvik_cv::Point2Norm{0.5, 0.45};
  hand.active_finger = "index";
  hand.wrist = sorvik_cv::Point2Norm{0.55, 0.8};
  return {hand};
}

void side_cam_eval(benchmark::State& bench, bool force_fresh) {
  set_side_cam_hand_tracker_for_test(pointing_hand);
  PhoneBridgeHub hub;
  SideCamCache cache;
  const auto& jpeg = testing::side_cam_sheet_jpeg(1280, 720);
  hub.push_frame("bench", std::vector<std::uint8_t>(jpeg), "wss");
  auto first = eval_side_cam_3d(hub, cache, "bench", std::nullopt, false, false, 6, {}, true);
  // Reuse needs an active verdict to reuse.
  cache.with_entry("bench", [](SideCamRuntimeCache& e) { e.last_eval->active = true; });
  benchmark::DoNotOptimize(first);
  for (auto _ : bench) {
    auto eval =
        eval_side_cam_3d(hub, cache, "bench", std::nullopt, false, false, 6, {}, force_fresh);
    benchmark::DoNotOptimize(eval);
    if (force_fresh) {
      bench.PauseTiming();
      cache.with_entry("bench", [](SideCamRuntimeCache& e) { e.last_eval->active = true; });
      bench.ResumeTiming();
    }
  }
  set_side_cam_hand_tracker_for_test({});
}

void BM_SideCamEvalFull(benchmark::State& bench) {
  side_cam_eval(bench, true);
}
void BM_SideCamEvalReused(benchmark::State& bench) {
  side_cam_eval(bench, false);
}

void usb_normalise(benchmark::State& bench, int width, int height) {
  const auto& jpeg = testing::side_cam_sheet_jpeg(width, height);
  for (auto _ : bench) {
    auto frame = validate_and_normalize_usb_jpeg(jpeg);
    if (!frame) bench.SkipWithError(frame.error().chain().c_str());
    benchmark::DoNotOptimize(frame);
  }
}

void BM_UsbNormalise1920x1080(benchmark::State& bench) {
  usb_normalise(bench, 1920, 1080);
}
void BM_UsbPassThrough640x480(benchmark::State& bench) {
  usb_normalise(bench, 640, 480);
}

}  // namespace

BENCHMARK(BM_SideCamEvalFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SideCamEvalReused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsbNormalise1920x1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbPassThrough640x480)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
