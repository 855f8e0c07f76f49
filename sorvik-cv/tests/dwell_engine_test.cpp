/*
 * Feeds scripted pointer samples to DwellEngine one frame at a time and checks the zone, state,
 * progress and trigger that each step reports. Positions are in millimetres and time advances only
 * through dt_ms, so each expected value can be worked out by hand. The engine carries its
 * candidate, progress, latch and pointer history from step to step, which makes the order of calls
 * in a test part of its meaning. Progress grows by dt_ms over the dwell time, fires one trigger
 * when full, and then leaves the zone latched. Many tests lose the pointer on purpose for about
 * 420 ms, so that it returns with no position history.
 */
#include "sorvik_cv/dwell_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sorvik_cv {
namespace {

DwellZone zone(const char* id, double x, double y, double w, double h,
               const char* kind = "hotspot") {
  return DwellZone{std::nullopt, id, kind, std::string("Label ") + id, x, y, w, h, 0};
}

// Two cards 5 mm apart.
std::vector<DwellZone> two_cells() {
  // cell_a covers x 20 to 65 and cell_b x 70 to 115, both with y 40 to 65. The distances in the
  // tests below follow from these edges.
  return {zone("cell_a", 20, 40, 45, 25), zone("cell_b", 70, 40, 45, 25)};
}

// With sharpness 180 and the other inputs at their defaults the engine picks the balanced profile,
// whose dwell time for a hotspot is 580 ms. One default frame therefore adds 100 / 580, reported
// as 0.172.
DwellStepInput at(double x, double y, double dt = 100) {
  DwellStepInput in;
  in.x_mm = x;
  in.y_mm = y;
  in.dt_ms = dt;
  in.sharpness = 180;
  in.pointer_present = true;
  return in;
}

DwellStepInput absent(double dt = 100) {
  DwellStepInput in = at(0, 0, dt);
  in.pointer_present = false;
  return in;
}

// One frame of a script and what it must report; an empty expectation is not checked.
struct Expect {
  DwellStepInput in;
  std::string state;
  std::optional<double> progress;
  std::optional<std::string> zone;
  std::optional<std::string> triggered;
};

// Plays the script on an engine that keeps its state afterwards, so a test can go on stepping it.
// The outputs are returned for checks that the script cannot express.
std::vector<DwellStepOutput> run(DwellEngine& engine, const std::vector<Expect>& script) {
  std::vector<DwellStepOutput> outs;
  for (std::size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i + 1);
    const Expect& e = script[i];
    DwellStepOutput out = engine.step(e.in);
    if (!e.state.empty()) {
      EXPECT_EQ(out.state, e.state);
    }
    if (e.progress) {
      EXPECT_DOUBLE_EQ(out.progress, *e.progress);
    }
    if (e.zone) {
      // An empty string asks for no zone at all, whereas an unset expectation skips the check.
      EXPECT_EQ(out.zone_id, e.zone->empty() ? std::nullopt : e.zone);
    }
    // Compared on every frame, so leaving it unset demands that nothing fired.
    EXPECT_EQ(out.triggered_zone_id, e.triggered);
    outs.push_back(std::move(out));
  }
  return outs;
}

DwellEngine engine_with(std::vector<DwellZone> zones) {
  DwellEngine engine;
  engine.set_zones(std::move(zones));
  return engine;
}

