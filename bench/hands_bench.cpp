// Fingertip touch scoring of one hand against a 1280 × 720 overhead grey frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sorvik_cv/hand_touch.hpp"

namespace {

using sorvik_cv::Joint2D;
using sorvik_cv::RawFingerChain;
using sorvik_cv::RawHandPose;

constexpr std::uint32_t kW = 1280;
constexpr std::uint32_t kH = 720;

// Coordinates are fractions of the frame, since desk_frame multiplies x by kW and y by kH to reach
// pixels.
Joint2D j(double x, double y) {
  return Joint2D{x, y, std::nullopt, 0.9};
}

// Paper with four darker fingers reaching up from the bottom edge.
std::vector<std::uint8_t> desk_frame(const RawHandPose& hand) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH, 228);
  for (const RawFingerChain* c : {&hand.index, &hand.middle, &hand.ring, &hand.little}) {
    // For the index tip at (0.45, 0.42) this gives column 576 and row 302, so columns 567 to 585
    // are darkened from row 302 down. The arithmetic is unsigned and has no clipping, so a tip
    // needs at least 9 pixels of room on either side.
    const auto cx = static_cast<std::uint32_t>(c->tip->x * kW);
    const auto top = static_cast<std::uint32_t>(c->tip->y * kH);
    for (std::uint32_t y = top; y < kH; ++y)
      for (std::uint32_t x = cx - 9; x <= cx + 9; ++x)
        px[static_cast<std::size_t>(y) * kW + x] = 120;
  }
  return px;
}

RawHandPose open_hand() {
  RawHandPose h;
  h.chirality = "right";
  h.confidence = 0.9;
  h.wrist = j(0.5, 0.9);
  h.thumb_tip = j(0.38, 0.62);
  // The joints of a finger share one x, so it stands upright like the vertical bar desk_frame
  // paints. Fingers differ in height through tip_y alone, and a smaller value reaches higher.
  auto chain = [](double x, double tip_y) {
    return RawFingerChain{j(x, 0.7), j(x, 0.62), j(x, 0.56), j(x, tip_y)};
  };
  h.index = chain(0.45, 0.42);
  h.middle = chain(0.5, 0.48);
  h.ring = chain(0.55, 0.5);
  h.little = chain(0.6, 0.52);
  return h;
}

void BM_ScoreHandTouch(benchmark::State& state) {
  const RawHandPose hand = open_hand();
  const std::vector<std::uint8_t> frame = desk_frame(hand);
  for (auto _ : state) benchmark::DoNotOptimize(sorvik_cv::score_hand_touch(hand, frame, kW, kH));
}
BENCHMARK(BM_ScoreHandTouch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
