// The study hub's changes: grading interactions, unlocking sheets, starting
// boards and sheets over, and the learner's preferences.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "computer_study/answer_grading.hpp"
#include "computer_study/computer_study_hub.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Counted in characters, not bytes: it is the limit handed to utf8_prefix.
constexpr std::size_t kTypedAnswerMaxChars = 1200;
// Stars for finishing a match board, indexed by the boards finished before it: the first pays 2,
// the second and third 1 each, later ones nothing.
constexpr std::uint32_t kBoardBonus[] = {2, 1, 1};
constexpr std::uint32_t kPaperKeyBonus = 2;

// Folds an absent field and a blank one into nullopt and trims the rest, so " c1 " finds the id
// "c1" and "  " is reported as missing.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string unknown_page(std::uint32_t tag) {
  return "Unknown Leafmark pageTagId #" + std::to_string(tag) + ".";
}

// Starts with the closing quote of an id the caller has already opened in its message.
std::string on_page(std::uint32_t tag) {
  return "' on pageTagId #" + std::to_string(tag) + ".";
}

// Board ids start at 1, so a stored 0 is read as 1.
std::uint64_t board_of(const SheetStudyProgress& progress) {
  return std::max<std::uint64_t>(progress.active_match_board_id, 1);
}

// The total is always recomputed from the sheet records, never adjusted by a delta, so it also
// falls correctly when a sheet is started over. It stops at the integer maximum instead of
// wrapping.
std::uint32_t sum_of_stars(const ComputerStudyPersistedState& state) {
  std::uint32_t total = 0;
  for (const auto& [tag, progress] : state.sheet_progress)
    total = saturating_add(total, progress.stars_earned);
  return total;
}

SheetStudyProgress fresh_sheet(std::uint64_t board) {
  SheetStudyProgress progress;
  progress.active_match_board_id = board;
  return progress;
}

// The float the page meant; past the float range it is infinite, as a
// float reader would see it.
float narrow_to_f32(double value) {
  // FLT_MAX is 0x1.fffffep127 and the next step would be 2^128. A tie between them rounds to even,
  // which is infinity, hence >= in the test below.
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway past FLT_MAX rounds to infinity
  if (std::isnan(value)) return NAN;
  if (std::fabs(value) >= kOverflow) return value > 0 ? INFINITY : -INFINITY;
  // Values between FLT_MAX and the threshold are pulled down to FLT_MAX before the cast, so the
  // conversion never sees a number outside the float range.
  return static_cast<float>(std::clamp(value, -double{FLT_MAX}, double{FLT_MAX}));
}

// What one branch of grade_interaction decided, gathered for the shared bookkeeping and the reply.
// The defaults describe a wrong answer without stars, so a branch sets only what differs. The
// string_view members own nothing and need text that outlives the reply, such as the literals
// passed to set_mascot.
struct Outcome {
  std::string title;
  std::string speak;
  std::string sub;
  std::string lang;
  std::string_view mascot_state;
  std::string_view mascot_effect;
  std::string_view sfx;
  // Filled only by a correct quiz answer; otherwise the reply carries null.
  std::optional<std::string> correct_choice_id;
  std::uint32_t stars_delta = 0;
  bool is_correct = false;
  std::uint8_t score_pct = 0;
  // When true, a correct outcome lengthens the streak and a wrong one clears it; when false the
  // streak is left alone.
  bool counts_toward_streak = false;
  // The match kinds' fields.
  bool match = false;
  std::uint64_t matched_pair_count = 0;
  std::uint64_t total_pair_count = 0;
  std::uint64_t active_match_board_id = 0;
  bool board_completed = false;
  // Set for a request naming an already finished board and for a pair already matched on the
  // current one.
  bool stale_duplicate = false;
};

void set_mascot(Outcome& o, std::string_view state, std::string_view effect, std::string_view sfx) {
  o.mascot_state = state;
  o.mascot_effect = effect;
  o.sfx = sfx;
}

