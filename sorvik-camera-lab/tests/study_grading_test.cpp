// The study hub's changes: grading each kind, match boards, streaks and
// milestones, refusals that leave the file alone, failed saves, unlocks,
// resets and preferences.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "computer_study/answer_grading.hpp"
#include "computer_study/computer_study_hub.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// The hub derives its ids from this sheet: hotspot a gives card a, match pair mp_a and quiz
// choices such as qz_p9_q1_a. Three hotspots therefore mean three pairs to a board, and the
// writing box is the one that kGoodAnswer is graded against. Changing a hotspot id here breaks the
// ids written out in the tests below.
constexpr const char* kSheet9 = R"({"language":"en-US","hotspots":[
    {"id":"a","label_vi":"táo","label_en":"apple"},
    {"id":"b","label_vi":"chuối","label_en":"banana"},
    {"id":"c","label_vi":"cam","label_en":"orange"}],
  "handwriting_boxes":[{"id":"hw_9_w","subject":"en","expected_answer":"I like apples and bananas",
    "starter_chips":["I like ..."]}]})";
// A second sheet in another language and without a writing box. It shows that feedback follows the
// sheet's language and that stars on one sheet are kept apart from those on another.
constexpr const char* kSheet10 = R"({"language":"vi-VN","hotspots":[
    {"id":"x","label_vi":"mèo","label_en":"cat"},{"id":"y","label_vi":"chó","label_en":"dog"},
    {"id":"z","label_vi":"gà","label_en":"hen"}]})";
// Holds the full expected sentence of hw_9_w plus two more words, and earns the three stars of the
// box on its first submission.
constexpr const char* kGoodAnswer = "I like apples and bananas very much.";

// Runs a real hub on a temporary folder, so each test can compare three views of the same change:
// the JSON reply, the state in memory and the saved file. Requests go through try_grade, which
// keeps the error, or through grade, which expects success. The fixture's hub can be replaced in
// the middle of a test while folder, clock and sheets live on.
class StudyGrading : public ::testing::Test {
 protected:
  // The sheets must be in the table before the first restart, because the hub is built from it
  // there.
  StudyGrading() {
    table_.emplace("9", Json::parse(kSheet9));
    table_.emplace("10", Json::parse(kSheet10));
    restart();
  }

  // Builds a new hub on the same folder, so whatever it knows of earlier grading was read back
  // from the progress file. The clock has to be handed over again since it belongs to the hub
  // object and not to the folder.
  void restart() {
    hub_ = std::make_unique<ComputerStudyHub>(dir_.path(), table_);
    hub_->set_clock(clock_);
  }

  // Fills in sheet 9 when the body names no sheet, which keeps most cases short. The body is
  // decoded before the hub sees it, so a Result without a value is a refusal or failed save by the
  // hub and not a malformed request.
  Result<Json> try_grade(Json body) {
    if (!body.contains("pageTagId")) body["pageTagId"] = 9;
    return hub_->grade_interaction(decode_record<ComputerGradeRequest>(body).value());
  }
  // A refusal marks the test as failed but does not stop it; the caller then gets a null Json
  // instead of reading a Result that has no value.
  Json grade(Json body) {
    auto reply = try_grade(body);
    EXPECT_TRUE(reply) << body.dump() << " " << reply.error().message();
    return reply ? *reply : Json();
  }
  Json quiz(const char* choice) { return grade({{"kind", "quiz_choice"}, {"choiceId", choice}}); }
  // The board number is passed in rather than looked up, so that a test can address a finished
  // board or repeat a pair on the active one.
  Json pair(const char* left, const char* right, std::uint64_t board, std::uint32_t tag = 9) {
    return grade({{"pageTagId", tag},
                  {"kind", "match_pair"},
                  {"leftPairId", left},
                  {"rightPairId", right},
                  {"matchBoardId", board}});
  }
  // Completes the active board of sheet 9 and returns the last reply.
  Json complete_board() {
    // Read once before the first pair, because the third pair closes the board and moves the
    // active number on. All three pairs must carry the number of the board they belong to.
    const std::uint64_t board = board_of(9);
    pair("mp_a", "mp_a", board);
    pair("mp_b", "mp_b", board);
    return pair("mp_c", "mp_c", board);
  }
  // A sheet without a progress record counts as being on board 1, and a stored 0 is lifted to 1 as
  // well, so the result can be used directly as a matchBoardId.
  std::uint64_t board_of(std::uint32_t tag) {
    const auto state = hub_->state_copy();
    auto it = state.sheet_progress.find(tag);
    return it == state.sheet_progress.end()
               ? 1
               : std::max<std::uint64_t>(1, it->second.active_match_board_id);
  }
  // Returns the raw bytes for before and after comparisons. Reading stops at a limit of 1 MiB, and
  // a failed read gives an empty string.
  std::string file_text() {
    auto text = read_file_bounded(hub_->progress_path(), 1 << 20);
    return text ? *text : std::string();
  }
  // Adds the stars up afresh from the sheet records. Tests hold it against the total in the
  // replies, so a total that drifts away from its parts is noticed.
  std::uint32_t sum_of_stars() {
    std::uint32_t sum = 0;
    for (const auto& [tag, p] : hub_->state_copy().sheet_progress) sum += p.stars_earned;
    return sum;
  }

