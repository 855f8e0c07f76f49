/*
 * Judges frame by frame whether a pointing finger touches the paper, hovers over it or just sweeps
 * across. A stored brightness image of the sheet is compared with the current frame to measure
 * darkening in bands above the fingertip. Those readings, optional stereo or lidar heights and the
 * hand kinematics result then feed one ordered decision, in which hover evidence outranks the
 * kinematics touch gate. The tip position, fast-motion time and kinematics carry over between
 * calls, so frames must arrive in order with their real intervals.
 */
#include "sorvik_cv/touch_physics.hpp"
#include "sorvik_cv/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {
namespace {

using sorvik::round_half_away;


// Starting the product with 4ull makes it 64-bit; 40000 x 40000 pixels would wrap in 32 bits. A
// buffer longer than needed passes.
bool holds_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint64_t>(rgba.size()) >= 4ull * width * height;
}

// A NaN interval would poison the tracker clock for good; treat it as the shortest one.
double clamp_interval(double dt_ms) {
  return std::isnan(dt_ms) ? 1.0 : std::clamp(dt_ms, 1.0, 500.0);
}

// A depth reading that is not a number reads as 0.
double depth_or_zero(double v) {
  return std::isnan(v) ? 0.0 : v;
}

struct Bands {
  double near = 0;
  double near_outer = 0;
  double mid = 0;
  double far = 0;
};

// Negative offsets lie above the tip, and both ends are inclusive. They scale with image height:
// at 1362 px, -15 to -4 becomes -30 to -8.
struct BandRows {
  double first;  // row offsets from the tip at an image height of 681 px
  double last;
};
constexpr BandRows kNear{-15, -4};
constexpr BandRows kNearOuter{-15, -8};
constexpr BandRows kMid{-50, -16};
constexpr BandRows kFar{-104, -51};

struct Direction {
  double slope;
  double half_width;  // at an image width of 480 px
};
// The straight direction must stay at index 0, since measure() uses it as the baseline. With slope
// 0.7, a row 50 px above the tip is centred 35 px to its left; -0.7 mirrors that.
constexpr std::array<Direction, 3> kDirections{{{0.0, 28}, {0.7, 24}, {-0.7, 24}}};

// Keeps only views of the frame and the reference, so both must outlive it and share the
// dimensions w by h. The sample buffer is reused by successive bands to avoid reallocating.
class ShadowMeter {
 public:
  ShadowMeter(std::span<const std::uint8_t> frame, const std::vector<std::uint8_t>& reference,
              std::uint32_t w, std::uint32_t h)
      : frame_(frame), reference_(reference), w_(w), h_(h) {
    samples_.reserve(2048);
  }

  Bands measure(Point2 tip_mm, double sheet_w, double sheet_h) {
    const double col = round_half_away(tip_mm.x / sheet_w * w_);
    const double row = round_half_away(tip_mm.y / sheet_h * h_);
    // Casting a NaN or infinite position to a pixel index would be undefined, so such a tip reads
    // as no shadow.
    if (!std::isfinite(col) || !std::isfinite(row)) return {};
    Bands chosen;
    double chosen_score = 0, straight_score = 0;
    for (std::size_t d = 0; d < kDirections.size(); ++d) {
      Bands b{band(kNear, kDirections[d], col, row), band(kNearOuter, kDirections[d], col, row),
              band(kMid, kDirections[d], col, row), band(kFar, kDirections[d], col, row)};
      // The near bands stay out of the score, so the direction is picked by the shadow further
      // from the tip.
      const double score = b.mid + b.far;
      if (d == 0) {
        chosen = b;
        // A slanted direction must beat the straight one by more than 0.04: against 0.30, a score
        // of 0.33 loses and 0.35 wins. The second slant must also beat the first if that was
        // chosen.
        chosen_score = straight_score = score;
      } else if (score > chosen_score && score > straight_score + 0.04) {
        chosen = b;
        chosen_score = score;
      }
    }
    return chosen;
  }

 private:
  // 90th percentile of the darkening against the reference over one band.
  double band(const BandRows& rows, const Direction& dir, double col, double row) {
    const double s = h_ / 681.0, k = w_ / 480.0;
    const double first = std::max(row + round_half_away(rows.first * s), 0.0);
    const double last = std::min(row + round_half_away(rows.last * s), h_ - 1.0);
    // A band wholly outside the image ends up with first above last and reads 0.
    if (!(first <= last)) return 0;
    const double half = std::max(round_half_away(k * dir.half_width), 6.0);
    samples_.clear();
    for (double r = first; r <= last; ++r) {
      const double centre = round_half_away(dir.slope * (r - row)) + col;
      const double c0 = std::max(centre - half, 0.0), c1 = std::min(centre + half, w_ - 1.0);
      if (!(c0 <= c1)) continue;
      const auto y = static_cast<std::size_t>(r);
      for (auto x = static_cast<std::size_t>(c0); x <= static_cast<std::size_t>(c1); ++x) {
        const std::size_t i = y * w_ + x;
        const double ref = reference_[i];
        // This also keeps the division below away from zero.
        if (ref < 110) continue;  // printed ink: no shadow reading
        samples_.push_back(std::clamp(1 - luma(&frame_[4 * i]) / ref, 0.0, 1.0));
      }
    }
    if (samples_.empty()) return 0;
    const std::size_t n = samples_.size();
    // With 10 samples this picks index 9, with 20 index 18. Using a high percentile lets a shadow
    // covering only part of the band still register.
    const std::size_t at =
        std::min(static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n))), n - 1);
    std::nth_element(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(at),
                     samples_.end());
    return samples_[at];
  }

  std::span<const std::uint8_t> frame_;
  const std::vector<std::uint8_t>& reference_;
  std::uint32_t w_;
  std::uint32_t h_;
  std::vector<double> samples_;
};

