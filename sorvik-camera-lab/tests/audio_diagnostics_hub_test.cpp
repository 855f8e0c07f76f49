/*
 * Exercises the diagnostics hub against real JSONL files in a temporary directory, checking both
 * what it holds in memory and what it leaves on disk. A hub is opened on the directory and then
 * used mostly through the handle from lock(), which records events and answers queries about them.
 * Tests of the reload put journal text in place before opening a hub, or close one hub and open a
 * second on the same directory. The remaining tests record through the hub and check its limits,
 * its rotation or the ids it hands out. Expected lines are built with the same JSON conversion as
 * the events, so they can be compared byte for byte.
 */
#include "audio_diagnostics/audio_diagnostics_hub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "journal/jsonl_journal.hpp"
#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;

// The number appears in both the id and the timestamp, so a test can read the order from ids
// alone. The detail text is there to pad a line to a chosen length; optional fields stay unset.
MachineActionEvent make_action(std::uint64_t n, std::string detail = "") {
  MachineActionEvent a;
  a.id = "act_" + std::to_string(n);
  a.ts_ms = n;
  a.category = "pointer";
  a.action = "pointer_jump";
  a.view_mode = "learner";
  a.detail = std::move(detail);
  return a;
}

AudioDiagnosticEvent make_audio(std::uint64_t ts, std::string kind, std::string code,
                                std::optional<std::string> session = std::nullopt) {
  AudioDiagnosticEvent e;
  e.id = "aud_" + std::to_string(ts);
  e.ts_ms = ts;
  e.event_kind = std::move(kind);
  e.session_id = std::move(session);
  // This must run before the next line moves code away. Every code except nominal_playback becomes
  // a "warn", which the glitch counts below rely on.
  e.diagnosis.severity = code == "nominal_playback" ? "ok" : "warn";
  e.diagnosis.root_cause_code = std::move(code);
  e.diagnosis.thermal_state = "nominal";
  return e;
}

template <typename Record>
std::string line_of(const Record& record) {
  // OrderedJson keeps keys in insertion order, whereas the plain Json type would sort them and the
  // bytes would no longer match the journal.
  return dump_json(OrderedJson(record)) + "\n";
}

std::string read_text(const fs::path& path) {
  // Binary mode stops line endings from being translated, so sizes and contents compare exactly.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AudioDiagnosticsHubTest : public ::testing::Test {
 protected:
  fs::path lab() const { return dir_.path() / "lab-sessions"; }
  fs::path timeline() const { return lab() / kMachineActionJournalName; }
  fs::path audio() const { return lab() / kAudioJournalName; }
  // Each call builds a new hub over the same directory, so calling it again after the first hub is
  // gone acts as a restart.
  std::shared_ptr<AudioDiagnosticsHub> open() {
    return AudioDiagnosticsHub::new_with_cap(dir_.path());
  }

  testing::TempDir dir_;
};

