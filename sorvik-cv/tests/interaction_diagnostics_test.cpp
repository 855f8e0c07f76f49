/*
 * Feeds an InteractionAnomalyTracker with hand-built frames and checks the events, summaries and
 * calibration hints that come back. Small builders make rows for a dwell or a trigger; play()
 * turns each row into an InteractionFrame and drains the tracker after it. The tracker holds the
 * clock, the trigger history and any pending correction between play() calls, so a test can stop
 * halfway, look, and go on. Time moves only through the frame times, which makes the expected
 * milliseconds exact. The last tests cover the drift callback, reset and the JSON form of an
 * event.
 */
#include "sorvik_cv/interaction_diagnostics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik_cv {
namespace {

using Kind = InteractionAnomalyKind;

// The position is the top-left corner and the id doubles as the label. B at (70, 40) with the
// default 45 x 25 mm therefore has its centre at (92.5, 52.5), which the self-correction test
// relies on.
DwellZone rect(const char* id, double x, double y, double w = 45, double h = 25) {
  return DwellZone{std::nullopt, id, "hotspot", id, x, y, w, h, 0};
}

const DwellZone kA = rect("A", 20, 40);
const DwellZone kB = rect("B", 70, 40);  // 5 mm right of A

// One observed frame; dt is the engine's frame time.
struct Row {
  // Time since the previous row, added to the clock before the row is observed. The first row
  // counts too, so a trigger in it happens at clock 100, not 0.
  double dt = 100;
  std::optional<std::string> zone;
  std::string state = "dwelling";
  Point2 p;
  std::optional<DwellZone> triggered;
  double progress = 0;
  double speed = 5;
  bool present = true;
  bool lost = false;
  bool paper = false;
  double shift_px = 0;
};

// The zone id is passed on as given. Nothing here checks that the point lies inside that zone, so
// a test may pair them freely.
Row on(const char* zone, Point2 p, double progress, const char* state = "dwelling") {
  Row r;
  r.zone = zone;
  r.p = p;
  r.progress = progress;
  r.state = state;
  return r;
}

// The frame time sets the gap to the row before: fire(kB, p, 400) straight after another trigger
// puts the two 400 ms apart.
Row fire(const DwellZone& z, Point2 p, double dt = 100) {
  Row r = on(z.id.c_str(), p, 1.0, "triggered");
  r.triggered = z;
  r.dt = dt;
  return r;
}

// Result of one play() call only; events from an earlier call on the same tracker are not carried
// over.
struct Seen {
  std::vector<InteractionAnomalyEvent> events;
  std::optional<CalibrationHint> hint;  // the last one handed out
};

// Runs the rows through a tracker that keeps its state afterwards. The order within a frame
// matters: the clock advances first, a reanchor shift is noted at that new time, and then the
// frame is observed, so a jump is timed from the frame that carried the shift.
Seen play(InteractionAnomalyTracker& t, const std::vector<Row>& rows) {
  Seen seen;
  for (const Row& r : rows) {
    t.begin_frame(r.dt);
    if (r.shift_px > 0) t.note_reanchor_shift(r.shift_px);
    InteractionFrame f;
    f.zone_id = r.zone;
    f.state = r.state;
    f.x_mm = r.p.x;
    f.y_mm = r.p.y;
    f.triggered_zone = r.triggered;
    f.progress = r.progress;
    f.speed_mm_s = r.speed;
    f.sharpness = 180;
    f.pointer_present = r.present;
    f.lost = r.lost;
    f.paper_moving = r.paper;
    t.observe_frame(f);
    for (auto& e : t.take_events()) seen.events.push_back(std::move(e));
    // Overwritten only when a hint is present, so later frames without one don't erase it.
    if (auto hint = t.take_calibration_hint()) seen.hint = hint;
  }
  return seen;
}

// Comparing the whole list checks kind, number and order at once, so an unexpected extra event
// fails the test too.
std::vector<Kind> kinds(const Seen& s) {
  std::vector<Kind> out;
  for (const auto& e : s.events) out.push_back(e.kind);
  return out;
}

// A fires; the pointer moves `move_mm` onto B, dwells there in 100 ms frames and
// B fires `gap_ms` after A.
std::vector<Row> double_fire(double gap_ms, double move_mm) {
  // For a 900 ms gap, frames is 9: eight dwell rows and the trigger row make nine steps of 100 ms.
  // The division truncates, so gaps should be multiples of 100.
  std::vector<Row> rows = {fire(kA, {52, 52})};
  const int frames = static_cast<int>(gap_ms / 100);
  for (int i = 1; i < frames; ++i) rows.push_back(on("B", {52 + move_mm, 52}, 0.05 * i));
  rows.push_back(fire(kB, {52 + move_mm, 52}));
  return rows;
}

// Walks one correction through both stages: the second trigger reports a double fire and leaves a
// correction pending, and staying on B then confirms it.
TEST(InteractionAnomalies, DoubleFireThenStayingOnTheSecondZoneConfirmsACorrection) {
  InteractionAnomalyTracker t;
  std::vector<Row> rows = {fire(kA, {52, 52})};
  for (int i = 0; i < 8; ++i) rows.push_back(on("B", {72, 52}, 0.1 * (i + 1)));
  rows.push_back(fire(kB, {72, 52}));  // 900 ms after A, 20 mm away
  Seen seen = play(t, rows);
  ASSERT_EQ(kinds(seen), std::vector<Kind>{Kind::rapid_adjacent_double_fire});
  const InteractionAnomalyEvent& fired = seen.events[0];
  EXPECT_EQ(fired.summary,
            "Rapid adjacent double-fire from A to B in 900 ms (20.0 mm move, gap 5.0 mm)");
  EXPECT_EQ(fired.dt_ms, 900);
  EXPECT_EQ(fired.pointer_jump_mm, 20);
  // 100 ms for A's own frame plus the 900 ms to B.
  EXPECT_EQ(fired.at_clock_ms, 1000);
  ASSERT_TRUE(t.pending_correction());

  // 1800 ms on B in all, the trigger frame included.
  std::vector<Row> stay(16, on("B", {72, 52}, 1.0, "latched"));
  // With the trigger frame this makes 17 frames, or 1700 ms on B, one frame short of confirmation.
  seen = play(t, stay);
  EXPECT_TRUE(seen.events.empty());
  seen = play(t, {on("B", {72, 52}, 1.0, "latched")});
  ASSERT_EQ(kinds(seen), std::vector<Kind>{Kind::confirmed_self_correction});
  const InteractionAnomalyEvent& corrected = seen.events[0];
  // B's centre (92.5, 52.5) less A's hit point; bias 0.14 of it, at most 1.8 mm an axis.
  EXPECT_EQ(
      corrected.summary,
      "Confirmed self-correction from A to B (err=(+40.5, +0.5) mm, bias_delta=(+1.80, +0.07) mm)");
  // 92.5 - 52 = 40.5 and 52.5 - 52 = 0.5. A share of 0.14 gives 5.67, held at 1.8, and 0.07, which
  // is below the cap and stays as it is.
  EXPECT_EQ(corrected.inferred_err_x_mm, 40.5);
  EXPECT_EQ(corrected.inferred_err_y_mm, 0.5);
  // Time and move still describe the step from A to B, not the 1700 ms that passed before the
  // confirmation.
  EXPECT_EQ(corrected.dt_ms, 900);
  EXPECT_EQ(corrected.pointer_jump_mm, 20);
  EXPECT_EQ(seen.hint, (CalibrationHint{std::nullopt, 1.8, 0.07, 0.78}));
  // Confirming uses the correction up, so it can't be reported a second time.
  EXPECT_FALSE(t.pending_correction());
}

// The two outcomes are decided separately, and the table has a row for each combination. A 10 mm
// move is enough for a double fire but not for a correction; 1800 ms is too slow for a double fire
// but still starts a correction; 200 ms is quick enough for a double fire but too quick for a
// correction.
TEST(InteractionAnomalies, DoubleFireNeedsAQuickSwitchAndCorrectionALongMove) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool double_fire;
    bool pending;
  };
  // The 600 ms lies between gaps that count as a double fire in the table (200 and 900 ms) and the
  // move is 22 mm, so it is the repeated zone that rules this case out.
  std::vector<Row> same_zone = {fire(kA, {52, 52}), fire(kA, {30, 52}, 600)};
  // A ends at y = 65 and F starts at y = 150, leaving 85 mm between them.
  std::vector<Row> far_apart = {fire(kA, {52, 52}), fire(rect("F", 20, 150), {42, 160}, 600)};
  const std::vector<Case> cases = {
      {"900 ms, 20 mm", double_fire(900, 20), true, true},
      {"900 ms, 10 mm", double_fire(900, 10), true, false},
      {"1800 ms, 20 mm", double_fire(1800, 20), false, true},
      {"2300 ms, 20 mm", double_fire(2300, 20), false, false},
      {"200 ms, 20 mm", double_fire(200, 20), true, false},
      {"one zone twice", same_zone, false, false},
      {"zones far apart", far_apart, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker per case, since triggers left from the previous one would count as history.
    InteractionAnomalyTracker t;
    const Seen seen = play(t, c.rows);
    EXPECT_EQ(kinds(seen), c.double_fire ? std::vector<Kind>{Kind::rapid_adjacent_double_fire}
                                         : std::vector<Kind>{});
    EXPECT_EQ(t.pending_correction().has_value(), c.pending);
  }
}