struct Mode {
  const char* name;
  const char* guidance;
};
constexpr Mode kStereoMode{"stereo_3d_locked", "2-Cam 3D: Khóa độ cao chính xác (Sai số < 4 mm)"};
constexpr Mode kLidarMode{"lidar_3d_locked", "iPhone LiDAR 3D: Đang đo độ cao ngón tay trực tiếp"};
constexpr Mode kNoReferenceMode{"no_clean_reference",
                                "1-Cam: Rút tay khỏi giấy 1 giây để lấy nền sạch tách bóng"};
constexpr Mode kLowLightMode{
    "low_light_or_flat_shadow",
    "Đèn tối hoặc bóng phẳng: Bật đèn bàn góc nghiêng hoặc ghép iPhone 2-Cam 3D"};
constexpr Mode kShadowMode{"monocular_shadow_ok",
                           "1-Cam Bóng Tiếp Xúc: Đủ sáng để tách tay lơ lửng"};

}  // namespace

bool TouchPhysicsAnalyzer::has_clean_reference() const {
  return reference_width_ >= 32 && reference_height_ >= 32 && !reference_luma_.empty();
}

// Input that is too small or too short is ignored and leaves the previous reference in place. The
// mean is taken from every fourth pixel; the 32 px minimum guarantees at least 256 samples.
void TouchPhysicsAnalyzer::set_clean_reference_rgba(std::span<const std::uint8_t> rgba,
                                                    std::uint32_t width, std::uint32_t height) {
  if (width < 32 || height < 32 || !holds_rgba(rgba, width, height)) return;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  reference_luma_.resize(n);
  for (std::size_t i = 0; i < n; ++i) reference_luma_[i] = luma(&rgba[4 * i]);
  reference_width_ = width;
  reference_height_ = height;
  std::uint64_t sum = 0, count = 0;
  for (std::size_t i = 0; i < n; i += 4, ++count) sum += reference_luma_[i];
  reference_mean_luma_ = static_cast<double>(sum) / static_cast<double>(count);
}

// Drops the motion history but keeps the clean reference.
void TouchPhysicsAnalyzer::reset_motion() {
  fast_motion_ms_ = 0;
  last_tip_mm_.reset();
  kinematics_.reset();
}

