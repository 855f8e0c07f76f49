// Raised hands, pointing and the pen: a tripod grip's pinch point followed
// over frames gives strokes, their cadence and how long the pen has rested.

#include <algorithm>
#include <cmath>
#include <limits>

#include "viseme_presence_internal.hpp"

namespace sorvik_cv {
namespace {

double dist(const Joint2D& a, const Joint2D& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

bool confident(const std::optional<Joint2D>& j, double at_least) {
  return j && j->confidence >= at_least;
}

std::optional<Joint2D> usable_wrist(const RawHandPose& hand) {
  return confident(hand.wrist, 0.15) ? hand.wrist : std::nullopt;
}

}  // namespace

double hand_scale(const RawHandPose& hand) {
  if (hand.wrist && hand.middle.mcp) {
    const double d = dist(*hand.wrist, *hand.middle.mcp);
    if (d > 0.03) return presence::clampd(d, 0.05, 0.55);
  }
  if (hand.index.mcp && hand.little.mcp) {
    const double q = dist(*hand.index.mcp, *hand.little.mcp) / 0.72;
    if (q > 0.03) return presence::clampd(q, 0.05, 0.55);
  }
  return 0.16;
}

// A finger is extended when it is straight, long enough for the hand and, given a wrist, points
// away from it. A doubtful tip gives false.
bool is_finger_extended(const RawFingerChain& f, const std::optional<Joint2D>& wrist, double s) {
  if (!confident(f.tip, 0.2)) return false;
  const Joint2D& tip = *f.tip;
  if (confident(f.pip, 0.16) && confident(f.mcp, 0.14) && confident(f.dip, 0.16)) {
    const double reach = dist(*f.mcp, tip);
    const double chain = dist(*f.mcp, *f.pip) + dist(*f.pip, *f.dip) + dist(*f.dip, tip);
    // Direct distance over the length along the joints: 1 for a straight finger, lower as it
    // bends.
    const double straightness = std::min(reach / std::max(chain, 0.0001), 1.0);
    bool extended = straightness >= 0.84 && reach >= 0.42 * s;
    if (wrist) extended = extended && dist(*wrist, tip) > 1.04 * dist(*wrist, *f.pip);
    return extended;
  }
  // Without both middle joints straightness is unknown, so the tip must reach further from the
  // knuckle and from the wrist instead.
  if (!confident(f.mcp, 0.14)) return false;
  bool extended = dist(*f.mcp, tip) >= 0.45 * s;
  if (wrist) extended = extended && dist(*wrist, tip) > 1.3 * dist(*wrist, *f.mcp);
  return extended;
}

// Looks for thumb and index tips pinched together with the middle finger near them. At a scale of
// 0.2 the tips may be 0.088 apart, and the middle finger at most 0.144 from one of them.
std::optional<TripodGrip> detect_tripod_grip(const RawHandPose& hand) {
  if (hand.confidence < 0.25) return std::nullopt;
  if (!confident(hand.thumb_tip, 0.2) || !confident(hand.index.tip, 0.2)) return std::nullopt;
  const Joint2D& thumb = *hand.thumb_tip;
  const Joint2D& index = *hand.index.tip;
  const double s = hand_scale(hand);
  if (dist(thumb, index) / s > 0.44) return std::nullopt;
  const auto wrist = usable_wrist(hand);
  const bool ring = is_finger_extended(hand.ring, wrist, s);
  const bool little = is_finger_extended(hand.little, wrist, s);
  // Ring and little finger both stretched out mean an open hand, not a grip.
  if (ring && little) return std::nullopt;
  // The middle finger supports the pen from below.
  const auto& m = hand.middle;
  // Picks the first joint present, whatever its confidence. If that joint is doubtful, the curled
  // ring and little fingers decide alone.
  const std::optional<Joint2D>& probe = m.tip ? m.tip : (m.dip ? m.dip : m.pip);
  bool holds;
  if (confident(probe, 0.18)) {
    holds = dist(*probe, index) / s <= 0.72 || dist(*probe, thumb) / s <= 0.72;
  } else {
    holds = !ring && !little;
  }
  if (!holds) return std::nullopt;
  return TripodGrip{(thumb.x + index.x) / 2, (thumb.y + index.y) / 2, s};
}

namespace presence {
namespace {

// Run on every frame without a grip, so that the next grip starts afresh and its distance from the
// old point is not taken for a stroke.
void forget_pen(PresenceTrackerState& s) {
  s.prev_pen_point.reset();
  s.prev_pen_velocity.reset();
  s.pen_path = 0;
  s.stroke_times.clear();
  s.pen_still_ms = 0;
  s.pen_moving = false;
}

double norm(Vec2 v) {
  return std::hypot(v.x, v.y);
}

// Needs dt_ms above zero. Movement is divided by the hand scale, so writing reads the same near
// and far from the camera.
void follow_pen(PresenceTrackerState& s, const TripodGrip& grip, double dt_ms, double now_ms) {
  const double dt_s = dt_ms / 1000;
  const Vec2 g{grip.x, grip.y};
  if (s.prev_pen_point) {
    const Vec2 d{(g.x - s.prev_pen_point->x) / grip.scale,
                 (g.y - s.prev_pen_point->y) / grip.scale};
    const double step = norm(d);
    const double speed = step / dt_s;  // hand scales per second
    // Speeds from 0.08 up to 0.12 neither reset nor extend the rest time, which keeps noise from
    // flipping the state. Once set, pen_moving holds until the grip is lost.
    if (speed >= 0.12) {
      s.pen_moving = true;
      s.pen_still_ms = 0;
      s.pen_path += step;
      const Vec2 v{d.x / dt_s, d.y / dt_s};
      bool turned = false;
      if (s.prev_pen_velocity) {
        const Vec2 pv = *s.prev_pen_velocity;
        const double a = norm(pv), b = norm(v);
        // A cosine below 0.25 means the direction changed by more than about 75 degrees.
        turned = a >= 0.1 && b >= 0.1 && (pv.x * v.x + pv.y * v.y) / (a * b) < 0.25;
      }
      // The default lets the first stroke pass the 90 ms spacing test.
      const double last = s.stroke_times.empty() ? -1000.0 : s.stroke_times.back();
      // A direction change closes a short stroke; a straight one must be long.
      if (now_ms - last >= 90 && s.pen_path >= (turned ? 0.03 : 0.55)) {
        s.stroke_times.push(now_ms);
        s.pen_path = 0;
      }
      s.prev_pen_velocity = v;
    } else if (speed < 0.08) {
      s.pen_still_ms += dt_ms;
    }
  }
  s.prev_pen_point = g;
  // Times are pushed in order, so the oldest is at the front and trimming can stop at the first
  // one within 4 s.
  while (!s.stroke_times.empty() && s.stroke_times.front() < now_ms - 4000)
    s.stroke_times.pop_front();
}

// Strokes per minute, capped at 600. While writing, the gaps between strokes count: five strokes
// 200 ms apart are 4 gaps in 800 ms, or 300. After 450 ms without a stroke the span runs on to
// now, so a second after the last one the rate is 5 in 1800 ms, about 167.
double stroke_cadence(const PresenceTrackerState& s, double now_ms) {
  const std::size_t n = s.stroke_times.size();
  if (n == 0) return 0;
  if (n == 1) return s.pen_still_ms < 450 ? 60.0 : 0.0;
  const double oldest = s.stroke_times.front(), newest = s.stroke_times.back();
  const double since = std::max(now_ms - newest, 0.0);
  if (since > 3500) return 0;
  double intervals, span;
  if (since <= 450) {
    intervals = static_cast<double>(n - 1);
    span = std::max(newest - oldest, 120.0);
  } else {
    intervals = static_cast<double>(n);
    span = std::max(now_ms - oldest, 500.0);
  }
  return std::min(intervals / (span / 60000), 600.0);
}

}  // namespace

HandsStep measure_hands(PresenceTrackerState& s, std::span<const RawHandPose> hands,
                        double chin_line, double dt_ms, double now_ms) {
  HandsStep out;
  // Counts all hands given, including those skipped below for low confidence.
  out.hand_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(hands.size(), std::numeric_limits<std::uint32_t>::max()));
  bool raising = false;
  std::optional<TripodGrip> grip;
  for (const RawHandPose& hand : hands) {
    if (hand.confidence < 0.2) continue;
    const double scale = hand_scale(hand);
    const auto wrist = usable_wrist(hand);
    int raised = 0;
    double top = std::numeric_limits<double>::infinity();
    for (const RawFingerChain* f : {&hand.index, &hand.middle, &hand.ring, &hand.little}) {
      if (!f->tip) continue;
      // Image y grows downwards, so the smallest y is the highest fingertip.
      top = std::min(top, f->tip->y);
      if (is_finger_extended(*f, wrist, scale) &&
          (!f->mcp || f->tip->y < f->mcp->y - 0.18 * scale) &&
          (!wrist || f->tip->y < wrist->y - 0.45 * scale))
        ++raised;
    }
    if (top <= chin_line && raised >= 3) raising = true;

    const auto hand_grip = detect_tripod_grip(hand);
    // Only the first hand found with a grip is followed as the pen hand.
    if (!grip) grip = hand_grip;
    if (is_finger_extended(hand.index, wrist, scale) &&
        !is_finger_extended(hand.ring, wrist, scale) &&
        !is_finger_extended(hand.little, wrist, scale) && !hand_grip && raised < 3)
      out.pointing = true;
  }

