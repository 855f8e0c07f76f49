// The fleet's intake paths in process: a 32 KiB heartbeat from a LAN peer,
// a 512 KiB viewport upload, and the native capture's picture work on a
// 2880 × 1800 screenshot (decode, scale to 960 wide, encode), without the
// grabber. Each reports its p95 per call as a counter.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lan_test_fleet/fleet_routes.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/native_capture.hpp"
#include "server/app_state.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/app_state_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sorvik::Json;
using namespace sorvik::lab;

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

struct BenchState {
  fs::path root;
  std::shared_ptr<AppState> state;
  BenchState() {
    char tmpl[] = "/tmp/lan-fleet-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root = tmpl;
    state = testing::make_test_app_state(root);
    LanFleetConfig config;
    config.allow_viewport_share = true;
    state->lan_fleet->set_config(config);
  }
  ~BenchState() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

HttpRequest lan_post(std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  r.peer = PeerAddress{"192.168.1.50", 50000};
  return r;
}

template <class Fn>
void timed_loop(benchmark::State& state, Fn&& call) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    call();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["p95_ms"] = percentile(samples, 0.95);
}

void BM_HeartbeatIntake32KiB(benchmark::State& state) {
  BenchState bench;
  Json machine = Json::object();
  for (int i = 0; machine.dump().size() < 7'000; ++i)
    machine["probe_" + std::to_string(i)] = i * 1.5;
  Json causes = Json::object();
  for (int i = 0; i < 40; ++i) causes["cause_" + std::to_string(i)] = i;
  Json body{{"installId", "inst_peer"},
            {"nodeLabel", "Lab Mac"},
            {"machine", machine},
            {"audioSummary", Json{{"countsByRootCause", causes}}},
            {"selfTestSummary", Json{{"ok", true}}}};
  // Filler the receiver ignores brings the body to just under the route's 32,768 bytes.
  body["padding"] = std::string(32'700 - body.dump().size(), 'p');
  const HttpRequest request = lan_post(body.dump());
  timed_loop(state, [&] {
    HttpResponse r = api_lan_fleet_heartbeat(*bench.state, request);
    if (r.status != 200) state.SkipWithError("heartbeat refused");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_HeartbeatIntake32KiB);

void BM_ViewportUpload512KiB(benchmark::State& state) {
  BenchState bench;
  // The hub's largest preview (a 699 KiB body), and one whose body is 512 KiB.
  std::vector<std::uint8_t> jpeg(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>(i * 31);
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  const HttpRequest request =
      lan_post(Json{{"installId", "inst_peer"},
                    {"imageBase64", "data:image/jpeg;base64," + sorvik::encode_base64(jpeg)}}
                   .dump());
  timed_loop(state, [&] {
    HttpResponse r = api_lan_fleet_viewport_upload(*bench.state, request);
    if (r.status != 200) state.SkipWithError("upload refused");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_ViewportUpload512KiB)->Arg(kMaxViewportJpegBytes)->Arg(393'200);

void BM_CapturePipeline2880x1800(benchmark::State& state) {
  const int width = 2880, height = 1800;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  // A desktop-like picture: flat panels with some detail, not noise.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>((x / 40) * 9);
      p[1] = static_cast<std::uint8_t>((y / 30) * 7);
      p[2] = static_cast<std::uint8_t>(((x ^ y) & 8) ? 200 : 40);
    }
  const std::vector<std::uint8_t> file =
      sorvik_image::encode_jpeg(rgb, width, height, sorvik_image::PixelLayout::rgb, 90).value();
  timed_loop(state, [&] {
    auto prepared = prepare_screenshot_jpeg(file);
    if (!prepared) state.SkipWithError("capture pipeline failed");
    benchmark::DoNotOptimize(prepared);
  });
}
BENCHMARK(BM_CapturePipeline2880x1800)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
