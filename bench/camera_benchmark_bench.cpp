// The camera benchmark route on a 1920 x 1080 JPEG of the A5 sheet (no
// cloud upload), and one live vision sample folded into a connected
// camera's profile without a save.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "device_profiler/camera_benchmark.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "machine_telemetry/machine_probe.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/app_state_fixture.hpp"

namespace {

using namespace sorvik;
using namespace sorvik::lab;

// A private scratch folder, removed at the end.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/camera-benchmark-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  const std::filesystem::path& path() const { return root; }
  std::filesystem::path root;
};

std::string sheet_frame_1080p_body() {
  namespace kit = sorvik_cv_testkit;
  kit::PageImage page = kit::render_a5_sheet({});
  kit::ViewPose pose;
  pose.anchor_px = {960, 540};
  pose.px_per_mm = 4.5;
  kit::RgbaImage frame = kit::project_page(page, kit::view_homography(pose), 1920, 1080);
  auto jpeg = sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                        sorvik_image::PixelLayout::rgba, 90)
                  .value();
  return Json{{"cameraKey", "bench"}, {"imageBase64", encode_base64(jpeg)}}.dump();
}

void BM_CameraBenchmarkRoute1080p(benchmark::State& bench) {
  ScratchDir dir;
  auto state = testing::make_test_app_state(dir.path());
  state->device_profiler = std::make_shared<DeviceProfilerHub>(state->runtime_paths.data_dir,
                                                               "bench", StaticHardwareInfo{});
  HttpRequest request;
  request.method = "POST";
  request.headers.set("Content-Type", "application/json");
  request.body = sheet_frame_1080p_body();
  double cv_ms = 0;
  std::int64_t n = 0;
  for (auto _ : bench) {
    HttpResponse reply = api_desktop_cameras_benchmark(*state, request);
    bench.PauseTiming();
    if (reply.status != 200) {
      bench.SkipWithError(reply.body.c_str());
      break;
    }
    cv_ms += parse_json_strict(reply.body).value()["evaluation"]["cvMs"].get<double>();
    ++n;
    // A fresh write budget, so the route's rate limit never answers instead.
    if (n % 100 == 0) state->rate_limiter = std::make_shared<SlidingWindowRateLimiter>();
    bench.ResumeTiming();
  }
  if (n > 0) bench.counters["cvMs"] = cv_ms / static_cast<double>(n);
}
BENCHMARK(BM_CameraBenchmarkRoute1080p)->Unit(benchmark::kMillisecond);

void BM_RecordLiveCvSample(benchmark::State& bench) {
  ScratchDir dir;
  DeviceProfilerHub hub(dir.path(), "bench", StaticHardwareInfo{});
  sorvik_apple_vision::NativeCameraHardwareInfo camera;
  camera.unique_id = "desk";
  camera.localized_name = "Desk Cam";
  camera.is_connected = true;
  hub.refresh_native_cameras_with_probe(std::vector{camera});
  const auto reset_count = [&] {
    hub.with_inner([](DeviceProfilerInner& inner) {
      for (auto& [key, record] : inner.cameras) record.sample_count = 100;
    });
  };
  reset_count();
  std::uint64_t calls = 0;
  for (auto _ : bench) {
    hub.record_live_cv_sample(true, 4, 30, 12.5, 18.2, 42.0, 1.1);
    // Samples 101..109 are never saved; the count is wound back before 110.
    if (++calls % 9 == 0) {
      bench.PauseTiming();
      reset_count();
      bench.ResumeTiming();
    }
  }
}
BENCHMARK(BM_RecordLiveCvSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
