// The HITL evaluation of one dual capture and the regression replay over a
// stored dataset. Run with --benchmark_filter to pick one; one thread each.
//
// BM_RegressionRun reports per_sample_ms = (run - golden) / samples; the
// golden cases alone are BM_GoldenCases, and BM_RegressionLockedStep is the
// part of a run done under the hub lock (scrub, log append, list update).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hitl_flywheel/hitl_evaluation.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_golden.hpp"
#include "hitl_flywheel/hitl_records.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "journal/jsonl_journal.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"

namespace {

using namespace sorvik::lab;
namespace fs = std::filesystem;
namespace kit = sorvik_cv_testkit;

// One half of a 1280 × 720 dual capture: 640 × 360 looking at the sheet.
NormalizedJpeg capture_half(double tilt_deg) {
  // The anchor (320, 180) is the centre of the 640 × 360 half, so a tilted view still looks at the
  // same point of the sheet.
  const auto page = kit::render_a5_sheet({.page_tag_id = 40}, 6);
  kit::ViewPose pose;
  pose.anchor_px = {320, 180};
  pose.px_per_mm = 1.6;
  pose.tilt_x_deg = tilt_deg;
  const auto image = kit::project_page(page, kit::view_homography(pose), 640, 360);
  std::vector<std::uint8_t> rgb;
  // Copies three bytes out of each four, dropping alpha to suit the rgb layout given to the
  // encoder: 230,400 pixels shrink from 921,600 bytes to 691,200.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    rgb.insert(rgb.end(), image.pixels.begin() + i, image.pixels.begin() + i + 3);
  auto jpeg = sorvik_image::encode_jpeg(rgb, 640, 360, sorvik_image::PixelLayout::rgb, 90);
  // Going through the real intake yields both the normalised bytes and their digest, which
  // dataset_dir later stores side by side.
  return std::move(*validate_and_normalize_jpeg_bytes(*jpeg, "cam"));
}

sorvik_cv::ScoredHandTouch pointing_hand() {
  sorvik_cv::ScoredHandTouch hand = make_synthetic_side_hand(0.55);
  hand.wrist = sorvik_cv::Point2Norm{0.6, 0.8};
  return hand;
}

// Answers with success and an empty list, so the hub gets a valid result for a frame without a
// helper process being started. Hands therefore have to come from the stored samples.
const HandTrackSeam kNoHelper = [](std::span<const std::uint8_t>) {
  return sorvik::Result<std::vector<sorvik_cv::ScoredHandTouch>>(
      std::vector<sorvik_cv::ScoredHandTouch>{});
};

void BM_EvaluateDualFrame(benchmark::State& state) {
  const NormalizedJpeg cam1 = capture_half(0);
  const NormalizedJpeg cam2 = capture_half(25);
  HitlClientContext context;
  context.cam1_hands_hint = std::vector{pointing_hand()};
  context.cam2_hands_hint = std::vector{make_synthetic_side_hand(0.6)};
  // Both hints were set just above, so dereferencing the optionals is valid. The same hands are
  // passed as stored hands and as client hints.
  const StoredHands hands{*context.cam1_hands_hint, *context.cam2_hands_hint};
  SessionCvTrackers trackers;
  for (auto _ : state) {
    // The trackers live across passes, so what one evaluation carries over is cleared first;
    // otherwise later passes would start from a different state than the first.
    trackers.clear_carried_side_state();
    auto result =
        evaluate_dual_frame_sample(cam1, &cam2, hands, context, std::nullopt, true, 10, trackers);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EvaluateDualFrame)->Unit(benchmark::kMillisecond);

void BM_GoldenCases(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_golden_seed_regression_suite());
}
BENCHMARK(BM_GoldenCases)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kSessions = 10;
constexpr int kSamplesPerSession = 60;

// Built once per process and shared by both regression benchmarks, including repeated calls while
// the library settles an iteration count. Whatever an earlier run left at this path is removed
// before building.
fs::path dataset_dir() {
  static const fs::path dir = [] {
    const fs::path root = fs::temp_directory_path() / "sorvik-hitl-eval-bench";
    fs::remove_all(root);
    const NormalizedJpeg cam1 = capture_half(0);
    const NormalizedJpeg cam2 = capture_half(25);
    // Ten sessions of 60 samples make 600 samples, but each session holds just two frame files
    // that its samples all refer to, so the dataset has 20 JPEGs on disk.
    for (int s = 0; s < kSessions; ++s) {
      HitlSessionRecord session;
      session.session_id = "bench_session_" + std::to_string(s);
      session.started_at_ms = s;
      session.max_touch_height_mm = 10;
      const fs::path frames =
          root / "lab-sessions" / "hitl-dataset" / "sessions" / session.session_id / "frames";
      fs::create_directories(frames);
      // The stream is a temporary, so the file is flushed and closed at the end of the statement,
      // before a hub can read it.
      std::ofstream(frames / "cam1.jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(cam1.jpeg_bytes.data()), cam1.jpeg_bytes.size());
      std::ofstream(frames / "cam2.jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(cam2.jpeg_bytes.data()), cam2.jpeg_bytes.size());
      for (int i = 0; i < kSamplesPerSession; ++i) {
        HitlSampleRecord sample;
        sample.sample_id = "sample_" + std::to_string(i);
        sample.session_id = session.session_id;
        sample.scenario_id = "touch_index_0mm";
        sample.ts_ms = i;
        sample.cam1_rel_path = session_frame_rel_path(session.session_id, "cam1.jpg");
        // The digest was computed over the same normalised bytes written to cam1.jpg above, so
        // record and file agree; the same holds for Cam 2.
        sample.cam1_sha256 = cam1.sha256;
        sample.cam2_rel_path = session_frame_rel_path(session.session_id, "cam2.jpg");
        sample.cam2_sha256 = cam2.sha256;
        // The flag goes with the two hand lists below. They matter because kNoHelper would supply
        // no hands for these frames.
        sample.has_cached_hands = true;
        sample.cached_cam1_hands = {pointing_hand()};
        sample.cached_cam2_hands = {make_synthetic_side_hand(0.6)};
        sample.ground_truth.expected_touch = true;
        sample.ground_truth.expected_tool = "any";
        sample.errors.overall_passed = true;
        session.samples.push_back(std::move(sample));
      }
      // The file goes beside the frames directory, in the session's own folder, and is written
      // once its 60 samples are complete.
      std::ofstream(frames.parent_path() / "session.json") << write_hitl_session_file(session);
    }
    return root;
  }();
  return dir;
}

void BM_RegressionRun(benchmark::State& state) {
  // The environment variable and the fallbacks are both cleared before the hub is created, so the
  // result does not depend on a helper installed on the machine.
  unsetenv("SORVIK_APPLE_VISION_BIN");
  sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
  auto hub = HitlFlywheelHub::create(dataset_dir(), {.track_hands = kNoHelper});
  // The golden suite is timed once here, outside the measured loop, as an estimate of the share it
  // takes in each run below.
  const auto golden_start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(run_golden_seed_regression_suite());
  const double golden_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - golden_start)
          .count();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto report = hub->run_regression_suite("bench");
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!report) {
      state.SkipWithError(report.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(report);
  }
  // The iteration count is read after the loop, when the passes have been counted. If a run
  // averages 6,300 ms and the golden cases take 300 ms, the remaining 6,000 ms over 600 samples
  // give 10 ms per sample.
  const double per_run = total_ms / static_cast<double>(state.iterations());
  state.counters["per_sample_ms"] = (per_run - golden_ms) / (kSessions * kSamplesPerSession);
  state.counters["golden_ms"] = golden_ms;
}
// One run already replays 600 samples, so two passes average over 1,200.
BENCHMARK(BM_RegressionRun)->Unit(benchmark::kMillisecond)->Iterations(2);

// What a run does while it holds the hub lock, on a report of this dataset.
void BM_RegressionLockedStep(benchmark::State& state) {
  unsetenv("SORVIK_APPLE_VISION_BIN");
  sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
  auto hub = HitlFlywheelHub::create(dataset_dir(), {.track_hands = kNoHelper});
  // One full replay, outside the timing, provides a report of realistic size for the loop to work
  // on. If it fails there is nothing to measure, so the function returns before the loop.
  auto replayed = hub->run_regression_suite("bench");
  if (!replayed) {
    state.SkipWithError(replayed.error().chain().c_str());
    return;
  }
  const sorvik::Json& report = *replayed;
  const fs::path log = dataset_dir() / "locked-step.jsonl";
  for (auto _ : state) {
    // Taken and released within each pass, so the cost of locking is counted, and held until the
    // list below has been updated.
    auto held = hub->lock();
    // The scrubber consumes its argument by move, so each pass works on a fresh copy and the
    // original report stays whole. The copy is part of the measured time.
    sorvik::Json copy = report;
    copy["reportId"] = hub->inner().next_id("reg", 1);
    sorvik::Json scrubbed = sanitize_json_value_depth(std::move(copy), 0);
    (void)append_jsonl_rotated(log, scrubbed.dump());
    auto& list = hub->inner().regression_reports;
    // The oldest report leaves before the new one is added, so the list does not grow past
    // kMaxRegressionReports however many passes run.
    if (list.size() >= kMaxRegressionReports) list.pop_front();
    list.push_back(scrubbed);
  }
  state.counters["report_bytes"] = static_cast<double>(report.dump().size());
}
BENCHMARK(BM_RegressionLockedStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
