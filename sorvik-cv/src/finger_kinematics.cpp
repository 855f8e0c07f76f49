/*
 * Turns per-frame fingertip samples into a motion class, a confidence and a gate for touches.
 * update() is the entry point: it advances an internal clock, picks the tracked finger, stores the
 * frame in a short history and hands pointing frames to update_pointing(), which measures speed,
 * shared motion and waving over that history. Frames without a hand or without a pointing pose
 * return early with just a class. The countdown timers and the history carry over between calls,
 * so frames must arrive in time order, one call per frame.
 */
#include "sorvik_cv/finger_kinematics.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {
namespace {

// Two limits bound the history. At 33 ms per frame the 18-frame cap bites first and keeps 17 * 33
// = 561 ms; at 60 ms the age limit does, keeping 16 frames.
constexpr std::size_t kMaxFrames = 18;
constexpr double kMaxFrameAgeMs = 950;
constexpr double kNoHandResetMs = 240;
constexpr double kRecentNonPointingMs = 2400;
constexpr double kPreMotionMs = 1200;
constexpr double kStationaryMs = 5500;
constexpr double kMovingSpeed = 24;  // mm/s: a candidate counts as moving

double distance(Point2 a, Point2 b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}
Point2 sample_point(const FingerKinematicsSample& s) {
  return {s.x_mm, s.y_mm};
}
double count_down(double value, double by) {
  return std::max(value - by, 0.0);
}

// The first sample with the name wins. The pointer aims into the caller's vector, so it lasts only
// until that vector changes or dies.
const FingerKinematicsSample* sample_named(const std::vector<FingerKinematicsSample>& samples,
                                           const std::string& name) {
  for (const auto& s : samples)
    if (s.name == name) return &s;
  return nullptr;
}

struct Reference {
  Point2 position;
  double age_ms = 0;
};

// The frame to measure motion against: frames younger than 30 ms are too close,
// one from 180 ms is taken at once, otherwise the oldest of 30..180 ms.
template <typename Position>
std::optional<Reference> reference_frame(const std::deque<FrameRecord>& history, double now_ms,
                                         double limit_ms, Position position) {
  std::optional<Reference> candidate;
  // Newest first, so the break on age can end the scan. With frames 33 ms apart, ages 33 to 165
  // only update the candidate and 198 is returned. A frame lacking the position is skipped and
  // does not end the search.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const double age = now_ms - it->t_ms;
    if (age > limit_ms) break;
    std::optional<Point2> p = position(*it);
    if (!p || age < 30) continue;
    if (age >= 180) return Reference{*p, age};
    candidate = Reference{*p, age};
  }
  return candidate;
}

FingerVelocity velocity_from(Point2 now, const Reference& ref) {
  // The 0.03 s floor keeps a tiny age from blowing up the speed. Moving 12 mm since a frame 200 ms
  // old gives 60 mm/s.
  const double dt = std::max(ref.age_ms / 1000, 0.03);
  FingerVelocity v{(now.x - ref.position.x) / dt, (now.y - ref.position.y) / dt, 0};
  v.speed = std::hypot(v.vx, v.vy);
  return v;
}

// How far a list of points travelled: net displacement, or most of the widest excursion.
double travel(const std::vector<Point2>& points) {
  if (points.size() < 2) return 0;
  double widest = 0;
  // The excursion catches a finger that came back to its start: for positions 0, 10, 0 the net is
  // 0 but the result is 0.85 * 10 = 8.5.
  for (const auto& p : points) widest = std::max(widest, distance(points.front(), p));
  return std::max(distance(points.front(), points.back()), 0.85 * widest);
}

KinematicsAssessment quiet(const char* motion_class) {
  KinematicsAssessment a;
  a.motion_class = motion_class;
  return a;
}

}  // namespace

FingerKinematicsTracker::FingerKinematicsTracker() {
  reset();
}

