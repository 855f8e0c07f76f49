// The learning scoreboard: its sums, texts and Markdown, and the route over
// recorded session folders.
#include "recorder/learning_scoreboard.hpp"

#include <gtest/gtest.h>

#include "build_info.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/recorder_routes.hpp"
#include "recorder_test_support.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using testing::append_lines;
using testing::read_text;

// Expected exactly when no other improvement applies, so it never appears beside one.
constexpr const char* kNothingToImprove =
    "No major systematic errors detected across recent sessions \u2014 keep testing Handheld & "
    "Free-Talk modes!";

SessionDiagnostics with_latency(double p50) {
  SessionDiagnostics d;
  d.hand_latency_p50_ms = p50;
  return d;
}

TEST(LearningScoreboardTally, StrengthsAndImprovements) {
  // The median defaults to 0.0, which is also what the board reports when no session has a
  // latency.
  struct Case {
    const char* name;
    std::vector<SessionDiagnostics> sessions;
    std::vector<std::string> strengths;
    std::vector<std::string> improvements;
    double median = 0.0;
  };
  // 2 duplicates among 40 triggers give (40 - 2) / 40 = 95.0% clean. The single accidental
  // correction is enough to raise the cross-cell advice and to withhold the matching strength.
  SessionDiagnostics dupes;
  dupes.triggers_total = 40;
  dupes.rapid_duplicate_triggers = 2;
  dupes.accidental_corrections = 1;
  SessionDiagnostics clean;
  clean.triggers_total = 40;
  clean.voice_chats_count = 2;
  // a and b tie at 3, so the key decides and a comes first. The list stops at five entries, which
  // drops f.
  SessionDiagnostics zones;
  zones.triggers_by_id = {{"b", 3}, {"a", 3}, {"c", 5}, {"d", 1}, {"e", 1}, {"f", 1}};
  // Takes a pointer to a member, so one helper can set any single counter and leave the others at
  // their defaults.
  auto counted = [](auto member, std::uint64_t value) {
    SessionDiagnostics d;
    d.*member = value;
    return d;
  };
  // A latency of 0 means none was measured and is left out. The values 30, 9, 20, 12 and 0 thus
  // become 9, 12, 20, 30, whose upper middle is 20; counting the 0 would have given 12. In the
  // next latency row 12.04 is rounded to 12.0 on the board as well as in the text. The counter
  // rows come in pairs around each limit: 21 against 20, 6 against 5, and 3 against 2.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {kNothingToImprove}},
      {"duplicates",
       {dupes},
       {"40 paper triggers recorded (95.0% clean non-duplicate activation)."},
       {"Cross-cell mis-selections observed (rapid switches=0, accidental corrections=1, "
        "multi-cell bursts=0, border oscillations=0) -> review pointer bias calibration and "
        "border hysteresis."}},
      {"clean triggers",
       {clean},
       {"Zero rapid duplicate spam across all 40 successful paper button/quiz triggers (0% "
        "duplicate rate).",
        "Zero cross-cell mis-selections or accidental adjacent switches across all 40 paper "
        "triggers.",
        "Multimodal AI tutoring active: 2 live voice chats + 0 handwriting grades."},
       {kNothingToImprove}},
      {"upper middle latency above 18 ms",
       {with_latency(30), with_latency(9), with_latency(20), with_latency(12), with_latency(0)},
       {},
       {kNothingToImprove},
       20.0},
      {"fast latency",
       {with_latency(9), with_latency(12.04), with_latency(20)},
       {"Ultra-fast on-device Apple Neural Engine hand tracking (median 12.0 ms at $0 API "
        "cost)."},
       {kNothingToImprove},
       12.0},
      {"zones ranked by count, then key",
       {zones},
       {"Most reliable interactive cards/quizzes: c (5x), a (3x), b (3x), d (1x), e (1x)."},
       {kNothingToImprove}},
      {"21 blocked gestures",
       {counted(&SessionDiagnostics::fist_filtered_events, 21)},
       {},
       {"Pen/palm/fist filter fired 21x -> audit anomaly_blocked_pen & anomaly_blocked_palm "
        "frames to confirm zero bare-finger false blocks."}},
      {"20 blocked gestures",
       {counted(&SessionDiagnostics::fist_filtered_events, 20)},
       {},
       {kNothingToImprove}},
      {"6 finger switches",
       {counted(&SessionDiagnostics::finger_switches, 6)},
       {},
       {"Multi-finger switches observed 6x -> monitor anomaly_finger_switch frames and tune "
        "index/middle hysteresis."}},
      {"5 finger switches",
       {counted(&SessionDiagnostics::finger_switches, 5)},
       {},
       {kNothingToImprove}},
      {"3 oscillations",
       {counted(&SessionDiagnostics::border_oscillations, 3)},
       {},
       {"Cross-cell mis-selections observed (rapid switches=0, accidental corrections=0, "
        "multi-cell bursts=0, border oscillations=3) -> review pointer bias calibration and "
        "border hysteresis."}},
      {"2 oscillations",
       {counted(&SessionDiagnostics::border_oscillations, 2)},
       {},
       {kNothingToImprove}},
      {"tracking drops with blocked gestures",
       {counted(&SessionDiagnostics::auto_refinds, 4),
        counted(&SessionDiagnostics::fist_filtered_events, 30)},
       {},
       {"Tracking lost lock 4x across recent sessions -> prioritize 10-Anchor sheets & Handheld "
        "mode sway tolerance.",
        "Pen/palm/fist filter fired 30x -> audit anomaly_blocked_pen & anomaly_blocked_palm "
        "frames to confirm zero bare-finger false blocks."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScoreboardTally tally;
    // Without a log there is no study mode to count, which is why mode_counts must stay empty
    // below.
    for (const SessionDiagnostics& d : c.sessions) tally.add_session(d, std::nullopt);
    const LearningScoreboard board = tally.finish();
    EXPECT_EQ(board.sessions, c.sessions.size());
    EXPECT_EQ(board.strengths, c.strengths);
    EXPECT_EQ(board.improvements, c.improvements);
    EXPECT_EQ(board.ane_median_ms, c.median);
    EXPECT_TRUE(board.mode_counts.empty());
  }
}

TEST(LearningScoreboardTally, ModesNearMissesAndMarkdown) {
  SessionDiagnostics first;
  first.triggers_total = 12;
  first.rapid_adjacent_switches = 2;
  first.hand_latency_p50_ms = 14.25;
  first.grades_count = 1;
  // Ten distinct pairs with falling counts, from 10 for z0->z1 down to 1 for z9->z10, so their
  // order by count is unambiguous.
  for (int i = 0; i < 10; ++i)
    first.confused_zone_pairs["z" + std::to_string(i) + "->z" + std::to_string(i + 1)] =
        static_cast<std::uint64_t>(10 - i);
  first.triggers_by_id = {{"quiz_1", 7}, {"card_2", 5}};
  ScoreboardTally tally;
  // The first mode named wins, so this session counts as handheld and the later desk line is
  // ignored. Of the near misses, those with a text id are counted, even an empty one; the number 7
  // and the missing id are not. The torn last line is skipped without spoiling the rest.
  tally.add_session(first, std::string(R"({"event":"session_started","studyMode":"handheld"})"
                                       "\n"
                                       R"({"studyMode":"desk"})"
                                       "\n"
                                       R"({"event":"near_miss","nearestId":"hs_ocr_4","distMm":40})"
                                       "\n"
                                       R"({"event":"near_miss","nearestId":""})"
                                       "\n"
                                       R"({"event":"near_miss","nearestId":7})"
                                       "\n"
                                       R"({"event":"near_miss"})"
                                       "\n{torn"));
  // This log names no mode and therefore counts as desk. Its empty id joins the one from the first
  // session, giving 2.
  tally.add_session(SessionDiagnostics{}, std::string(R"({"event":"near_miss","nearestId":""})"));
  tally.add_session(SessionDiagnostics{}, std::nullopt);  // a log that did not read: no mode
  const LearningScoreboard board = tally.finish();
  EXPECT_EQ(board.sessions, 3u);
  EXPECT_EQ(board.mode_counts, (CountMap{{"desk", 1}, {"handheld", 1}}));
  EXPECT_EQ(board.near_miss_zones, (CountMap{{"", 2}, {"hs_ocr_4", 1}}));
  EXPECT_EQ(board.confused_pairs.size(), 10u);
  const fs::path golden = fs::path(SORVIK_FIXTURE_DIR) / "recorder" / "learning-scoreboard.md";
  // Compares the complete Markdown text, so any change in wording or layout needs the fixture file
  // updated as well.
  EXPECT_EQ(learning_scoreboard_text(board), read_text(golden)) << golden;

  // Names spelt with escapes are read too.
  ScoreboardTally escaped;
  // The escapes spell studyMode and near_miss, so searching the raw text for those names would
  // miss both lines.
  escaped.add_session({}, std::string(R"({"study\u004dode":"free"})"
                                      "\n"
                                      R"({"event":"near\u005fmiss","nearestId":"B"})"));
  EXPECT_EQ(escaped.finish().mode_counts, (CountMap{{"free", 1}}));
  // finish() is called a second time here, so it must leave the tally intact.
  EXPECT_EQ(escaped.finish().near_miss_zones, (CountMap{{"B", 1}}));
}

class LearningSummaryTest : public ::testing::Test {
 protected:
  fs::path session(const std::string& id) const {
    return testing::make_session_folder(state_->recorder.sessions_dir(), id);
  }
  // Calls the route function directly, without a server. Each call also writes the scoreboard file
  // that the tests read back.
  Json summary() {
    const HttpResponse reply = api_recorder_learning_summary(*state_, HttpRequest{});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
  fs::path scoreboard() const { return state_->recorder.root_dir() / kLearningScoreboardName; }

  // Must precede state_, which is built from its path.
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

TEST_F(LearningSummaryTest, NoSessions) {
  const Json reply = summary();
  Json totals;
  for (const char* key :
       {"accidentalCorrections", "blockedGestures", "borderOscillations", "fingerSwitches",
        "grades", "multiCellBursts", "nearMisses", "rapidAdjacentSwitches", "rapidDuplicates",
        "trackingDrops", "triggers", "voiceChats"})
    totals[key] = 0;
  totals["aneMedianMs"] = 0.0;
  EXPECT_EQ(reply, (Json{{"buildVersion", kBuildVersion},
                         {"confusedZonePairs", Json::object()},
                         {"improvements", {kNothingToImprove}},
                         {"modeCounts", Json::object()},
                         {"nearMissZones", Json::object()},
                         {"ok", true},
                         {"scoreboardPath", scoreboard().string()},
                         {"sessionsAnalyzed", 0},
                         {"strengths", Json::array()},
                         {"topZones", Json::object()},
                         {"totals", totals}}));
  // JSON equality treats 0 and 0.0 as equal, so the comparison above cannot tell them apart. The
  // dumped text shows that the median stays a floating-point number.
  EXPECT_NE(reply.dump().find("\"aneMedianMs\":0.0"), std::string::npos);
  // The file is written even when there are no sessions.
  const std::string markdown = read_text(scoreboard());
  EXPECT_NE(markdown.find("- **Modes Tested:** `{}`\n"), std::string::npos);
  EXPECT_EQ(markdown.find("Top Confused"), std::string::npos);
}

TEST_F(LearningSummaryTest, TheNewest25FoldersLessThoseThatFail) {
  // Thirty folders, s_100 to s_129, with one trigger each and no study mode.
  for (int i = 0; i < 30; ++i)
    append_lines(session("s_" + std::to_string(100 + i)) / kLabTelemetryLogName,
                 {R"({"event":"leafmark_trigger","id":"A","serverTsMs":1000})"});
  // The three newest cannot be analysed: their record cannot be written.
  for (int i = 0; i < 3; ++i)
    fs::create_directory_symlink(
        "/proc/self", state_->recorder.sessions_dir() / ("s_" + std::to_string(200 + i)));
  // One of the counted ones has a log that does not read.
  fs::remove(state_->recorder.sessions_dir() / "s_129" / kLabTelemetryLogName);
  // A directory in place of the log makes reading it fail while the session folder itself can
  // still be analysed.
  fs::create_directory(state_->recorder.sessions_dir() / "s_129" / kLabTelemetryLogName);
  const Json reply = summary();
  // The three failing folders use up places among the 25 and are not replaced by older ones,
  // leaving 22. s_129 still counts as a session but adds no trigger and no mode, hence 21 in the
  // other totals.
  EXPECT_EQ(reply["sessionsAnalyzed"], 22);
  EXPECT_EQ(reply["totals"]["triggers"], 21);
  EXPECT_EQ(reply["modeCounts"], (Json{{"desk", 21}}));
  EXPECT_EQ(reply["topZones"], (Json{{"A", 21}}));
}

TEST_F(LearningSummaryTest, AWriteCutShortKeepsTheOldScoreboard) {
  const fs::path log = session("s_1") / kLabTelemetryLogName;
  append_lines(log, {R"({"event":"leafmark_trigger","id":"A","serverTsMs":1000})"});
  (void)summary();
  // Taken after the first summary, which wrote a complete scoreboard for one trigger.
  const std::string before = read_text(scoreboard());
  // Long near-miss zones grow the scoreboard past the limit, not the session's own files.
  for (int i = 0; i < 5; ++i)
    append_lines(log,
                 {Json{{"event", "near_miss"}, {"nearestId", std::string(2000, 'a' + i)}}.dump()});
  // Five ids of 2000 characters need 10,000 bytes, more than the 8192 allowed. The reply must
  // still have status 200 and list all five zones, so a scoreboard that could not be saved does
  // not fail the request.
  testing::with_file_size_limit(8192, [&] { EXPECT_EQ(summary()["nearMissZones"].size(), 5u); });
  // Writing straight over the old file would leave a cut-off scoreboard here; the earlier text has
  // to survive whole.
  EXPECT_EQ(read_text(scoreboard()), before);
}

}  // namespace
}  // namespace sorvik::lab
