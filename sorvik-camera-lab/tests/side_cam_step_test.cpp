// The side-camera step of hand tracking: the room's sample and disagreement
// throttle, the Cam 1 fingertip, the sample event and the recorder writes.
#include "apple_vision/side_cam_step.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using sorvik_cv::ScoredHandTouch;
using sorvik_cv::SideCamEvalOutput;

// One fixed start time in milliseconds for the whole file. It also seeds the manual clock in
// RecorderRoom, so expected file names and stored times can be written as kT0 plus an offset.
constexpr std::uint64_t kT0 = 1'700'000'000'000;

// Touch has three states here: true, false and nullopt for no verdict. The throttle treats a move
// between any two of them as a change, so the default must stay nullopt rather than false.
SideCamEvalOutput active_eval(std::optional<bool> touch = std::nullopt, bool hover_vetoed = false) {
  SideCamEvalOutput eval;
  eval.active = true;
  eval.tracking_mode = "tracking_3d";
  eval.touch_confirmed = touch;
  eval.hover_vetoed = hover_vetoed;
  return eval;
}

TEST(SideCamBookkeeping, SamplesAndDisagreementsFollowTheRoomsThrottle) {
  // contact_and_hover feeds both the hover veto and the Cam 1 contact flag, so a row is either a
  // full disagreement or none at all. The half cases are checked after the loop.
  struct Step {
    std::uint64_t at_ms;
    std::optional<bool> touch;
    bool contact_and_hover;
    bool sample;
    bool anomaly;
  };
  // One room's entry across requests; times are offsets from kT0.
  const Step steps[] = {
      {0, std::nullopt, true, true, true},       // a fresh entry always samples
      {400, std::nullopt, false, false, false},  // too soon, same verdict
      {800, true, false, true, false},           // none -> true is a change
      {1799, true, false, false, false},         // 999 ms after the last sample
      {1800, true, false, true, false},          // 1000 ms after it
      {2000, false, true, true, false},          // 2000 ms after the last disagreement
      {2999, false, true, false, false},         // 2999 ms: still quiet
      {3000, false, true, true, true},           // 3000 ms: due again
  };
  // The entry lives outside the loop because each row is judged against the times and verdict left
  // by the rows before it. Reordering or removing a row changes what the later ones should expect.
  // For example, the row at 2000 samples only 200 ms after the one at 1800, because the verdict
  // went from true to false.
  SideCamRuntimeCache entry;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    SideCamDue due = side_cam_bookkeeping(entry, active_eval(s.touch, s.contact_and_hover), "s1",
                                          s.contact_and_hover, kT0 + s.at_ms);
    EXPECT_EQ(due.sample, s.sample);
    EXPECT_EQ(due.anomaly, s.anomaly);
    // This holds on rows that do not sample too: a changed verdict forces a sample, so a skipped
    // row always has the verdict already stored.
    EXPECT_EQ(entry.last_sample_touch, s.touch);
  }
  EXPECT_EQ(entry.last_sample_event_at_ms, kT0 + 3000);
  EXPECT_EQ(entry.last_anomaly_frame_at_ms, kT0 + 3000);

  // Hover vetoed without Cam 1 contact, or contact without a veto, is no disagreement.
  SideCamRuntimeCache fresh;
  // The entry has no earlier disagreement, and the second call comes 5000 ms later, past the 3000
  // ms quiet time. The throttle therefore cannot be the reason for either false; only the missing
  // half of the condition can.
  EXPECT_FALSE(
      side_cam_bookkeeping(fresh, active_eval(std::nullopt, true), "s1", false, kT0).anomaly);
  EXPECT_FALSE(side_cam_bookkeeping(fresh, active_eval(std::nullopt, false), "s1", true, kT0 + 5000)
                   .anomaly);
}

