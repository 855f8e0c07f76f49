// The HITL store's per-frame and per-text costs: a camera frame's intake into
// its canonical JPEG (decode, scale to 640, encode at quality 80, re-decode,
// digest), and the strict text scrubber on 1 KB error and label texts. Then
// the hub: start-up over a full store (60 sessions of 60 samples, a full
// upload queue), the synced commit of that queue, and the observe route
// apart from its synced state write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_routes.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "server/app_state.hpp"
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

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// 60 sessions of 60 samples whose ids are all refused, 12,000 synced and
// 3,600 pending ids: a full queue that start-up reads without rewriting.
struct FullStore {
  FullStore() {
    char pattern[] = "/tmp/hitl-bench-XXXXXX";
    data = fs::path(::mkdtemp(pattern)) / "data";
    const fs::path root = data / "lab-sessions" / "hitl-dataset";
    for (int s = 0; s < 60; ++s) {
      sorvik::lab::HitlSessionRecord session;
      session.session_id = "hitl_sess_" + std::to_string(1000 + s) + "_0000abcd";
      session.pack_id = "full_10_flywheel";
      session.started_at_ms = 1000 + static_cast<std::uint64_t>(s);
      for (int i = 0; i < 60; ++i) {
        sorvik::lab::HitlSampleRecord sample;
        sample.sample_id = "smp_" + std::to_string(s * 60 + i) + "_12345678";
        sample.session_id = session.session_id;
        sample.scenario_id = "touch_index_0mm";
        sample.cam1_rel_path =
            sorvik::lab::session_frame_rel_path(session.session_id, sample.sample_id + "_cam1.jpg");
        sample.cam1_sha256 = std::string(64, 'a');
        sample.ground_truth.expected_tool = "bare_finger";
        sample.prediction.tracking_mode = "dual_camera";
        sample.errors.failure_reasons = {"false_touch"};
        queue.rejected_sample_ids.push_back(sample.sample_id);
        session.samples.push_back(std::move(sample));
      }
      write_file(root / "sessions" / session.session_id / "session.json",
                 sorvik::lab::write_hitl_session_file(session));
    }
    for (int i = 0; i < 12000; ++i)
      queue.synced_sample_ids.push_back("smp_synced_" + std::to_string(i) + "_12345678");
    for (int i = 0; i < 3600; ++i)
      queue.pending_sample_ids.push_back("smp_pending_" + std::to_string(i) + "_12345678");
    write_file(root / "cloud-upload-queue.json", sorvik::lab::write_cloud_upload_queue_file(queue));
  }
  ~FullStore() {
    std::error_code ec;
    fs::remove_all(data.parent_path(), ec);
  }
  fs::path data;
  sorvik::lab::PersistedCloudUploadQueue queue;
};

FullStore& full_store() {
  static FullStore store;
  return store;
}

void BM_HubStartupFullStore(benchmark::State& state) {
  const fs::path data = full_store().data;
  for (auto _ : state) {
    auto hub = sorvik::lab::HitlFlywheelHub::create(data);
    if (hub->inner().sessions.size() != 60 ||
        hub->inner().cloud_queue.pending_sample_ids.size() != 3600)
      state.SkipWithError("store not loaded whole");
    benchmark::DoNotOptimize(hub);
  }
}
BENCHMARK(BM_HubStartupFullStore)->Unit(benchmark::kMillisecond);

void BM_CommitFullQueueSynced(benchmark::State& state) {
  auto hub = sorvik::lab::HitlFlywheelHub::create(full_store().data);
  auto held = hub->lock();
  for (auto _ : state) {
    if (!hub->commit_cloud_upload_queue(hub->inner().cloud_queue.clone()))
      state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_CommitFullQueueSynced)->Unit(benchmark::kMillisecond);

sorvik::lab::HttpRequest observe_request(std::string body) {
  sorvik::lab::HttpRequest request;
  request.method = "POST";
  request.path = "/api/sorvik/hitl/active-learning/observe";
  request.headers.set("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

// A signal that matches no rule: parse, count, rank and reply, no write.
void BM_ObserveRouteWithoutWrite(benchmark::State& state) {
  sorvik::lab::AppState app;
  app.hitl = sorvik::lab::HitlFlywheelHub::create(full_store().data);
  const auto request = observe_request(R"({"estHeightMm":40,"sheetLostCount":1})");
  for (auto _ : state)
    benchmark::DoNotOptimize(sorvik::lab::api_hitl_active_learning_observe(app, request));
}
BENCHMARK(BM_ObserveRouteWithoutWrite)->Unit(benchmark::kMicrosecond);

// The synced write that a matching signal adds.
void BM_ActiveLearningStateWrite(benchmark::State& state) {
  auto hub = sorvik::lab::HitlFlywheelHub::create(full_store().data);
  auto held = hub->lock();
  for (auto _ : state)
    if (!hub->persist_active_learning()) state.SkipWithError("write failed");
}
BENCHMARK(BM_ActiveLearningStateWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
