// The HITL store's per-frame and per-text costs: a camera frame's intake into
// its canonical JPEG (decode, scale to 640, encode at quality 80, re-decode,
// digest), and the strict text scrubber on 1 KB error and label texts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_image/image_codec.hpp"

namespace {

// Smooth shading with sensor noise, encoded at a webcam's quality, so the
// decoder and encoder see the entropy of a real camera frame.
std::vector<std::uint8_t> camera_jpeg(int width, int height) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const int base =
            (x * (c + 1) * 255 / width + y * 255 / height) / 2 + ((x / 40 + y / 40) % 2) * 30;
        rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0, 255));
      }
  return sorvik_image::encode_jpeg(rgb, width, height, sorvik_image::PixelLayout::rgb, 90).value();
}

void BM_NormalizeCameraJpeg(benchmark::State& state) {
  const auto jpeg = camera_jpeg(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto frame = sorvik::lab::validate_and_normalize_jpeg_bytes(jpeg, "cam1JpegBase64");
    if (!frame) state.SkipWithError("normalisation failed");
    benchmark::DoNotOptimize(frame);
  }
  state.counters["input_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_NormalizeCameraJpeg)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

std::string kilobyte_text(int variant) {
  std::string text;
  while (text.size() < 1024) {
    text += variant == 0 ? "Cloud ingest failed: 503 Service Unavailable; retry after 30 s. "
                         : "upload of /home/ann/lab/frames/smp_1.jpg for ann@example.com "
                           "refused: {\"token\":\"abc123\", \"detail\":\"quota\"}\t";
  }
  text.resize(1024);
  return text;
}

void BM_SanitizeTextStrict(benchmark::State& state) {
  const std::string text = kilobyte_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sorvik::lab::sanitize_text_strict(text, 2048));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
// 0: plain error text; 1: paths, addresses and secrets throughout.
BENCHMARK(BM_SanitizeTextStrict)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