  // Declared before the hub, so it is destroyed after it and the folder outlives the object that
  // writes into it.
  testing::TempDir dir_{"sorvik-study-grading"};
  // Shared with each hub in turn, so time does not jump back when a test restarts.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  SheetMapTable table_;
  std::unique_ptr<ComputerStudyHub> hub_;
};

// Plays eight steps over two sheets with restarts in between. Stars are paid for the first success
// on an item, while the streak counts each correct quiz or writing answer, paid or not, and cards
// leave it alone.
TEST_F(StudyGrading, StarsStreaksAndTotalsSurviveARestart) {
  struct Step {
    Json body;
    std::uint32_t stars;
    std::uint32_t streak;
    // Set on steps whose successor depends on saved data, such as the streak of 2 that the wrong
    // answer then has to clear.
    bool restart_after;
  };
  // Stars run 1, 0, 2, 0, 0, 3, 0, 1, which makes 7. The streak goes 0, 0, 1, 2, then back to 0 on
  // the wrong choice, then 1, 2, and the card on sheet 10 leaves it at 2. The padded item id and
  // kind show that spaces are trimmed, and a blank quizGroup counts as not given.
  const Step steps[] = {
      {{{"kind", "flashcard_explore"}, {"itemId", "a"}}, 1, 0, false},
      {{{"kind", "flashcard_explore"}, {"itemId", " a "}}, 0, 0, true},
      {{{"kind", " quiz_choice "}, {"choiceId", "qz_p9_q1_a"}, {"quizGroup", "q1"}}, 2, 1, false},
      {{{"kind", "quiz_choice"}, {"choiceId", "qz_p9_q1_a"}, {"quizGroup", "  "}}, 0, 2, true},
      {{{"kind", "quiz_choice"}, {"choiceId", "qz_p9_q2_b"}}, 0, 0, false},
      {{{"kind", "writing_submit"}, {"boxId", "hw_9_w"}, {"typedAnswer", kGoodAnswer}}, 3, 1, true},
      {{{"kind", "writing_submit"}, {"boxId", "hw_9_w"}, {"typedAnswer", kGoodAnswer}},
       0,
       2,
       false},
      {{{"pageTagId", 10}, {"kind", "flashcard_explore"}, {"itemId", "x"}}, 1, 2, true},
  };
  // Counted here independently of the hub. Each accepted step must add exactly one, even when it
  // pays no stars, and a restart must not set it back.
  std::uint64_t revision = 0;
  for (const Step& step : steps) {
    const Json reply = grade(step.body);
    EXPECT_EQ(reply["starsDelta"], step.stars) << step.body.dump();
    EXPECT_EQ(reply["currentStreak"], step.streak) << step.body.dump();
    // The exact best streak is checked after the loop; here it just may not fall below the current
    // one.
    EXPECT_GE(reply["bestStreak"].get<std::uint32_t>(), step.streak);
    EXPECT_EQ(reply["totalStars"], sum_of_stars());
    EXPECT_EQ(reply["progressRevision"], ++revision);
    if (step.restart_after) restart();
  }
  // The state is taken before the extra quiz answers below, which would raise the interaction
  // count beyond 8.
  const auto state = hub_->state_copy();
  EXPECT_EQ(state.total_stars, 7u);
  EXPECT_EQ(state.best_streak, 2u);
  EXPECT_EQ(state.total_interactions, 8u);
  EXPECT_EQ(state.active_page_tag_id, 10u);
  // A wrong quiz answer: no correct id, streak gone, best kept.
  const Json wrong = quiz("qz_p9_q2_c");
  EXPECT_TRUE(wrong["correctChoiceId"].is_null());
  EXPECT_EQ(wrong["isCorrect"], false);
  EXPECT_EQ(wrong["feedbackTitle"], "Nice try — give it another shot!");
  EXPECT_EQ(wrong["bestStreak"], 2u);
  const Json right = quiz("qz_p9_q2_a");
  EXPECT_EQ(right["correctChoiceId"], "qz_p9_q2_a");
  // Board fields belong to match replies; a quiz reply leaves the key out instead of sending
  // false.
  EXPECT_FALSE(right.contains("boardCompleted"));
  // Vietnamese decks speak Vietnamese.
  const Json vi = grade({{"pageTagId", 10}, {"kind", "quiz_choice"}, {"choiceId", "qz_p10_q1_a"}});
  EXPECT_EQ(vi["feedbackTitle"], "Chính xác!");
  EXPECT_EQ(vi["feedbackLang"], "vi-VN");
}

