// Tag detection and the whole frame analysis on a 1280x720 frame holding a
// full A5 sheet (twelve tags, slight roll and tilt).

#include <benchmark/benchmark.h>

#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/frame_analysis.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace {

namespace kit = sorvik_cv_testkit;

const kit::RgbaImage& sheet_frame() {
  static const kit::RgbaImage frame = [] {
    kit::PageImage page = kit::render_a5_sheet({});
    kit::fill_disc_mm(page, {96, 118}, 3.5, kit::kTeal);
    kit::ViewPose pose;
    pose.px_per_mm = 3.2, pose.roll_deg = 8, pose.tilt_x_deg = 12;
    kit::RgbaImage f = kit::project_page(page, kit::view_homography(pose), 1280, 720);
    kit::add_gaussian_noise(f, 3, 11);
    return f;
  }();
  return frame;
}

void BM_DetectAprilTags(benchmark::State& state) {
  const auto& frame = sheet_frame();
  std::size_t tags = 0;
  for (auto _ : state) {
    auto found = sorvik_cv::detect_april_tags(frame.bytes(), 1280, 720, sorvik_cv::DetectOptions{});
    tags = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["tags"] = static_cast<double>(tags);
}
BENCHMARK(BM_DetectAprilTags)->Unit(benchmark::kMillisecond);

void BM_AnalyzeFrameRgba(benchmark::State& state) {
  const auto& frame = sheet_frame();
  bool locked = false;
  for (auto _ : state) {
    auto analysis = sorvik_cv::analyze_frame_rgba(frame.bytes(), 1280, 720);
    locked = analysis.page.locked && analysis.pointer.has_value();
    benchmark::DoNotOptimize(analysis);
  }
  state.counters["locked_with_pointer"] = locked ? 1 : 0;
}
BENCHMARK(BM_AnalyzeFrameRgba)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
