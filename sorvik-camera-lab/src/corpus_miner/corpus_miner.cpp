#include "corpus_miner/corpus_miner.hpp"

#include <system_error>

#include "sorvik_common/text.hpp"

namespace sorvik::lab::corpus_miner {

std::optional<std::filesystem::path> resolve_ffmpeg_binary() {
  std::vector<std::filesystem::path> candidates;
  if (auto given = env_var("SORVIK_FFMPEG_BIN"); given && !trim_unicode(*given).empty())
    candidates.emplace_back(std::string(trim_unicode(*given)));
  candidates.emplace_back("/opt/homebrew/bin/ffmpeg");
  candidates.emplace_back("/usr/local/bin/ffmpeg");
  if (auto path = env_var("PATH")) {
    std::string_view rest = *path;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) candidates.push_back(std::filesystem::path(std::string(dir)) / "ffmpeg");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Result<CorpusMiningReport> mine_video_corpus(const CorpusMinerConfig&, LessonIntelligenceHub&) {
  return fail("The video-corpus miner is not available in this build.");
}

}  // namespace sorvik::lab::corpus_miner