  // One frame without a raised hand restarts the hold. At 33 ms per frame the gesture is confirmed
  // on the 14th frame, at 462 ms.
  s.raise_hold_ms = raising ? s.raise_hold_ms + dt_ms : 0.0;
  out.raise_hand = raising && s.raise_hold_ms >= 450;
  out.raise_hold_ms = s.raise_hold_ms;

  if (grip) {
    // The pen must be followed first, since the cadence and the writing flag read the stroke and
    // rest times it updates.
    follow_pen(s, *grip, dt_ms, now_ms);
    out.cadence_spm = stroke_cadence(s, now_ms);
    out.pen_writing_active = s.pen_moving && s.pen_still_ms < 450;
  } else {
    forget_pen(s);
  }
  out.pen_still_ms = s.pen_still_ms;

  // The first match wins, so the order is the priority. Writing stays active until 450 ms of rest,
  // so a pen that has moved shows hesitation only from then on, while one that has not moved shows
  // it from 300 ms.
  if (hands.empty()) {
    out.gesture_label = "none";
  } else if (out.raise_hand) {
    out.gesture_label = "raise_hand";
  } else if (out.pen_writing_active) {
    out.gesture_label = "pen_writing";
  } else if (grip && s.pen_still_ms >= 300) {
    out.gesture_label = "pen_hesitation";
  } else if (out.pointing) {
    out.gesture_label = "pointing";
  } else if (s.raise_hold_ms > 0) {
    out.gesture_label = "raising_hand";
  } else if (grip) {
    out.gesture_label = "pen_ready";
  } else {
    out.gesture_label = "hand_present";
  }
  return out;
}

}  // namespace presence
}  // namespace sorvik_cv