TEST_F(AudioDiagnosticsHubTest, DropsTheOldestActionButKeepsCounting) {
  auto hub = open();
  {
    // The inner scope ends the handle's life before summary_snapshot is called on the hub itself.
    auto locked = hub->lock();
    // One more than the 240 actions kept: act_1 drops out of memory, while the running count still
    // reaches 241.
    for (std::uint64_t n = 1; n <= 241; ++n) locked.record_action(make_action(n));
    // Asking for 1000 returns just the 240 held, newest first; action_timeline returns the same
    // actions oldest first.
    const auto recent = locked.recent_actions(1000);
    ASSERT_EQ(recent.size(), 240u);
    EXPECT_EQ(recent.front().id, "act_241");
    EXPECT_EQ(recent.back().id, "act_2");
    EXPECT_EQ(locked.action_timeline_count(), 241u);
    const ActionSequence timeline = locked.action_timeline();
    ASSERT_EQ(timeline.size(), 240u);
    EXPECT_EQ(timeline[0].id, "act_2");
    EXPECT_EQ(timeline[239].id, "act_241");
  }
  const Json summary = hub->summary_snapshot(0);
  EXPECT_EQ(summary["actionTimelineCount"], 241);
  EXPECT_TRUE(summary["recentEvents"].empty());
  // Compact lines in declared order, absent options as null.
  const std::string text = read_text(timeline());
  EXPECT_TRUE(text.starts_with(
      R"({"id":"act_1","tsMs":1,"sessionId":null,"category":"pointer","action":"pointer_jump",)"
      R"("viewMode":"learner","sheetId":null,"zoneId":null,"detail":"","pointerJumpMm":null,)"
      R"("reanchorShiftPx":null})"
      "\n"));
  // Masking with perms::all leaves just the permission bits, which must be exactly owner read and
  // write, with nothing for group or others.
  EXPECT_EQ(fs::status(timeline()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AudioDiagnosticsHubTest, ReloadsTheNewestLinesOfBothGenerations) {
  std::string older, live;
  for (std::uint64_t n = 1; n <= 150; ++n) older += line_of(make_action(n));
  for (std::uint64_t n = 151; n <= 300; ++n) live += line_of(make_action(n));
  // The rotated file holds the older half and has to be read before the live one. All 150 + 150 =
  // 300 lines are counted, but only the newest 240 are kept, so the timeline starts at 300 - 240 +
  // 1 = 61.
  testing::write_test_file(rotated_jsonl_path(timeline()), older);
  testing::write_test_file(timeline(), live);
  auto hub = open();
  auto locked = hub->lock();
  EXPECT_EQ(locked.action_timeline_count(), 300u);
  const ActionSequence timeline = locked.action_timeline();
  ASSERT_EQ(timeline.size(), 240u);
  EXPECT_EQ(timeline[0].id, "act_61");
  EXPECT_EQ(timeline[239].id, "act_300");
}

TEST_F(AudioDiagnosticsHubTest, ReloadsOnlyWholeLinesOfTheLastMebibyte) {
  std::string text;
  const std::string line = line_of(make_action(7, std::string(900, 'd')));
  while (text.size() < 1'200'000) text += line;
  testing::write_test_file(timeline(), text);
  // The reload window is the last 1,048,576 bytes, and its start will usually fall inside a line.
  // That partial line cannot be parsed and must not be counted.
  const std::size_t window_start = text.size() - 1'048'576;
  std::uint64_t whole_lines = 0;
  // Lines have equal length, so stepping by line.size() visits each start; a start past the window
  // edge adds one to the total.
  for (std::size_t at = 0; at < text.size(); at += line.size()) whole_lines += at > window_start;
  auto hub = open();
  EXPECT_EQ(hub->lock().action_timeline_count(), whole_lines);
}

TEST_F(AudioDiagnosticsHubTest, SkipsUnreadableLines) {
  MachineActionEvent extra = make_action(3);
  OrderedJson with_unknown = extra;
  with_unknown["mood"] = "calm";
  OrderedJson without_detail = make_action(4);
  without_detail.erase("detail");
  OrderedJson no_session = make_action(5);
  no_session.erase("sessionId");
  const std::string good = dump_json(OrderedJson(make_action(1)));
  // The valid record appears three times, but only the copy ending in CRLF loads; the others are
  // spoiled by trailing text and by a byte that is not valid UTF-8. Also skipped are a blank line,
  // broken JSON, a missing required field, a repeated key, a negative or fractional timestamp, and
  // an array in place of an object.
  testing::write_test_file(
      timeline(),
      good + "\r\n" + "  \n" + "{not json\n" + dump_json(without_detail) + "\n" +
          R"({"id":"x","id":"y","tsMs":1,"category":"c","action":"a","viewMode":"v","detail":""})"
          "\n" +
          R"({"id":"x","tsMs":-1,"category":"c","action":"a","viewMode":"v","detail":""})"
          "\n" +
          R"({"id":"x","tsMs":1.5,"category":"c","action":"a","viewMode":"v","detail":""})"
          "\n" +
          R"(["x",1,null,"c","a","v",null,null,"",null,null])"
          "\n" +
          good + " trailing\n" + "\xFF" + good + "\n" + dump_json(with_unknown) + "\n" +
          dump_json(no_session) + "\n");
  auto hub = open();
  auto locked = hub->lock();
  const ActionSequence timeline = locked.action_timeline();
  // What survives is the CRLF line, the record with an unknown key, and the one whose optional
  // sessionId is absent and loads as empty. One bad line does not stop the lines after it from
  // loading.
  ASSERT_EQ(timeline.size(), 3u);
  EXPECT_EQ(timeline[0].id, "act_1");
  EXPECT_EQ(timeline[1].id, "act_3");
  EXPECT_EQ(timeline[2].id, "act_5");
  EXPECT_FALSE(timeline[2].session_id);
}

TEST_F(AudioDiagnosticsHubTest, CountsAndLastStartsFollowTheRecordAndReloadRules) {
  {
    auto hub = open();
    auto locked = hub->lock();
    // The upper-case kind still registers as a start, so kinds are matched without regard to case.
    locked.record_audio_event(make_audio(100, "TTS_STARTED", "nominal_playback", "s1"));
    locked.record_audio_event(
        make_audio(200, "tts_started", "audio_muted_or_autoplay_blocked", "s1"));
    // The blocked start at 200 is counted as an event but does not replace the start at 100.
    EXPECT_EQ(locked.last_tts_start_for("s1"), 100u);
    // Events without a session, or with an empty one, share "default".
    locked.record_audio_event(make_audio(300, "tts_delayed_onset", "delay_tts_engine_warmup"));
    locked.record_audio_event(make_audio(250, "tts_started", "nominal_playback", ""));
    EXPECT_EQ(locked.last_tts_start_for("default"), 300u);  // never goes back
    locked.record_audio_event(
        make_audio(400, "tts_cut_off_early", "cutoff_rapid_play_coalesced", "s1"));
    // An early cut-off makes the hub forget the session's start.
    EXPECT_FALSE(locked.last_tts_start_for("s1"));
    const Json summary = locked.summary_snapshot(2);
    EXPECT_EQ(summary["totalAudioEvents"], 5);
    // The three glitches are the blocked start, the delayed onset and the cut-off; the two nominal
    // events make up the rest of the five.
    EXPECT_EQ(summary["glitchCount"], 3);
    EXPECT_EQ(summary["countsByRootCause"],
              Json::parse(R"({"audio_muted_or_autoplay_blocked":1,"cutoff_rapid_play_coalesced":1,)"
                          R"("delay_tts_engine_warmup":1,"nominal_playback":2})"));
    ASSERT_EQ(summary["recentEvents"].size(), 2u);
    EXPECT_EQ(summary["recentEvents"][0]["id"], "aud_400");
  }
  // The reload does not replay the forget.
  auto hub = open();
  // The first hub and its handle were destroyed at the end of the block, so these values come from
  // the journal.
  auto locked = hub->lock();
  EXPECT_EQ(locked.last_tts_start_for("s1"), 100u);
  EXPECT_EQ(locked.last_tts_start_for("default"), 300u);
  EXPECT_EQ(locked.summary_snapshot(0)["glitchCount"], 3);
}

TEST_F(AudioDiagnosticsHubTest, ASixtyFifthSessionEvictsTheOldestStart) {
  auto hub = open();
  auto locked = hub->lock();
  // Fills all 64 slots. Session s7 gets timestamp 1 although it is the eighth added, so the test
  // can tell eviction by oldest start time from eviction by insertion order: s0 came first but
  // must survive.
  for (std::uint64_t n = 0; n < 64; ++n)
    locked.record_audio_event(make_audio(n == 7 ? 1 : 1000 + n, "tts_started", "nominal_playback",
                                         "s" + std::to_string(n)));
  locked.record_audio_event(make_audio(5000, "tts_started", "nominal_playback", "new"));
  EXPECT_FALSE(locked.last_tts_start_for("s7"));
  EXPECT_EQ(locked.last_tts_start_for("s0"), 1000u);
  EXPECT_EQ(locked.last_tts_start_for("new"), 5000u);
}

TEST_F(AudioDiagnosticsHubTest, RotatesAFullJournalBeforeTheLineThatWouldPassTheCap) {
  // This leaves 1,048,576 - 1,048,000 = 576 bytes below 1 MiB.
  const std::string old_text(1'048'000, 'x');
  testing::write_test_file(timeline(), old_text);
  auto hub = open();
  const MachineActionEvent event = make_action(9, std::string(430, 'd'));
  const std::string line = line_of(event);
  // Guards the premise: a line of at least 577 bytes, newline included, cannot fit in the
  // remaining space. If the record format shrank, the test would stop here instead of failing on
  // the rotation.
  ASSERT_GE(line.size(), 577u);
  hub->lock().record_action(event);
  // The old text moves aside unchanged, even though it is not JSON, and the new line becomes the
  // whole of the live journal.
  EXPECT_EQ(read_text(rotated_jsonl_path(timeline())), old_text);
  EXPECT_EQ(read_text(timeline()), line);
}

TEST_F(AudioDiagnosticsHubTest, FallsBackToTheSequenceWhenRandomFails) {
  // The injected random source always fails, which forces ids to use the sequence number.
  auto hub = AudioDiagnosticsHub::new_with_cap(
      dir_.path(), [](std::size_t) -> Result<std::string> { return fail("no entropy"); });
  auto locked = hub->lock();
  EXPECT_EQ(locked.next_event_id("act_", 0), "act_0_00000001");
  // Both prefixes draw on one sequence, so the second id ends in 2 although it is the first with
  // "aud_".
  EXPECT_EQ(locked.next_event_id("aud_", 17), "aud_17_00000002");
  auto real = AudioDiagnosticsHub::new_with_cap(dir_.path() / "other");
  const std::string id = real->lock().next_event_id("act_", 5);
  EXPECT_TRUE(id.starts_with("act_5_")) << id;
  // The search starts at 6 to skip "act_5_", whose letters and underscores are not all hex digits.
  // Six chars of prefix plus eight hex digits give the length of 14.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
  EXPECT_EQ(id.size(), 14u);
}

}  // namespace
}  // namespace sorvik::lab
