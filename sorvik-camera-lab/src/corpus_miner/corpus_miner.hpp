#pragma once
// The video-corpus miner: its options, its report and the mining entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

class LessonIntelligenceHub;

struct CorpusMinerConfig {
  std::filesystem::path input_path;
  std::optional<std::uint64_t> max_videos;
  std::string language = "en";
  std::optional<std::filesystem::path> whisper_dir;
  double fps = 3.0;
  bool adult_consented = false;
  bool sync_cloud = false;
};

struct CorpusMiningReport {
  bool ok = false;
  std::uint64_t videos_discovered = 0;
  std::uint64_t videos_processed = 0;
  std::uint64_t frames_analyzed = 0;
  std::uint64_t elapsed_ms = 0;
  double fps_throughput = 0;
  std::uint64_t harvested_viseme_vectors = 0;
  std::uint64_t harvested_reaction_vectors = 0;
  std::uint64_t raw_frames_retained = 0;
  std::string model_version;
  std::string language;
  bool commercial_safe = false;
  bool zero_gpu_cost = false;
  double sample_weight = 0;
  std::uint64_t whisper_sidecars_matched = 0;
  std::uint64_t tracks_observed = 0;
  std::optional<Json> cloud_sync;
  std::vector<std::string> video_errors;

  static constexpr auto json_fields() {
    using R = CorpusMiningReport;
    return std::tuple{
        json_field("ok", &R::ok),
        json_field("videosDiscovered", &R::videos_discovered),
        json_field("videosProcessed", &R::videos_processed),
        json_field("framesAnalyzed", &R::frames_analyzed),
        json_field("elapsedMs", &R::elapsed_ms),
        json_field("fpsThroughput", &R::fps_throughput),
        json_field("harvestedVisemeVectors", &R::harvested_viseme_vectors),
        json_field("harvestedReactionVectors", &R::harvested_reaction_vectors),
        json_field("rawFramesRetained", &R::raw_frames_retained),
        json_field("modelVersion", &R::model_version),
        json_field("language", &R::language),
        json_field("commercialSafe", &R::commercial_safe),
        json_field("zeroGpuCost", &R::zero_gpu_cost),
        json_field("sampleWeight", &R::sample_weight),
        json_field("whisperSidecarsMatched", &R::whisper_sidecars_matched),
        json_field("tracksObserved", &R::tracks_observed),
        json_field_omit_empty("cloudSync", &R::cloud_sync),
        json_field_omit_empty("videoErrors", &R::video_errors),
    };
  }
};

namespace corpus_miner {

// The first regular file among SORVIK_FFMPEG_BIN (trimmed), the Homebrew
// and /usr/local locations and each PATH folder's "ffmpeg".
std::optional<std::filesystem::path> resolve_ffmpeg_binary();

// Mines the videos under the input path into presence vectors stored through
// the hub. Fails with a message the command line prints as its JSON error.
Result<CorpusMiningReport> mine_video_corpus(const CorpusMinerConfig& config,
                                             LessonIntelligenceHub& hub);

}  // namespace corpus_miner
}  // namespace sorvik::lab