// Reads streaks, total and revision from the state it is given, so the caller must pass the
// committed state and still hold the lock. The milestone is either JSON null or a string.
Json reply_of(const Outcome& o, const ComputerStudyPersistedState& state, std::uint32_t tag,
              std::string_view kind, const SheetStudyProgressView& view, const Json& milestone) {
  Json reply{{"bestStreak", state.best_streak},
             {"correctChoiceId", o.correct_choice_id ? Json(*o.correct_choice_id) : Json(nullptr)},
             {"currentStreak", state.current_streak},
             {"feedbackLang", o.lang},
             {"feedbackSpeak", o.speak},
             {"feedbackSub", o.sub},
             {"feedbackTitle", o.title},
             {"isCorrect", o.is_correct},
             {"kind", kind},
             {"mascotEffect", o.mascot_effect},
             {"mascotState", o.mascot_state},
             {"milestoneReached", milestone},
             {"ok", true},
             {"pageTagId", tag},
             {"progress", view.to_json()},
             {"progressRevision", state.progress_revision},
             {"scorePct", o.score_pct},
             {"sfx", o.sfx},
             {"starsDelta", o.stars_delta},
             {"totalStars", state.total_stars}};
  // Other kinds leave these keys out entirely rather than sending zeros.
  if (o.match) {
    reply["activeMatchBoardId"] = o.active_match_board_id;
    reply["boardCompleted"] = o.board_completed;
    reply["matchedPairCount"] = o.matched_pair_count;
    reply["staleDuplicate"] = o.stale_duplicate;
    reply["totalPairCount"] = o.total_pair_count;
  }
  return reply;
}

}  // namespace

