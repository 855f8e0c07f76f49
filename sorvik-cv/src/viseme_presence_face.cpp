// Face-level measures of the primary face, all taken in its aligned frame so
// that head roll does not disturb them: eye closure and PERCLOS, head pose,
// vertical gaze, attention zone, brow furrow, posture stillness, nod and shake.

#include <algorithm>
#include <cmath>
#include <limits>

#include "viseme_presence_internal.hpp"

namespace sorvik_cv::presence {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double dist(Vec2 a, Vec2 b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

struct EyeClosure {
  double ear = 0, baseline = 0;
  bool blink = false, prolonged = false;
  double perclos = 0;
};

// Updates the open-eye baseline, the running closure time and the closure ring, so it must run
// once per frame. The closed test is relative to the person's own baseline, which is why the
// baseline is settled first.
EyeClosure update_eye_closure(PresenceTrackerState& s, const RawFaceLandmarks& face,
                              const AlignedFaceFrame& frame, double dt_ms) {
  const auto left = compute_eye_ear(face.left_eye, frame);
  const auto right = compute_eye_ear(face.right_eye, frame);
  const bool measured = left || right;
  double ratio;
  if (left && right) {
    ratio = (*left + *right) / 2;
  } else if (measured) {
    ratio = left ? *left : *right;
  } else {
    // With neither eye measured the baseline stands in for the ratio. Such a frame counts as open
    // below, so it also ends a running closure.
    ratio = s.ear_baseline.value_or(0.3);
  }

  // The first baseline is the measured ratio only if it looks open (0.18 or more), else 0.3. Later
  // it moves 4% per frame, and only towards ratios of at least 78% of itself, so blinks and
  // drooping lids do not drag it down.
  if (!s.ear_baseline) {
    s.ear_baseline = ratio >= 0.18 ? ratio : 0.3;
  } else if (ratio >= 0.18 && ratio >= 0.78 * *s.ear_baseline) {
    s.ear_baseline = 0.96 * *s.ear_baseline + 0.04 * ratio;
  }
  const double baseline = *s.ear_baseline;
  // With a baseline of 0.3 the eye is closed below 0.204; the floor of 0.14 takes over for
  // baselines under about 0.206.
  const bool closed = measured && ratio < std::max(0.68 * baseline, 0.14);

  EyeClosure out{ratio, baseline};
  if (closed) {
    // The current frame's time is included, so the flag rises on the frame that takes the closure
    // past 600 ms.
    out.prolonged = s.eyes_closed_ms + dt_ms > 600;
    s.eyes_closed_ms += dt_ms;
  } else {
    // A blink is reported on the first open frame after a short closure.
    out.blink = s.eyes_closed_ms >= 80 && s.eyes_closed_ms <= 400;
    s.eyes_closed_ms = 0;
  }

  // Pushed before summing so the current frame counts. Weighting by frame time keeps the closed
  // share right when the frame rate varies.
  s.eye_closure_ring.push({dt_ms, closed});
  double closed_ms = 0, total_ms = 0;
  for (std::size_t i = 0; i < s.eye_closure_ring.size(); ++i) {
    const auto& e = s.eye_closure_ring[i];
    total_ms += e.dt_ms;
    if (e.closed) closed_ms += e.dt_ms;
  }
  out.perclos = total_ms > 0 ? c01(closed_ms / total_ms) : 0.0;
  return out;
}

// Estimates yaw from how far the mean nose crest point lies sideways of the eye midpoint in the
// aligned frame, at 55 degrees per eye distance: an offset of 0.2 gives 11 degrees. An empty crest
// gives 0.
double mean_nose_yaw(const RawFaceLandmarks& face, const AlignedFaceFrame& f) {
  if (face.nose_crest.empty()) return 0;
  double nx = 0, ny = 0;
  for (const auto& p : face.nose_crest) {
    nx += p.x;
    ny += p.y;
  }
  nx /= static_cast<double>(face.nose_crest.size());
  ny /= static_cast<double>(face.nose_crest.size());
  const double offset = f.cos * (nx * f.sx - f.origin.x) + f.sin * (ny * f.sy - f.origin.y);
  return clampd(55 * offset / f.iod, -70, 70);
}

// Positive when the pupils sit low in the eyes; 0 without a measurable side.
double vertical_gaze(const RawFaceLandmarks& face, const AlignedFaceFrame& f) {
  double sum = 0;
  int sides = 0;
  auto side = [&](const std::optional<VisemePoint2D>& pupil,
                  const std::vector<VisemePoint2D>& contour) {
    if (!pupil || contour.empty()) return;
    double lo = kInf, hi = -kInf;
    for (const auto& p : contour) {
      const double y = f.map(p).y;
      lo = std::min(lo, y);
      hi = std::max(hi, y);
    }
    // Skips a side whose contour is nearly flat, which would blow up the division. The negated
    // test also rejects a contour whose points are all NaN.
    if (!(hi - lo > 0.0001)) return;
    // The pupil's offset from mid-height in half heights: a contour from 0 to 10 with the pupil at
    // 7 gives 0.4.
    sum += clampd((f.map(*pupil).y - (lo + hi) / 2) / ((hi - lo) / 2), -1, 1);
    ++sides;
  };
  side(face.left_pupil, face.left_eye);
  side(face.right_pupil, face.right_eye);
  return sides ? sum / sides : 0.0;
}

// The order of the tests decides. A yaw of 26 is still PaperWorksheet at pitch 20, but Away at
// pitch 10 or 0, where the limit is 24. Between pitch 8 and 14 a low gaze is needed to count as
// paper.
AttentionZone attention_zone(bool unknown, double yaw, double pitch, double gaze) {
  const double a = std::abs(yaw);
  if (unknown) return AttentionZone::Unknown;
  if (a > 28 || pitch < -16 || pitch > 58) return AttentionZone::Away;
  if (pitch >= 14) return AttentionZone::PaperWorksheet;
  if (pitch >= 8 && gaze >= 0.18)
    return a <= 24 ? AttentionZone::PaperWorksheet : AttentionZone::Away;
  return a <= 24 ? AttentionZone::Screen : AttentionZone::Away;
}

double brow_furrow(const RawFaceLandmarks& face, const AlignedFaceFrame& f) {
  if (face.left_eyebrow.empty() || face.right_eyebrow.empty()) return 0;
  auto mean_x = [&](const std::vector<VisemePoint2D>& brow) {
    double sum = 0;
    for (const auto& p : brow) sum += f.map(p).x;
    return sum / static_cast<double>(brow.size());
  };
  // Sides are ordered by position in the image, not by label, so a mirrored face still yields the
  // two inner ends.
  const bool left_first = !(mean_x(face.right_eyebrow) < mean_x(face.left_eyebrow));
  const auto& brow_a = left_first ? face.left_eyebrow : face.right_eyebrow;
  const auto& brow_b = left_first ? face.right_eyebrow : face.left_eyebrow;
  // The inner ends: A's rightmost point (the later on ties), B's leftmost (the first).
  Vec2 a = f.map(brow_a.front());
  for (const auto& p : brow_a) {
    const Vec2 q = f.map(p);
    if (q.x >= a.x) a = q;
  }
  Vec2 b = f.map(brow_b.front());
  for (const auto& p : brow_b) {
    const Vec2 q = f.map(p);
    if (q.x < b.x) b = q;
  }
  const double gap = std::max(b.x - a.x, 0.0) / f.iod;
  // Aligned y grows downwards from the eye line, so the sign is flipped to give brow height above
  // it.
  const double height = std::max(-(a.y + b.y) / 2, 0.0) / f.iod;
  // Close and low brows both raise the score: a gap of 0.26 and a height of 0.22 eye distances
  // each give a half, so the result is 0.5.
  return c01(0.55 * c01((0.36 - gap) / 0.2) + 0.45 * c01((0.3 - height) / 0.16));
}

// Motion is the face's travel in eye distances per second plus head rotation, where 30 degrees per
// second weighs as much as one eye distance. The score falls to 0 at a mean motion of 0.45. It
// divides by dt_s, which must be above zero.
double postural_stillness(PresenceTrackerState& s, const AlignedFaceFrame& f,
                          const detail::HeadPose& pose, double dt_s) {
  const Vec2 origin{f.origin.x / f.iod, f.origin.y / f.iod};
  // Used while there is no previous frame to compare with; alone it gives a stillness of about
  // 0.51.
  double motion = 0.22;
  if (s.prev_face_origin && s.prev_head_pose) {
    const auto& pp = *s.prev_head_pose;
    motion = dist(origin, *s.prev_face_origin) / dt_s +
             (std::abs(pose.yaw - pp.yaw) + std::abs(pose.pitch - pp.pitch) +
              std::abs(pose.roll - pp.roll)) /
                 (30 * dt_s);
  }
  s.prev_face_origin = origin;
  s.prev_head_pose = pose;
  s.motion_ring.push(motion);
  const std::size_t n = std::min<std::size_t>(s.motion_ring.size(), 24);
  double sum = 0;
  for (std::size_t i = s.motion_ring.size() - n; i < s.motion_ring.size(); ++i)
    sum += s.motion_ring[i];
  return c01(1 - (sum / static_cast<double>(n)) / 0.45);
}

// The range, the reversal that counts as a turn, and the path length that earns full path credit,
// all in degrees.
struct OscillationRule {
  double min_range, hysteresis, path_scale;
};

// Back-and-forth head movement over the last 2.2 s, counted in turns.
double oscillation_activity(const detail::PresenceRing<detail::TimedAngle>& ring, double now_ms,
                            OscillationRule rule) {
  double values[detail::PresenceRing<detail::TimedAngle>::kCapacity];
  std::size_t n = 0;
  for (std::size_t i = 0; i < ring.size(); ++i)
    if (ring[i].at_ms >= now_ms - 2200) values[n++] = ring[i].deg;
  if (n < 4) return 0;
  const auto [lo, hi] = std::minmax_element(values, values + n);
  const double range = *hi - *lo;
  if (range < rule.min_range) return 0;
  double path = 0;
  for (std::size_t i = 1; i < n; ++i) path += std::abs(values[i] - values[i - 1]);

  enum class Trend { Undecided, Rising, Falling };
  const double h = rule.hysteresis;
  // A turn needs a reversal of at least the hysteresis from the last extreme, so jitter is
  // ignored. For pitches 0, 4, 0, 4 and a hysteresis of 2, the first step sets Rising and the next
  // two each count a turn.
  Trend trend = Trend::Undecided;
  double extreme = values[0];
  if (values[0] - values[1] >= h) {
    trend = Trend::Falling;
    extreme = values[1];
  } else if (values[1] - values[0] >= h) {
    trend = Trend::Rising;
    extreme = values[1];
  }
  int turns = 0;
  for (std::size_t i = 2; i < n; ++i) {
    const double v = values[i];
    switch (trend) {
      // The extreme stays at the first sample here, so a slow drift still sets a trend once it
      // adds up to the hysteresis.
      case Trend::Undecided:
        if (v - extreme >= h) {
          trend = Trend::Rising;
          extreme = v;
        } else if (extreme - v >= h) {
          trend = Trend::Falling;
          extreme = v;
        }
        break;
      case Trend::Rising:
        if (v > extreme) extreme = v;
        if (extreme - v >= h) {
          ++turns;
          trend = Trend::Falling;
          extreme = v;
        }
        break;
      case Trend::Falling:
        if (v < extreme) extreme = v;
        if (v - extreme >= h) {
          ++turns;
          trend = Trend::Rising;
          extreme = v;
        }
        break;
    }
  }
  // A single sweep has a path equal to its range and is rejected. The 0, 4, 0, 4 nod has path 12
  // and range 4, passes, and scores about 0.48 with a path scale of 32.
  if (turns == 0 || path < 1.35 * range) return 0;
  return c01(0.65 * path / rule.path_scale + 0.35 * std::min(turns / 3.0, 1.0));
}

}  // namespace

// Needs four points because the layout check reads the first and fourth. A contour with no usable
// width gives none rather than 0, so the caller can tell an unmeasured eye from a shut one.
std::optional<double> compute_eye_ear(std::span<const VisemePoint2D> eye,
                                      const AlignedFaceFrame& frame) {
  if (eye.size() < 4) return std::nullopt;
  Vec2 pts[6];
  double min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
  for (std::size_t i = 0; i < eye.size(); ++i) {
    const Vec2 q = frame.map(eye[i]);
    if (i < 6) pts[i] = q;
    if (!std::isnan(q.x)) {
      min_x = std::min(min_x, q.x);
      max_x = std::max(max_x, q.x);
    }
    if (!std::isnan(q.y)) {
      min_y = std::min(min_y, q.y);
      max_y = std::max(max_y, q.y);
    }
  }
  const double w = max_x - min_x;
  if (!(w > 0.0001)) return std::nullopt;
  double ratio;
  const double tol = 0.18 * w;
  // The six-point formula holds only if points 0 and 3 are the eye corners, in either direction,
  // within 18% of the width. Other layouts use the height of the bounding box over its width.
  const bool p0_left = std::abs(pts[0].x - min_x) <= tol && std::abs(pts[3].x - max_x) <= tol;
  const bool p0_right = std::abs(pts[3].x - min_x) <= tol && std::abs(pts[0].x - max_x) <= tol;
  if (eye.size() == 6 && (p0_left || p0_right)) {
    ratio = (dist(pts[1], pts[5]) + dist(pts[2], pts[4])) /
            (2 * std::max(dist(pts[0], pts[3]), 0.0001));
  } else {
    ratio = (max_y - min_y) / w;
  }
  return c01(ratio);
}

// Advances the eye, posture and angle history in the state, so a second call for the same frame
// would count it twice.
FaceStep measure_face(PresenceTrackerState& s, const RawFaceLandmarks& face,
                      const AlignedFaceFrame& f, double dt_ms, double now_ms) {
  FaceStep out;
  const EyeClosure eyes = update_eye_closure(s, face, f, dt_ms);
  out.ear = eyes.ear;
  out.ear_baseline = eyes.baseline;
  out.blink_detected = eyes.blink;
  out.prolonged_closure = eyes.prolonged;
  out.perclos = eyes.perclos;

  auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
  out.roll = usable(face.roll_deg) ? *face.roll_deg : f.roll_deg;
  // A finite reported angle wins. Yaw can fall back on the nose offset, but only in an aligned
  // frame; pitch has no such estimate and falls back to 0.
  if (usable(face.yaw_deg)) {
    out.yaw = *face.yaw_deg;
  } else if (f.aligned) {
    out.yaw = mean_nose_yaw(face, f);
  }
  out.pitch = usable(face.pitch_deg) ? *face.pitch_deg : 0.0;
  const bool unknown = (!f.aligned && !face.yaw_deg && !face.pitch_deg) || face.confidence < 0.15;

  out.gaze_vertical = vertical_gaze(face, f);
  out.zone = attention_zone(unknown, out.yaw, out.pitch, out.gaze_vertical);
  out.brow_furrow = brow_furrow(face, f);
  out.postural_stillness = postural_stillness(s, f, {out.yaw, out.pitch, out.roll}, dt_ms / 1000);

  // The new angles go in first so that the activity windows end at this frame. Shaking has the
  // higher thresholds of the two.
  s.pitch_ring.push({now_ms, out.pitch});
  s.yaw_ring.push({now_ms, out.yaw});
  out.nod_activity = oscillation_activity(s.pitch_ring, now_ms, {3.5, 2.0, 32});
  out.shake_activity = oscillation_activity(s.yaw_ring, now_ms, {4.5, 2.5, 42});
  return out;
}

}  // namespace sorvik_cv::presence
