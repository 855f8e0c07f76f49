// The analyze-local route's local side: decode, shrink to fit 1280 and the
// frame analysis, for a 1280 × 720 sheet frame (analysed as it is) and a
// 4000 × 3000 one (analysed at 1280 × 960). The helper side is not run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "apple_vision/analyze_local.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"

namespace {
namespace kit = sorvik_cv_testkit;

std::vector<std::uint8_t> sheet_jpeg(int width, int height, double px_per_mm) {
  kit::PageImage page = kit::render_a5_sheet({});
  kit::ViewPose pose;
  pose.anchor_px = {width / 2.0, height / 2.0};
  pose.px_per_mm = px_per_mm;
  kit::RgbaImage frame =
      kit::project_page(page, kit::view_homography(pose), width, height, kit::kDesk, 1);
  return sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                   sorvik_image::PixelLayout::rgba, 90)
      .value_or(std::vector<std::uint8_t>{});
}

void run(benchmark::State& state, const std::vector<std::uint8_t>& jpeg) {
  auto outcome = sorvik::lab::run_local_cv(jpeg);
  if (!outcome.analysis || !outcome.analysis->page.locked) {
    state.SkipWithError("the sheet frame does not lock the page");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(sorvik::lab::run_local_cv(jpeg));
  state.counters["analysed_width"] = static_cast<double>(outcome.analysis->width);
  state.counters["tags"] = static_cast<double>(outcome.analysis->tags.size());
}

void BM_LocalCv_1280x720(benchmark::State& state) {
  static const auto jpeg = sheet_jpeg(1280, 720, 3);
  run(state, jpeg);
}

void BM_LocalCv_4000x3000(benchmark::State& state) {
  static const auto jpeg = sheet_jpeg(4000, 3000, 12);
  run(state, jpeg);
}

BENCHMARK(BM_LocalCv_1280x720)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LocalCv_4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
