// The corpus miner's own work per frame: reading and deleting the frame, the
// track and hand rules, two presence trackers, the timeline, the fusion and
// the hub's store. Frames come from a stand-in for ffmpeg and faces from the
// scripted fake helper; the time spent inside both is measured and left out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corpus_miner/corpus_miner.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/json.hpp"

namespace {
namespace fs = std::filesystem;
using namespace sorvik;
using namespace sorvik::lab;
using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes `frames` copies of one JPEG through ffmpeg's output pattern.
class FrameWriter final : public CommandRunner {
 public:
  FrameWriter(std::string jpeg, int frames, Clock::duration& spent)
      : jpeg_(std::move(jpeg)), frames_(frames), spent_(spent) {}
  Result<ProcessResult> run(const ProcessSpec& command) override {
    const auto start = Clock::now();
    const fs::path dir = fs::path(command.args.back()).parent_path();
    for (int n = 1; n <= frames_; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%06d.jpg", n);
      std::ofstream(dir / name, std::ios::binary) << jpeg_;
    }
    spent_ += Clock::now() - start;
    return ProcessResult{.exit_code = 0};
  }

 private:
  std::string jpeg_;
  int frames_;
  Clock::duration& spent_;
};

Json face_at(Json face, double centre) {
  const double dx =
      centre - (face["bbox"]["x"].get<double>() + face["bbox"]["w"].get<double>() / 2);
  face["bbox"]["x"] = face["bbox"]["x"].get<double>() + dx;
  for (auto& [key, value] : face.items())
    if (value.is_array())
      for (auto& point : value) point["x"] = point["x"].get<double>() + dx;
  return face;
}

void BM_MinerOverheadPerFrame(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const fs::path fixtures = SORVIK_FIXTURE_DIR;
  const fs::path root =
      fs::temp_directory_path() / ("corpus-miner-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "corpus");
  fs::create_directories(root / "tmp");
  std::ofstream(root / "corpus" / "clip.mp4") << "x";
  Json face = Json::parse(read_all(fixtures / "corpus_miner" / "astronaut_face.json"));
  Json reply{{"ok", true},
             {"elapsedMs", 1.0},
             {"imageWidth", 640},
             {"imageHeight", 480},
             {"rawFaces", {face_at(face, 0.3), face_at(face, 0.7)}},
             {"rawHands", Json::array()}};
  std::ofstream(root / "script.json") << Json{{"presenceDaemon", {{{"reply", reply}}}}}.dump();
  ::setenv("SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY, 1);
  ::setenv("KAVRANO_FAKE_HELPER_SCRIPT", (root / "script.json").c_str(), 1);
  ::setenv("SORVIK_FFMPEG_BIN", "/bin/true", 1);

  Clock::duration outside{};
  corpus_miner::MinerServices services;
  services.runner = std::make_shared<FrameWriter>(
      read_all(fixtures / "kavrano-apple-vision" / "astronaut_640x480.jpg"), frames, outside);
  services.temp_dir = root / "tmp";
  services.presence = [&](std::span<const std::uint8_t> image) {
    const auto start = Clock::now();
    auto result = sorvik_apple_vision::track_presence_fast(image);
    outside += Clock::now() - start;
    return result;
  };
  CorpusMinerConfig config;
  config.input_path = root / "corpus";
  config.adult_consented = true;
  config.fps = 10;

  double overhead_ms = 0;
  double throughput = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "data");
    auto hub = LessonIntelligenceHub::create(root / "data");
    fs::create_directories(root / "data" / "lab-sessions");
    outside = {};
    state.ResumeTiming();
    const auto start = Clock::now();
    auto report = corpus_miner::mine_video_corpus(config, *hub, services);
    const auto total = Clock::now() - start;
    if (!report || report->frames_analyzed != static_cast<std::uint64_t>(frames) ||
        !report->video_errors.empty()) {
      state.SkipWithError("the run did not analyse every frame");
      break;
    }
    overhead_ms += std::chrono::duration<double, std::milli>(total - outside).count() / frames;
    throughput += report->fps_throughput;
    ++runs;
  }
  if (runs > 0) {
    state.counters["overhead_ms_per_frame"] = overhead_ms / static_cast<double>(runs);
    state.counters["fpsThroughput"] = throughput / static_cast<double>(runs);
  }
  sorvik_apple_vision::drop_daemons_for_test();
  fs::remove_all(root);
}
BENCHMARK(BM_MinerOverheadPerFrame)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