TouchEvalOutput TouchPhysicsAnalyzer::evaluate_touch(std::span<const std::uint8_t> rgba,
                                                     std::uint32_t width, std::uint32_t height,
                                                     const TouchEvalInput& input) {
  const double dt = clamp_interval(input.dt_ms);
  // A NaN size also fails the comparison and takes the default, so the divisor in measure() is
  // always above 1.
  const double sheet_w = input.sheet_width_mm > 1 ? input.sheet_width_mm : 148;
  const double sheet_h = input.sheet_height_mm > 1 ? input.sheet_height_mm : 210;
  const bool has_reference = has_clean_reference();

  // Bands stay at zero unless the finger is pointing and the frame matches the reference size;
  // zeros cannot meet any shadow hover test below.
  Bands bands;
  if (input.is_pointing && has_reference && width == reference_width_ &&
      height == reference_height_ && holds_rgba(rgba, width, height)) {
    bands =
        ShadowMeter(rgba, reference_luma_, width, height).measure(input.tip_mm, sheet_w, sheet_h);
  }

  TouchEvalOutput out;
  const Mode* mode = &kShadowMode;
  if (input.stereo_height_mm) {
    mode = &kStereoMode;
    // A raw 13.5 becomes (13.5 - 3.5) * 0.95 = 9.5. The hover test further down compares the raw
    // value, not this one.
    out.height_mm =
        round_half_away(std::max(depth_or_zero(*input.stereo_height_mm) - 3.5, 0.0) * 0.95, 1);
  } else if (input.lidar_height_mm) {
    mode = &kLidarMode;
    out.height_mm = round_half_away(std::max(depth_or_zero(*input.lidar_height_mm), 0.0), 1);
  } else if (!has_reference) {
    mode = &kNoReferenceMode;
  } else if (reference_mean_luma_ < 115 ||
             (input.is_pointing && bands.near < 0.06 && bands.mid < 0.06 && bands.far < 0.06)) {
    mode = &kLowLightMode;
  }
  out.mode = mode->name;
  out.guidance = mode->guidance;
  out.shadow_near = round_half_away(bands.near, 3);
  out.shadow_mid = round_half_away(bands.mid, 3);
  out.shadow_far = round_half_away(bands.far, 3);
  out.has_clean_reference = has_reference;

  // Returns before the kinematics update, so movement of the sheet never enters the finger
  // history.
  if (input.paper_moving) {
    reset_motion();
    out.verdict = out.motion_class = "paper_handling";
    out.reason = "paper_moving";
    return out;
  }

  HandKinematicsInput k;
  k.wrist_mm = input.wrist_mm;
  k.pose_state = input.pose_state;
  k.active_finger = input.active_finger;
  k.fingers = input.fingers;
  k.extended_count = input.extended_count;
  k.dt_ms = dt;
  k.hand_present = input.hand_present.value_or(input.is_pointing || !input.fingers.empty());
  k.is_pointing = input.is_pointing;
  const KinematicsAssessment motion = kinematics_.update(k);
  out.motion_class = motion.motion_class;
  out.motion_confidence = motion.motion_confidence;
  out.co_moving_fingers = motion.co_moving_fingers;
  out.single_finger_ratio = motion.single_finger_ratio;
  out.pre_touch_motion = motion.touch_gate && motion.pre_touch_motion;

  const bool reading_pose = input.extended_count > 2 || input.pose_state == "open_palm_resting" ||
                            input.pose_state == "c_curl_hover_or_reading";
  if (!input.is_pointing) {
    // Clearing the tip stops the next pointing frame from computing a speed across the gap.
    fast_motion_ms_ = std::max(fast_motion_ms_ - 1.2 * dt, 0.0);
    last_tip_mm_.reset();
    if (reading_pose) {
      out.verdict = "casual_reading";
      out.reason = "multi_finger_reading";
    } else {
      out.verdict = "idle";
    }
    return out;
  }

  const double n = bands.near, o = bands.near_outer, m = bands.mid, f = bands.far;
  // NaN heights compare false here and so never signal a hover.
  const bool stereo_hover = input.stereo_height_mm && *input.stereo_height_mm > 13.5;
  const bool lidar_hover = input.lidar_height_mm && *input.lidar_height_mm > 16;
  // Little darkening in the middle but clearly more far away: m = 0.05 and f = 0.20 qualify, while
  // m = 0.08 and f = 0.18 fail on the difference.
  const bool detached = has_reference && m <= 0.095 && f >= 0.175 && f - m >= 0.115;
  const bool canopy = has_reference && f >= 0.36 && f >= n + 0.03;
  // Here the middle band is dark while the area by the tip stays light, for example m = 0.19 with
  // n = 0.10. The outer near band can qualify on its own.
  const bool penumbra_a = has_reference && m >= 0.175 &&
                          ((n <= 0.115 && m - n >= 0.085) || (o <= 0.095 && m - o >= 0.1));
  const bool penumbra_b =
      has_reference && !penumbra_a && n <= 0.14 && m >= 0.16 && f >= 0.18 && f - n >= 0.06;
  // The first match names the reason, so depth readings take precedence over shadow shapes.
  const char* hover_reason = nullptr;
  if (stereo_hover) {
    hover_reason = "hover_stereo_3d";
  } else if (lidar_hover) {
    hover_reason = "hover_lidar_3d";
  } else if (detached) {
    hover_reason = "hover_detached_shadow";
  } else if (canopy) {
    hover_reason = "hover_canopy_shadow";
  } else if (penumbra_a || penumbra_b) {
    hover_reason = "hover_near_penumbra";
  }

  if (last_tip_mm_) {
    const double speed =
        std::hypot(input.tip_mm.x - last_tip_mm_->x, input.tip_mm.y - last_tip_mm_->y) /
        (dt / 1000);
    // Moving 1 mm in 20 ms is 50 mm/s and adds 20 ms. The cap bounds recovery: from 1500, slow
    // motion needs just over 680 ms to fall below the 480 limit.
    fast_motion_ms_ = speed > 42 ? std::min(fast_motion_ms_ + dt, 1500.0)
                                 : std::max(fast_motion_ms_ - 1.5 * dt, 0.0);
  }
  last_tip_mm_ = input.tip_mm;

  if (hover_reason != nullptr) {
    out.verdict = "hover_above_paper";
    out.reason = hover_reason;
  } else if (motion.touch_gate && input.extended_count > 2) {
    out.verdict = "casual_reading";
    out.reason = "multi_finger_reading";
  } else if (motion.touch_gate && fast_motion_ms_ >= 480) {
    out.verdict = "casual_reading";
    out.reason = "casual_reading_scan";
  } else if (motion.touch_gate) {
    // The only path that reports a touch: no hover evidence, an open gate, at most two extended
    // fingers and little recent fast motion.
    out.verdict = "deliberate_touch";
    out.touch = true;
  } else {
    out.verdict = motion.motion_class;
    out.reason = motion.motion_reason;
  }
  return out;
}

}  // namespace sorvik_cv
