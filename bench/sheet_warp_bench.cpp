// Cutting the A5 sheet out of a 1280x720 camera frame as a 520x738 JPEG
// (the universal-paper route's warp), and the pixel pass alone.

#include <benchmark/benchmark.h>

#include "apple_vision/sheet_warp.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace {

namespace kit = sorvik_cv_testkit;

struct Scene {
  std::vector<std::uint8_t> rgb;
  sorvik::lab::PlaneHomography h_mm_to_cam{};
};

const Scene& scene() {
  static const Scene s = [] {
    kit::ViewPose pose;
    pose.px_per_mm = 3.2, pose.roll_deg = 8, pose.tilt_x_deg = 12;
    Scene out;
    out.h_mm_to_cam = kit::view_homography(pose);
    kit::RgbaImage frame = kit::project_page(kit::render_a5_sheet({}), out.h_mm_to_cam, 1280, 720);
    kit::add_gaussian_noise(frame, 3, 11);
    out.rgb.reserve(1280u * 720u * 3u);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4)
      out.rgb.insert(out.rgb.end(), frame.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                     frame.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    return out;
  }();
  return s;
}

void BM_WarpRgbQuadToJpeg(benchmark::State& state) {
  const Scene& s = scene();
  const sorvik::lab::RgbFrame frame{s.rgb, 1280, 720};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = sorvik::lab::warp_rgb_quad_to_jpeg(frame, s.h_mm_to_cam);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().message().c_str());
      break;
    }
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WarpRgbQuadToJpeg)->Unit(benchmark::kMillisecond);

void BM_WarpRgbQuadPixels(benchmark::State& state) {
  const Scene& s = scene();
  const sorvik::lab::RgbFrame frame{s.rgb, 1280, 720};
  for (auto _ : state) {
    auto pixels = sorvik::lab::warp_rgb_quad_pixels(frame, s.h_mm_to_cam);
    benchmark::DoNotOptimize(pixels);
  }
}
BENCHMARK(BM_WarpRgbQuadPixels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