TEST(InteractionAnomalies, CorrectionConfirmedWhenPointerLeavesForGoodAndDroppedOnAThirdZone) {
  InteractionAnomalyTracker gone;
  std::vector<Row> rows = double_fire(900, 20);
  Row away;
  away.present = false;
  away.state = "idle";
  // Eight missing frames end 800 ms after B's trigger, which is not yet enough to confirm.
  for (int i = 0; i < 8; ++i) rows.push_back(away);
  Seen seen = play(gone, rows);
  EXPECT_EQ(kinds(seen), std::vector<Kind>{Kind::rapid_adjacent_double_fire});
  seen = play(gone, {away});  // missing, and 900 ms after the second trigger
  EXPECT_EQ(kinds(seen), std::vector<Kind>{Kind::confirmed_self_correction});

  InteractionAnomalyTracker third;
  rows = double_fire(900, 20);
  // A single frame on a third zone blocks the confirmation, although the nine missing frames after
  // it are as many as confirmed the correction above.
  rows.push_back(on("C", {130, 52}, 0.1));
  for (int i = 0; i < 9; ++i) rows.push_back(away);
  seen = play(third, rows);
  EXPECT_EQ(kinds(seen), std::vector<Kind>{Kind::rapid_adjacent_double_fire});
  EXPECT_TRUE(third.pending_correction());  // waits on until it expires
  // Another 5.5 s without a pointer. The correction lapses silently instead of being confirmed
  // late.
  seen = play(third, std::vector<Row>(55, away));
  EXPECT_TRUE(seen.events.empty());
  EXPECT_FALSE(third.pending_correction());
}

