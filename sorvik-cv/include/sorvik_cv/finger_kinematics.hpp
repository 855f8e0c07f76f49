#pragma once
// Short motion history of one hand in sheet millimetres, and the judgement
// whether the pointing finger made a deliberate single-finger approach (the
// kind that precedes a real touch) rather than a wave, a drift of several
// fingers while reading, aimless oscillation, or a finger parked since it came.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sorvik_cv/point.hpp"

namespace sorvik_cv {

// One finger of the current frame, taken from a scored finger with its tip in sheet mm.
struct FingerKinematicsSample {
  std::string name;
  double x_mm = 0;
  double y_mm = 0;
  double straightness = 0;
  double reach_ratio = 0;
  double score = 0;
  double confidence = 0;
  bool extended = false;
};

struct FrameRecord {
  std::optional<Point2> tip_mm;   // the tracked finger
  std::optional<Point2> palm_mm;  // wrist, else the mean of the other fingers
  std::vector<FingerKinematicsSample> samples;
  double t_ms = 0;
  double reach_ratio = 0;  // the tracked finger's, 0 without one
  bool pointing = false;
};

struct HandKinematicsInput {
  std::optional<Point2> wrist_mm;
  std::string pose_state;
  std::optional<std::string> active_finger;
  std::vector<FingerKinematicsSample> fingers;
  std::uint32_t extended_count = 0;
  double dt_ms = 0;
  bool hand_present = false;
  bool is_pointing = false;
};

// Motion class words.
namespace motion {
inline constexpr const char* kNoHand = "no_hand";
inline constexpr const char* kNonPointingPose = "non_pointing_pose";
inline constexpr const char* kIdleMultifingerWave = "idle_multifinger_wave";
inline constexpr const char* kAimlessHandWaving = "aimless_hand_waving";
inline constexpr const char* kPassiveMultifingerHover = "passive_multifinger_hover";
inline constexpr const char* kStationaryNoPreMotion = "stationary_no_pre_motion";
inline constexpr const char* kDeliberateSingleFingerPoint = "deliberate_single_finger_point";
inline constexpr const char* kApproachingTarget = "approaching_target";
}  // namespace motion

struct KinematicsAssessment {
  std::string motion_class;
  std::optional<std::string> motion_reason;  // for classes that block a touch
  double motion_confidence = 0;
  std::uint32_t co_moving_fingers = 0;
  double single_finger_ratio = 0;  // 3 decimals
  bool pre_touch_motion = false;   // only together with an open gate
  bool touch_gate = false;
};

struct FingerVelocity {
  double vx = 0;  // mm/s
  double vy = 0;
  double speed = 0;
};

class FingerKinematicsTracker {
 public:
  FingerKinematicsTracker();

  // Advances the tracker clock by the frame interval (at least 8 ms), records
  // the frame and classifies the motion.
  KinematicsAssessment update(const HandKinematicsInput& input);
  // Back to the state of a new tracker.
  void reset();
  // Velocity of the named finger now at `position_mm`, from a frame 30..380 ms old.
  std::optional<FingerVelocity> finger_velocity_mm_s(const std::string& name,
                                                     Point2 position_mm) const;

  const std::deque<FrameRecord>& history() const { return history_; }
  double now_ms() const { return now_ms_; }
  bool fresh() const { return fresh_; }
  double stationary_ms() const { return stationary_ms_; }

 private:
  KinematicsAssessment update_pointing(const HandKinematicsInput& input, double dt,
                                       const FingerKinematicsSample* tracked,
                                       const std::string& tracked_name);

  std::deque<FrameRecord> history_;
  std::string wave_memory_;
  double now_ms_ = 0;
  double no_hand_ms_ = 0;
  double recent_non_pointing_ms_ = 0;
  double pre_motion_ms_ = 0;
  double wave_hold_ms_ = 0;
  double stationary_ms_ = 5500;
  double peak_speed_mm_s_ = 0;
  bool fresh_ = true;
};

}  // namespace sorvik_cv
