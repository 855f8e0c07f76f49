#pragma once
// The video-corpus miner: its options, its report and the mining entry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/process.hpp"

namespace sorvik_apple_vision {
struct FastPresenceResult;
}

namespace sorvik::lab {

class LessonIntelligenceHub;
struct CloudTransport;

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

// What the miner reaches outside itself. Empty members are the real ones;
// tests and benchmarks replace them from code.
struct MinerServices {
  std::shared_ptr<CommandRunner> runner;                               // runs ffmpeg
  std::function<Result<std::string>(std::size_t n_bytes)> random_hex;  // frame dir suffix
  std::optional<std::filesystem::path> temp_dir;  // the system temporary directory
  std::function<Result<sorvik_apple_vision::FastPresenceResult>(std::span<const std::uint8_t>)>
      presence;                                     // track_presence_fast
  const CloudTransport* cloud_transport = nullptr;  // the sync's lookup and connection
};

// How long one video's frame extraction may run.
inline constexpr std::chrono::minutes kFfmpegTimeLimit{30};
// Largest frame file read back; ffmpeg's 480-line JPEGs are far smaller.
inline constexpr std::size_t kMaxFrameBytes = 16 << 20;
// A frame told busy is asked again, this many times in all, a pause apart;
// a frame still busy then ends its video's harvest with this error, and
// nothing of that video is recorded.
inline constexpr int kPresenceTries = 4;
inline constexpr std::chrono::milliseconds kPresenceRetryPause{200};
inline constexpr std::string_view kPresenceStayedBusy =
    "presence tracking stayed busy; nothing of the video was recorded";

// The first regular file among SORVIK_FFMPEG_BIN (trimmed), the Homebrew
// and /usr/local locations and each PATH folder's "ffmpeg".
std::optional<std::filesystem::path> resolve_ffmpeg_binary();

// A regular file (links followed) not named with a leading dot whose
// extension is mp4, mov, m4v, mkv or webm in any ASCII case.
bool is_supported_video_file(const std::filesystem::path& path);

// Appends the supported videos under dir, depth first in path order; links,
// dot folders and unreadable entries are passed over.
void collect_videos_recursive(const std::filesystem::path& dir,
                              std::vector<std::filesystem::path>& out);

// The frame folder's name part for a video: its stem's ASCII letters, digits,
// '-' and '_', at most 24, "video" when none is left.
std::string frame_dir_stem(const std::filesystem::path& video);

// Owns one video's frame folder and removes it, contents and all, when dropped.
class TempFrameDirGuard {
 public:
  explicit TempFrameDirGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  TempFrameDirGuard(TempFrameDirGuard&& other) noexcept : dir_(std::move(other.dir_)) {
    other.dir_.clear();
  }
  TempFrameDirGuard& operator=(TempFrameDirGuard&&) = delete;
  TempFrameDirGuard(const TempFrameDirGuard&) = delete;
  TempFrameDirGuard& operator=(const TempFrameDirGuard&) = delete;
  ~TempFrameDirGuard();
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

struct ExtractedFrames {
  TempFrameDirGuard dir;
  std::vector<std::filesystem::path> frames;  // the JPEG files, in path order
};

// Makes the video's private frame folder and fills it with ffmpeg's frames at
// `fps`; the error is the video error text.
std::expected<ExtractedFrames, std::string> extract_video_frames_with_ffmpeg(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& video, double fps,
    const MinerServices& services = {});

// Mines the videos under the input path into presence vectors stored through
// the hub. Fails with a message the command line prints as its JSON error.
Result<CorpusMiningReport> mine_video_corpus(const CorpusMinerConfig& config,
                                             LessonIntelligenceHub& hub,
                                             const MinerServices& services = {});

// Pushes the hub's unsynced samples (at most 16 batches of 64) and pulls the
// cloud's model, one request at a time on the calling thread. Returns the
// key-sorted summary; no failure ends the run.
Json run_cli_corpus_miner(LessonIntelligenceHub& hub, const std::string& cloud_base_url,
                          const std::optional<std::string>& ingest_key,
                          const CloudTransport& transport);

}  // namespace corpus_miner
}  // namespace sorvik::lab