// Follows one sheet from board 1 to board 5. A board number below the active one marks a late
// message, which is answered from the finished board without touching the state.
TEST_F(StudyGrading, BoardsBonusesDuplicatesAndStaleReplays) {
  ASSERT_EQ(hub_->find_deck(9)->deck.match_pairs.size(), 3u);
  // The bonus shrinks with each finished board: 2, 1, 1, then nothing from the fourth on. Practice
  // can go on without limit, but the sheet gains 4 stars from its boards at most here.
  for (std::uint32_t bonus : {2u, 1u, 1u, 0u}) {
    const std::uint64_t board = board_of(9);
    const Json reply = complete_board();
    EXPECT_EQ(reply["starsDelta"], bonus);
    EXPECT_EQ(reply["boardCompleted"], true);
    // The reply to the closing pair already names the next board, with an empty list of matched
    // pairs, so a client can start it without another request.
    EXPECT_EQ(reply["activeMatchBoardId"], board + 1);
    EXPECT_EQ(reply["progress"]["activeMatchedPairs"], Json::array());
    EXPECT_EQ(reply["totalStars"], sum_of_stars());
  }
  EXPECT_EQ(hub_->state_copy().sheet_progress.at(9).matches_completed, 4u);

  // The same pair twice on one board.
  const Json first = pair("mp_a", "mp_a", 5);
  // A repeated pair on the active board is accepted as correct but flagged. It neither lengthens
  // the streak nor counts twice, so a double click costs and earns nothing.
  const Json again = pair("mp_a", "mp_a", 5);
  EXPECT_EQ(first["staleDuplicate"], false);
  EXPECT_EQ(again["staleDuplicate"], true);
  EXPECT_EQ(again["currentStreak"], first["currentStreak"]);
  EXPECT_EQ(again["matchedPairCount"], 1u);
  // A wrong pair does reset the streak, unlike the duplicate just before it.
  const Json miss = pair("mp_a", "mp_b", 5);
  EXPECT_EQ(miss["isCorrect"], false);
  EXPECT_EQ(miss["currentStreak"], 0u);
  EXPECT_EQ(miss["mascotEffect"], "question");

  // A replay from a finished board changes nothing at all.
  const std::string before = file_text();
  // Taken together with the file text, because an unchanged revision shows that nothing was
  // recorded and unchanged bytes show that nothing was altered on disk.
  const auto revision = hub_->state_copy().progress_revision;
  // Boards 2 and 1 are both behind the active board 5. The claim completedAllMatches in the first
  // body must not earn a bonus either, and a late reset must not throw away the pair already
  // matched on board 5.
  for (const Json& body : {Json{{"kind", "match_pair"},
                                {"leftPairId", "mp_a"},
                                {"rightPairId", "mp_a"},
                                {"matchBoardId", 2},
                                {"completedAllMatches", true}},
                           Json{{"kind", "match_reset"}, {"matchBoardId", 1}}}) {
    const Json stale = grade(body);
    EXPECT_EQ(stale["staleDuplicate"], true);
    EXPECT_EQ(stale["starsDelta"], 0u);
    EXPECT_EQ(stale["progressRevision"], revision);
    EXPECT_EQ(stale["activeMatchBoardId"], 5u);
  }
  // The reply describes the finished board, hence 3 matched pairs and boardCompleted, although
  // board 5 holds one pair at this point.
  const Json stale_pair = grade({{"kind", "match_pair"},
                                 {"leftPairId", "mp_a"},
                                 {"rightPairId", "mp_a"},
                                 {"matchBoardId", 1}});
  EXPECT_EQ(stale_pair["isCorrect"], true);
  EXPECT_EQ(stale_pair["boardCompleted"], true);
  EXPECT_EQ(stale_pair["matchedPairCount"], 3u);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(hub_->state_copy().progress_revision, revision);
}