TEST(SideCamBookkeeping, WithoutSessionOrActiveEvaluationOnlyTheSessionChanges) {
  SideCamRuntimeCache entry;
  // Small, distinct, non-zero times make any overwrite visible. They also lie so far before kT0
  // that both throttles would be due, which leaves the session and active checks as the only
  // reason for nothing to happen.
  entry.last_sample_event_at_ms = 5;
  entry.last_anomaly_frame_at_ms = 7;
  const SideCamRuntimeCache before = entry;

  // Touch, veto and contact are all set, so this call would be due for both a sample and a
  // disagreement if it had a session.
  SideCamDue due = side_cam_bookkeeping(entry, active_eval(true, true), std::nullopt, true, kT0);
  EXPECT_FALSE(due.sample || due.anomaly);
  EXPECT_EQ(entry.session_id, std::nullopt);
  EXPECT_EQ(entry.last_sample_event_at_ms, before.last_sample_event_at_ms);

  SideCamEvalOutput inactive = SideCamEvalOutput::disconnected(6);
  // The veto is set by hand so that the inactive state alone must hold back the disagreement.
  inactive.hover_vetoed = true;
  due = side_cam_bookkeeping(entry, inactive, "lesson-1", true, kT0);
  EXPECT_FALSE(due.sample || due.anomaly);
  // The session is stored even though the evaluation is inactive.
  EXPECT_EQ(entry.session_id, "lesson-1");
  EXPECT_EQ(entry.last_sample_event_at_ms, before.last_sample_event_at_ms);
  EXPECT_EQ(entry.last_anomaly_frame_at_ms, before.last_anomaly_frame_at_ms);
  // The first call carried a touch verdict of true, so an empty value here shows that a call
  // without a session does not store its verdict.
  EXPECT_EQ(entry.last_sample_touch, std::nullopt);
}

// The times are unsigned, so a plain now minus last would wrap to a huge number and look long
// overdue. A last time 60 s ahead must instead count as zero elapsed. The verdict stays nullopt,
// so no change can trigger the sample either.
TEST(SideCamBookkeeping, TimesInTheFutureCountAsJustNow) {
  SideCamRuntimeCache entry;
  entry.last_sample_event_at_ms = kT0 + 60'000;
  entry.last_anomaly_frame_at_ms = kT0 + 60'000;
  SideCamDue due = side_cam_bookkeeping(entry, active_eval(std::nullopt, true), "s1", true, kT0);
  EXPECT_FALSE(due.sample);
  EXPECT_FALSE(due.anomaly);
}

ScoredHandTouch hand(bool pointing, std::optional<sorvik_cv::Point2Norm> tip) {
  ScoredHandTouch h;
  h.is_pointing = pointing;
  h.active_tip = tip;
  return h;
}