TEST(InteractionAnomalies, ThreeDistinctZonesWithinBurstWindowReportOnce) {
  // Zones far apart: no double fires.
  const DwellZone a = rect("A", 0, 0, 10, 10), b = rect("B", 0, 100, 10, 10),
                  c = rect("C", 100, 100, 10, 10), d = rect("D", 100, 0, 10, 10);
  InteractionAnomalyTracker t;
  // The triggers fall at 100, 1100 and 2100 ms, so the first and last are exactly 2000 ms apart
  // and the window includes its end.
  Seen seen = play(t, {fire(a, {5, 5}), fire(b, {5, 105}, 1000), fire(c, {105, 105}, 1000)});
  ASSERT_EQ(kinds(seen), std::vector<Kind>{Kind::multi_cell_burst});
  EXPECT_EQ(seen.events[0].summary,
            "Runaway multi-cell burst: 3 distinct zones triggered within 2000 ms (latest: C)");
  EXPECT_EQ(seen.events[0].from_zone_id, "A");
  // The jump is B to C, 100 mm, while the from zone is A, the first of the burst; A to C would be
  // about 141 mm.
  EXPECT_EQ(seen.events[0].pointer_jump_mm, 100);
  // B, C and D again make three zones within 2000 ms, yet the same burst isn't reported twice.
  seen = play(t, {fire(d, {105, 5}, 1000)});
  EXPECT_TRUE(seen.events.empty());

  // Adjacent zones: the burst suppresses the correction that the third trigger would start.
  InteractionAnomalyTracker adjacent;
  play(adjacent,
       {fire(kA, {42, 52}), fire(kB, {92, 52}, 400), fire(rect("C", 120, 40), {142, 52}, 400)});
  EXPECT_FALSE(adjacent.pending_correction());
}