void FingerKinematicsTracker::reset() {
  history_.clear();
  wave_memory_.clear();
  now_ms_ = 0;
  no_hand_ms_ = 0;
  recent_non_pointing_ms_ = 0;
  pre_motion_ms_ = 0;
  wave_hold_ms_ = 0;
  stationary_ms_ = kStationaryMs;
  peak_speed_mm_s_ = 0;
  // Makes the next lone-finger pointing frame restart the stillness timer.
  fresh_ = true;
}

std::optional<FingerVelocity> FingerKinematicsTracker::finger_velocity_mm_s(
    const std::string& name, Point2 position_mm) const {
  // The frame that update() has just stored has age 0 and is passed over, so during an update the
  // current position is not compared with itself.
  auto ref =
      reference_frame(history_, now_ms_, 380, [&](const FrameRecord& f) -> std::optional<Point2> {
        const FingerKinematicsSample* s = sample_named(f.samples, name);
        if (s == nullptr) return std::nullopt;
        return sample_point(*s);
      });
  if (!ref) return std::nullopt;
  return velocity_from(position_mm, *ref);
}

KinematicsAssessment FingerKinematicsTracker::update(const HandKinematicsInput& input) {
  // The 8 ms floor keeps the clock moving when the caller passes zero or a negative step, so frame
  // ages stay distinct.
  const double dt = std::max(input.dt_ms, 8.0);
  now_ms_ += dt;
  recent_non_pointing_ms_ = count_down(recent_non_pointing_ms_, dt);
  pre_motion_ms_ = count_down(pre_motion_ms_, dt);
  // The peak fades by dt / 1800 of itself: at 36 ms the factor is 0.98. The clamp stops a step
  // above 1800 ms from turning it negative.
  peak_speed_mm_s_ *= std::clamp(1 - dt / 1800, 0.0, 1.0);

  if (!input.hand_present) {
    no_hand_ms_ += dt;
    wave_hold_ms_ = count_down(wave_hold_ms_, dt);
    // A short dropout keeps the history, so speed can still be measured when the hand returns. At
    // 33 ms per frame the eighth missing frame reaches 264 ms and clears it.
    if (no_hand_ms_ >= kNoHandResetMs) {
      history_.clear();
      fresh_ = true;
      pre_motion_ms_ = 0;
      peak_speed_mm_s_ = 0;
    }
    return quiet(motion::kNoHand);
  }
  no_hand_ms_ = 0;

  const FingerKinematicsSample* tracked = nullptr;
  if (input.active_finger) tracked = sample_named(input.fingers, *input.active_finger);
  if (tracked == nullptr) {
    // Without a usable active finger the best-scoring extended one is taken, a tie going to the
    // later, and failing that simply the first finger.
    for (const auto& s : input.fingers)
      if (s.extended && (tracked == nullptr || s.score >= tracked->score)) tracked = &s;
  }
  if (tracked == nullptr && !input.fingers.empty()) tracked = &input.fingers.front();
  const std::string tracked_name =
      tracked != nullptr ? tracked->name : input.active_finger.value_or("index");

  std::optional<Point2> palm = input.wrist_mm;
  if (!palm) {
    Point2 sum{0, 0};
    int n = 0;
    for (const auto& s : input.fingers) {
      // The tracked finger is left out of the average; otherwise its own motion would drag the
      // palm along and look smaller.
      if (s.name == tracked_name) continue;
      sum.x += s.x_mm;
      sum.y += s.y_mm;
      ++n;
    }
    if (n > 0) palm = Point2{sum.x / n, sum.y / n};
  }

  FrameRecord record;
  if (tracked != nullptr) record.tip_mm = sample_point(*tracked);
  record.palm_mm = palm;
  record.samples = input.fingers;
  record.t_ms = now_ms_;
  record.reach_ratio = tracked != nullptr ? tracked->reach_ratio : 0;
  record.pointing = input.is_pointing;
  history_.push_back(std::move(record));
  // The new frame has age 0, so it survives the trimming, and front() here and back() below have
  // an element to refer to.
  while (history_.size() > kMaxFrames || now_ms_ - history_.front().t_ms > kMaxFrameAgeMs)
    history_.pop_front();

  if (!input.is_pointing) {
    // Lets a lone finger that starts pointing within the next 2400 ms open the pre-touch window. A
    // wave hold drains at half speed meanwhile.
    recent_non_pointing_ms_ = kRecentNonPointingMs;
    pre_motion_ms_ = 0;
    wave_hold_ms_ = count_down(wave_hold_ms_, dt / 2);
    return quiet(motion::kNonPointingPose);
  }
  // The samples were copied into the record just made; point into that copy.
  const std::vector<FingerKinematicsSample>& samples = history_.back().samples;
  // The copy keeps the order of input.fingers, so the same index finds the tracked sample.
  const FingerKinematicsSample* current =
      tracked != nullptr ? &samples[static_cast<std::size_t>(tracked - input.fingers.data())]
                         : nullptr;
  return update_pointing(input, dt, current, tracked_name);
}

