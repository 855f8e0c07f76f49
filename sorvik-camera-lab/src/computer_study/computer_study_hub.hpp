#pragma once
// The computer-study hub: every sheet's deck and the order sheets are
// offered in, fixed at start-up and read without locking, and behind one
// lock the learner's saved study state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "computer_study/deck_builder.hpp"
#include "computer_study/sheet_map_table.hpp"
#include "computer_study/study_progress.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

// The sheets offered first, in this order; other decks follow by page tag.
inline constexpr std::array<std::uint32_t, 22> kPreferredSheetOrder = {
    4, 16, 17, 18, 19, 29, 30, 31, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 20, 21, 22, 23};

// What the pages show of one sheet's progress.
struct SheetStudyProgressView {
  std::vector<std::string> cards_explored;  // the deck's explored cards, ascending
  std::vector<std::string> quizzes_solved;
  std::uint32_t matches_completed = 0;
  std::uint64_t active_match_board_id = 1;
  std::vector<std::string> active_matched_pairs;
  std::vector<std::string> writing_completed;
  std::uint32_t stars_earned = 0;
  std::uint32_t best_streak = 0;
  std::uint8_t completion_pct = 0;
  std::uint64_t last_studied_at_ms = 0;

  static SheetStudyProgressView for_deck(const ComputerStudyDeck& deck,
                                         const SheetStudyProgress& progress);
  Json to_json() const;
};

// Weighted share of the deck done: flashcards 25, quizzes 30, a completed
// match board 20, writing 25, over the parts the deck has; 0 to 100.
std::uint8_t compute_completion_pct(const ComputerStudyDeck& deck,
                                    const SheetStudyProgress& progress);

// The unlock record as sent (confidence null when not finite).
Json unlocked_sheet_json(const UnlockedSheetRecord& unlock);

class ComputerStudyHub {
 public:
  // Never fails: sheets without a deck are left out, and a progress file
  // that cannot be used gives fresh progress (a rejected one is kept aside).
  ComputerStudyHub(const std::filesystem::path& data_dir, const SheetMapTable& sheet_maps);

  const std::filesystem::path& progress_path() const { return progress_path_; }
  const std::vector<std::uint32_t>& sheet_order() const { return sheet_order_; }
  const std::map<std::uint32_t, DeckEntry>& decks() const { return decks_; }
  const DeckEntry* find_deck(std::uint32_t page_tag) const;

  // The study status of every sheet, in sheet order.
  Json status_snapshot() const;
  // The same for a caller that holds the lock (or works on a copy).
  Json build_status_snapshot_locked(const ComputerStudyPersistedState& state) const;
  // One sheet's deck, progress view and unlock record; the error is the message.
  Result<Json> get_deck_payload(std::uint32_t page_tag) const;
  // The art files the decks' flashcards point to, ascending.
  std::set<std::string> required_art_filenames() const;

  ComputerStudyPersistedState state_copy() const;

 private:
  std::filesystem::path progress_path_;
  std::vector<std::uint32_t> sheet_order_;
  std::map<std::uint32_t, DeckEntry> decks_;
  mutable std::mutex mutex_;
  ComputerStudyPersistedState state_;
};

}  // namespace sorvik::lab