// With the reset flag set, the number of pair ids decides what happens: none means a plain reset,
// one is an incomplete pair and is refused, and two mean a reset followed by a match on the new
// board.
TEST_F(StudyGrading, ResetFlagWithZeroOneOrTwoIds) {
  pair("mp_a", "mp_a", 1);
  const Json reset =
      grade({{"kind", "match_pair"}, {"matchBoardId", 1}, {"resetMatchBoard", true}});
  // A plain reset counts as correct although nothing was matched, which is why the score is 0
  // beside it.
  EXPECT_EQ(reset["isCorrect"], true);
  EXPECT_EQ(reset["scorePct"], 0u);
  EXPECT_EQ(reset["activeMatchBoardId"], 2u);
  EXPECT_EQ(reset["feedbackSub"], "Match all 3 pairs on this board.");
  // The refusal must come before the reset is applied. The next request still addresses board 2
  // and would be out of date if this one had moved the board on.
  auto one = try_grade({{"kind", "match_pair"},
                        {"leftPairId", "mp_a"},
                        {"matchBoardId", 2},
                        {"resetMatchBoard", true}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "Missing rightPairId for match_pair.");
  const Json both = grade({{"kind", "match_pair"},
                           {"leftPairId", "mp_b"},
                           {"rightPairId", "mp_b"},
                           {"matchBoardId", 2},
                           {"resetMatchBoard", true}});
  // Sent for board 2, but the flag opens board 3 first and the pair is entered there. The list
  // therefore holds mp_b alone.
  EXPECT_EQ(both["activeMatchBoardId"], 3u);
  EXPECT_EQ(both["matchedPairCount"], 1u);
  EXPECT_EQ(both["progress"]["activeMatchedPairs"], Json::array({"mp_b"}));
  // The hub's own board reset keeps everything but the board.
  const Json fresh = hub_->reset_match_board(9).value();
  EXPECT_EQ(fresh["kind"], "match_reset");
  EXPECT_EQ(fresh["activeMatchBoardId"], 4u);
  EXPECT_EQ(fresh["progress"]["activeMatchedPairs"], Json::array());
  EXPECT_FALSE(hub_->reset_match_board(99));
}

// Checks when a milestone is named: on the very answer that reaches 3, 5 or 10 in a row, and not
// on the answers between or after.
TEST_F(StudyGrading, MilestonesAtExactStreaksAndLessonCompleteWins) {
  std::vector<Json> seen;
  // Repeats one correct choice. Stars are paid once for it, but the streak still runs from 1 to
  // 11, so entries 2, 4 and 9 of the list are the ones with a milestone.
  for (int i = 0; i < 11; ++i) seen.push_back(quiz("qz_p9_q1_a")["milestoneReached"]);
  const Json n = nullptr;
  EXPECT_EQ(seen, (std::vector<Json>{n, n, "streak_3", n, "streak_5", n, n, n, n, "streak_10", n}));

  quiz("qz_p9_q1_b");  // streak back to 0
  // The cards complete their part of the sheet without moving the streak, so the writing answer
  // below starts it at 1.
  for (const char* card : {"a", "b", "c"}) grade({{"kind", "flashcard_explore"}, {"itemId", card}});
  grade({{"kind", "writing_submit"}, {"boxId", "hw_9_w"}, {"typedAnswer", kGoodAnswer}});  // 1
  pair("mp_a", "mp_a", 1);                                                                 // 2
  // The same milestone was named in the first run above. It is reported again because it depends
  // on the current streak and not on what was reached before.
  EXPECT_EQ(pair("mp_b", "mp_b", 1)["milestoneReached"], "streak_3");
  quiz("qz_p9_q2_a");                         // 4, every part but the board done
  // Both milestones fall on this answer: the streak reaches 5 and the sheet reaches 100 percent.
  // The reply has room for one, and completing the lesson takes precedence.
  const Json done = pair("mp_c", "mp_c", 1);  // 5, and the sheet is complete
  EXPECT_EQ(done["currentStreak"], 5u);
  EXPECT_EQ(done["progress"]["completionPct"], 100u);
  EXPECT_EQ(done["milestoneReached"], "lesson_complete");
  // The sheet is still at 100 percent, but completion is announced on the step that gets there and
  // not on later ones.
  EXPECT_TRUE(
      grade({{"kind", "flashcard_explore"}, {"itemId", "a"}})["milestoneReached"].is_null());
}

// The hub grades the first 1200 characters of an answer, and neither the graded part nor the rest
// reaches the progress file.
TEST_F(StudyGrading, LongAnswerIsCutAndNeverStored) {
  std::string answer;
  while (answer.size() < 1200) answer += "qq ";
  answer.resize(1200);
  const std::string first_part = answer;
  // The words that could score stand after position 1200, so they count only if the text is not
  // cut. Padding to 1500 keeps the whole answer well over the limit.
  answer += " apples bananas I like apples";
  answer.resize(1500, '!');
  const Json reply =
      grade({{"kind", "writing_submit"}, {"boxId", "hw_9_w"}, {"typedAnswer", answer}});
  const InternalWritingMeta& meta = hub_->find_deck(9)->writing_meta.at("hw_9_w");
  const AnswerGrade expected = grade_writing_answer(9, "en-US", meta, first_part);
  // Makes sure the example can tell the two apart. If the full text scored the same as its first
  // part, the comparison with the reply would prove nothing.
  EXPECT_NE(expected.score_pct, grade_writing_answer(9, "en-US", meta, answer).score_pct);
  EXPECT_EQ(reply["scorePct"], expected.score_pct);
  EXPECT_EQ(reply["feedbackSub"], expected.feedback_sub);
  // One word from the kept part and one from the tail. The sheet's own expected answer contains
  // apples too, so this also shows that the file does not copy it.
  EXPECT_EQ(file_text().find("qq"), std::string::npos);
  EXPECT_EQ(file_text().find("apples"), std::string::npos);
}

// Each refused request must give its exact message and leave both file and revision as they were.
TEST_F(StudyGrading, RefusalsLeaveTheFileAlone) {
  // One accepted answer first, so there is a saved file and a revision to compare with.
  quiz("qz_p9_q1_a");
  const std::string before = file_text();
  const auto revision = hub_->state_copy().progress_revision;
  // The order of checks shows in the messages: the first body has both an unknown sheet and an
  // unknown kind, and the sheet is reported. Kinds are case-sensitive, and an id of spaces counts
  // as missing. Board 2 is refused while board 1 is active because it has not been reached, and 0
  // is refused since boards start at 1; neither is taken for a late message.
  const std::pair<Json, const char*> cases[] = {
      {{{"pageTagId", 99}, {"kind", "nope"}}, "Unknown Leafmark pageTagId #99."},
      {{{"kind", "Quiz_choice"}}, "Unsupported computer-study interaction kind 'Quiz_choice'."},
      {{{"kind", "flashcard_explore"}, {"itemId", " "}}, "Missing itemId for flashcard_explore."},
      {{{"kind", "flashcard_explore"}, {"itemId", "zz"}},
       "Unknown flashcard itemId 'zz' on pageTagId #9."},
      {{{"kind", "quiz_choice"}}, "Missing choiceId for quiz_choice."},
      {{{"kind", "quiz_choice"}, {"choiceId", "zz"}},
       "Unknown quiz choiceId 'zz' on pageTagId #9."},
      {{{"kind", "quiz_choice"}, {"choiceId", "qz_p9_q1_a"}, {"quizGroup", "q2"}},
       "choiceId 'qz_p9_q1_a' does not belong to quizGroup 'q2' on pageTagId #9."},
      {{{"kind", "match_pair"}, {"leftPairId", "mp_a"}, {"rightPairId", "mp_a"}},
       "Missing matchBoardId for match_pair."},
      {{{"kind", "match_reset"}}, "Missing matchBoardId for match_reset."},
      {{{"kind", "match_pair"}, {"matchBoardId", 1}, {"rightPairId", "mp_a"}},
       "Missing leftPairId for match_pair."},
      {{{"kind", "match_pair"}, {"matchBoardId", 1}, {"leftPairId", "mp_a"}},
       "Missing rightPairId for match_pair."},
      {{{"kind", "match_pair"}, {"matchBoardId", 1}, {"leftPairId", "zz"}, {"rightPairId", "mp_a"}},
       "Unknown leftPairId 'zz' on pageTagId #9."},
      {{{"kind", "match_pair"}, {"matchBoardId", 1}, {"leftPairId", "mp_a"}, {"rightPairId", "zz"}},
       "Unknown rightPairId 'zz' on pageTagId #9."},
      {{{"kind", "match_pair"},
        {"matchBoardId", 0},
        {"leftPairId", "mp_a"},
        {"rightPairId", "mp_a"}},
       "Invalid matchBoardId 0 on pageTagId #9 (active board is 1)."},
      {{{"kind", "match_reset"}, {"matchBoardId", 2}},
       "Invalid matchBoardId 2 on pageTagId #9 (active board is 1)."},
      {{{"kind", "writing_submit"}, {"typedAnswer", "x"}}, "Missing boxId for writing_submit."},
      {{{"kind", "writing_submit"}, {"boxId", "zz"}},
       "Unknown writing boxId 'zz' on pageTagId #9."},
  };
  for (const auto& [body, message] : cases) {
    auto reply = try_grade(body);
    ASSERT_FALSE(reply) << body.dump();
    EXPECT_EQ(reply.error().message(), message);
  }
  EXPECT_FALSE(hub_->update_preferences({std::string(" paper "), std::nullopt}));
  // The value is trimmed before it is quoted, so two spaces appear as an empty name in the
  // message.
  EXPECT_EQ(hub_->update_preferences({std::string("  "), std::nullopt}).error().message(),
            "Invalid activeLearningWay '': expected 'paper_direct' or 'computer_key'.");
  EXPECT_FALSE(hub_->unlock_with_key({9, "Manual_Select", std::nullopt, std::nullopt, true}));
  EXPECT_FALSE(hub_->reset_sheet_progress(99));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(hub_->state_copy().progress_revision, revision);
}

// A change that cannot be saved must not remain in memory either; otherwise the hub would show
// progress that a restart loses.
TEST_F(StudyGrading, FailedSaveKeepsTheStateBefore) {
  quiz("qz_p9_q1_a");
  const Json before = hub_->status_snapshot();
  // The file has to go first, since a folder cannot be created under a name that is taken.
  fs::remove(hub_->progress_path());
  fs::create_directory(hub_->progress_path());  // a rename onto a folder fails, even for root
  EXPECT_FALSE(try_grade({{"kind", "flashcard_explore"}, {"itemId", "a"}}));
  EXPECT_FALSE(hub_->unlock_with_key({9, "manual_select", std::nullopt, std::nullopt, true}));
  EXPECT_FALSE(hub_->reset_sheet_progress(9));
  EXPECT_FALSE(hub_->update_preferences({std::nullopt, false}));
  auto failed = hub_->reset_match_board(9);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message().empty());
  // Compares the status and not the file, whose place is now taken by the folder. One comparison
  // covers all five failed changes, since any of them would show up in it.
  EXPECT_EQ(hub_->status_snapshot(), before);
}