KinematicsAssessment FingerKinematicsTracker::update_pointing(const HandKinematicsInput& input,
                                                              double dt,
                                                              const FingerKinematicsSample* tracked,
                                                              const std::string& tracked_name) {
  const std::vector<FingerKinematicsSample>& samples = history_.back().samples;

  // 1. Candidates.
  std::vector<const FingerKinematicsSample*> candidates;
  for (const auto& s : samples)
    if (s.extended && s.score >= 0.4) candidates.push_back(&s);
  const bool pen_grip = input.pose_state == "pointing_with_pen_in_palm";
  const bool lone = candidates.size() < 2 || pen_grip;

  // 2. Speed of the tracked finger.
  double speed = 0;
  if (tracked != nullptr) {
    const Point2 tip = sample_point(*tracked);
    // By finger name first. If that name has no usable past sample, as after a switch of finger,
    // the tip of whichever finger was tracked then serves as the reference.
    if (auto v = finger_velocity_mm_s(tracked_name, tip)) {
      speed = v->speed;
    } else if (auto ref = reference_frame(history_, now_ms_, 360,
                                          [](const FrameRecord& f) { return f.tip_mm; })) {
      speed = velocity_from(tip, *ref).speed;
    }
  }
  peak_speed_mm_s_ = std::max(peak_speed_mm_s_, speed);

  // 3. Fingers moving together with the tracked one.
  std::uint32_t co_moving = 0;
  if (candidates.size() >= 2) {
    struct Moving {
      const FingerKinematicsSample* sample;
      FingerVelocity v;
    };
    std::vector<Moving> moving;
    for (const auto* c : candidates)
      if (auto v = finger_velocity_mm_s(c->name, sample_point(*c))) moving.push_back({c, *v});
    const Moving* chosen = nullptr;
    // The tracked finger leads if it is moving, else the fastest mover does. Pointers into moving
    // stay valid because it no longer grows.
    for (const auto& m : moving)
      if (m.sample->name == tracked_name && m.v.speed >= kMovingSpeed) chosen = &m;
    if (chosen == nullptr) {
      for (const auto& m : moving)
        if (m.v.speed >= kMovingSpeed && (chosen == nullptr || m.v.speed >= chosen->v.speed))
          chosen = &m;
    }
    if (chosen != nullptr) {
      co_moving = 1;
      for (const auto& m : moving) {
        if (&m == chosen || m.v.speed < kMovingSpeed) continue;
        const double cosine = (m.v.vx * chosen->v.vx + m.v.vy * chosen->v.vy) /
                              std::max(m.v.speed * chosen->v.speed, 0.000001);
        // Directions within 60 degrees count, and so does any direction when both are fast. At
        // right angles, 40 and 30 mm/s are not shared motion, 40 and 40 are.
        if (cosine >= 0.5 || (m.v.speed >= 36 && chosen->v.speed >= 36)) ++co_moving;
      }
    }
  } else {
    co_moving = (speed >= kMovingSpeed && candidates.size() == 1) ? 1 : 0;
  }

  // 4. Motion of the tracked finger relative to the palm against the others', last 550 ms.
  const double current_reach = tracked != nullptr ? tracked->reach_ratio : 0;
  double reach_min = current_reach;
  std::vector<Point2> tracked_path;
  std::vector<std::pair<std::string, std::vector<Point2>>> other_paths;
  for (const auto& s : samples)
    if (s.name != tracked_name) other_paths.emplace_back(s.name, std::vector<Point2>{});
  // Positions are taken relative to the palm of the same frame, so a shift of the whole hand
  // cancels out and the finger's own motion remains.
  for (const auto& f : history_) {
    if (now_ms_ - f.t_ms > 550) continue;
    if (f.pointing && f.reach_ratio > 0) reach_min = std::min(reach_min, f.reach_ratio);
    if (!f.palm_mm) continue;
    auto relative = [&](const std::string& name, std::vector<Point2>& out) {
      if (const FingerKinematicsSample* s = sample_named(f.samples, name))
        out.push_back({s->x_mm - f.palm_mm->x, s->y_mm - f.palm_mm->y});
    };
    relative(tracked_name, tracked_path);
    for (auto& [name, path] : other_paths) relative(name, path);
  }
  // Reach gained since the lowest pointing frame is scaled so that it can be added to millimetres:
  // 0.80 to 0.95 gives 0.15 * 35 = 5.25 even with no tip travel.
  const double single_motion = std::max(current_reach - reach_min, 0.0) * 35 + travel(tracked_path);
  double other_sum = 0;
  int other_count = 0;
  for (const auto& [name, path] : other_paths) {
    if (path.size() < 2) continue;
    other_sum += travel(path);
    ++other_count;
  }
  // The 2.2 floor keeps jitter in resting fingers from deciding the ratio. With the others still,
  // 1.55 * 2.2 = 3.41, so the 4.2 minimum is the stricter test.
  const double other_motion = other_count > 0 ? std::max(other_sum / other_count, 2.2) : 2.2;
  const double ratio = single_motion / other_motion;
  const bool independent = single_motion >= 4.2 && (ratio >= 1.55 || samples.size() < 2);

  // 5. Pre-touch window.
  bool window_open = false;
  // Own motion or a recent change into pointing refreshes the window to 1200 ms; otherwise it runs
  // out. A lone finger that does not move thus keeps it open for about 2400 + 1200 ms after the
  // last non-pointing frame.
  if (independent || (recent_non_pointing_ms_ > 0 && lone)) {
    pre_motion_ms_ = std::max(pre_motion_ms_, kPreMotionMs);
    window_open = true;
  } else {
    window_open = pre_motion_ms_ > 0;
  }

  // 6. Tip path over the last 850 ms.
  struct PathPoint {
    Point2 p;
    double t;
  };
  std::vector<PathPoint> path_points;
  std::optional<Point2> first_tip, last_tip;
  for (const auto& f : history_) {
    if (now_ms_ - f.t_ms > 850 || !f.tip_mm) continue;
    if (!first_tip) first_tip = f.tip_mm;
    last_tip = f.tip_mm;
    // Tips under 6 mm from the last kept point are dropped, so trembling adds neither length nor
    // reversals.
    if (path_points.empty() || distance(*f.tip_mm, path_points.back().p) >= 6)
      path_points.push_back({*f.tip_mm, f.t_ms});
  }
  double path_len = 0;
  int reversals = 0;
  for (std::size_t i = 1; i < path_points.size(); ++i) {
    const Point2 a = path_points[i - 1].p, b = path_points[i].p;
    path_len += distance(a, b);
    if (i < 2) continue;
    const Point2 z = path_points[i - 2].p;
    const double l1 = distance(z, a), l2 = distance(a, b);
    const double v1 = l1 / std::max((path_points[i - 1].t - path_points[i - 2].t) / 1000, 0.03);
    const double v2 = l2 / std::max((path_points[i].t - path_points[i - 1].t) / 1000, 0.03);
    if (l1 < 6 || l2 < 6 || v1 < 32 || v2 < 32) continue;
    // Below -0.15 the path has turned by more than about 98 degrees, which counts as going back.
    const double cosine = ((a.x - z.x) * (b.x - a.x) + (a.y - z.y) * (b.y - a.y)) / (l1 * l2);
    if (cosine < -0.15) ++reversals;
  }
  const double net = first_tip ? distance(*first_tip, *last_tip) : 0;
  const bool oscillating = reversals > 1;
  const bool winding = path_len > 1 && std::clamp(net / path_len, 0.0, 1.0) < 0.48;
  // Quick strokes of 20 mm right, left and right make two reversals, a length of 60 and a net of
  // 20; 20 / 60 = 0.33 is under 0.48, so this is waving.
  const bool aimless = oscillating && winding && path_len >= 42;

  // 7. Waves.
  const bool single = independent || co_moving < 2;
  // The hold keeps the wave class for about 0.3 s so that the result does not flicker. In this
  // step it drains only with at most one candidate and a speed of 28 mm/s or less.
  if (!single && !pen_grip) {
    wave_hold_ms_ = 280;
    wave_memory_ = motion::kIdleMultifingerWave;
    pre_motion_ms_ = 0;
  } else if (aimless) {
    wave_hold_ms_ = 300;
    wave_memory_ = motion::kAimlessHandWaving;
    pre_motion_ms_ = 0;
  } else if (wave_hold_ms_ > 0 && candidates.size() <= 1 && speed <= 28) {
    wave_hold_ms_ = count_down(wave_hold_ms_, dt);
  }

  // 8. Stillness.
  const double moved = std::max(path_len, net);
  bool restarted = false;
  if (window_open) {
    restarted = true;
  } else if (lone && (samples.empty() || speed >= 14 || moved >= 4.5 || fresh_)) {
    restarted = true;
  }
  if (restarted) {
    stationary_ms_ = kStationaryMs;
  } else if (speed < 8 && single_motion < 1.8 && moved < 2.2) {
    // Between restart and countdown lies a band, such as a lone finger at 10 mm/s, where the timer
    // stands still. From full it takes 167 still frames of 33 ms to run out.
    stationary_ms_ = count_down(stationary_ms_, dt);
  }

  // 9.
  if (lone) fresh_ = false;

  // The order of the tests matters: a wave, current or held, outranks hover, hover outranks
  // stillness, and only the last branch opens the touch gate.
  KinematicsAssessment out;
  out.co_moving_fingers = co_moving;
  out.single_finger_ratio = sorvik::round_half_away(ratio, 3);
  if ((!single && !pen_grip) ||
      (wave_hold_ms_ > 0 && wave_memory_ == motion::kIdleMultifingerWave)) {
    out.motion_class = motion::kIdleMultifingerWave;
    out.motion_reason = "idle_multifinger_wave";
    out.motion_confidence = 0.1;
  } else if (wave_hold_ms_ > 0 || aimless) {
    out.motion_class = motion::kAimlessHandWaving;
    out.motion_reason = "aimless_hand_oscillation";
    out.motion_confidence = 0.12;
  } else if (!lone && !window_open) {
    out.motion_class = motion::kPassiveMultifingerHover;
    out.motion_reason = "passive_multifinger_no_single_motion";
    out.motion_confidence = 0.25;
  } else if (stationary_ms_ <= 0) {
    out.motion_class = motion::kStationaryNoPreMotion;
    out.motion_reason = "no_pre_pointing_motion";
    out.motion_confidence = 0.2;
  } else {
    double confidence = lone ? 0.82 : 0.7;
    if (window_open) confidence += 0.12;
    // Slowing down after a peak of 22 mm/s or more earns more than plain slowness. A lone finger
    // with the window open reaches 0.82 + 0.12 + 0.1 = 1.04, which the clamp cuts to 1.
    if (speed <= 22 && peak_speed_mm_s_ >= 22) {
      confidence += 0.1;
    } else if (speed <= 20) {
      confidence += 0.04;
    }
    out.motion_confidence = sorvik::round_half_away(std::clamp(confidence, 0.65, 1.0), 3);
    out.motion_class =
        speed > 38 ? motion::kApproachingTarget : motion::kDeliberateSingleFingerPoint;
    out.touch_gate = true;
    out.pre_touch_motion = window_open;
  }
  return out;
}

}  // namespace sorvik_cv
