#pragma once
// The manager overview's rollup of segment records, and the stored journal's
// share of it kept between calls: each call reads only the lines appended
// since the last one instead of parsing the whole journal again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lesson_intelligence/lesson_journal.hpp"
#include "lesson_intelligence/lesson_records.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab::lesson_intelligence {

// A double as a whole count: 0 for NaN and below 1, the largest value past it.
inline std::uint64_t to_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// Adds to a count that stops at its largest value instead of wrapping.
inline void add_to(std::uint64_t& total, std::uint64_t value) {
  total = saturating_add(total, value);
}

// Course, lesson, block and activity of a heatmap row.
using BlockKey = std::tuple<std::string, std::string, std::string, std::string>;

struct BlockRollup {
  std::uint64_t exposures = 0;
  std::uint64_t duration_sum_ms = 0;
  std::uint64_t max_planned_ms = 0;
  double friction_weight = 0;
  double friction_weighted_sum = 0;
  double hesitation_sum_ms = 0;
  std::uint64_t hesitation_samples = 0;
  std::uint64_t retry_total = 0;
  double viseme_sum = 0;
  std::uint64_t viseme_samples = 0;

  // The floating sums depend on the order records are added in.
  void add(const LessonSegmentRecord& r);
  bool operator==(const BlockRollup&) const = default;
};

// The overview's sums that do not depend on the order of the records.
struct OverviewSums {
  std::uint64_t kept = 0;
  std::uint64_t instructional_ms = 0;
  std::uint64_t hand_raises = 0;
  std::uint64_t teacher_talk_ms = 0;
  std::uint64_t learner_speech_ms = 0;
  std::uint64_t learner_shadowing_ms = 0;
  std::uint64_t learner_practice_ms = 0;
  std::vector<std::uint64_t> latencies_ms;  // in no particular order

  void add(const LessonSegmentRecord& r);
  void merge(const OverviewSums& other);
  bool operator==(const OverviewSums&) const = default;
};

struct OverviewFold {
  OverviewSums sums;
  std::map<BlockKey, BlockRollup> blocks;

  void add(const LessonSegmentRecord& r);
};

struct OverviewFilter {
  std::optional<std::string> org;
  std::optional<std::string> course;

  bool keeps(const LessonSegmentRecord& r) const;
};

// The journal's records folded once, grouped so that any filter's fold is
// put together from whole groups in the order the records were added. It
// holds about max_bytes at most; a journal that needs more is folded line by
// line on every call, as if nothing were kept.
class StoredOverviewSummary {
 public:
  static constexpr std::size_t kMaxBytes = 32 * 1024 * 1024;
  explicit StoredOverviewSummary(std::size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // The fold of the journal's records that pass the filter, in file order.
  // The caller holds the journal's file lock.
  OverviewFold fold(const std::filesystem::path& journal, const OverviewFilter& filter);

 private:
  struct Block {
    BlockRollup all;
    std::map<std::string, BlockRollup> by_org;  // ASCII lower-case org
  };

  void clear();
  void add(const LessonSegmentRecord& r);

  std::mutex mutex_;
  JournalFollower follower_;
  // By ASCII lower-case course and org: the filters compare ignoring case.
  std::map<std::pair<std::string, std::string>, OverviewSums> sums_;
  std::map<BlockKey, Block> blocks_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  bool oversized_ = false;
};

}  // namespace sorvik::lab::lesson_intelligence
