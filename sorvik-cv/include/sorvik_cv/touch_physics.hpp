#pragma once
// Touch against hover from one camera: the pointing finger's cast shadow
// measured against a hand-free reference of the same rectified sheet image,
// optional depth readings, and the finger's recent motion.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvik_cv/finger_kinematics.hpp"
#include "sorvik_cv/point.hpp"

namespace sorvik_cv {

struct TouchEvalInput {
  std::optional<Point2> wrist_mm;
  std::optional<double> stereo_height_mm;  // from a second camera
  std::optional<double> lidar_height_mm;   // from a depth sensor
  std::string pose_state;
  std::vector<FingerKinematicsSample> fingers;
  std::optional<std::string> active_finger;
  Point2 tip_mm;  // active fingertip, sheet mm
  std::uint32_t extended_count = 0;
  double dt_ms = 0;
  double sheet_width_mm = 148;   // 1 or less: 148
  double sheet_height_mm = 210;  // 1 or less: 210
  bool is_pointing = false;
  bool paper_moving = false;
  std::optional<bool> hand_present;  // absent: pointing or any finger sample
};

struct TouchEvalOutput {
  bool touch = false;
  std::string verdict;
  std::optional<std::string> reason;
  std::string motion_class;
  std::string mode;
  std::string guidance;
  std::optional<double> height_mm;  // depth modes only, 1 decimal
  double shadow_near = 0;           // 3 decimals
  double shadow_mid = 0;
  double shadow_far = 0;
  double motion_confidence = 0;
  std::uint32_t co_moving_fingers = 0;
  double single_finger_ratio = 0;
  bool pre_touch_motion = false;
  bool has_clean_reference = false;
};

class TouchPhysicsAnalyzer {
 public:
  // Stores a hand-free image of the sheet (RGBA, 4·width·height bytes) as the
  // shadow reference; too small images (below 32 px) or short buffers are ignored.
  void set_clean_reference_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                std::uint32_t height);
  // One frame of the stream, in frame order.
  TouchEvalOutput evaluate_touch(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height, const TouchEvalInput& input);

  bool has_clean_reference() const;
  double reference_mean_luma() const { return reference_mean_luma_; }
  const FingerKinematicsTracker& kinematics() const { return kinematics_; }

 private:
  void reset_motion();

  std::optional<Point2> last_tip_mm_;
  std::vector<std::uint8_t> reference_luma_;
  std::uint32_t reference_width_ = 0;
  std::uint32_t reference_height_ = 0;
  double reference_mean_luma_ = 0;
  double fast_motion_ms_ = 0;
  FingerKinematicsTracker kinematics_;
};

}  // namespace sorvik_cv