TEST(DwellEngine, SteadyDwellPausesForReanchorThenTriggersOnce) {
  DwellEngine engine = engine_with(two_cells());
  DwellStepInput shift = at(42, 52);
  // The shift frame and the next two, of 100 and 80 ms, add nothing, and progress waits at 300 /
  // 580 = 0.517. It then goes on to 400 / 580 = 0.690 without losing what was earned, and 600 /
  // 580 is capped at 1.
  shift.reanchor_shift_px = 48;
  const auto outs = run(engine, {
                                    {at(42, 52), "dwelling", 0.172, "cell_a", {}},
                                    {at(42, 52), "dwelling", 0.345, "cell_a", {}},
                                    {at(42, 52), "dwelling", 0.517, "cell_a", {}},
                                    {shift, "reanchor_settle", 0.517, "cell_a", {}},
                                    {at(42, 52), "reanchor_settle", 0.517, "cell_a", {}},
                                    {at(42, 52, 80), "reanchor_settle", 0.517, "cell_a", {}},
                                    {at(42, 52), "dwelling", 0.690, "cell_a", {}},
                                    {at(42, 52), "dwelling", 0.862, "cell_a", {}},
                                    {at(42, 52), "triggered", 1.0, "cell_a", "cell_a"},
                                    {at(42, 52), "latched", 1.0, "cell_a", {}},
                                });
  for (const DwellStepOutput& out : outs) {
    EXPECT_EQ(out.profile, "balanced");
    EXPECT_EQ(out.reason, "inside");
    EXPECT_EQ(out.dwell_ms, 580);
    EXPECT_EQ(out.zone_label, "Label cell_a");
    EXPECT_TRUE(out.anomalies.empty());  // the shift moved the pointer to no other zone
  }
  EXPECT_EQ(outs[7].latched_zone_id, std::nullopt);
  // The latch is set on the same frame that reports the trigger, not on the one after it.
  EXPECT_EQ(outs[8].latched_zone_id, "cell_a");
  EXPECT_EQ(outs[9].latched_zone_id, "cell_a");
}