// The choice stops at the first hand that points. Hands before it that do not point are skipped
// even when they have a tip, and if the chosen hand has no tip the result is null, with no
// fallback to a later pointing hand. Normalised 0.123 becomes -23.3 mm, so values below zero are
// kept, not clamped.
TEST(SideCamSample, Cam1TipComesFromTheFirstPointingHandOnly) {
  struct Case {
    const char* name;
    std::vector<ScoredHandTouch> hands;
    bool sheet_region;
    Json expected;
  };
  const Case cases[] = {
      {"centre",
       {hand(false, {{0.9, 0.9}}), hand(true, {{0.5, 0.5}})},
       true,
       Json::array({74.0, 142.5})},
      {"rounded half away", {hand(true, {{0.123, 0.456}})}, true, Json::array({-23.3, 127.8})},
      {"sheet region off", {hand(true, {{0.5, 0.5}})}, false, nullptr},
      {"first pointer without tip",
       {hand(true, std::nullopt), hand(true, {{0.5, 0.5}})},
       true,
       nullptr},
      {"nobody points", {hand(false, {{0.5, 0.5}})}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SideCamStepInput input{.room = "r1"};
    Json event = side_cam_sample_event(input, {active_eval(), std::nullopt},
                                       cam1_tip_mm(c.hands, c.sheet_region));
    // Comparing the dumped text checks the one-decimal form as well as the value, and lets the
    // same line cover the null cases.
    EXPECT_EQ(dump_json(event["cam1TipMm"]), dump_json(c.expected));
  }
}

TEST(SideCamSample, EventCarriesTheEvaluationWithNonFiniteNumbersAsNull) {
  SideCamEvalOutput eval = active_eval(false, true);
  // JSON has no form for NaN or infinity, so both must become null while finite neighbours such as
  // disparity keep their value.
  eval.grazing_angle_deg = std::numeric_limits<double>::quiet_NaN();
  eval.est_height_mm = std::numeric_limits<double>::infinity();
  eval.disparity_mm = 1.5;
  eval.tip_norm = sorvik_cv::Pair2{0.25, 0.75};
  eval.cam2_tag_count = 3;
  eval.cam2_page_tag_id = 12;
  eval.max_touch_height_mm = 6;
  SideCamStepInput input{.room = "desk-a", .cam1_contact_ok = true};

  Json event = side_cam_sample_event(input, {eval, std::nullopt}, std::nullopt);
  // The sets must match exactly, so a key that is missing, renamed or added fails the test. Fields
  // without a value still appear, as null. Any change to the event's fields has to be made here
  // too.
  const std::set<std::string> keys = {"angleSource",
                                      "bestFlatCamera",
                                      "calibratedZero",
                                      "cam1ContactOk",
                                      "cam1HoverVeto",
                                      "cam1PageTagId",
                                      "cam1TipMm",
                                      "cam2AzimuthDeg",
                                      "cam2HandVisible",
                                      "cam2PageTagId",
                                      "cam2PaperVisible",
                                      "cam2Placement",
                                      "cam2PlacementVi",
                                      "cam2TagCount",
                                      "disparityMm",
                                      "downDir",
                                      "estHeightMm",
                                      "event",
                                      "grazingAngleDeg",
                                      "guidanceCode",
                                      "hoverVetoed",
                                      "maxTouchHeightMm",
                                      "rescuedByCam2",
                                      "rollDeg",
                                      "room",
                                      "shadowGapPx",
                                      "sheetMismatch",
                                      "stereoAngleDeg",
                                      "surfacePointNorm",
                                      "surfaceYNorm",
                                      "tipNorm",
                                      "touchConfirmed",
                                      "trackingMode"};
  std::set<std::string> got;
  for (const auto& [key, value] : event.items()) got.insert(key);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(event["event"], "side_cam_sample");
  EXPECT_EQ(event["room"], "desk-a");
  EXPECT_TRUE(event["grazingAngleDeg"].is_null());
  EXPECT_TRUE(event["estHeightMm"].is_null());
  EXPECT_EQ(event["disparityMm"], 1.5);
  // A verdict of false must arrive as false, distinct from the null of no verdict.
  EXPECT_EQ(event["touchConfirmed"], false);
  EXPECT_EQ(event["cam2TagCount"], 3u);
  EXPECT_TRUE(event["cam1PageTagId"].is_null());
  EXPECT_EQ(event["cam2PageTagId"], 12);
  EXPECT_EQ(dump_json(event["tipNorm"]), "[0.25,0.75]");
  // The test never sets this direction, so the line pins what is reported by default.
  EXPECT_EQ(dump_json(event["downDir"]), "[0.0,1.0]");
  EXPECT_EQ(event["maxTouchHeightMm"], 6.0);
  EXPECT_TRUE(event["rescuedByCam2"].is_null());

  // The stereo fields come from the optional second part of the evaluation. They were null above
  // without it and are filled once it is present, with the side part unchanged.
  sorvik_cv::FrontStereoOutput front;
  front.rescued_by_cam2 = true;
  front.stereo_angle_deg = 41.5;
  front.best_flat_camera = "cam2";
  event = side_cam_sample_event(input, {eval, front}, std::nullopt);
  EXPECT_EQ(event["rescuedByCam2"], true);
  EXPECT_EQ(event["stereoAngleDeg"], 41.5);
  EXPECT_EQ(event["bestFlatCamera"], "cam2");
}

// The recorder session in a test state on a hand-driven clock: enabled,
// with the session's folders.
struct RecorderRoom {
  // Members are initialised in declaration order, and the state needs both the folder and the
  // clock, so those two must stay above it.
  testing::TempDir dir;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(static_cast<std::int64_t>(kT0));
  std::shared_ptr<AppState> state = testing::make_test_app_state(dir.path(), clock);
  std::string session = "lesson-7";
  std::string room = "desk-a";

  RecorderRoom() {
    state->recorder.open(state->runtime_paths.lab_sessions_dir, true, clock);
    // The frames folder is made up front because frames() iterates it even when nothing was saved,
    // and a directory iterator throws on a missing folder.
    fs::create_directories(*state->recorder.session_dir(session) / "frames");
  }
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock->unix_ms()); }
  // Stamps the frame with the current clock time, so call it again after advancing the clock if
  // the frame should count as new.
  void put_phone_frame() {
    state->phone_bridge->with_rooms([&](RoomMap& rooms) {
      RoomState& r = ensure_room_entry(rooms, room);
      r.status.connected = true;
      r.last_frame_at_ms = now();
      r.latest_jpeg = std::make_shared<const std::vector<std::uint8_t>>(
          std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF});
    });
  }
  // Reads one JSON object per line. If the file does not exist the stream fails at once and the
  // list is empty, so a session without writes needs no special case.
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::ifstream in(*state->recorder.session_dir(session) / "events.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(*parse_json_strict(line));
    return out;
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& entry :
         fs::directory_iterator(*state->recorder.session_dir(session) / "frames"))
      out.push_back(entry.path().filename().string());
    // Directory order is unspecified. The names start with millisecond times of equal length, so
    // sorting by text also sorts by time.
    std::ranges::sort(out);
    return out;
  }
  SideCamStepInput input(bool contact) const {
    return SideCamStepInput{.room = room, .session_id = session, .cam1_contact_ok = contact};
  }
};