// The bonus of 2 stars belongs to the first paper key of a sheet, not to its first unlock, and the
// flag that remembers it is saved with the unlock record.
TEST_F(StudyGrading, UnlockBonusOnceOverTheFileLife) {
  struct Step {
    const char* method;
    std::uint32_t bonus;
    bool first;
  };
  // Unlocks one sheet step by step and restarts after each, so the count and the bonus flag of the
  // next step come from the file. It expects the flag to be set from the first step on and
  // therefore suits sequences that begin with the paper key.
  auto run = [&](std::uint32_t tag, std::initializer_list<Step> steps) {
    std::uint32_t count = 0;
    for (const Step& step : steps) {
      const auto keys_before = hub_->state_copy().total_key_unlocks;
      const Json reply = hub_->unlock_with_key({tag, step.method, 8, 0.96, true}).value();
      const bool paper = std::string_view(step.method) == "paper_camera_key";
      EXPECT_EQ(reply["bonusStars"], step.bonus) << tag << " " << step.method;
      EXPECT_EQ(reply["isFirstUnlock"], step.first);
      EXPECT_EQ(reply["unlocked"]["unlockCount"], ++count);
      EXPECT_EQ(reply["unlocked"]["unlockMethod"], step.method);
      EXPECT_EQ(reply["unlocked"]["paperKeyBonusAwarded"], true) << "after " << step.method;
      EXPECT_EQ(reply["shouldRestCamera"], paper);
      EXPECT_EQ(reply["mascotReaction"]["sfx"], "keyUnlock");
      EXPECT_EQ(reply["totalStars"], sum_of_stars());
      // Manual picks raise the sheet's own unlockCount but not the overall number of key unlocks.
      EXPECT_EQ(hub_->state_copy().total_key_unlocks, keys_before + (paper ? 1 : 0));
      restart();
    }
  };
  // The manual pick comes first here, so the flag is only set from the paper key on.
  const Json manual = hub_->unlock_with_key({10, "manual_select", {}, {}, true}).value();
  EXPECT_EQ(manual["unlocked"]["paperKeyBonusAwarded"], false);
  EXPECT_EQ(manual["mascotReaction"]["messageEn"],
            "Loaded Sheet #10 on Computer Study! Quiblo is ready to learn with you.");
  hub_->unlock_with_key({10, "paper_camera_key", {}, {}, true}).value();
  // The second unlock of sheet 10 still pays the 2 stars, because the manual pick before it did
  // not use up the bonus.
  EXPECT_EQ(hub_->state_copy().sheet_progress.at(10).stars_earned, 2u);
  EXPECT_EQ(hub_->unlock_with_key({10, "paper_camera_key", {}, {}, true}).value()["bonusStars"],
            0u);
  run(9,
      {{"paper_camera_key", 2, true}, {"manual_select", 0, false}, {"paper_camera_key", 0, false}});
}

