// The pointer calibration: the recorder's computation, its file, the
// behavioral hub's copy and the route's merge.
#include "recorder/user_calibration.hpp"

#include <gtest/gtest.h>

#include "behavioral_learning/behavioral_learning_hub.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/recorder_routes.hpp"
#include "recorder/session_records.hpp"
#include "recorder_test_support.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::append_lines;
using testing::read_text;

using Pads = std::map<std::string, double, std::less<>>;

std::string snap(const std::string& id, double dx, double dy) {
  return Json{{"event", "soft_snap_trigger"}, {"id", id}, {"dxMm", dx}, {"dyMm", dy}}.dump();
}
// The distance is a Json so that cases can pass a wrong type. Null leaves the key out altogether
// instead of writing a null.
std::string near_miss(const Json& dist, const std::string& id, double dx, double dy) {
  Json e = {{"event", "near_miss"}, {"nearestId", id}, {"dxMm", dx}, {"dyMm", dy}};
  if (!dist.is_null()) e["distMm"] = dist;
  return e.dump();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(UserCalibrationTally, WorkedFigures) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // The expected values fit 0.55 of the weighted mean offset, rounded to a tenth and clamped at
    // 4.5. With the near miss: (3 + 3 - 0.7) / 2.7 = 1.963, times 0.55 is 1.08, so 1.1. Two
    // samples give no bias, three do.
    double bias_x, bias_y;
    // Counts are kept apart from bias samples: a snap whose offset is too long or unusable still
    // counts here.
    std::uint64_t snaps, near_misses;
    // The expected values fit 0.85 mm per snap and 0.75 mm per near miss, rounded to a tenth and
    // capped at 4.5. Three snaps are 2.55, so 2.6; seven would be 5.95 and stop at the cap.
    Pads pads;
  };
  const std::vector<Case> cases = {
      {"two snaps are too few for a bias",
       {snap("A", 2, -1), snap("A", 2, -1)},
       0.0,
       0.0,
       2,
       0,
       {{"A", 1.7}}},
      {"three snaps",
       {snap("A", 2, -1), snap("A", 2, -1), snap("A", 2, -1)},
       1.1,
       -0.6,
       3,
       0,
       {{"A", 2.6}}},
      {"near miss weighs 0.7",
       {snap("A", 3, 1), snap("A", 3, 1), near_miss(5, "B", -1, 2)},
       1.1,
       0.7,
       2,
       1,
       {{"A", 1.7}, {"B", 0.8}}},
      {"an offset past 12 mm is no sample",
       {snap("A", 9, 8), snap("A", 9, 8), snap("A", 9, 8)},
       0.0,
       0.0,
       3,
       0,
       {{"A", 2.6}}},
      {"12 mm is a sample, and the bias is clamped",
       {snap("A", 12, 0), snap("A", 12, 0), snap("A", 12, 0)},
       4.5,
       0.0,
       3,
       0,
       {{"A", 2.6}}},
      {"near misses out of range count for nothing",
       {near_miss(0.4, "A", 1, 1), near_miss(11.6, "A", 1, 1), near_miss(nullptr, "A", 1, 1),
        near_miss("5", "A", 1, 1)},
       0.0,
       0.0,
       0,
       0,
       {}},
      {"range edges",
       {near_miss(0.5, "A", 0, 0), near_miss(11.5, "A", 0, 0)},
       0.0,
       0.0,
       0,
       2,
       {{"A", 1.5}}},
      {"zones: empty and recognised text get no padding",
       {snap("", 0, 0), snap("hs_ocr_7", 0, 0), snap("abcdef", 0, 0), snap("hs_ocr", 0, 0)},
       0.0,
       0.0,
       4,
       0,
       {{"abcdef", 0.9}, {"hs_ocr", 0.9}}},
      {"escaped names still count",
       {R"({"event":"soft\u005fsnap_trigger","id":"A"})"},
       0.0,
       0.0,
       1,
       0,
       {{"A", 0.9}}},
      {"padding tops out",
       std::vector<std::string>(7, snap("A", 0, 0)),
       0.0,
       0.0,
       7,
       0,
       {{"A", 4.5}}},
      {"what is not an event is skipped",
       {"{torn", "[1]", R"({"event":7,"id":"A"})", R"({"event":"leafmark_trigger","id":"A"})",
        R"({"event":"soft_snap_trigger","id":"A","dxMm":"1","dyMm":1})"},
       0.0,
       0.0,
       1,
       0,
       {{"A", 0.9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationTally tally;
    tally.add_session_log(joined(c.lines));
    const UserCalibrationProfile p = tally.profile(42);
    EXPECT_EQ(p.user_bias_x_mm, c.bias_x);
    EXPECT_EQ(p.user_bias_y_mm, c.bias_y);
    EXPECT_EQ(p.soft_snap_samples, c.snaps);
    EXPECT_EQ(p.near_miss_samples, c.near_misses);
    EXPECT_EQ(p.zone_extra_pad_mm, c.pads);
    // A log counts as an analysed session even when none of its events were usable.
    EXPECT_EQ(p.sessions_analyzed, 1u);
    EXPECT_EQ(p.updated_at_ms, 42u);
  }
}

TEST(UserCalibrationFile, FileFormAndReadingRules) {
  UserCalibrationProfile p;
  p.updated_at_ms = 1'700'000'000'000;
  p.sessions_analyzed = 2;
  p.user_bias_x_mm = 1.1;
  p.zone_extra_pad_mm = {{"b", 0.9}, {"a", 2.0}};
  const std::string text = user_calibration_file_text(p);
  // The text is compared byte for byte: fixed key order, two-space indent, zones sorted by name
  // although "b" was given first, and no newline at the end.
  EXPECT_EQ(text,
            "{\n  \"updatedAtMs\": 1700000000000,\n  \"sessionsAnalyzed\": 2,\n"
            "  \"nearMissSamples\": 0,\n  \"softSnapSamples\": 0,\n"
            "  \"selfCorrectionSamples\": 0,\n  \"userBiasXMm\": 1.1,\n  \"userBiasYMm\": 0.0,\n"
            "  \"zoneExtraPadMm\": {\n    \"a\": 2.0,\n    \"b\": 0.9\n  }\n}");
  EXPECT_EQ(parse_user_calibration(text).value(), p);

  // The self-correction count may be missing and then reads as 0, which equals p. The zone
  // paddings are required, and without them the whole text is refused.
  Json without_count = Json::parse(text);
  without_count.erase("selfCorrectionSamples");
  EXPECT_EQ(parse_user_calibration(without_count.dump()).value(), p);
  Json without_pads = Json::parse(text);
  without_pads.erase("zoneExtraPadMm");
  EXPECT_FALSE(parse_user_calibration(without_pads.dump()));
  EXPECT_FALSE(parse_user_calibration(R"({"updatedAtMs":1,"updatedAtMs":2})"));
}

TEST(UserCalibrationMerge, HubBiasWinsOnceLearned) {
  UserCalibrationProfile recorder;
  recorder.user_bias_x_mm = 1.1;
  recorder.user_bias_y_mm = -0.6;
  recorder.sessions_analyzed = 9;
  recorder.zone_extra_pad_mm = {{"A", 0.9}, {"B", 2.6}};
  struct Case {
    const char* name;
    // Any correction makes the hub's bias win. At zero the recorder's bias is used, unless it is
    // too small to matter. Both axes come from the same side.
    std::uint64_t hub_corrections;
    double recorder_bias_x;
    double expected_x, expected_y;
  };
  const std::vector<Case> cases = {
      {"hub has learned nothing", 0, 1.1, 1.1, -0.6},
      {"hub has learned", 3, 1.1, 0.4, 0.3},
      {"recorder bias is noise", 0, 0.005, 0.4, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserCalibrationProfile hub;
    hub.self_correction_samples = c.hub_corrections;
    hub.user_bias_x_mm = 0.4;
    hub.user_bias_y_mm = 0.3;
    hub.sessions_analyzed = 1;
    hub.zone_extra_pad_mm = {{"A", 1.5}, {"C", 1.0}};
    UserCalibrationProfile from_recorder = recorder;
    from_recorder.user_bias_x_mm = c.recorder_bias_x;
    // The y bias is cleared as well, so that neither axis of the recorder holds more than noise.
    if (c.recorder_bias_x < 0.01) from_recorder.user_bias_y_mm = 0.0;
    const UserCalibrationProfile merged = merge_user_calibration(hub, from_recorder);
    EXPECT_EQ(merged.user_bias_x_mm, c.expected_x);
    EXPECT_EQ(merged.user_bias_y_mm, c.expected_y);
    // Zones known to one side only are both kept. For "A", known to both, the result is the hub's
    // 1.5, which is also the larger value.
    EXPECT_EQ(merged.zone_extra_pad_mm, (Pads{{"A", 1.5}, {"B", 2.6}, {"C", 1.0}}));
    // The session count is the hub's 1, not the recorder's 9 and not their sum.
    EXPECT_EQ(merged.sessions_analyzed, 1u);
    EXPECT_EQ(merged.self_correction_samples, c.hub_corrections);
  }
}

class UserCalibrationRecorderTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so state_ exists already. A test that needs the
  // recorder off switches it off itself.
  UserCalibrationRecorderTest() { state_->recorder.set_enabled(true); }

  fs::path session(const std::string& id) const {
    return testing::make_session_folder(state_->recorder.sessions_dir(), id);
  }
  fs::path file() const { return state_->recorder.root_dir() / kUserCalibrationName; }
  UserCalibrationProfile compute(const UserCalibrationProfile& hub = {}) {
    // The _locked method expects its caller to hold the recorder's file lock. The guard keeps it
    // until the profile has been computed and written.
    std::lock_guard lock(state_->recorder.file_lock());
    return state_->recorder.compute_and_save_user_calibration_locked(hub);
  }
  Json route_calibration() {
    const HttpResponse reply = api_recorder_user_calibration(*state_, HttpRequest{});
    EXPECT_EQ(reply.status, 200);
    return Json::parse(reply.body)["calibration"];
  }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
};

TEST_F(UserCalibrationRecorderTest, ReadsThe25NewestSessions) {
  EXPECT_EQ(compute(), (UserCalibrationProfile{.updated_at_ms = 1'700'000'000'000}));
  // The file was already written by the compute() above and the manual clock stands still, so the
  // order in which the two arguments are evaluated does not matter.
  EXPECT_EQ(read_text(file()), user_calibration_file_text(compute()));

  // Folders s_100 to s_129: the newest 25 begin at s_105, so the five with "old" fall outside. The
  // last has a folder where its log should be.
  for (int i = 0; i < 30; ++i) {
    const fs::path folder = session("s_" + std::to_string(100 + i));
    if (i == 29) {
      fs::create_directories(folder / kLabTelemetryLogName);  // unreadable, still one of 25
    } else {
      append_lines(folder / kLabTelemetryLogName, {snap(i < 5 ? "old" : "new", 1, 1)});
    }
  }
  const UserCalibrationProfile p = compute();
  // The unreadable session uses up one of the 25 places but is not counted. If it were passed
  // over, s_104 would move in and an "old" zone would appear.
  EXPECT_EQ(p.sessions_analyzed, 24u);
  EXPECT_EQ(p.soft_snap_samples, 24u);
  EXPECT_EQ(p.user_bias_x_mm, 0.6);
  EXPECT_EQ(p.zone_extra_pad_mm, (Pads{{"new", 4.5}}));
  EXPECT_EQ(parse_user_calibration(read_text(file())).value(), p);
}

TEST_F(UserCalibrationRecorderTest, FileKeepsWhatTheHubLearned) {
  append_lines(session("s_1") / kLabTelemetryLogName,
               {snap("A", 2, -1), snap("A", 2, -1), snap("A", 2, -1)});
  UserCalibrationProfile learned;
  learned.self_correction_samples = 4;
  learned.user_bias_x_mm = 2.5;
  learned.user_bias_y_mm = -1.5;
  learned.zone_extra_pad_mm = {{"B", 1.2}};
  state_->behavioral_learning->set_calibration(learned);
  // Setting the hub's calibration writes the file at once, before any session has ended.
  EXPECT_EQ(parse_user_calibration(read_text(file())).value(), learned);

  // Ending the session computes the file anew from the logs, so this is where the hub's learned
  // bias could be overwritten.
  const HttpResponse ended = api_recorder_end(*state_, [] {
    HttpRequest r;
    r.raw_query = "sessionId=s_1";
    return r;
  }());
  ASSERT_EQ(ended.status, 200) << ended.body;
  // The stored profile is mixed: corrections and bias come from the hub, samples and zones from
  // the logs. The hub's zone "B" is therefore not in it.
  const UserCalibrationProfile stored = parse_user_calibration(read_text(file())).value();
  EXPECT_EQ(stored.self_correction_samples, 4u);
  EXPECT_EQ(stored.user_bias_x_mm, 2.5);
  EXPECT_EQ(stored.user_bias_y_mm, -1.5);
  EXPECT_EQ(stored.soft_snap_samples, 3u);
  EXPECT_EQ(stored.zone_extra_pad_mm, (Pads{{"A", 2.6}}));
  // The next start reads it back.
  EXPECT_EQ(BehavioralLearningHub::create(state_->recorder.root_dir())->calibration(), stored);

  // The route merges without storing the merge; the hub keeps its own bias.
  const Json merged = route_calibration();
  // The logs alone would give 1.1. The hub has corrections, so its 2.5 wins, and its zone "B"
  // joins the recorder's "A".
  EXPECT_EQ(merged["userBiasXMm"], 2.5);
  EXPECT_EQ(merged["zoneExtraPadMm"], (Json{{"A", 2.6}, {"B", 1.2}}));
  EXPECT_EQ(merged["selfCorrectionSamples"], 4);
  EXPECT_EQ(state_->behavioral_learning->calibration(), learned);
}

TEST_F(UserCalibrationRecorderTest, RouteWithTheRecorderOff) {
  append_lines(session("s_1") / kLabTelemetryLogName,
               {snap("A", 2, -1), snap("A", 2, -1), snap("A", 2, -1)});
  const Json merged = route_calibration();
  // The hub has learned nothing here, so the bias comes from the three logged snaps.
  EXPECT_EQ(merged["userBiasXMm"], 1.1);
  EXPECT_EQ(merged["sessionsAnalyzed"], 0);  // the hub's own count
  // Removed so that the last check can tell whether the route writes the file again once the
  // recorder is off.
  fs::remove(file());

  state_->recorder.set_enabled(false);
  // The session log is still there, yet nothing of it shows: with the recorder off only the hub's
  // own, still empty, profile is returned.
  EXPECT_EQ(route_calibration(), Json(UserCalibrationProfile{}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UserCalibrationRecorderTest, AWriteCutShortKeepsTheOldFile) {
  append_lines(session("s_1") / kLabTelemetryLogName, {snap("zone_with_a_long_name", 1, 1)});
  (void)compute();
  const std::string before = read_text(file());
  append_lines(session("s_2") / kLabTelemetryLogName, {snap("another_zone_name", 1, 1)});
  // The second session adds a zone, so the new text is longer than the limit and cannot be written
  // in full. The old file must survive, so the new text may not be written over it in place.
  testing::with_file_size_limit(before.size(), [&] { (void)compute(); });
  EXPECT_EQ(read_text(file()), before);
}

TEST(BehavioralLearningHubStart, LoadsOnlyAWholeProfile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / kUserCalibrationName;
  EXPECT_EQ(BehavioralLearningHub::create(dir.path())->calibration(), UserCalibrationProfile{});
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // hub reads it. An unknown key and a missing correction count do not stop it from loading.
  std::ofstream(file) << R"({"updatedAtMs":1,"sessionsAnalyzed":2,"nearMissSamples":3,)"
                         R"("softSnapSamples":4,"userBiasXMm":0.5,"userBiasYMm":-1,)"
                         R"("zoneExtraPadMm":{"A":1.5},"unknown":true})";
  const UserCalibrationProfile loaded = BehavioralLearningHub::create(dir.path())->calibration();
  EXPECT_EQ(loaded.sessions_analyzed, 2u);
  EXPECT_EQ(loaded.user_bias_y_mm, -1.0);
  EXPECT_EQ(loaded.self_correction_samples, 0u);
  std::ofstream(file, std::ios::trunc) << R"({"updatedAtMs":1})";
  // A profile lacking required fields is dropped as a whole: not even its updatedAtMs of 1 is
  // taken over.
  EXPECT_EQ(BehavioralLearningHub::create(dir.path())->calibration(), UserCalibrationProfile{});
}

}  // namespace
}  // namespace sorvik::lab