// A clock reading before the Unix epoch becomes 0; a plain cast would turn -1 into a huge unsigned
// time.
std::uint64_t ComputerStudyHub::now_ms() const {
  const std::int64_t ms = clock_->unix_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Each kind's branch validates its ids, edits a copy of the state and fills an Outcome; the shared
// tail then updates streak, completion, totals and revision, saves the copy and only then makes it
// current. A failing return at any point drops the copy, so neither memory nor reply shows half an
// interaction.
Result<Json> ComputerStudyHub::grade_interaction(ComputerGradeRequest request) {
  const std::uint32_t tag = request.page_tag_id;
  const DeckEntry* entry = find_deck(tag);
  if (entry == nullptr) return fail(unknown_page(tag));
  const ComputerStudyDeck& deck = entry->deck;
  // Matches "vi" as well as regional forms such as "vi-VN"; every other language gets the English
  // texts.
  const bool vi = deck.language.starts_with("vi");
  auto text = [vi](std::string_view vi_text, std::string_view en_text) {
    return std::string(vi ? vi_text : en_text);
  };
  const std::string kind(trim_unicode(request.kind));
  const std::uint64_t now = now_ms();

  // Held through the save and the building of the reply, so each request starts from the state the
  // previous one committed and revisions rise one at a time.
  std::lock_guard lock(mutex_);
  ComputerStudyPersistedState next = state_;
  // Looked up before anything is inserted. For a new sheet this iterator stays end() even after
  // sheet_record() adds the entry, so had_record must be tested before it is dereferenced.
  const auto existing = next.sheet_progress.find(tag);
  const bool had_record = existing != next.sheet_progress.end();
  // Completion as it stood before this request; without it lesson_complete would be announced
  // again on every later interaction with a finished sheet.
  const bool was_incomplete = !had_record || existing->second.completion_pct < 100;
  // Creates the sheet's record on first use and returns the same one afterwards. Map entries do
  // not move on insertion, so references from separate calls stay valid and name the same record.
  auto sheet_record = [&]() -> SheetStudyProgress& {
    auto [it, inserted] = next.sheet_progress.try_emplace(tag);
    if (inserted) it->second.active_match_board_id = 1;
    return it->second;
  };

  Outcome o;
  o.lang = vi ? std::string(kLangVietnamese) : std::string(kLangEnglish);
  if (kind == "flashcard_explore") {
    const auto item_id = present(request.item_id);
    if (!item_id) return fail("Missing itemId for flashcard_explore.");
    const auto card = std::find_if(deck.flashcards.begin(), deck.flashcards.end(),
                                   [&](const StudyFlashcard& c) { return c.id == *item_id; });
    if (card == deck.flashcards.end())
      return fail("Unknown flashcard itemId '" + *item_id + on_page(tag));
    SheetStudyProgress& sheet = sheet_record();
    // The set insert reports whether the card is new, so the first look pays one star and later
    // looks pay none. Exploring never touches the streak.
    o.stars_delta = sheet.cards_explored.insert(card->id).second ? 1 : 0;
    sheet.stars_earned = saturating_add(sheet.stars_earned, o.stars_delta);
    sheet.last_studied_at_ms = now;
    o.title = card->front_title;
    o.speak = card->speak_text;
    // A meaning "ghost" with the tone note "falling" reads "ghost (falling)"; without a note the
    // meaning stands alone.
    o.sub = card->tone_note.empty() ? card->back_meaning
                                    : card->back_meaning + " (" + card->tone_note + ")";
    o.is_correct = true;
    o.score_pct = 100;
    set_mascot(o, "reading", "book", "flip");
  } else if (kind == "quiz_choice") {
    const auto choice_id = present(request.choice_id);
    if (!choice_id) return fail("Missing choiceId for quiz_choice.");
    const auto choice_it = entry->quiz_choices.find(*choice_id);
    if (choice_it == entry->quiz_choices.end())
      return fail("Unknown quiz choiceId '" + *choice_id + on_page(tag));
    const InternalQuizChoice& choice = choice_it->second;
    // The group is an optional cross-check: absent or blank is accepted, but a group that
    // contradicts the choice is refused before anything changes.
    if (const auto group = present(request.quiz_group); group && *group != choice.quiz_group)
      return fail("choiceId '" + *choice_id + "' does not belong to quizGroup '" + *group +
                  on_page(tag));
    SheetStudyProgress& sheet = sheet_record();
    sheet.last_studied_at_ms = now;
    o.speak = choice.feedback_speak;
    o.sub = choice.feedback_sub;
    o.counts_toward_streak = true;
    if (choice.is_correct) {
      // Stars are tied to the group, not the choice: the first correct answer in a group pays 2
      // and any further one 0, though it still lengthens the streak.
      o.stars_delta = sheet.quizzes_solved.insert(choice.quiz_group).second ? 2 : 0;
      sheet.stars_earned = saturating_add(sheet.stars_earned, o.stars_delta);
      o.title = text("Chính xác!", "Correct!");
      o.correct_choice_id = choice.id;
      o.is_correct = true;
      o.score_pct = 100;
      set_mascot(o, "celebrate", "confetti", "correct");
    } else {
      o.title = text("Thử lại nha!", "Nice try — give it another shot!");
      set_mascot(o, "encourage", "bulb", "encourage");
    }
  } else if (kind == "match_pair" || kind == "match_reset") {
    if (!request.match_board_id) return fail("Missing matchBoardId for " + kind + ".");
    const std::uint64_t board = *request.match_board_id;
    const auto left = present(request.left_pair_id);
    const auto right = present(request.right_pair_id);
    // A match_pair with the reset flag and neither id is a plain reset. With either id present it
    // stays a pair attempt, and then both ids are required.
    const bool is_reset = kind == "match_reset" || (request.reset_match_board && !left && !right);
    const StudyMatchPair* pair = nullptr;
    if (!is_reset) {
      if (!left) return fail("Missing leftPairId for match_pair.");
      if (!right) return fail("Missing rightPairId for match_pair.");
      const auto left_it = entry->match_pairs.find(*left);
      if (left_it == entry->match_pairs.end())
        return fail("Unknown leftPairId '" + *left + on_page(tag));
      if (!entry->match_pairs.contains(*right))
        return fail("Unknown rightPairId '" + *right + on_page(tag));
      // Points into the deck entry and stays null for a reset, so only the pair path may use it.
      pair = &left_it->second;
    }
    // The board in play before this request; a sheet without a record is on board 1.
    const std::uint64_t active = had_record ? board_of(existing->second) : 1;
    // With board 3 active, 0 and 4 are refused, 1 and 2 are answered as replays and 3 is played.
    if (board == 0 || board > active)
      return fail("Invalid matchBoardId " + std::to_string(board) + " on pageTagId #" +
                  std::to_string(tag) + " (active board is " + std::to_string(active) + ").");
    const std::uint64_t n = deck.match_pairs.size();
    o.match = true;
    o.total_pair_count = n;
    if (board < active) {
      // A replay from a finished board: answered, never applied.
      const bool reset_like = kind == "match_reset" || request.reset_match_board;
      const SheetStudyProgressView view =
          SheetStudyProgressView::for_deck(deck, had_record ? existing->second : fresh_sheet(1));
      // left and right are sure to hold values when reset_like is false, because both were checked
      // above; the short circuit keeps a reset from reading empty optionals.
      o.is_correct = !reset_like && *left == *right;
      o.score_pct = o.is_correct ? 100 : 0;
      o.title = text("Ván nối cặp này đã hoàn thành!", "This match board is already complete!");
      o.speak = text("Ván này đã được tính điểm rồi. Bấm chơi lại để mở ván mới nha!",
                     "This board was already scored. Start a fresh board to play again!");
      o.sub = text("Yêu cầu trùng lặp từ ván cũ đã được bỏ qua (0 sao cộng thêm).",
                   "Duplicate submission from a completed board ignored (0 extra stars).");
      o.stale_duplicate = true;
      o.board_completed = !reset_like;
      // A replayed pair reports its old board as full, while a replayed reset reports the pairs
      // matched on the board now in play.
      o.matched_pair_count = reset_like ? view.active_matched_pairs.size() : n;
      o.active_match_board_id = active;
      set_mascot(o, "idle", "sparkles", reset_like ? "flip" : "match");
      // Leaves before the shared tail, so a replay adds no interaction, star or revision and
      // writes no file. It is answered from state_, since next was never changed.
      return reply_of(o, state_, tag, kind, view, nullptr);
    }
    SheetStudyProgress& sheet = sheet_record();
    if (is_reset) {
      // Moving to a new id, not just clearing the pairs, sends late requests for the old board
      // into the replay branch above.
      sheet.active_match_board_id = saturating_add(active, 1);
      sheet.active_matched_pairs.clear();
      sheet.last_studied_at_ms = now;
      o.title = text("Ván nối cặp mới đã sẵn sàng!", "Fresh match board ready!");
      o.speak = text("Bắt đầu ván nối cặp mới nha!", "Let's start a fresh match board!");
      o.sub = vi ? "Hãy nối đủ " + std::to_string(n) + " cặp thẻ."
                 : "Match all " + std::to_string(n) + " pairs on this board.";
      o.is_correct = true;
      o.active_match_board_id = sheet.active_match_board_id;
      set_mascot(o, "idle", "sparkles", "flip");
    } else {
      // A pair sent with the reset flag opens the next board first and is then applied there: with
      // board 2 active, the pair lands on board 3.
      if (request.reset_match_board) {
        sheet.active_matched_pairs.clear();
        sheet.active_match_board_id = saturating_add(active, 1);
      }
      sheet.last_studied_at_ms = now;
      // Both halves of a pair share one id, so a match is simple equality.
      if (*left == *right) {
        const bool is_new = sheet.active_matched_pairs.insert(*left).second;
        // Judged against the deck's own pairs rather than the size of the set, so a saved id the
        // deck does not list cannot fill a board. The n > 0 test matters because all_of is true
        // for an empty range.
        const bool completed =
            n > 0 &&
            std::all_of(deck.match_pairs.begin(), deck.match_pairs.end(), [&](const auto& p) {
              return sheet.active_matched_pairs.contains(p.pair_id);
            });
        o.speak = pair->speak_text;
        o.sub = pair->left_text + " <-> " + pair->right_text;
        o.is_correct = true;
        o.score_pct = 100;
        if (completed) {
          const std::uint32_t done = sheet.matches_completed;
          // done is the count before this board: 0 pays 2, 2 pays 1, 3 or more pays nothing.
          o.stars_delta = done < std::size(kBoardBonus) ? kBoardBonus[done] : 0;
          sheet.matches_completed = saturating_add(done, 1);
          sheet.stars_earned = saturating_add(sheet.stars_earned, o.stars_delta);
          // The finished board is closed at once, so a repeat of the winning request names an
          // older board and earns no second bonus.
          sheet.active_matched_pairs.clear();
          // Starts from the record, not from active, because the reset flag may already have
          // advanced the id in this call.
          sheet.active_match_board_id = saturating_add(board_of(sheet), 1);
          o.title = text("Hoàn thành nối cặp xuất sắc!", "All pairs matched!");
          o.counts_toward_streak = true;
          // Taken from the deck because the matched set has just been emptied.
          o.matched_pair_count = n;
          o.board_completed = true;
          set_mascot(o, "celebrate", "confetti", "celebrate");
        } else {
          o.title = text("Nối đúng rồi!", "Great match!");
          // Sending an already matched pair again counts as correct but does not lengthen the
          // streak, so one pair cannot be repeated to reach a milestone.
          o.counts_toward_streak = is_new;
          o.stale_duplicate = !is_new;
          o.matched_pair_count = sheet.active_matched_pairs.size();
          set_mascot(o, "laugh", "sparkles", "match");
        }
      } else {
        o.title = text("Chưa khớp — thử cặp khác nha!", "Not a match yet — try another pair!");
        o.speak = text("Cặp này chưa khớp nhau, bạn thử nối lại với ô khác coi nha!",
                       "Those two do not match yet. Try pairing it with another card!");
        o.sub = text("Đọc kỹ nghĩa của từng thẻ rồi nối lại nha.",
                     "Read both cards closely and try another match.");
        // A mismatch clears the streak but keeps the pairs already matched on this board.
        o.counts_toward_streak = true;
        o.matched_pair_count = sheet.active_matched_pairs.size();
        set_mascot(o, "encourage", "question", "encourage");
      }
      // After a completed board this is already the next board's id, the one the page has to send
      // from now on.
      o.active_match_board_id = board_of(sheet);
    }
  } else if (kind == "writing_submit") {
    const auto box_id = present(request.box_id);
    if (!box_id) return fail("Missing boxId for writing_submit.");
    const auto meta = entry->writing_meta.find(*box_id);
    if (meta == entry->writing_meta.end())
      return fail("Unknown writing boxId '" + *box_id + on_page(tag));
    // Only the cut answer is kept, and only for the grader.
    const std::string answer(
        utf8_prefix(request.typed_answer.value_or(std::string()), kTypedAnswerMaxChars));
    request.typed_answer.reset();
    // Graded before the record is touched; the grader sees the cut text, so anything past the
    // limit cannot affect the score.
    AnswerGrade grade = grade_writing_answer(tag, deck.language, meta->second, answer);
    SheetStudyProgress& sheet = sheet_record();
    sheet.last_studied_at_ms = now;
    if (grade.is_correct) {
      // A box pays its 3 stars once; later correct answers in it pay nothing but still count
      // toward the streak.
      o.stars_delta = sheet.writing_completed.insert(meta->first).second ? 3 : 0;
      sheet.stars_earned = saturating_add(sheet.stars_earned, o.stars_delta);
      set_mascot(o, "celebrate", "confetti", "celebrate");
    } else {
      set_mascot(o, "encourage", "bulb", "encourage");
    }
    o.title = std::move(grade.feedback_title);
    o.speak = std::move(grade.feedback_speak);
    o.sub = std::move(grade.feedback_sub);
    // The grader's language replaces the deck default set at the top, as its feedback need not
    // follow the deck's language.
    o.lang = std::move(grade.feedback_lang);
    o.is_correct = grade.is_correct;
    o.score_pct = grade.score_pct;
    o.counts_toward_streak = true;
  } else {
    return fail("Unsupported computer-study interaction kind '" + kind + "'.");
  }

  // Shared tail for every accepted interaction except a board replay. The branches have already
  // changed the record, which the completion and star totals below depend on.
  SheetStudyProgress& sheet = sheet_record();
  if (o.counts_toward_streak) {
    if (o.is_correct) {
      next.current_streak = saturating_add(next.current_streak, 1);
      next.best_streak = std::max(next.best_streak, next.current_streak);
      // The running streak spans sheets: four right answers on one sheet and a fifth on another
      // put 5 in the second sheet's best.
      sheet.best_streak = std::max(sheet.best_streak, next.current_streak);
    } else {
      next.current_streak = 0;
    }
  }
  next.total_interactions = saturating_add(next.total_interactions, 1);
  next.active_page_tag_id = tag;
  // Must come after the branch's edits and before the milestone test and the view, which both read
  // it.
  sheet.completion_pct = compute_completion_pct(deck, sheet);
  next.total_stars = sum_of_stars(next);
  next.progress_revision = saturating_add(next.progress_revision, 1);
  Json milestone = nullptr;
  // Finishing the sheet outranks a streak: if the same answer is also the third in a row, only
  // lesson_complete is reported.
  if (sheet.completion_pct == 100 && was_incomplete) {
    milestone = "lesson_complete";
  } else if (o.is_correct && o.counts_toward_streak) {
    if (next.current_streak == 10) milestone = "streak_10";
    if (next.current_streak == 5) milestone = "streak_5";
    if (next.current_streak == 3) milestone = "streak_3";
  }
  // sheet refers into next, so the view is built before next is moved from.
  const SheetStudyProgressView view = SheetStudyProgressView::for_deck(deck, sheet);
  // Saving comes before the swap: if the write fails, state_ keeps its old contents and revision
  // and the caller gets the error.
  if (auto saved = persist_state_file(progress_path_, next); !saved) return fail(saved.error().chain());
  state_ = std::move(next);
  return reply_of(o, state_, tag, kind, view, milestone);
}

// Sends a match_reset for the board now in play through grade_interaction, so a reset counts as an
// interaction and is saved like any other.
Result<Json> ComputerStudyHub::reset_match_board(std::uint32_t page_tag) {
  if (find_deck(page_tag) == nullptr) return fail(unknown_page(page_tag));
  std::uint64_t board = 1;
  {
    // Covers the lookup only, since grade_interaction takes the same mutex itself.
    std::lock_guard lock(mutex_);
    if (auto it = state_.sheet_progress.find(page_tag); it != state_.sheet_progress.end())
      board = board_of(it->second);
  }
  ComputerGradeRequest request;
  request.page_tag_id = page_tag;
  request.kind = "match_reset";
  // If another request finishes this board before the call below locks, the id is older than the
  // active one and the reset is answered as a replay; the board that request opened stays in play.
  request.match_board_id = board;
  request.reset_match_board = true;
  return grade_interaction(std::move(request));
}

// Replaces the sheet's record with a blank one. The sheet's stars leave the total, while its
// unlock record and the overall streaks stay as they are.
Result<Json> ComputerStudyHub::reset_sheet_progress(std::uint32_t page_tag) {
  const DeckEntry* entry = find_deck(page_tag);
  if (entry == nullptr) return fail(unknown_page(page_tag));
  std::lock_guard lock(mutex_);
  ComputerStudyPersistedState next = state_;
  const auto it = next.sheet_progress.find(page_tag);
  // The id moves on instead of returning to 1: with board 3 active the new record starts on 4, so
  // late requests for board 3 are not played on it.
  const std::uint64_t board =
      it == next.sheet_progress.end() ? 1 : saturating_add(board_of(it->second), 1);
  next.sheet_progress.insert_or_assign(page_tag, fresh_sheet(board));
  next.total_stars = sum_of_stars(next);
  next.progress_revision = saturating_add(next.progress_revision, 1);
  if (auto saved = persist_state_file(progress_path_, next); !saved) return fail(saved.error().chain());
  state_ = std::move(next);
  return Json{
      {"ok", true},
      {"progressRevision", state_.progress_revision},
      {"pageTagId", page_tag},
      {"progress",
       SheetStudyProgressView::for_deck(entry->deck, state_.sheet_progress.at(page_tag)).to_json()},
      {"totalStars", state_.total_stars}};
}

// Records an unlock by paper key or manual choice, pays the paper bonus at most once per unlock
// record and makes the sheet the active one. As in grading, a copy is edited, saved and then
// swapped in.
Result<Json> ComputerStudyHub::unlock_with_key(const UnlockLessonRequest& request) {
  const std::uint32_t tag = request.page_tag_id;
  const DeckEntry* entry = find_deck(tag);
  if (entry == nullptr) return fail(unknown_page(tag));
  const std::string method(trim_unicode(request.unlock_method));
  if (method != kUnlockPaperCameraKey && method != kUnlockManualSelect)
    return fail("Invalid unlockMethod '" + method +
                "': expected 'paper_camera_key' or 'manual_select'.");
  const bool paper = method == kUnlockPaperCameraKey;
  const std::uint32_t anchors = std::min(request.anchor_count.value_or(0), kMaxAnchorCount);
  const float raw = narrow_to_f32(request.confidence.value_or(0));
  // Infinity and NaN become 0, not full confidence: 1.7 gives 1, -0.2 gives 0, and 1e39, infinite
  // as a float, gives 0.
  const float confidence = std::isfinite(raw) ? std::clamp(raw, 0.0f, 1.0f) : 0.0f;
  const std::uint64_t now = now_ms();

  std::lock_guard lock(mutex_);
  ComputerStudyPersistedState next = state_;
  auto [unlock_it, is_first] = next.unlocked_sheets.try_emplace(tag);
  UnlockedSheetRecord& unlock = unlock_it->second;
  // Read before the flag is updated below. A sheet first chosen by hand still earns 2 stars on its
  // first paper unlock; a second paper unlock earns none.
  const bool bonus_due = paper && (is_first || !unlock.paper_key_bonus_awarded);
  unlock.page_tag_id = tag;
  // The time, method, anchors and confidence describe the latest unlock, not the first.
  unlock.unlocked_at_ms = now;
  unlock.unlock_method = method;
  unlock.anchor_count = anchors;
  unlock.confidence = confidence;
  unlock.unlock_count = is_first ? 1 : saturating_add(unlock.unlock_count, 1);
  // Once set, the flag stays set: a later manual choice must not clear it, or the next paper
  // unlock would pay again.
  unlock.paper_key_bonus_awarded = unlock.paper_key_bonus_awarded || paper;
  const std::uint32_t bonus = bonus_due ? kPaperKeyBonus : 0;
  if (paper) next.total_key_unlocks = saturating_add(next.total_key_unlocks, 1);
  next.active_page_tag_id = tag;
  if (request.switch_to_computer_way) next.active_learning_way = kWayComputerKey;
  // The bonus is stored in the sheet's progress, creating it if needed, because the total is
  // summed from those records alone.
  auto [sheet_it, created] = next.sheet_progress.try_emplace(tag);
  SheetStudyProgress& sheet = sheet_it->second;
  if (created) sheet.active_match_board_id = 1;
  sheet.stars_earned = saturating_add(sheet.stars_earned, bonus);
  sheet.last_studied_at_ms = now;
  sheet.completion_pct = compute_completion_pct(entry->deck, sheet);
  const SheetStudyProgressView view = SheetStudyProgressView::for_deck(entry->deck, sheet);
  next.total_stars = sum_of_stars(next);
  next.progress_revision = saturating_add(next.progress_revision, 1);
  // unlock refers into next, so its JSON, like the view, is made before the move.
  const Json unlocked = unlocked_sheet_json(unlock);
  if (auto saved = persist_state_file(progress_path_, next); !saved) return fail(saved.error().chain());
  state_ = std::move(next);

  const std::string n = std::to_string(tag);
  // A manual choice never asks for the camera to rest; a paper unlock does so only when the saved
  // preference is on.
  const bool rest_camera = paper && state_.auto_pause_cam_after_unlock;
  std::string message_vi, message_en;
  if (!paper) {
    message_vi = "Đã chọn trang #" + n + " trên máy tính! Quiblo sẵn sàng đồng hành cùng bạn.";
    message_en = "Loaded Sheet #" + n + " on Computer Study! Quiblo is ready to learn with you.";
  } else if (rest_camera) {
    message_vi = "Mở khóa trang #" + n +
                 " bằng giấy thành công! Quiblo đã nạp bài học và cho camera nghỉ ngơi.";
    message_en = "Paper Key #" + n +
                 " unlocked! Quiblo loaded your interactive lesson and rested the camera.";
  } else {
    message_vi =
        "Mở khóa trang #" + n + " bằng giấy thành công! Quiblo đã sẵn sàng học trên máy tính.";
    message_en =
        "Paper Key #" + n + " unlocked! Quiblo has loaded your interactive computer lesson.";
  }
  return Json{{"ok", true},
              {"progressRevision", state_.progress_revision},
              {"pageTagId", tag},
              {"unlockMethod", method},
              {"isFirstUnlock", is_first},
              {"shouldRestCamera", rest_camera},
              {"bonusStars", bonus},
              {"deck", deck_to_json(entry->deck)},
              {"progress", view.to_json()},
              {"unlocked", unlocked},
              {"totalStars", state_.total_stars},
              {"currentStreak", state_.current_streak},
              {"mascotReaction",
               {{"state", "celebrate"},
                {"effect", "starburst"},
                {"sfx", "keyUnlock"},
                {"messageVi", std::move(message_vi)},
                {"messageEn", std::move(message_en)}}}};
}

// Absent fields keep their current values. An invalid learning way fails before the swap, so a
// camera setting in the same request is not applied either. Even an empty request saves and raises
// the revision.
Result<Json> ComputerStudyHub::update_preferences(const ComputerPreferencesRequest& request) {
  std::lock_guard lock(mutex_);
  ComputerStudyPersistedState next = state_;
  if (request.active_learning_way) {
    const std::string way(trim_unicode(*request.active_learning_way));
    if (way != kWayPaperDirect && way != kWayComputerKey)
      return fail("Invalid activeLearningWay '" + way +
                  "': expected 'paper_direct' or 'computer_key'.");
    next.active_learning_way = way;
  }
  if (request.auto_pause_cam_after_unlock)
    next.auto_pause_cam_after_unlock = *request.auto_pause_cam_after_unlock;
  next.progress_revision = saturating_add(next.progress_revision, 1);
  if (auto saved = persist_state_file(progress_path_, next); !saved) return fail(saved.error().chain());
  state_ = std::move(next);
  // Runs with the lock still held, so the snapshot matches the revision just saved.
  return build_status_snapshot_locked(state_);
}

}  // namespace sorvik::lab
