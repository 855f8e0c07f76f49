#pragma once
// The learner's saved study progress: the record, its file format, how a
// read file is repaired, and the atomic save.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::string_view kProgressFileName = "computer-study-progress.json";
inline constexpr std::string_view kWayPaperDirect = "paper_direct";
inline constexpr std::string_view kWayComputerKey = "computer_key";
inline constexpr std::string_view kUnlockManualSelect = "manual_select";
inline constexpr std::string_view kUnlockPaperCameraKey = "paper_camera_key";
inline constexpr std::uint32_t kMaxAnchorCount = 16;

struct UnlockedSheetRecord {
  std::uint32_t page_tag_id = 0;
  std::uint64_t unlocked_at_ms = 0;
  std::string unlock_method;
  std::uint32_t anchor_count = 0;
  float confidence = 0;
  std::uint32_t unlock_count = 0;
  bool paper_key_bonus_awarded = false;
};

struct SheetStudyProgress {
  std::set<std::string, std::less<>> cards_explored;
  std::set<std::string, std::less<>> quizzes_solved;
  std::uint32_t matches_completed = 0;
  std::uint64_t active_match_board_id = 0;
  std::set<std::string, std::less<>> active_matched_pairs;
  std::set<std::string, std::less<>> writing_completed;
  std::uint32_t stars_earned = 0;
  std::uint32_t best_streak = 0;
  std::uint8_t completion_pct = 0;
  std::uint64_t last_studied_at_ms = 0;
};

struct ComputerStudyPersistedState {
  std::string active_learning_way{kWayPaperDirect};
  std::uint32_t active_page_tag_id = 4;
  bool auto_pause_cam_after_unlock = true;
  std::uint64_t progress_revision = 0;
  std::uint32_t current_streak = 0;
  std::uint32_t best_streak = 0;
  std::uint32_t total_stars = 0;
  std::uint32_t total_key_unlocks = 0;
  std::uint64_t total_interactions = 0;
  std::map<std::uint32_t, UnlockedSheetRecord> unlocked_sheets;
  std::map<std::uint32_t, SheetStudyProgress> sheet_progress;

  // The record with every value in its accepted range; `known_tags` are the
  // page tags that have a deck.
  static ComputerStudyPersistedState normalized(ComputerStudyPersistedState state,
                                                const std::set<std::uint32_t>& known_tags);
};

// Reads the file's text strictly: any key twice, a wrong type, a value out of
// range, a map key that is no page tag or a missing required field refuses it.
Result<ComputerStudyPersistedState> parse_persisted_state(std::string_view text);

// The file's text: the record's keys in order, two-space indent, no newline.
std::string serialize_persisted_state(const ComputerStudyPersistedState& state);

// Writes the state to `target` atomically and durably, through the temporary
// file "<name>.json.tmp.<pid>.<seq>" beside it (seq counts from 1 per process).
Status persist_state_file(const std::filesystem::path& target,
                          const ComputerStudyPersistedState& state);

}  // namespace sorvik::lab