// The pointer rests at x = 67.5, the middle of the gap between A's edge at 65 and B's at 70. Four
// rows give three switches at 200, 300 and 400 ms, hence the 200 ms in the summary. At 50 mm/s the
// same pattern counts as movement and stays silent.
TEST(InteractionAnomalies, SlowBackAndForthBetweenTwoZonesIsAnOscillation) {
  for (const double speed : {20.0, 50.0}) {
    SCOPED_TRACE(speed);
    std::vector<Row> rows;
    for (const char* z : {"A", "B", "A", "B"}) {
      Row r = on(z, {67.5, 52}, 0.1);
      r.speed = speed;
      rows.push_back(r);
    }
    InteractionAnomalyTracker t;
    const Seen seen = play(t, rows);
    if (speed > 42) {
      EXPECT_TRUE(seen.events.empty());
      continue;
    }
    ASSERT_EQ(kinds(seen), std::vector<Kind>{Kind::stationary_border_oscillation});
    EXPECT_EQ(seen.events[0].summary,
              "Stationary border oscillation (3 switches in 200 ms at 20.0 mm/s) between A and B");
  }
}

TEST(InteractionAnomalies, RepeatedlyAbandonedDwellAsksForPadding) {
  // Rise to a peak, then fall back to nothing.
  const auto attempt = [](double peak) {
    // The y value differs between the rise, the peak and the fall, so the event's position shows
    // which frame it was taken from.
    return std::vector<Row>{on("A", {42, 50}, peak / 2), on("A", {42, 51}, peak),
                            on("A", {42, 52}, peak / 2, "moving_fast"),
                            on("A", {42, 52}, 0.0, "moving_fast")};
  };
  // The paper row goes between peak and fall, so the lost progress has an outside cause. The first
  // insert makes that attempt five rows long; the second attempt starts at index 5 and its own
  // paper row belongs at 5 + 2 = 7.
  const auto twice = [&](double peak, bool paper_between) {
    std::vector<Row> rows = attempt(peak);
    if (paper_between) {
      rows.insert(rows.begin() + 2, Row{});
      rows[2].paper = true;
    }
    for (const Row& r : attempt(peak)) rows.push_back(r);
    if (paper_between) {
      rows.insert(rows.begin() + 7, Row{});
      rows[7].paper = true;
    }
    return rows;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool reported;
  };
  // A peak of 0.3 is too weak to count as an attempt and 0.96 is too close to completion to count
  // as abandoned.
  const std::vector<Case> cases = {
      {"peak 0.5 twice", twice(0.5, false), true},
      {"peak 0.96 twice", twice(0.96, false), false},
      {"peak 0.3 twice", twice(0.3, false), false},
      {"paper moved each time", twice(0.5, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InteractionAnomalyTracker t;
    const Seen seen = play(t, c.rows);
    if (!c.reported) {
      EXPECT_TRUE(seen.events.empty());
      continue;
    }
    ASSERT_EQ(kinds(seen), std::vector<Kind>{Kind::dead_zone_repeated_dwell_abort});
    const InteractionAnomalyEvent& e = seen.events[0];
    EXPECT_EQ(
        e.summary,
        "Repeated dwell abort (2x in 400 ms, peak 50%) near A; recommending +0.6 mm pad boost");
    EXPECT_EQ(e.recommended_extra_pad_mm, 0.6);
    EXPECT_EQ(e.pointer_y_mm, 51);  // where the peak was
    EXPECT_EQ(e.to_zone_id, std::nullopt);
    // The hint pads one zone and leaves both shifts at zero, the reverse of the self-correction
    // hint, which shifts and names no zone.
    EXPECT_EQ(seen.hint, (CalibrationHint{ZonePad{"A", 0.6}, 0, 0, 0.72}));
  }
}

TEST(InteractionAnomalies, PointerJumpingToAnotherZoneRightAfterReanchorIsPhantom) {
  struct Case {
    const char* name;
    double wait_ms;
    double jump_mm;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"12 mm within 650 ms", 300, 12, true},
      {"9 mm", 300, 9, false},
      {"after the episode", 700, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InteractionAnomalyTracker t;
    Row before;
    before.p = {50, 20};
    before.state = "idle";
    Row shifted = before;
    shifted.shift_px = 48;
    Row landed = on("A", {50, 20 + c.jump_mm}, 0.1);
    // The wait is the landing frame's own time, so it is also the time since the shift: 300 ms in
    // the reported case.
    landed.dt = c.wait_ms;
    const Seen seen = play(t, {before, shifted, landed});
    if (!c.reported) {
      EXPECT_TRUE(seen.events.empty());
      continue;
    }
    ASSERT_EQ(kinds(seen), std::vector<Kind>{Kind::reanchor_phantom_jump});
    EXPECT_EQ(seen.events[0].summary,
              "Reanchor shift (48.0 px) induced 12.0 mm phantom pointer jump from none to A");
    EXPECT_EQ(seen.events[0].dt_ms, 300);
  }
}

TEST(InteractionAnomalies, DriftReportsAreRateLimited) {
  InteractionAnomalyTracker t;
  play(t, {fire(kA, {60, 52})});
  int reported = 0;
  // Twenty calls cover 2000 ms. With reports 1200 ms apart, a third would be due at 2500 ms, after
  // the loop has ended.
  for (int i = 0; i < 20; ++i) {  // 100 ms apart
    t.begin_frame(100);
    t.on_border_drift_suppressed("A", "B", 13, 73, 52, 180, 4, false);
    reported += static_cast<int>(t.take_events().size());
  }
  EXPECT_EQ(reported, 2);  // at 100 ms and 1300 ms after the trigger
}

TEST(InteractionAnomalies, ResetForgetsEverything) {
  InteractionAnomalyTracker t;
  // This sequence is known to leave a correction pending, so the check after reset() has something
  // to clear.
  play(t, double_fire(900, 20));
  t.reset();
  EXPECT_EQ(t.clock_ms(), 0);
  EXPECT_FALSE(t.pending_correction());
  // Without the first trigger, B alone is no double fire.
  EXPECT_TRUE(play(t, {fire(kB, {72, 52})}).events.empty());
}

TEST(InteractionAnomalyEventJson, WritesCamelCaseKeysAndReadsThemBack) {
  InteractionAnomalyTracker t;
  const Seen seen = play(t, double_fire(900, 20));
  ASSERT_EQ(seen.events.size(), 1u);
  sorvik::OrderedJson ordered = seen.events[0];
  // The exact text fixes key order as well as names, and fields that don't apply to this kind are
  // still written as 0.0.
  EXPECT_EQ(
      sorvik::dump_json(ordered),
      R"j({"kind":"rapid_adjacent_double_fire","summary":"Rapid adjacent double-fire from A to B in 900 ms )j"
      R"j((20.0 mm move, gap 5.0 mm)","atClockMs":1000.0,"fromZoneId":"A","toZoneId":"B","dtMs":900.0,)j"
      R"j("pointerJumpMm":20.0,"pointerXMm":72.0,"pointerYMm":52.0,"speedMmS":5.0,"sharpness":180.0,)j"
      R"j("inferredErrXMm":0.0,"inferredErrYMm":0.0,"recommendedExtraPadMm":0.0,"speechPreempted":false})j");

  sorvik::Json plain = seen.events[0];
  auto back = decode_interaction_anomaly_event(plain);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, seen.events[0]);

  // An unknown kind and a missing one both come back as a failed result rather than an exception.
  plain["kind"] = "no_such_kind";
  EXPECT_FALSE(decode_interaction_anomaly_event(plain));
  plain.erase("kind");
  auto missing = decode_interaction_anomaly_event(plain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `kind`");
}

}  // namespace
}  // namespace sorvik_cv