TEST(SideCamRecord, DueSamplesAndDisagreementFramesReachTheSession) {
  RecorderRoom r;
  SideCamEval vetoed{active_eval(std::nullopt, true), std::nullopt};
  // These are increments, not offsets: the calls land at 0, 2000 and 3100 ms. The middle one is
  // past the 1000 ms sample gap but inside the 3000 ms quiet time for disagreements.
  for (std::int64_t step_ms : {0, 2000, 1100}) {
    r.clock->advance(std::chrono::milliseconds(step_ms));
    r.put_phone_frame();
    record_side_cam_eval(*r.state, r.input(true), vetoed, std::nullopt, r.now());
  }

  // Samples at 0, 2000 and 3100 ms (each at least 1000 ms apart);
  // disagreement frames at 0 and 3100 ms, each announced by the recorder.
  std::size_t samples = 0, saved = 0;
  for (const Json& e : r.events()) {
    // The recorder writes its own events to the same file, so the lines are counted by name rather
    // than in total.
    if (e["event"] == "side_cam_sample") {
      ++samples;
      // The event builder's key set has no such field, so the time is added on the way to the
      // file.
      EXPECT_TRUE(e.contains("serverTsMs"));
      EXPECT_EQ(e["room"], r.room);
      EXPECT_EQ(e["cam1ContactOk"], true);
    }
    if (e["event"] == "frame_saved") ++saved;
  }
  EXPECT_EQ(samples, 3u);
  EXPECT_EQ(saved, 2u);
  EXPECT_EQ(r.frames(), (std::vector<std::string>{
                            std::to_string(kT0) + "_cam2raw_anomaly_cam2_disagree.jpg",
                            std::to_string(kT0 + 3100) + "_cam2raw_anomaly_cam2_disagree.jpg"}));
}

TEST(SideCamRecord, NoPhoneFrameSkipsTheSaveButSetsTheAnomalyTime) {
  RecorderRoom r;
  SideCamEval vetoed{active_eval(std::nullopt, true), std::nullopt};
  // The result reports that a disagreement was due, not that a picture was written.
  EXPECT_TRUE(record_side_cam_eval(*r.state, r.input(true), vetoed, std::nullopt, r.now()).anomaly);
  EXPECT_TRUE(r.frames().empty());
  r.state->side_cam_cache->with_entry(r.room, [&](SideCamRuntimeCache& entry) {
    EXPECT_EQ(entry.last_anomaly_frame_at_ms, r.now());
  });
  // A phone frame arriving later does not shorten the quiet time.
  r.clock->advance(std::chrono::milliseconds(1000));
  r.put_phone_frame();
  // Only 1000 ms have passed since the stamped disagreement. Had the failed save left the time
  // unset, this call would be due and would write a file.
  EXPECT_FALSE(
      record_side_cam_eval(*r.state, r.input(true), vetoed, std::nullopt, r.now()).anomaly);
  EXPECT_TRUE(r.frames().empty());
}

TEST(SideCamStep, WithoutASessionTheEntryExistsAndNothingIsRecorded) {
  RecorderRoom r;
  SideCamStepInput input{.room = r.room};
  SideCamEval eval = run_side_cam_step(*r.state, input, {hand(true, {{0.5, 0.5}})}).value();
  // No phone frame was ever put in this room, so the step reports a disconnected side camera even
  // with a pointing hand present.
  EXPECT_EQ(eval.side.tracking_mode, "disconnected");
  // The room gets its cache entry even when there is neither a session nor a connected camera.
  EXPECT_TRUE(r.state->side_cam_cache->contains(r.room));
  EXPECT_TRUE(r.events().empty());
}

}  // namespace
}  // namespace sorvik::lab
