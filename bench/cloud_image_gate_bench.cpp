// The cloud image privacy gate: 1100 × 1100 JPEG crops of a sheet and of
// noise (decoded in full), and the refusal of images whose header is over the size limit (a
// 40-byte PNG declaring 30000 × 30000 and a 1920 × 1080 camera frame), which
// never reach the decoder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gemini/cloud_image_gate.hpp"
#include "sheet_frame_jpeg.hpp"
#include "sorvik_common/base64.hpp"

namespace {
std::string sheet_jpeg_data_url(int width, int height, double px_per_mm) {
  return "data:image/jpeg;base64," +
         sorvik::encode_base64(sheet_frame_jpeg(width, height, px_per_mm, 85));
}

// Noise is the slowest content to decode: the gate's upper bound.
std::string noise_jpeg_data_url(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t x = 2463534242u;
  for (auto& p : pixels) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p = static_cast<std::uint8_t>(x);
  }
  auto jpeg = sorvik_image::encode_jpeg(pixels, width, height, sorvik_image::PixelLayout::rgb, 85)
                  .value_or(std::vector<std::uint8_t>{});
  return "data:image/jpeg;base64," + sorvik::encode_base64(jpeg);
}

std::string png_bomb() {
  std::vector<std::uint8_t> bytes{0x89, 'P', 'N',  'G',  '\r', '\n', 0x1A, '\n', 0,    0,
                                  0,    13,  'I',  'H',  'D',  'R',  0,    0,    0x75, 0x30,
                                  0,    0,   0x75, 0x30, 8,    0,    0,    0,    0};
  bytes.resize(40, 0);
  return sorvik::encode_base64(bytes);
}

void run(benchmark::State& state, const std::string& image, bool expect_pass) {
  auto first = sorvik::lab::validate_cloud_image_privacy(false, "environment", true, "spot_crop",
                                                         image, true);
  if (first.has_value() == expect_pass) {
    state.SkipWithError(first ? first->code : "passed where a refusal was expected");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(sorvik::lab::validate_cloud_image_privacy(false, "environment", true,
                                                                       "spot_crop", image, true));
  state.counters["payload_kb"] = static_cast<double>(image.size()) / 1024.0;
}

void BM_Gate_Crop1100(benchmark::State& state) {
  static const std::string image = sheet_jpeg_data_url(1100, 1100, 4);
  run(state, image, true);
}

void BM_Gate_NoisyCrop1100(benchmark::State& state) {
  static const std::string image = noise_jpeg_data_url(1100, 1100);
  run(state, image, true);
}

void BM_Gate_RefusePngBomb(benchmark::State& state) {
  static const std::string image = png_bomb();
  run(state, image, false);
}

void BM_Gate_RefuseFrame1920(benchmark::State& state) {
  static const std::string image = sheet_jpeg_data_url(1920, 1080, 4);
  run(state, image, false);
}

BENCHMARK(BM_Gate_Crop1100)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Gate_NoisyCrop1100)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Gate_RefusePngBomb)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Gate_RefuseFrame1920)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
