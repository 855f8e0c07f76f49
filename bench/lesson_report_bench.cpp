// The lesson report and the manager overview over a 10,000-line segments
// journal (about 12 MB, 50 lessons) with four live lessons whose open blocks
// have seen frames. Peak resident memory is reported before and after.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"

namespace {

namespace fs = std::filesystem;
namespace li = sorvik::lab::lesson_intelligence;
using sorvik::lab::LessonIntelligenceHub;

constexpr int kLines = 10'000;
constexpr int kLessons = 50;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Fixture {
  fs::path dir;
  std::shared_ptr<LessonIntelligenceHub> hub;
  std::uintmax_t journal_bytes = 0;

  Fixture() {
    unsetenv("SORVIK_APPLE_VISION_BIN");
    sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
    dir = fs::temp_directory_path() / ("lesson-report-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    hub = LessonIntelligenceHub::create(dir);
    fs::create_directories(hub->segments_path().parent_path());
    std::ofstream out(hub->segments_path(), std::ios::binary);
    for (int i = 0; i < kLines; ++i) {
      li::LessonSegmentRecord r;
      r.segment_id = "seg-lesson" + std::to_string(i % kLessons) + "-block-" + std::to_string(i);
      r.lesson_id = "lesson" + std::to_string(i % kLessons);
      r.platform = "kavrano-sorvik";
      r.language = "en";
      r.org_id = i % 3 == 0 ? "acme" : "other";
      r.course_id = "course" + std::to_string(i % 7);
      r.block_id = "block-" + std::to_string(i % 12);
      r.activity_type = i % 2 ? "drill" : "reading";
      r.planned_duration_ms = 60'000;
      r.recorded_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
      r.duration_ms = 50'000 + static_cast<std::uint64_t>(i % 30) * 1000;
      r.frame_count = 1500;
      r.attention_screen_ratio = 0.512;
      r.attention_paper_ratio = 0.231;
      r.attention_away_ratio = 0.117;
      r.mean_perclos = 0.143;
      r.speaking_or_mouthing_ratio = 0.27;
      r.mean_viseme_score = 0.68;
      r.mean_engagement_proxy = 0.51;
      r.mean_confusion_friction = 0.22;
      r.confusion_friction_peaks = static_cast<std::uint64_t>(i % 3);
      r.hand_raise_count = 2;
      r.mean_writing_cadence_spm = 31.5;
      r.mean_stroke_hesitation_ms = 420.5;
      r.active_speech_ms = 9000;
      r.silent_shadowing_ms = 2000;
      r.active_writing_ms = 4000;
      r.retry_count = 1;
      for (int k = 0; k < 40; ++k) r.hand_raise_response_latencies_ms.push_back(1000 + k * 37);
      r.confidence = 0.8;
      r.verdict = "steady_participation";
      out << li::segment_journal_line(r) << "\n";
    }
    out.close();
    journal_bytes = fs::file_size(hub->segments_path());
    for (int live = 0; live < 4; ++live) {
      li::LessonStartRequest start;
      start.lesson_id = "lesson" + std::to_string(live);
      start.ephemeral_consent = true;
      (void)hub->start_lesson(start, false);
      for (int f = 0; f < 20; ++f) {
        li::PresenceFrameRequest frame;
        frame.lesson_id = start.lesson_id;
        (void)hub->ingest_frame(std::move(frame), false);
      }
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LessonReport(benchmark::State& state) {
  Fixture& f = fixture();
  const long before = peak_rss_kib();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto reply = f.hub->lesson_report("lesson1");
    segments = reply["segmentCount"].get<std::size_t>();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["journal_MB"] = static_cast<double>(f.journal_bytes) / 1e6;
  state.counters["peak_rss_KiB_before"] = static_cast<double>(before);
  state.counters["peak_rss_KiB_after"] = static_cast<double>(peak_rss_kib());
}
BENCHMARK(BM_LessonReport)->Unit(benchmark::kMillisecond);

void BM_ManagerOverview(benchmark::State& state) {
  Fixture& f = fixture();
  const long before = peak_rss_kib();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto reply = f.hub->manager_overview(std::nullopt, std::nullopt);
    segments = reply["segmentCount"].get<std::size_t>();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["peak_rss_KiB_before"] = static_cast<double>(before);
  state.counters["peak_rss_KiB_after"] = static_cast<double>(peak_rss_kib());
}
BENCHMARK(BM_ManagerOverview)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
