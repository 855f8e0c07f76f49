/*
 * Feeds hand-made frames to FingerKinematicsTracker and checks the velocity, motion class and
 * touch gate that come out. sample() builds one finger, and frame() wraps fingers in a hand input
 * whose dt_ms moves the tracker's clock, so time is simulated and no test waits. A tracker carries
 * history from one update to the next, so the order of calls matters and separate scenarios use
 * separate trackers. Positions are in mm and steps in ms.
 */
#include "sorvik_cv/finger_kinematics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvik_cv {
namespace {

FingerKinematicsSample sample(const std::string& name, double x, double y, bool extended = true) {
  return FingerKinematicsSample{name, x, y, 0.95, 1.0, extended ? 0.9 : 0.1, 0.9, extended};
}

// Derives the pose, active finger and extended count from its arguments so that they agree with
// each other. The count has to be taken before the vector is moved into the input, as a moved-from
// vector can no longer be relied on to hold the fingers.
HandKinematicsInput frame(std::vector<FingerKinematicsSample> fingers, double dt_ms,
                          bool pointing = true, std::optional<Point2> wrist = Point2{74, 200}) {
  HandKinematicsInput in;
  in.wrist_mm = wrist;
  in.pose_state = pointing ? "pointing" : "open_palm_resting";
  if (pointing) in.active_finger = "index";
  in.extended_count = 0;
  for (const auto& f : fingers) in.extended_count += f.extended ? 1 : 0;
  in.fingers = std::move(fingers);
  in.dt_ms = dt_ms;
  in.hand_present = true;
  in.is_pointing = pointing;
  return in;
}

TEST(FingerVelocity, PicksTheReferenceFrameByAge) {
  FingerKinematicsTracker t;
  t.update(frame({sample("index", 0, 0)}, 100));
  t.update(frame({sample("index", 10, 0)}, 200));
  // The point passed in is compared with a stored frame: the one 200 ms old lies at x 0, so 10 mm
  // / 0.2 s gives 50 mm/s. A finger that was never in a frame has no velocity.
  auto v = t.finger_velocity_mm_s("index", {10, 0});
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(v->speed, 50);
  EXPECT_DOUBLE_EQ(v->vx, 50);
  EXPECT_FALSE(t.finger_velocity_mm_s("middle", {10, 0}));

  // The oldest frame here is only 20 ms old, too recent to serve as a reference, so the result is
  // empty rather than a speed of 500 mm/s.
  FingerKinematicsTracker recent;
  recent.update(frame({sample("index", 0, 0)}, 100));
  recent.update(frame({sample("index", 10, 0)}, 20));
  EXPECT_FALSE(recent.finger_velocity_mm_s("index", {10, 0}));

  // Frames 190 and 100 ms old: the 190 ms one (at x 0) is taken.
  FingerKinematicsTracker both;
  both.update(frame({sample("index", 0, 0)}, 100));
  both.update(frame({sample("index", 5, 0)}, 90));
  both.update(frame({sample("index", 9, 0)}, 100));
  // 19 mm over 190 ms is 100 mm/s; the 100 ms old frame at x 5 would give 140, so the value shows
  // which frame was chosen.
  EXPECT_DOUBLE_EQ(both.finger_velocity_mm_s("index", {19, 0})->speed, 100);
  // Frames 100 and 60 ms old: the older one (at x 0) is used.
  FingerKinematicsTracker young;
  young.update(frame({sample("index", 0, 0)}, 100));
  young.update(frame({sample("index", 5, 0)}, 40));
  young.update(frame({sample("index", 9, 0)}, 60));
  // 10 mm over 100 ms is 100 mm/s, where the 60 ms old frame at x 5 would give about 83.
  EXPECT_DOUBLE_EQ(young.finger_velocity_mm_s("index", {10, 0})->speed, 100);
}

TEST(FingerKinematics, ClockHistoryAndHandLoss) {
  FingerKinematicsTracker t;
  t.update(frame({sample("index", 0, 0)}, 1));
  // A step of 1 ms still moves the clock by 8 ms.
  EXPECT_EQ(t.now_ms(), 8);
  for (int i = 0; i < 30; ++i) t.update(frame({sample("index", 0, 0)}, 100));
  EXPECT_LE(t.history().size(), 10u);  // 950 ms of 100 ms frames
  EXPECT_FALSE(t.fresh());

  HandKinematicsInput gone = frame({}, 100);
  gone.hand_present = false;
  EXPECT_EQ(t.update(gone).motion_class, "no_hand");
  t.update(gone);
  EXPECT_FALSE(t.history().empty());  // 200 ms away: kept
  // The third absent frame brings the absence to 300 ms, which clears the history and makes the
  // tracker fresh again.
  t.update(gone);
  EXPECT_TRUE(t.history().empty());
  EXPECT_TRUE(t.fresh());
}

// A finger raised from a resting hand into a pointing pose, then moving
// towards its target at `speed` mm/s: the touch gate opens.
KinematicsAssessment tap(FingerKinematicsTracker& t, double speed, int frames = 6) {
  t.update(frame({sample("index", 60, 100, false), sample("middle", 80, 100, false)}, 100, false));
  KinematicsAssessment last;
  // Starts at 1 so that the first pointing frame has already moved. At 30 mm/s each 100 ms frame
  // takes 3 mm off y, 18 mm over six frames.
  for (int i = 1; i <= frames; ++i)
    last = t.update(
        frame({sample("index", 60, 100 - speed * 0.1 * i), sample("middle", 80, 100, false)}, 100));
  return last;
}

TEST(FingerKinematics, TapOpensTheGate) {
  FingerKinematicsTracker slow;
  KinematicsAssessment a = tap(slow, 30);
  EXPECT_EQ(a.motion_class, "deliberate_single_finger_point");
  EXPECT_TRUE(a.touch_gate);
  EXPECT_TRUE(a.pre_touch_motion);
  EXPECT_FALSE(a.motion_reason);
  EXPECT_EQ(a.motion_confidence, 0.94);  // lone 0.82 + open window 0.12
  EXPECT_EQ(a.co_moving_fingers, 1u);

  FingerKinematicsTracker fast;
  EXPECT_EQ(tap(fast, 45).motion_class, "approaching_target");

  FingerKinematicsTracker resting;
  auto r = resting.update(frame({sample("index", 60, 100)}, 100, false));
  EXPECT_EQ(r.motion_class, "non_pointing_pose");
  EXPECT_FALSE(r.touch_gate || r.pre_touch_motion);
}

TEST(FingerKinematics, ParkedFingerTimesOutAndMovementRestores) {
  FingerKinematicsTracker t;
  KinematicsAssessment a;
  int frames = 0;
  do {
    a = t.update(frame({sample("index", 60, 100)}, 100));
    // The cap of 100 frames ends the loop if the timeout never comes; the count below then fails
    // instead of the test hanging.
    ++frames;
  } while (a.motion_class != "stationary_no_pre_motion" && frames < 100);
  EXPECT_EQ(frames, 56);  // the first (fresh) frame, then 5500 ms of stillness
  EXPECT_EQ(a.motion_reason, "no_pre_pointing_motion");
  EXPECT_FALSE(a.touch_gate);
  // 5 mm in 100 ms is 50 mm/s, enough to reopen the gate in a single frame. The stillness counter
  // still reads 5500 after it, so reopening does not wait for a reset.
  a = t.update(frame({sample("index", 60, 95)}, 100));
  EXPECT_TRUE(a.touch_gate);
  EXPECT_EQ(t.stationary_ms(), 5500);
}

TEST(FingerKinematics, WholeHandSlideIsAWave) {
  FingerKinematicsTracker t;
  KinematicsAssessment a;
  // Three extended fingers and the wrist sliding together at 40 mm/s.
  double x = 0;
  for (int i = 0; i < 6; ++i) {
    x = 4.0 * i;
    a = t.update(frame(
        {sample("index", 40 + x, 100), sample("middle", 60 + x, 98), sample("ring", 80 + x, 100)},
        100, true, Point2{60 + x, 200}));
  }
  EXPECT_EQ(a.motion_class, "idle_multifinger_wave");
  EXPECT_EQ(a.motion_reason, "idle_multifinger_wave");
  EXPECT_EQ(a.co_moving_fingers, 3u);
  EXPECT_FALSE(a.touch_gate);

  // One finger left pointing, at 20 mm/s: the wave is held for 280 ms.
  auto one = [&](double dt) {
    // Carries on from x 20, where the slide ended, so the index finger makes no jump between the
    // two phases.
    x += 20 * dt / 1000;
    return t.update(frame({sample("index", 40 + x, 100), sample("middle", 60 + x, 98, false),
                           sample("ring", 80 + x, 100, false)},
                          dt, true, Point2{60 + x, 200}));
  };
  EXPECT_EQ(one(200).motion_class, "idle_multifinger_wave");
  // This second call brings the time since the slide to 400 ms, past the hold; the first, at 200
  // ms, was still within it.
  EXPECT_NE(one(200).motion_class, "idle_multifinger_wave");
}

TEST(FingerKinematics, SeveralFingersDriftingWithoutSingleMotionHover) {
  FingerKinematicsTracker t;
  KinematicsAssessment a;
  // Both fingers stay extended and at the same spot, so no finger moves alone. Class and reason
  // are different strings here, unlike for the wave.
  for (int i = 0; i < 5; ++i)
    a = t.update(frame({sample("index", 40, 100), sample("middle", 60, 98)}, 100));
  EXPECT_EQ(a.motion_class, "passive_multifinger_hover");
  EXPECT_EQ(a.motion_reason, "passive_multifinger_no_single_motion");
}

}  // namespace
}  // namespace sorvik_cv
