// One guided capture with two 1280 × 720 camera frames and hand hints:
// intake, evaluation and the synced writes, and the session list over a
// full store. Percentiles are reported as counters (milliseconds).
//
// lock_ms is the capture less its intake (decoding, normalising and hand
// hints, all before the hub lock), so it bounds the time the lock is held;
// sync_ms is the same five synced writes (two frames, session.json, queue,
// active-learning file) done alone, the share of the lock spent on disk.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "hitl_flywheel/hitl_evaluation.hpp"
#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_upload_queue.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"

namespace {

using namespace sorvik::lab;
namespace fs = std::filesystem;
namespace kit = sorvik_cv_testkit;
using Clock = std::chrono::steady_clock;

// The anchor (640, 360) is the centre of the 1280 × 720 frame, so the tilt changes the view of the
// sheet while the aim stays put. Cam 1 uses 0 degrees and Cam 2 uses 40.
std::vector<std::uint8_t> camera_jpeg(double tilt_deg) {
  const auto page = kit::render_a5_sheet({.page_tag_id = 40}, 8);
  kit::ViewPose pose;
  pose.anchor_px = {640, 360};
  pose.px_per_mm = 3.2;
  pose.tilt_x_deg = tilt_deg;
  const auto image = kit::project_page(page, kit::view_homography(pose), 1280, 720);
  return *sorvik_image::encode_jpeg(image.bytes(), 1280, 720, sorvik_image::PixelLayout::rgba, 85);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's list in capture order. The list must not be
// empty, because size() - 1 would wrap. With 240 values, p = 0.5 picks index 120; the min matters
// for p = 1, where 240 is brought back to the last index, 239.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

struct Frames {
  std::string cam1;
  std::string cam2;
  std::vector<std::uint8_t> cam1_bytes;
  std::vector<std::uint8_t> cam2_bytes;
};

// Rendering and encoding happen once, on the first call, and later calls share the result.
// BM_CaptureSample makes that first call while timing is paused, so the cost stays out of its
// figures.
const Frames& frames() {
  static const Frames f = [] {
    Frames out;
    out.cam1_bytes = camera_jpeg(0);
    out.cam2_bytes = camera_jpeg(40);
    out.cam1 = "data:image/jpeg;base64," + sorvik::encode_base64(out.cam1_bytes);
    out.cam2 = "data:image/jpeg;base64," + sorvik::encode_base64(out.cam2_bytes);
    return out;
  }();
  return f;
}

HitlClientContext hinted_context() {
  HitlClientContext context;
  context.cam1_hands_hint = std::vector{make_synthetic_side_hand(0.45)};
  context.cam2_hands_hint = std::vector{make_synthetic_side_hand(0.72)};
  context.cam1_tip_mm = HitlPair{74, 105};
  return context;
}

void BM_CaptureSample(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "hitl-capture-bench";
  // The path is the same on each run, so files left by an interrupted run must go before the hub
  // opens the directory, or the store would not start empty.
  fs::remove_all(dir);
  auto hub = HitlFlywheelHub::create(dir);
  std::vector<double> total, intake, sync;
  std::string session_id;
  for (auto _ : state) {
    state.PauseTiming();
    // The empty check comes first because back() is invalid while there is no session. Moving on
    // at 60 samples bounds the size of session.json; with one sample added per capture, the 240
    // iterations fill four sessions.
    if (session_id.empty() || hub->inner().sessions.back().samples.size() >= 60)
      session_id = *sorvik::json_string(*hub->start_session({}, "bench"), "sessionId");
    HitlCaptureSampleRequest request;
    request.session_id = session_id;
    request.scenario_id = "hover_index_10mm";
    request.cam1_jpeg_base64 = frames().cam1;
    request.cam2_jpeg_base64 = frames().cam2;
    request.client_context = hinted_context();
    state.ResumeTiming();

    // The library reports a mean over the passes, while percentiles need each capture's own
    // duration, hence a second clock around the same call.
    const auto start = Clock::now();
    auto outcome = hub->capture_sample(std::move(request), std::nullopt, "bench");
    total.push_back(ms_since(start));
    // Stopping here leaves total one entry longer than intake and sync, which is why the pairing
    // loop below checks both lengths.
    if (!outcome) {
      state.SkipWithError(outcome.error().chain().c_str());
      break;
    }

    state.PauseTiming();
    // The intake alone: both frames decoded and normalised.
    const auto intake_start = Clock::now();
    // The results are dereferenced unchecked because the capture just above has already succeeded
    // with these same two strings.
    auto b1 = decode_jpeg_base64_input("cam1JpegBase64", frames().cam1);
    auto n1 = validate_and_normalize_jpeg_bytes(*b1, "cam1JpegBase64");
    auto b2 = decode_jpeg_base64_input("cam2JpegBase64", frames().cam2);
    auto n2 = validate_and_normalize_jpeg_bytes(*b2, "cam2JpegBase64");
    intake.push_back(ms_since(intake_start));
    // The five synced writes at their real sizes.
    const fs::path scratch = dir / "scratch";
    // Read after the capture, so the text includes the new sample and grows as the session fills.
    // Both texts are built before sync_start, which keeps serialisation out of the disk figure.
    const HitlSessionRecord& session = hub->inner().sessions.back();
    const std::string session_text = write_hitl_session_file(session);
    const std::string queue_text = write_cloud_upload_queue_file(hub->inner().cloud_queue);
    const auto sync_start = Clock::now();
    // The view borrows the JPEG bytes without copying them, so n1 and n2 have to outlive the
    // writes.
    auto as_text = [](const std::vector<std::uint8_t>& b) {
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    (void)write_atomic_secret_0600(scratch / "a.jpg", as_text(n1->jpeg_bytes));
    (void)write_atomic_secret_0600(scratch / "b.jpg", as_text(n2->jpeg_bytes));
    (void)write_atomic_secret_0600(scratch / "session.json", session_text);
    (void)write_atomic_secret_0600(scratch / "queue.json", queue_text);
    (void)write_atomic_secret_0600(scratch / "al.json", "{}");
    sync.push_back(ms_since(sync_start));
    state.ResumeTiming();
  }
  std::vector<double> lock;
  // Entries at the same index belong to the same capture. The two durations come from separate
  // runs of the intake, so noise can make the difference negative: a total of 50 ms against an
  // intake of 52 ms is recorded as 0.
  for (std::size_t i = 0; i < total.size() && i < intake.size(); ++i)
    lock.push_back(std::max(0.0, total[i] - intake[i]));
  if (!total.empty()) {
    state.counters["p50_ms"] = percentile(total, 0.5);
    state.counters["p95_ms"] = percentile(total, 0.95);
    state.counters["lock_p50_ms"] = percentile(lock, 0.5);
    state.counters["lock_p95_ms"] = percentile(lock, 0.95);
    state.counters["intake_p50_ms"] = percentile(intake, 0.5);
    state.counters["sync_p50_ms"] = percentile(sync, 0.5);
  }
  // The hub is released before its directory is deleted, so it is not left open over missing
  // files.
  hub.reset();
  fs::remove_all(dir);
}
// A fixed count keeps the percentiles comparable between runs. With 240 captures, the p95 is the
// value at index 228 of the sorted list, with 11 slower captures above it.
BENCHMARK(BM_CaptureSample)->Iterations(240)->Unit(benchmark::kMillisecond);

void BM_SessionList(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "hitl-list-bench";
  fs::remove_all(dir);
  auto hub = HitlFlywheelHub::create(dir);
  // One real capture, copied into 60 sessions × 60 samples held in memory.
  const std::string id = *sorvik::json_string(*hub->start_session({}, "bench"), "sessionId");
  HitlCaptureSampleRequest request;
  request.session_id = id;
  request.scenario_id = "hover_index_10mm";
  request.cam1_jpeg_base64 = frames().cam1;
  request.cam2_jpeg_base64 = frames().cam2;
  request.client_context = hinted_context();
  const HitlSampleRecord sample =
      hub->capture_sample(std::move(request), std::nullopt, "b")->sample;
  HitlSessionRecord session = hub->inner().sessions.back();
  // The copies share one sample and one session id, and they are put straight into the hub's
  // memory, so the 3,600 samples cost one capture and no further writes.
  session.samples.assign(60, sample);
  hub->inner().sessions.assign(60, session);
  // The arguments are 20 and 60; the larger equals the number of sessions held.
  const std::size_t limit = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Turning the JSON into text is part of the timed work, as well as building it.
    std::string body = hub->sessions_list_json(limit).dump();
    benchmark::DoNotOptimize(body);
  }
  hub.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SessionList)->Arg(20)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