TEST(DwellEngine, DwellTimeFollowsProfileKindTouchAndSpeech) {
  struct Case {
    const char* name;
    const char* kind;
    std::optional<double> zone_dwell_ms;
    double sharpness;
    std::uint8_t cameras;
    bool handheld;
    std::optional<bool> touch;
    std::optional<double> confidence;
    bool speech;
    const char* profile;
    double dwell_ms;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Against the plain 580 ms, crisp_pro takes 0.9 of it (522), speech 1.25 (725) and handheld_air
  // 1.04 (603.2). Hand-held wins over a sharp picture and a second camera. A zone asking for 100
  // ms still gets 320, and a sharpness of 0 or NaN falls back to balanced instead of counting as
  // blur.
  const std::vector<Case> cases = {
      {"plain", "hotspot", {}, 180, 1, false, {}, {}, false, "balanced", 580},
      {"sharp", "hotspot", {}, 250, 1, false, {}, {}, false, "crisp_pro", 522},
      {"two cameras", "hotspot", {}, 180, 2, false, {}, {}, false, "crisp_pro", 522},
      {"touch and confidence",
       "hotspot",
       {},
       180,
       1,
       false,
       true,
       0.92,
       false,
       "balanced",
       384.192},
      {"no touch ignores confidence",
       "hotspot",
       {},
       180,
       1,
       false,
       false,
       0.92,
       false,
       "balanced",
       580},
      {"speech", "hotspot", {}, 180, 1, false, {}, {}, true, "balanced", 725},
      {"zone floor", "hotspot", 100.0, 180, 1, false, {}, {}, false, "balanced", 320},
      {"writing box blurred",
       "writing_box",
       {},
       50,
       1,
       false,
       {},
       {},
       false,
       "blur_resilient",
       799.2},
      {"quiz prompt sharp", "quiz_prompt", {}, 250, 1, false, {}, {}, false, "crisp_pro", 486},
      {"hand-held", "hotspot", {}, 250, 2, true, {}, {}, false, "handheld_air", 603.2},
      {"no sharpness score", "hotspot", {}, 0, 1, false, {}, {}, false, "balanced", 580},
      {"sharpness not a number", "hotspot", {}, nan, 1, false, {}, {}, false, "balanced", 580},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DwellZone z = zone("z", 20, 40, 45, 25, c.kind);
    z.dwell_ms = c.zone_dwell_ms;
    DwellEngine engine = engine_with({z});
    DwellStepInput in = at(42, 52);
    in.sharpness = c.sharpness;
    in.camera_count = c.cameras;
    in.handheld = c.handheld;
    in.touch_confirmed = c.touch;
    in.confidence = c.confidence;
    in.speech_preempted = c.speech;
    const DwellStepOutput out = engine.step(in);
    EXPECT_EQ(out.profile, c.profile);
    // The expected times are products of decimal factors, so they are compared with a small
    // tolerance rather than exactly.
    EXPECT_NEAR(out.dwell_ms, c.dwell_ms, 1e-9);
  }
}

TEST(DwellEngine, ChoosesZonesInsideAndBySoftSnap) {
  struct Case {
    const char* name;
    std::vector<DwellZone> zones;
    Point2 p;
    std::optional<std::string> zone;
    const char* reason;
    double dwell_ms;
    double distance_mm;
  };
  const std::vector<DwellZone> lone = {zone("z", 20, 40, 45, 25)};
  const std::vector<DwellZone> choice = {zone("q", 20, 40, 45, 25, "quiz_choice")};
  // The zone starts at x = 20, so x = 16.5 is 3.5 mm away and needs 1.08 times the dwell, 626.4
  // ms. In the gap, x = 66 is 1 mm from cell_a and 4 mm from cell_b, which is a clear choice. At
  // 67.5 both are 2.5 mm away, and the tie selects neither although each is within snapping range.
  const std::vector<Case> cases = {
      {"on the border", lone, {20, 52}, "z", "inside", 580, 0},
      {"2 mm outside", lone, {18, 52}, "z", "soft_snap", 580, 2},
      {"3.5 mm outside", lone, {16.5, 52}, "z", "soft_snap", 626.4, 3.5},
      {"9 mm outside", lone, {11, 52}, std::nullopt, "none", 580, 0},
      {"above a quiz choice", choice, {42, 38.5}, std::nullopt, "none", 580, 0},
      {"in the gap, 1 mm from one", two_cells(), {66, 52}, "cell_a", "soft_snap", 580, 1},
      {"in the middle of the gap", two_cells(), {67.5, 52}, std::nullopt, "none", 580, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DwellEngine engine = engine_with(c.zones);
    const DwellStepOutput out = engine.step(at(c.p.x, c.p.y));
    EXPECT_EQ(out.zone_id, c.zone);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_NEAR(out.dwell_ms, c.dwell_ms, 1e-9);
    EXPECT_DOUBLE_EQ(out.distance_mm, c.distance_mm);
    EXPECT_EQ(out.state, c.zone ? "dwelling" : "idle");
  }
}

TEST(DwellEngine, HeldQuizChoiceSurvivesSmallRiseAboveItsTop) {
  DwellEngine engine = engine_with({zone("q", 20, 40, 45, 25, "quiz_choice")});
  // The sample inside the zone has to come first: the previous test shows that a pointer arriving
  // at 38.5 from nowhere is not snapped to a quiz choice.
  engine.step(at(42, 41));
  DwellStepOutput out;
  // Repeating the sample gives the smoothed pointer time to reach the new height before the result
  // is read.
  for (int i = 0; i < 15; ++i) out = engine.step(at(42, 38.5));  // 1.5 mm above
  EXPECT_EQ(out.zone_id, "q");
  EXPECT_EQ(out.reason, "soft_snap");
  for (int i = 0; i < 15; ++i) out = engine.step(at(42, 37.5));  // 2.5 mm above
  EXPECT_EQ(out.zone_id, std::nullopt);
}

TEST(DwellEngine, FrameIntervalsOutsideTheRangeAreClamped) {
  auto first_progress = [](double dt_ms) {
    DwellEngine engine = engine_with({zone("h", 20, 40, 45, 25, "hotspot")});
    DwellStepInput in = at(42, 52);
    in.dt_ms = dt_ms;
    return engine.step(in).progress;
  };
  // An endless frame counts as 260 ms, so one stall adds at most 260 / 580 of a dwell and cannot
  // fire a trigger by itself. NaN counts as the shortest frame, 16 ms, and so cannot spread into
  // the progress.
  EXPECT_DOUBLE_EQ(first_progress(std::numeric_limits<double>::infinity()), first_progress(260));
  EXPECT_DOUBLE_EQ(first_progress(std::nan("")), first_progress(16));
}

// A finger following a printed line across a zone reads, it does not select.
TEST(DwellEngine, GlideAndHoverDriftDoNotSelect) {
  struct Case {
    const char* name;
    double vx;  // mm per second
    double vy;
    const char* motion_state;
  };
  const std::vector<Case> cases = {
      {"sideways sweep", 40, 0, "reading_glide"},
      {"slow vertical drift", 0, 30, "hover_drift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DwellEngine engine = engine_with({zone("wide", 10, 20, 130, 150)});
    int motion_frames = 0;
    for (int i = 0; i < 50; ++i) {
      const double t = 0.05 * i;
      // At 50 ms a frame the sweep moves 2 mm per step and ends at x = 113, and the drift ends at
      // y = 98.5. Both stay inside the zone for 2.5 s, far beyond the dwell time, so only the
      // motion can be holding back the trigger.
      const DwellStepOutput out = engine.step(at(15 + c.vx * t, 25 + c.vy * t, 50));
      ASSERT_EQ(out.zone_id, "wide");
      ASSERT_EQ(out.triggered_zone_id, std::nullopt) << "frame " << i;
      if (out.state == c.motion_state) ++motion_frames;
    }
    // Asks for a clear majority of the 50 frames, which leaves room for those that report another
    // state.
    EXPECT_GT(motion_frames, 30);
  }
}

TEST(DwellEngine, HandHeldBandToleratesFastMotion) {
  // Moving down a tall zone at 100 mm/s: still in the hand-held band, fast in the strict one.
  for (const bool handheld : {true, false}) {
    SCOPED_TRACE(handheld ? "hand-held" : "on the desk");
    DwellEngine engine = engine_with({zone("tall", 20, 10, 60, 190)});
    std::optional<std::string> triggered;
    int dwelling = 0;
    for (int i = 0; i < 7; ++i) {
      DwellStepInput in = at(50, 20 + 10.0 * i);
      in.handheld = handheld;
      const DwellStepOutput out = engine.step(in);
      if (out.state == "dwelling") ++dwelling;
      if (out.triggered_zone_id) triggered = out.triggered_zone_id;
    }
    EXPECT_EQ(triggered.has_value(), handheld);
    // Hand-held, six frames give 600 / 603.2, just short of full, and the seventh fires. On the
    // desk only two frames count as dwelling before the speed stops the progress.
    EXPECT_EQ(dwelling, handheld ? 6 : 2);
  }
}

TEST(DwellEngine, SingleJumpIsGuarded) {
  DwellEngine engine = engine_with(two_cells());
  engine.step(at(42, 52));
  engine.step(at(42, 52));
  // One far sample may be a detection error, so the engine keeps the old position and reports no
  // speed. The frame still counts towards cell_a: 300 / 580 = 0.517.
  const DwellStepOutput jumped = engine.step(at(95, 52));  // 53 mm away, into cell_b
  EXPECT_EQ(jumped.zone_id, "cell_a");
  EXPECT_EQ(jumped.state, "dwelling");
  EXPECT_EQ(jumped.progress, 0.517);
  EXPECT_EQ(jumped.x_mm, 42);
  EXPECT_EQ(jumped.speed_mm_s, 0);

  // A second sample near the first far one confirms the move.
  DwellStepOutput moved;
  for (int i = 0; i < 6; ++i) moved = engine.step(at(96, 52));
  EXPECT_EQ(moved.zone_id, "cell_b");
}

TEST(DwellEngine, LatchHoldsUntilPointerStaysAway550Ms) {
  DwellEngine engine = engine_with(two_cells());
  std::vector<Expect> script;
  for (int i = 0; i < 5; ++i) script.push_back({at(42, 52), "dwelling", {}, "cell_a", {}});
  script.push_back({at(42, 52), "triggered", 1.0, "cell_a", "cell_a"});
  // Away 500 ms: the candidate goes, the latch stays.
  for (int i = 0; i < 5; ++i) script.push_back({absent(), "idle", {}, {}, {}});
  // Coming back also restarts the count of time away. Otherwise the 500 ms already spent would
  // release the latch on the first frame of the next absence.
  script.push_back({at(42, 52), "latched", 1.0, "cell_a", {}});
  // Away 600 ms: released; a full new dwell is needed.
  for (int i = 0; i < 6; ++i) script.push_back({absent(), "idle", 0, "", {}});
  script.push_back({at(42, 52), "dwelling", 0.172, "cell_a", {}});
  const auto outs = run(engine, script);
  // Index 10 is the fifth frame of the first absence. Indexes 16 and 17 are the fifth and sixth of
  // the second, on either side of the 550 ms limit.
  EXPECT_EQ(outs[10].latched_zone_id, "cell_a");
  EXPECT_EQ(outs[16].latched_zone_id, "cell_a");  // 500 ms away
  EXPECT_EQ(outs[17].latched_zone_id, std::nullopt);
  EXPECT_EQ(engine.latched_zone_id(), std::nullopt);
}

TEST(DwellEngine, TriggerOnNeighbourReplacesLatch) {
  DwellEngine engine = engine_with(two_cells());
  for (int i = 0; i < 6; ++i) engine.step(at(42, 52));
  ASSERT_EQ(engine.latched_zone_id(), "cell_a");
  std::optional<std::string> triggered;
  // The bound leaves spare frames, because the jump guard and the smoothing delay the arrival in
  // cell_b. The new trigger takes over the latch without the pointer ever having been away.
  for (int i = 0; i < 12 && !triggered; ++i) {
    const DwellStepOutput out = engine.step(at(100, 52));
    triggered = out.triggered_zone_id;
  }
  EXPECT_EQ(triggered, "cell_b");
  EXPECT_EQ(engine.latched_zone_id(), "cell_b");
}

TEST(DwellEngine, ShortAbsenceKeepsCandidateLongOneDropsIt) {
  DwellEngine engine = engine_with(two_cells());
  // Frames of 116 ms add exactly 0.2 of 580 ms. Each 100 ms of absence takes off about 0.227, so
  // 0.6 falls to 0.373 and 0.145, and the returning frame adds 0.172 to what is left, giving
  // 0.318.
  run(engine, {
                  {at(42, 52, 116), "dwelling", 0.2, "cell_a", {}},
                  {at(42, 52, 116), "dwelling", 0.4, "cell_a", {}},
                  {at(42, 52, 116), "dwelling", 0.6, "cell_a", {}},
                  {absent(), "idle", 0.373, "cell_a", {}},
                  {absent(), "idle", 0.145, "cell_a", {}},
                  {at(42, 52), "dwelling", 0.318, "cell_a", {}},
              });
  DwellStepOutput out;
  // Four frames make 420 ms of absence, after which both the candidate and the pointer position
  // are gone. Other tests use the same loop to make the next sample count as a fresh start.
  for (int i = 0; i < 4; ++i) out = engine.step(absent(105));
  EXPECT_EQ(out.zone_id, std::nullopt);
  EXPECT_EQ(engine.candidate_zone_id(), std::nullopt);
  EXPECT_FALSE(out.has_position);
  EXPECT_FALSE(engine.pointer().has_position());
}

TEST(DwellEngine, PaperMovingAndUntouchedFingerWithdrawProgress) {
  DwellEngine engine = engine_with(two_cells());
  for (int i = 0; i < 3; ++i) engine.step(at(42, 52));
  DwellStepInput moving = at(42, 52);
  moving.paper_moving = true;
  DwellStepOutput out = engine.step(moving);
  EXPECT_EQ(out.state, "paper_moving");
  EXPECT_EQ(out.progress, 0);
  EXPECT_EQ(out.zone_id, std::nullopt);
  EXPECT_EQ(out.reason, "none");
  // The output shows 0 while the paper moves, but the engine still holds 0.517 - 0.4 = 0.117. A
  // full dwell would drain in 250 ms, so a short movement does not cost all the progress.
  EXPECT_NEAR(engine.progress(), 0.3 / 0.58 - 0.1 / 0.25, 1e-12);

  DwellEngine untouched = engine_with(two_cells());
  for (int i = 0; i < 3; ++i) untouched.step(at(42, 52));
  DwellStepInput lifted = at(42, 52);
  lifted.touch_confirmed = false;
  out = untouched.step(lifted);
  EXPECT_EQ(out.state, "idle");
  // Unlike moving paper, a lifted finger keeps its zone and only loses progress gradually.
  EXPECT_EQ(out.zone_id, "cell_a");
  EXPECT_EQ(out.reason, "inside");
  EXPECT_EQ(out.progress, 0.405);  // 0.517 - 0.65 * 100 / 580
}

// A trigger on cell_a at (60, 52); the pointer then returns 13 mm away, 3 mm
// inside cell_b (a lost pointer comes back unfiltered, so the hit point is exact).
TEST(DwellEngine, DriftAcrossBorderAfterTriggerKeepsLatchedZone) {
  DwellEngine engine = engine_with(two_cells());
  for (int i = 0; i < 6; ++i) engine.step(at(60, 52));
  ASSERT_EQ(engine.latched_zone_id(), "cell_a");
  for (int i = 0; i < 4; ++i) engine.step(absent(105));

  // x = 73 is 13 mm from the trigger point and 8 mm beyond the right edge of cell_a at 65, hence
  // the distance of 8 although the pointer is inside cell_b.
  DwellStepOutput out = engine.step(at(73, 52));
  EXPECT_EQ(out.state, "latched");
  EXPECT_EQ(out.zone_id, "cell_a");
  EXPECT_EQ(out.reason, "soft_snap");
  EXPECT_EQ(out.distance_mm, 8);
  ASSERT_EQ(out.anomalies.size(), 1u);
  const InteractionAnomalyEvent& drift = out.anomalies[0];
  EXPECT_EQ(drift.kind, InteractionAnomalyKind::post_trigger_border_drift_suppressed);
  EXPECT_EQ(drift.summary,
            "Suppressed post-trigger border drift (13.0 mm from anchor) from cell_a toward cell_b");
  // Four absent frames of 105 ms plus this one of 100 ms. That is below the 550 ms release time,
  // so the latch is still there to be guarded.
  EXPECT_EQ(drift.dt_ms, 520);  // since the trigger
  EXPECT_EQ(drift.pointer_jump_mm, 13);

  // Past 13.5 mm the guard lets go and cell_b starts afresh.
  std::size_t drift_reports = 0;
  // Smoothing moves the pointer from 73 towards 75 over several frames, so the loop waits for the
  // handover. x = 75 is 15 mm from the trigger point.
  for (int i = 0; i < 10 && out.zone_id != "cell_b"; ++i) {
    out = engine.step(at(75, 52));
    drift_reports += out.anomalies.size();
  }
  EXPECT_EQ(out.zone_id, "cell_b");
  EXPECT_EQ(out.state, "dwelling");
  // Allows one frame of progress, 0.172, which shows that nothing was carried over from cell_a.
  EXPECT_LE(out.progress, 0.2);
  EXPECT_EQ(out.latched_zone_id, "cell_a");
  EXPECT_EQ(drift_reports, 0u);
}

TEST(DwellEngine, PointerJumpAfterReanchorIsReported) {
  DwellEngine engine = engine_with(two_cells());
  engine.step(at(50, 20));
  DwellStepInput shift = at(50, 20);
  shift.reanchor_shift_px = 48;
  // The pointer is 20 mm above both cells, so there is no dwell to pause and the shift leaves the
  // state idle.
  EXPECT_EQ(engine.step(shift).state, "idle");
  // Losing the position lets the next sample through unsmoothed, which makes the reported jump
  // exactly 12.0 mm.
  for (int i = 0; i < 4; ++i) engine.step(absent(105));
  const DwellStepOutput out = engine.step(at(50, 32));  // 12 mm lower, snapping onto cell_a
  ASSERT_EQ(out.zone_id, "cell_a");
  ASSERT_EQ(out.anomalies.size(), 1u);
  EXPECT_EQ(out.anomalies[0].kind, InteractionAnomalyKind::reanchor_phantom_jump);
  EXPECT_EQ(out.anomalies[0].summary,
            "Reanchor shift (48.0 px) induced 12.0 mm phantom pointer jump from none to cell_a");
  EXPECT_EQ(out.anomalies[0].from_zone_id, std::nullopt);
}

TEST(DwellEngine, SetZonesStartsSelectionAfresh) {
  DwellEngine engine = engine_with(two_cells());
  for (int i = 0; i < 6; ++i) engine.step(at(42, 52));
  ASSERT_EQ(engine.latched_zone_id(), "cell_a");
  // The zones are identical to the old ones, yet the latch, candidate, clock and pointer trail are
  // all dropped. The next frame earns 0.172 like a first one instead of reporting a latched zone.
  engine.set_zones(two_cells());
  EXPECT_EQ(engine.latched_zone_id(), std::nullopt);
  EXPECT_EQ(engine.candidate_zone_id(), std::nullopt);
  EXPECT_EQ(engine.anomalies().clock_ms(), 0);
  EXPECT_EQ(engine.pointer().trail_size(), 0u);
  EXPECT_EQ(engine.step(at(42, 52)).progress, 0.172);

  // Without zones there is nothing to select, and a step reports idle.
  DwellEngine empty;
  EXPECT_EQ(empty.step(at(42, 52)).state, "idle");
}

}  // namespace
}  // namespace sorvik_cv
