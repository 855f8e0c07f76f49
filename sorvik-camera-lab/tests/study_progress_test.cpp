// The saved study progress: strict reading, repair, the file format and the
// atomic, durable save.
#include "computer_study/study_progress.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sorvik_common/files.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// The structure starts zeroed, so a path that cannot be examined yields mode 0 and fails the
// comparison with the expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// On a parse error the test is marked as failed with the full error chain, and a default state is
// returned so the remaining checks can still run.
ComputerStudyPersistedState parse_ok(const std::string& text) {
  auto state = parse_persisted_state(text);
  EXPECT_TRUE(state) << text << ": " << (state ? "" : state.error().chain());
  return state ? std::move(*state) : ComputerStudyPersistedState{};
}

// Wraps the given fields into an unlock record for sheet 16. The caller supplies the rest of the
// required fields, so a case can also leave one out.
std::string unlock_json(const std::string& fields) {
  return R"({"unlockedSheets":{"16":{"pageTagId":16,"unlockedAtMs":1,"unlockMethod":"paper_camera_key",)" +
         fields + "}}}";
}

// Loading has two stages: the parser accepts or rejects the text, then normalisation repairs
// values that are well formed but unusable. Each case here passes the first stage and shows what
// the second makes of it.
TEST(StudyProgress, NormalisationRepairsValues) {
  struct Case {
    const char* name;
    std::string file;
    // The sheets that have a deck. An active sheet outside this set is replaced by 4 if that is
    // known, otherwise by the lowest known number, so {17, 16} gives 16. With an empty set the
    // saved number stays, as there is nothing to choose from.
    std::set<std::uint32_t> known;
    std::function<void(const ComputerStudyPersistedState&)> check;
  };
  const std::vector<Case> cases = {
      {"empty object",
       "{}",
       {4, 16},
       [](const auto& s) {
         EXPECT_EQ(s.active_page_tag_id, 4u);
         EXPECT_TRUE(s.auto_pause_cam_after_unlock);
         EXPECT_EQ(s.active_learning_way, "paper_direct");
       }},
      {"tag without deck, 4 known",
       R"({"activePageTagId":99})",
       {4, 16},
       [](const auto& s) { EXPECT_EQ(s.active_page_tag_id, 4u); }},
      {"tag without deck, 4 unknown",
       R"({"activePageTagId":99})",
       {17, 16},
       [](const auto& s) { EXPECT_EQ(s.active_page_tag_id, 16u); }},
      {"no decks at all",
       R"({"activePageTagId":99})",
       {},
       [](const auto& s) { EXPECT_EQ(s.active_page_tag_id, 99u); }},
      {"unknown way",
       R"({"activeLearningWay":"camera"})",
       {4},
       [](const auto& s) { EXPECT_EQ(s.active_learning_way, "paper_direct"); }},
      {"anchors and confidence above range",
       unlock_json(R"("anchorCount":40,"confidence":1.7,"unlockCount":2)"),
       {16},
       [](const auto& s) {
         const auto& u = s.unlocked_sheets.at(16);
         EXPECT_EQ(u.anchor_count, 16u);
         EXPECT_EQ(u.confidence, 1.0f);
         // The field is absent from the record, which is allowed and reads as false.
         EXPECT_FALSE(u.paper_key_bonus_awarded);
       }},
      {"negative confidence",
       unlock_json(R"("anchorCount":3,"confidence":-0.2,"unlockCount":1)"),
       {16},
       [](const auto& s) { EXPECT_EQ(s.unlocked_sheets.at(16).confidence, 0.0f); }},
      {"the largest 32-bit float in its shortest text",
       unlock_json(R"("anchorCount":3,"confidence":3.4028235e38,"unlockCount":1)"),
       {16},
       [](const auto& s) { EXPECT_EQ(s.unlocked_sheets.at(16).confidence, 1.0f); }},
      {"confidence past 32 bits",
       unlock_json(R"("anchorCount":3,"confidence":1e40,"unlockCount":1)"),
       {16},
       [](const auto& s) { EXPECT_EQ(s.unlocked_sheets.at(16).confidence, 0.0f); }},
      {"unknown unlock method",
       R"({"unlockedSheets":{"7":{"pageTagId":9,"unlockedAtMs":1,"unlockMethod":"x","anchorCount":0,"confidence":0,"unlockCount":1}}})",
       {4},
       [](const auto& s) {
         // The record is kept although sheet 7 has no deck in this case, so unlocks are not lost
         // with a deck that is absent.
         EXPECT_EQ(s.unlocked_sheets.at(7).unlock_method, "manual_select");
         EXPECT_EQ(s.unlocked_sheets.at(7).page_tag_id,
                   9u);  // the map key decides, the record is kept
       }},
      {"board 0 and array form",
       R"({"sheetProgress":{"4":[["c1"],[],1,0]}})",
       {4},
       [](const auto& s) {
         // Records may also be written as arrays, read by position: explored cards, a second list,
         // matches completed, active board. Positions left out at the end take their defaults, and
         // board 0 is raised to 1.
         const auto& p = s.sheet_progress.at(4);
         EXPECT_EQ(p.active_match_board_id, 1u);
         EXPECT_EQ(p.matches_completed, 1u);
         EXPECT_TRUE(p.cards_explored.contains("c1"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ComputerStudyPersistedState::normalized(parse_ok(c.file), c.known));
  }
}

// These files are refused as a whole instead of being repaired. The cases cover keys that are not
// numbers, missing required fields, negative, fractional or too large numbers (4294967296 is one
// more than 32 bits hold), wrong types, repeated keys, including 4 and 04 for the same sheet,
// arrays with too many or too few entries, and text after the end.
TEST(StudyProgress, StrictReaderRejectsBadFiles) {
  for (const std::string& bad : {
           std::string(R"({"unlockedSheets":{"four":{}}})"),
           unlock_json(R"("anchorCount":3,"confidence":0.5)"),  // no unlockCount
           std::string(R"({"totalStars":-1})"),
           std::string(R"({"totalStars":1.5})"),
           std::string(R"({"sheetProgress":{"4":{"completionPct":300}}})"),
           std::string(R"({"currentStreak":4294967296})"),
           std::string(R"({"activeLearningWay":7})"),
           std::string(R"({"sheetProgress":{"4":{},"04":{}}})"),
           std::string(R"({"totalStars":1,"totalStars":2})"),
           std::string(R"({"sheetProgress":{"4":[[],[],0,1,[],[],0,0,0,0,"extra"]}})"),
           std::string(R"({} x)"),
           std::string("[\"paper_direct\",4,true,0,0,0,0,0,0,{\"4\":[4,1,\"manual_select\"]}]"),
       })
    EXPECT_FALSE(parse_persisted_state(bad)) << bad;
}

// Fixes the written text itself, so a change in key order, indentation or number format is noticed
// even if the file could still be read.
TEST(StudyProgress, FileFormat) {
  ComputerStudyPersistedState s;
  // Sheet 16 is entered before sheet 4 so that the order in the file cannot come from the order of
  // insertion.
  s.unlocked_sheets[16] = {16, 5, "paper_camera_key", 4, 0.96f, 1, true};
  s.unlocked_sheets[4] = {4, 6, "manual_select", 0, 0.0f, 2, false};
  SheetStudyProgress& p = s.sheet_progress[16];
  // Capital B tells byte order from alphabetical order: it must come before a and b.
  p.cards_explored = {"b", "a", "B"};
  p.active_match_board_id = 1;
  const std::string text = serialize_persisted_state(s);
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_TRUE(
      text.starts_with("{\n  \"activeLearningWay\": \"paper_direct\",\n  \"activePageTagId\": 4,"))
      << text;
  // Sorted as text, 16 would come before 4.
  EXPECT_LT(text.find("\"4\": {"), text.find("\"16\": {"));  // numeric order
  // Written as the shortest text that gives the same 32-bit float. Widened to double first, it
  // would appear as 0.9599999785 and so on.
  EXPECT_NE(text.find("\"confidence\": 0.96,"), std::string::npos) << text;
  EXPECT_NE(
      text.find("\"cardsExplored\": [\n        \"B\",\n        \"a\",\n        \"b\"\n      ]"),
      std::string::npos)
      << text;
  // The top-level keys follow a fixed order that is not alphabetical, since unlockedSheets stands
  // before sheetProgress.
  EXPECT_LT(text.find("\"totalInteractions\""), text.find("\"unlockedSheets\""));
  EXPECT_LT(text.find("\"unlockedSheets\""), text.find("\"sheetProgress\""));
  auto back = parse_persisted_state(text);
  ASSERT_TRUE(back);
  // Reading and writing again must give the same bytes, which also covers the fields not searched
  // for above.
  EXPECT_EQ(serialize_persisted_state(*back), text);
}

// Saves twice, once where neither folder nor file exists and once over an existing file.
TEST(StudyProgress, SaveIsPrivateAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "data/lab-sessions" / kProgressFileName;
  ComputerStudyPersistedState s;
  s.total_stars = 3;
  ASSERT_TRUE(persist_state_file(target, s));
  s.total_stars = 4;
  ASSERT_TRUE(persist_state_file(target, s));
  // Owner access alone, for the file as well as for the folder that the save created.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  // One entry in the folder means that the temporary files of both saves are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
  EXPECT_EQ(parse_ok(read_file_bounded(target, 1 << 20).value()).total_stars, 4u);
}

TEST(StudyProgress, FailedRenameLeavesTheOldContentAndNoTemporaryFile) {
  testing::TempDir dir;
  // A folder in the file's place: the rename cannot replace it, even as root.
  const fs::path target = dir.path() / kProgressFileName;
  // Writing a file below the target path turns the target into a folder with content, which makes
  // the loss of old data visible too.
  testing::write_test_file(target / "old", "kept");
  const auto before = testing::snapshot_tree(dir.path());
  auto saved = persist_state_file(target, ComputerStudyPersistedState{});
  ASSERT_FALSE(saved);
  // The error must name the step that failed; a failure before the rename would not test the
  // cleanup after it.
  EXPECT_NE(saved.error().chain().find("rename"), std::string::npos) << saved.error().chain();
  EXPECT_EQ(testing::snapshot_tree(dir.path()), before);
}

TEST(StudyProgress, FirstTemporaryNameOfAProcessEndsInOne) {
  // This style runs the test program anew for the child. A plain fork would inherit a counter
  // already advanced by the saves of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process has handed out no sequence number yet; a failing rename
  // names the temporary file.
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        const fs::path target = dir.path() / kProgressFileName;
        fs::create_directories(target / "x");
        auto saved = persist_state_file(target, ComputerStudyPersistedState{});
        const std::string expected =
            (dir.path() / kProgressFileName).string() + ".tmp." + std::to_string(::getpid()) + ".1";
        std::_Exit(!saved && saved.error().chain().find("rename " + expected + ":") !=
                                 std::string::npos
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A reader must find a complete state at whatever moment the writer dies, because the new content
// takes the file's place in one rename.
TEST(StudyProgress, KilledSaveLoopLeavesOldOrNewState) {
  testing::TempDir dir;
  const fs::path target = dir.path() / kProgressFileName;
  ComputerStudyPersistedState first;
  first.total_interactions = 1;
  // A valid file is there from the start, so a child killed before its first save still leaves
  // something to parse.
  ASSERT_TRUE(persist_state_file(target, first));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stays in this loop until it is killed and so cannot run on into the rest of the
    // test.
    if (child == 0) {
      ComputerStudyPersistedState s;
      for (std::uint64_t i = 2;; ++i) {
        s.total_interactions = i;
        // Fills up to 40 sheets with a long card id, so that a save writes more than a few bytes.
        // Repeated inserts change nothing, which keeps the file from growing without end.
        s.sheet_progress[static_cast<std::uint32_t>(i % 40)].cards_explored.insert(
            std::string(200, 'c'));
        (void)persist_state_file(target, s);
      }
    }
    // The delay grows from 1 ms to 34 ms over the twelve rounds, so the kill falls at different
    // points of the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round * 3));
    ::kill(child, SIGKILL);
    // Waiting for the child guarantees that it has ended before the file is read, and leaves no
    // dead process behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The parser is strict, so a half-written file would be refused here. Which of the saved
    // states it finds depends on timing and is not checked.
    auto text = read_file_bounded(target, 1 << 22);
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_TRUE(parse_persisted_state(*text)) << "round " << round;
  }
}

}  // namespace
}  // namespace sorvik::lab
