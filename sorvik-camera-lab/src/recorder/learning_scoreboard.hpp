#pragma once
// The learning scoreboard: what the recent sessions say about the whole
// interaction pipeline across pages and study modes, as LEARNING-SCOREBOARD.md
// and the learning-summary reply.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/session_diagnostics.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kScoreboardSessions = 25;

struct LearningScoreboard {
  std::uint64_t sessions = 0;
  std::uint64_t triggers = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t adjacent_switches = 0;
  std::uint64_t corrections = 0;
  std::uint64_t bursts = 0;
  std::uint64_t oscillations = 0;
  std::uint64_t tracking_drops = 0;
  std::uint64_t finger_switches = 0;
  std::uint64_t blocked_gestures = 0;
  std::uint64_t near_misses = 0;
  std::uint64_t voice_chats = 0;
  std::uint64_t grades = 0;
  double ane_median_ms = 0;
  CountMap top_zones;
  CountMap near_miss_zones;
  CountMap confused_pairs;
  CountMap mode_counts;
  std::vector<std::string> strengths;
  std::vector<std::string> improvements;
};

// Sums sessions into a scoreboard.
class ScoreboardTally {
 public:
  // One session taken into account; `events_text` is its event log, or
  // nothing when the log could not be read (the session then has no mode).
  void add_session(const SessionDiagnostics& diagnostics,
                   const std::optional<std::string>& events_text);
  // The totals with the median, strengths and improvements.
  LearningScoreboard finish() const;

 private:
  LearningScoreboard board_;
  std::vector<double> latencies_;
};

// Entries by count, highest first; equal counts by key.
std::vector<std::pair<std::string, std::uint64_t>> ranked_entries(const CountMap& map);

std::string learning_scoreboard_text(const LearningScoreboard& board);

}  // namespace sorvik::lab