TEST_F(StudyGrading, UnlockValuesMethodAndSettings) {
  struct Case {
    std::optional<std::uint32_t> anchors;
    std::optional<double> confidence;
    std::uint32_t stored_anchors;
    double stored_confidence;
  };
  // Anchors are capped at 16 and confidence is held between 0 and 1; missing values become 0. The
  // 1e40 cases are beyond a 32-bit float and must be limited before they are narrowed. The 0.5
  // case stays last because the stored state is checked after the loop, and 0.5 is exact as float
  // and as double.
  for (const Case& c : {Case{40, 1.7, 16, 1}, Case{3, -0.2, 3, 0}, Case{{}, {}, 0, 0},
                        Case{1, 1e40, 1, 0}, Case{1, -1e40, 1, 0}, Case{2, 0.5, 2, 0.5}}) {
    const Json reply =
        hub_->unlock_with_key({9, " paper_camera_key\t", c.anchors, c.confidence, false}).value();
    EXPECT_EQ(reply["unlockMethod"], "paper_camera_key");
    EXPECT_EQ(reply["unlocked"]["anchorCount"], c.stored_anchors);
    EXPECT_EQ(reply["unlocked"]["confidence"].get<double>(), c.stored_confidence);
  }
  EXPECT_EQ(hub_->state_copy().unlocked_sheets.at(9).confidence, 0.5f);
  // The unlocks so far were sent with the last field false, and the learning way is still
  // paper_direct.
  EXPECT_EQ(hub_->state_copy().active_learning_way, "paper_direct");
  auto refused = hub_->unlock_with_key({9, "Paper_Camera_Key", {}, {}, true});
  EXPECT_EQ(refused.error().message(),
            "Invalid unlockMethod 'Paper_Camera_Key': expected 'paper_camera_key' or "
            "'manual_select'.");
  EXPECT_EQ(hub_->unlock_with_key({99, "manual_select", {}, {}, true}).error().message(),
            "Unknown Leafmark pageTagId #99.");

  const Json prefs = hub_->update_preferences({std::string(" computer_key "), false}).value();
  EXPECT_EQ(prefs["activeLearningWay"], "computer_key");
  EXPECT_EQ(prefs["autoPauseCamAfterUnlock"], false);
  EXPECT_EQ(prefs, hub_->status_snapshot());
  const Json paper = hub_->unlock_with_key({9, "paper_camera_key", {}, {}, true}).value();
  // The same paper key asked for a camera rest under the default setting; with the automatic pause
  // switched off it no longer does.
  EXPECT_EQ(paper["shouldRestCamera"], false);
  EXPECT_EQ(paper["mascotReaction"]["messageEn"],
            "Paper Key #9 unlocked! Quiblo has loaded your interactive computer lesson.");
  const auto revision = hub_->state_copy().progress_revision;
  // An update without values is still accepted and saved as a change of its own, so the revision
  // goes up by one.
  EXPECT_EQ(hub_->update_preferences({}).value()["progressRevision"], revision + 1);
}

