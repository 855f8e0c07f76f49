#include "corpus_miner/corpus_miner.hpp"

namespace sorvik::lab::corpus_miner {

Result<CorpusMiningReport> mine_video_corpus(const CorpusMinerConfig&, LessonIntelligenceHub&) {
  return fail("The video-corpus miner is not available in this build.");
}

}  // namespace sorvik::lab::corpus_miner
