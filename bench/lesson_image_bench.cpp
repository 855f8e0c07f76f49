// Decoding and checking a camera image sent to the presence frame route: a
// 3 MB JPEG-sized payload as a data URL.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_common/base64.hpp"

namespace {

void BM_DecodeFrameImage3MB(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(3'000'000);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const std::string text = "data:image/jpeg;base64," + sorvik::encode_base64(bytes);
  for (auto _ : state) {
    auto decoded = sorvik::lab::lesson_intelligence::decode_frame_image(text);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeFrameImage3MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