// A sheet reset clears stars, matches and pairs of one sheet. Its unlock, the streak and the other
// sheet stay.
TEST_F(StudyGrading, SheetResetKeepsTheUnlock) {
  complete_board();                                                      // 2 stars, board 2
  complete_board();                                                      // 1 star, board 3
  hub_->unlock_with_key({9, "paper_camera_key", {}, {}, true}).value();  // 2 stars
  grade({{"pageTagId", 10}, {"kind", "flashcard_explore"}, {"itemId", "x"}});
  const auto before = hub_->state_copy();
  // 2 and 1 for the boards plus 2 for the paper key; the star on sheet 10 is not part of it.
  ASSERT_EQ(before.sheet_progress.at(9).stars_earned, 5u);
  ASSERT_EQ(board_of(9), 3u);
  const Json reset = hub_->reset_sheet_progress(9).value();
  // The board number goes on from 3 to 4 instead of back to 1. A late message for boards 1 to 3 is
  // then still recognised as old and cannot count on the fresh board.
  EXPECT_EQ(reset["progress"]["activeMatchBoardId"], 4u);
  EXPECT_EQ(reset["progress"]["starsEarned"], 0u);
  EXPECT_EQ(reset["progress"]["matchesCompleted"], 0u);
  // The total falls by what sheet 9 had earned, including the unlock bonus, and keeps the star of
  // sheet 10.
  EXPECT_EQ(reset["totalStars"], before.total_stars - 5);
  EXPECT_EQ(reset["progressRevision"], before.progress_revision + 1);
  restart();
  const auto after = hub_->state_copy();
  EXPECT_TRUE(after.unlocked_sheets.contains(9));
  EXPECT_EQ(after.total_key_unlocks, before.total_key_unlocks);
  EXPECT_EQ(after.current_streak, before.current_streak);
  // A sheet without progress starts on board 1.
  hub_->reset_sheet_progress(9);
  // Sheet 11 borrows the content of sheet 10; what matters is that it has a deck but no progress.
  // The restart builds a hub from the extended table.
  table_.emplace("11", Json::parse(kSheet10));
  restart();
  EXPECT_EQ(hub_->reset_sheet_progress(11).value()["progress"]["activeMatchBoardId"], 1u);
}

}  // namespace
}  // namespace sorvik::lab
