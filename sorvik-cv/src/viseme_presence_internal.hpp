#pragma once
// Shared by the presence tracker's steps (mouth, face, hands, the frame as a
// whole). Each step reads the frame's records and the tracker's state, updates
// the state it owns and returns its values unrounded; the tracker rounds them
// into the record.

#include <cmath>
#include <optional>
#include <span>

#include "sorvik_common/numbers.hpp"
#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik_cv::presence {

using detail::PresenceTrackerState;
using detail::Vec2;

// NaN stays NaN (the outputs turn it into 0); never the undefined std::clamp.
inline double clampd(double x, double lo, double hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}
inline double c01(double x) {
  return clampd(x, 0.0, 1.0);
}
inline double rnd(double x, int places) {
  return sorvik::round_half_away_or_zero(x, places);
}
inline double finite_or_zero(double x) {
  return std::isfinite(x) ? x : 0.0;
}

// The primary face seen with the eye line horizontal, the origin between the
// eyes, and landmark units scaled to pixels when the image size is known.
struct AlignedFaceFrame {
  double sx = 1, sy = 1;
  Vec2 origin;
  double cos = 1, sin = 0;
  double iod = 0.001;        // scaled units
  double iod_norm = 0.0001;  // landmark units
  double roll_deg = 0;
  bool aligned = false;

  Vec2 map(const VisemePoint2D& p) const {
    const double u = p.x * sx - origin.x, v = p.y * sy - origin.y;
    return {u * cos + v * sin, -u * sin + v * cos};
  }
};

struct MouthStep {
  std::optional<LipMetrics> lip;  // rounded as stored
  double lip_press = 0;           // unrounded, 0 without lips
  double mouth_corner_lift = 0;   // unrounded, 0 without lips
};

// Mouth metrics, the viseme and its history entry at `now_ms`.
MouthStep measure_mouth(PresenceTrackerState& state, const RawFaceLandmarks& face,
                        const AlignedFaceFrame& frame, double dt_s, double now_ms, bool muted,
                        bool audio_evidence);

bool is_homophene_ambiguous(VisemeClass viseme, bool muted, bool audio_evidence);

struct FaceStep {
  double ear = 0, ear_baseline = 0;
  bool blink_detected = false, prolonged_closure = false;
  double perclos = 0;
  double yaw = 0, pitch = 0, roll = 0;
  double gaze_vertical = 0;
  AttentionZone zone = AttentionZone::Unknown;
  double brow_furrow = 0;
  double postural_stillness = 0;
  double nod_activity = 0, shake_activity = 0;
};

// Eyes, head pose, gaze, attention, brows, posture, nod and shake.
FaceStep measure_face(PresenceTrackerState& state, const RawFaceLandmarks& face,
                      const AlignedFaceFrame& frame, double dt_ms, double now_ms);

// The eye aspect ratio of one contour in [0, 1], none when it cannot be measured.
std::optional<double> compute_eye_ear(std::span<const VisemePoint2D> eye,
                                      const AlignedFaceFrame& frame);

struct HandsStep {
  std::uint32_t hand_count = 0;
  const char* gesture_label = "none";
  bool raise_hand = false;
  double raise_hold_ms = 0;
  bool pointing = false;
  bool pen_writing_active = false;
  double cadence_spm = 0;
  double pen_still_ms = 0;
};

// Raised hands against `chin_line` (normalised image y), pointing and the pen.
HandsStep measure_hands(PresenceTrackerState& state, std::span<const RawHandPose> hands,
                        double chin_line, double dt_ms, double now_ms);

}  // namespace sorvik_cv::presence
