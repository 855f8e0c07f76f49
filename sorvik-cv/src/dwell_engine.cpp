/*
 * Turns pointer samples over a sheet into dwell selections: a zone fires once the pointer has
 * rested on it long enough. DwellEngine::step() takes one frame, lets DwellPointerConditioner
 * smooth the sample, picks a zone in choose_zone(), then moves a progress value that fires at 1.
 * Between frames the engine keeps the candidate zone that progress belongs to, the latch that
 * stops a fired zone from firing again, and the pointer trail used to judge motion. set_zones()
 * replaces the zones and clears this selection state; the paths through step() all end in
 * report().
 */
#include "sorvik_cv/dwell_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Frame timing.
constexpr double kMinDtMs = 16;
// Longer gaps count as 260 ms, so one stalled frame cannot add more than that to progress or the
// timers.
constexpr double kMaxDtMs = 260;
constexpr double kFreezeShiftPx = 35;  // a re-anchor this large pauses dwell
constexpr double kNoteShiftPx = 12;    // smaller shifts are not worth a phantom-jump watch
constexpr double kFreezeMs = 180;

// Pointer conditioning.
constexpr double kJumpGuardMm = 40;
constexpr double kJumpConfirmMm = 24;
constexpr double kTrailSpanMs = 520;
constexpr double kLostAfterMs = 420;
constexpr double kRateTauS = 1.0 / (2.0 * std::numbers::pi * 1.2);
constexpr double kMinCutoffHz = 0.05;
constexpr double kHoverWindowMs = 260;

// Zone choice.
constexpr double kInsideEps = 0.05;
constexpr double kTieEps = 0.000001;
constexpr double kMaxPadMm = 4.5;
constexpr double kTopPadMaxMm = 4.5;
constexpr double kTopPadFadeMm = 120;
constexpr double kQuizChoiceScanAboveMm = 1.1;
constexpr double kQuizChoiceHoldAboveMm = 1.8;
constexpr double kActionHoldExtraMm = 1.2;
constexpr double kDriftAnchorMm = 13.5;
constexpr double kDriftDeepMarginMm = 4.5;

// Dwell progress.
constexpr double kLatchReleaseMs = 550;
// Both grace times stay below kLatchReleaseMs. A trigger leaves progress_ at 1, and the candidate
// must be dropped before the latch opens, or a returning pointer could fire the zone at once.
constexpr double kGracePresentMs = 360;
constexpr double kGraceAbsentMs = 420;
constexpr double kDefaultDwellMs = 580;

constexpr DwellProfile kHandheldAir{"handheld_air", 10.5, 5.2, 11.5, 0.76, 0.015, 1.04};
constexpr DwellProfile kCrispPro{"crisp_pro", 6.5, 2.5, 8.6, 1.35, 0.022, 0.9};
constexpr DwellProfile kBalanced{"balanced", 7.0, 2.8, 8.6, 1.0, 0.018, 1.0};
constexpr DwellProfile kBlurResilient{"blur_resilient", 8.5, 3.8, 10.0, 0.65, 0.014, 1.08};

// A sharpness that is not a number falls through to "balanced".
const DwellProfile& choose_profile(const DwellStepInput& in) {
  // The order settles overlaps: handheld wins over everything, and two cameras give crisp_pro even
  // at sharpness 50. With one camera, a sharpness of 0 or less ends at balanced, not
  // blur_resilient.
  if (in.handheld) return kHandheldAir;
  if (in.sharpness >= 210 || in.camera_count >= 2) return kCrispPro;
  if (in.sharpness > 0 && in.sharpness < 95) return kBlurResilient;
  return kBalanced;
}

double distance(Point2 a, Point2 b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

double round_to(double value, int places) {
  // Adding 0.0 turns a negative zero into plain zero.
  return sorvik::round_half_away(value, places) + 0.0;
}

// Corrections and pads from outside are used clamped; a value that is not a
// number counts as none.
double clamp_finite(double value, double lo, double hi) {
  // Infinity also gives 0 here, not the nearer bound.
  return std::isfinite(value) ? std::clamp(value, lo, hi) : 0.0;
}

double zone_pad(const DwellZone& z) {
  return clamp_finite(z.pad_mm, 0, kMaxPadMm);
}

double action_extra(const DwellZone& z) {
  return z.kind == "action" ? kActionHoldExtraMm : 0.0;
}

double default_dwell_ms(const DwellZone& z) {
  if (z.kind == "writing_box") return 740;
  if (z.kind == "quiz_prompt") return 540;
  return kDefaultDwellMs;
}

// Dwell time before the soft-snap and speech lengthening.
double base_dwell_time(const DwellZone& z, const DwellProfile& profile, const DwellStepInput& in) {
  const double base = z.dwell_ms && std::isfinite(*z.dwell_ms) ? *z.dwell_ms : default_dwell_ms(z);
  // An unset touch_confirmed gives factor 1 here and still allows the confidence discount below;
  // only an explicit false blocks it.
  const double touch = in.touch_confirmed == true ? 0.72 : 1.0;
  const double sure =
      in.confidence && *in.confidence >= 0.88 && in.touch_confirmed != false ? 0.92 : 1.0;
  // A quiz_prompt with no time of its own, scale 1, confirmed touch and confidence 0.9 gets 540 *
  // 0.72 * 0.92 = 357.7 ms.
  return std::clamp(profile.dwell_scale * base * touch * sure, 320.0, 950.0);
}

// One low-pass step whose cutoff grows with speed: a resting pointer is smoothed hard, a fast one
// follows with little lag. The speed is low-passed first, so one noisy sample does not open the
// filter wide. The first sample sets the value directly, so nothing slides in from the origin.
void update_axis(DwellPointerConditioner::AxisFilter& f, double raw, double dt_s,
                 const DwellProfile& profile) {
  const double te = std::max(dt_s, 0.005);
  const double raw_rate = f.prev_raw ? (raw - *f.prev_raw) / std::max(dt_s, 0.01) : 0.0;
  f.prev_raw = raw;
  if (!f.rate) {
    f.rate = raw_rate;
  } else {
    *f.rate += (raw_rate - *f.rate) / (1.0 + kRateTauS / te);
  }
  const double cutoff =
      std::max(profile.min_cutoff_hz + profile.beta * std::abs(*f.rate), kMinCutoffHz);
  const double tau = 1.0 / (2.0 * std::numbers::pi * cutoff);
  if (!f.value) {
    f.value = raw;
  } else {
    *f.value += (raw - *f.value) / (1.0 + tau / te);
  }
}

}  // namespace

// ---- pointer conditioning ----

PointerSpeeds DwellPointerConditioner::condition_sample(double x_mm, double y_mm, double dt_ms,
                                                        const DwellProfile& profile) {
  // Comes before the jump guard, so a held-back sample still counts as a present pointer.
  missing_ms_ = 0;
  const Point2 raw{x_mm, y_mm};
  // A single far sample is held back; a second one close to it confirms the move.
  if (has_position_ && distance(raw, smoothed_) > kJumpGuardMm &&
      (!reanchor_point_ || distance(raw, *reanchor_point_) >= kJumpConfirmMm)) {
    // With the smoothed point at x = 100, a sample at 160 is stored and ignored. A next one at 165
    // is 5 mm from it and passes; one at 220 replaces it and waits in turn. Filters and trail
    // clock stand still meanwhile.
    reanchor_point_ = raw;
    return {};
  }
  reanchor_point_.reset();

  const double dt_s = dt_ms / 1000.0;
  // Without a previous sample, as after a gap, the raw speed is 0 and not a distance over an
  // unknown time.
  const double raw_speed = prev_point_ ? distance(*prev_point_, raw) / dt_s : 0.0;
  prev_point_ = raw;
  update_axis(filter_x_, x_mm, dt_s, profile);
  update_axis(filter_y_, y_mm, dt_s, profile);
  smoothed_ = {*filter_x_.value, *filter_y_.value};
  has_position_ = true;

  trail_clock_ms_ += dt_ms;
  push_trail({trail_clock_ms_, smoothed_.x, smoothed_.y});
  // Trims the oldest end by count and by age.
  while (trail_size_ > 0 &&
         (trail_size_ > kTrailLimit || trail_clock_ms_ - trail_at(0).t_ms > kTrailSpanMs)) {
    pop_trail();
  }
  return {std::hypot(*filter_x_.rate, *filter_y_.rate), raw_speed};
}

void DwellPointerConditioner::push_trail(const TrailSample& sample) {
  trail_[(trail_head_ + trail_size_) % trail_.size()] = sample;
  ++trail_size_;
}

void DwellPointerConditioner::note_pointer_absent(double dt_ms) {
  missing_ms_ += dt_ms;
  reanchor_point_.reset();
  prev_point_.reset();
  // Shorter gaps keep filter and position, so smoothing carries on when the pointer returns. After
  // this reset the next sample starts afresh: without a position the jump guard is off, and the
  // filter takes the raw value.
  if (missing_ms_ >= kLostAfterMs) {
    filter_x_ = {};
    filter_y_ = {};
    has_position_ = false;
    clear_trail();
  }
}

void DwellPointerConditioner::clear_trail() {
  trail_head_ = 0;
  trail_size_ = 0;
  trail_clock_ms_ = 0;
}

// Filters and position are kept, so smoothing runs on across a change of zones.
void DwellPointerConditioner::restart_trail() {
  prev_point_.reset();
  clear_trail();
}

// Gives the largest distance from the newest sample to one of the last 260 ms, not the path
// length. Samples before since_ms are left out, so the move that brought the pointer to the zone
// does not count as drift on it.
double DwellPointerConditioner::hover_drift_mm(double since_ms) const {
  if (trail_size_ == 0) return 0;
  const TrailSample& newest = trail_at(trail_size_ - 1);
  double drift = 0;
  for (std::size_t i = trail_size_; i-- > 0;) {
    const TrailSample& s = trail_at(i);
    // Times fall as the loop goes back, so the first sample out of range ends it.
    if (s.t_ms < since_ms || newest.t_ms - s.t_ms > kHoverWindowMs) break;
    drift = std::max(drift, std::hypot(newest.x_mm - s.x_mm, newest.y_mm - s.y_mm));
  }
  return drift;
}

// Detects a steady sideways sweep by comparing the newest sample with the oldest one aged 210 to
// 460 ms. Without a sample of that age the answer is false.
bool DwellPointerConditioner::is_reading_glide(double filtered_speed_mm_s) const {
  if (!(filtered_speed_mm_s >= 13 && filtered_speed_mm_s <= 145) || trail_size_ < 3) return false;
  const TrailSample& newest = trail_at(trail_size_ - 1);
  std::size_t start = trail_size_;
  for (std::size_t i = 0; i < trail_size_; ++i) {
    const double age = newest.t_ms - trail_at(i).t_ms;
    if (age >= 210 && age <= 460) {
      start = i;
      break;
    }
  }
  if (start == trail_size_) return false;
  const TrailSample& first = trail_at(start);
  const double dx = std::abs(newest.x_mm - first.x_mm);
  const double dy = std::abs(newest.y_mm - first.y_mm);
  // 12 mm across and 3 mm down passes, since 1.75 * 3 = 5.25; at 6.8 mm down, at least 11.9 mm
  // across is needed.
  if (!(dx >= 9.5 && dy <= 6.8 && dx >= 1.75 * dy)) return false;

  const double sign = newest.x_mm - first.x_mm > 0 ? 1.0 : -1.0;
  double path = 0;
  for (std::size_t i = start; i + 1 < trail_size_; ++i) {
    const double step_x = trail_at(i + 1).x_mm - trail_at(i).x_mm;
    const double step_y = trail_at(i + 1).y_mm - trail_at(i).y_mm;
    if (sign * step_x < -1.8) return false;  // a step back against the sweep
    path += std::hypot(step_x, step_y);
  }
  // Straightness test: a net move of 12.6 mm over a path of 14 mm gives 0.9 and passes; over 18 mm
  // it gives 0.7 and fails.
  return path > 1.0 && std::hypot(dx, dy) / path >= 0.72;
}

// ---- engine ----

struct DwellEngine::Frame {
  // The defaults describe an idle frame with a visible pointer and no zone, so a path through
  // step() sets just what differs.
  const char* state = "idle";
  const char* reason = "none";
  const DwellZone* zone = nullptr;  // the zone the output names
  std::optional<std::string> observed_zone_id;
  // Needs zone to be set, because report() dereferences it when this is true.
  bool triggered = false;
  double progress = 0;
  double dwell_ms = kDefaultDwellMs;
  double distance_mm = 0;
  double speed_mm_s = 0;
  Point2 hit;
  bool pointer_present = true;
  bool lost = false;
  bool paper_moving = false;
  bool has_position = true;
};

void DwellEngine::set_zones(std::vector<DwellZone> zones) {
  // Zone pointers used within a step point into this vector and would dangle after this line,
  // which is why state kept between frames holds ids.
  zones_ = std::move(zones);
  candidate_zone_id_.reset();
  candidate_since_ms_ = 0;
  progress_ = 0;
  candidate_grace_ms_ = 0;
  latched_zone_id_.reset();
  trigger_anchor_.reset();
  latch_away_ms_ = 0;
  freeze_ms_ = 0;
  pointer_.restart_trail();
  anomalies_.reset();
}

double DwellEngine::zone_distance_mm(const DwellZone& zone, double x_mm, double y_mm) {
  return zone_edge_distance_mm(zone, {x_mm, y_mm});
}

// Unset ids and ids not in the list both give null. With duplicate ids the first zone wins.
const DwellZone* DwellEngine::find_zone(const std::optional<std::string>& id) const {
  if (!id) return nullptr;
  for (const DwellZone& z : zones_) {
    if (z.id == *id) return &z;
  }
  return nullptr;
}

// Progress means nothing without its zone, so both go together. The latch is left alone.
void DwellEngine::drop_candidate() {
  candidate_zone_id_.reset();
  candidate_since_ms_ = 0;
  candidate_grace_ms_ = 0;
  progress_ = 0;
}

void DwellEngine::release_latch() {
  latched_zone_id_.reset();
  trigger_anchor_.reset();
  latch_away_ms_ = 0;
}

// Counts time off the latched zone, and no chosen zone counts as off. One frame back on it
// restarts the count; with 100 ms frames the latch opens on the sixth frame away.
void DwellEngine::advance_latch_timer(const DwellZone* chosen, double dt_ms) {
  if (!latched_zone_id_) return;
  if (chosen != nullptr && chosen->id == *latched_zone_id_) {
    latch_away_ms_ = 0;
    return;
  }
  latch_away_ms_ += dt_ms;
  if (latch_away_ms_ >= kLatchReleaseMs) release_latch();
}

// Finds the nearest zone by edge distance, then asks in order: the drift guard after a trigger,
// the current candidate, a fresh pick. The first rule that yields a zone ends the search, so a
// held zone can win although another is nearer. A Choice without a zone means the pointer is too
// far off or too evenly between zones.
DwellEngine::Choice DwellEngine::choose_zone(const DwellStepInput& in, const DwellProfile& profile,
                                             Point2 hit, double top_pad_mm, double filtered_speed) {
  // A pointer above a choice belongs to the question, not to the choice.
  const auto scanned = [&](const DwellZone& z) {
    return !(z.kind == "quiz_choice" && hit.y < z.y_mm - kQuizChoiceScanAboveMm);
  };
  const DwellZone* best = nullptr;
  double best_e = kInf;
  double best_c = kInf;
  for (const DwellZone& z : zones_) {
    if (!scanned(z)) continue;
    const double e = zone_edge_distance_mm(z, hit);
    const double c = zone_center_distance_mm(z, hit);
    // Edge distances within kTieEps count as equal and the nearer center decides; if that is equal
    // too, the earlier zone stays.
    const bool replaces = best == nullptr                   ? true
                          : std::abs(e - best_e) <= kTieEps ? c < best_c
                                                            : e < best_e;
    if (replaces) {
      best = &z;
      best_e = e;
      best_c = c;
    }
  }
  double runner_up = kInf;
  for (const DwellZone& z : zones_) {
    if (&z != best && scanned(z)) runner_up = std::min(runner_up, zone_edge_distance_mm(z, hit));
  }
  // With one zone in play, runner_up and margin are infinite, so the spacing tests below pass.
  const double margin = runner_up - best_e;

  // Right after a trigger, keep the zone while the pointer drifts across its border.
  const DwellZone* latched = find_zone(latched_zone_id_);
  if (latched != nullptr && trigger_anchor_) {
    const double a = distance(hit, *trigger_anchor_);
    if (best == nullptr) {
      if (a >= kDriftAnchorMm) trigger_anchor_.reset();
    } else if (best->id != latched->id) {
      // 6 mm from the trigger point and 2 mm deep in the neighbor keeps the latched zone; 5 mm
      // deep counts as a real move.
      const bool drifting =
          a < kDriftAnchorMm &&
          (!zone_contains(*best, hit) || zone_border_margin_mm(*best, hit) < kDriftDeepMarginMm);
      if (drifting) {
        const double d = zone_edge_distance_mm(*latched, hit);
        if (!in.paper_moving) {
          anomalies_.on_border_drift_suppressed(latched->id, best->id, a, hit.x, hit.y,
                                                in.sharpness, filtered_speed, in.speech_preempted);
        }
        // Returning the latched zone also makes advance_latch_timer() restart its count, so
        // drifting along a border does not open the latch.
        return {latched, d <= kInsideEps, d};
      }
      // From here the guard is off until the next trigger, even if the pointer comes back; the
      // latch still runs on its own timer.
      trigger_anchor_.reset();
    }
  }

  // Hysteresis: the current candidate survives small excursions.
  if (const DwellZone* held = find_zone(candidate_zone_id_)) {
    const double e = zone_edge_distance_mm(*held, hit);
    const double q = zone_pad(*held);
    // With snap_mm 7, hold_mm 8.6 and no pads or action extra this is max(7, 10.4) = 10.4 mm,
    // while a fresh pick ends at 8.6.
    const double radius = std::max(profile.snap_mm + top_pad_mm + q,
                                   q / 2 + profile.hold_mm + action_extra(*held) + 1.8);
    // At 1.5 mm above its y_mm a quiz_choice can be kept though not newly picked. A rival must be
    // nearer by more than 2.2 mm: 3 mm against 0.5 gives the candidate up, 2 mm against 0 does
    // not.
    const bool given_up =
        (held->kind == "quiz_choice" && hit.y < held->y_mm - kQuizChoiceHoldAboveMm) ||
        e > radius || (best != nullptr && best->id != held->id && e > best_e + 2.2);
    if (!given_up) return {held, e <= kInsideEps, e};
  }

  if (best == nullptr) return {};
  const double q = zone_pad(*best);
  if (best_e <= kInsideEps) return {best, true, best_e};
  if (best_e <= profile.inside_mm + q && margin >= 2.0) return {best, false, best_e};
  // At 6 mm out the runner-up must be at 9 mm or more, as the margin asks for more than 1.28 * 6 =
  // 7.68. At 12 mm the ratio decides and asks for 15.36 mm.
  if (best_e <= top_pad_mm + q / 2 + profile.hold_mm + action_extra(*best) &&
      runner_up >= 1.28 * best_e && margin >= 3.0) {
    return {best, false, best_e};
  }
  return {};
}

// The observer gets the hit point with bias and unrounded values; the output carries the smoothed
// point without bias, rounded.
DwellStepOutput DwellEngine::report(const Frame& f, const DwellStepInput& in,
                                    const DwellProfile& profile) {
  InteractionFrame observed;
  observed.zone_id = f.observed_zone_id;
  observed.state = f.state;
  observed.x_mm = f.hit.x;
  observed.y_mm = f.hit.y;
  if (f.triggered) observed.triggered_zone = *f.zone;
  observed.progress = f.progress;
  observed.speed_mm_s = f.speed_mm_s;
  observed.sharpness = in.sharpness;
  observed.pointer_present = f.pointer_present;
  observed.lost = f.lost;
  observed.paper_moving = f.paper_moving;
  observed.speech_preempted = in.speech_preempted;
  // Comes before take_events(), so events raised by this frame can leave with it.
  anomalies_.observe_frame(observed);

  DwellStepOutput out;
  out.state = f.state;
  out.profile = profile.name;
  out.reason = f.reason;
  out.anomalies = anomalies_.take_events();
  out.calibration_hint = anomalies_.take_calibration_hint();
  if (f.zone != nullptr) {
    out.zone_id = f.zone->id;
    out.zone_kind = f.zone->kind;
    out.zone_label = f.zone->label;
    if (f.triggered) out.triggered_zone_id = f.zone->id;
  }
  out.latched_zone_id = latched_zone_id_;
  const Point2 smoothed = pointer_.smoothed();
  out.x_mm = round_to(smoothed.x, 1);
  out.y_mm = round_to(smoothed.y, 1);
  out.speed_mm_s = round_to(f.speed_mm_s, 1);
  out.progress = round_to(f.progress, 3);
  out.dwell_ms = f.dwell_ms;
  out.distance_mm = round_to(f.distance_mm, 1);
  out.has_position = f.has_position;
  return out;
}

DwellStepOutput DwellEngine::step(const DwellStepInput& in) {
  // NaN counts as the shortest frame; infinity clamps to the longest.
  const double dt = std::isnan(in.dt_ms) ? kMinDtMs : std::clamp(in.dt_ms, kMinDtMs, kMaxDtMs);
  const bool reanchored = in.reanchor_shift_px >= kFreezeShiftPx;
  // Only progress in the motion rules uses effective_ms; filters, latch and grace timers run on
  // dt. With 180 ms of freeze left and 100 ms frames, the first frame leaves 0 ms for progress and
  // the second 20 ms.
  double effective_ms = dt;
  if (reanchored) {
    freeze_ms_ = kFreezeMs;
    pointer_.clear_reanchor_point();
    effective_ms = 0;
  } else if (freeze_ms_ > 0) {
    const double used = std::min(freeze_ms_, dt);
    freeze_ms_ -= used;
    effective_ms = std::max(dt - used, 0.0);
  }

  anomalies_.begin_frame(dt);
  if (in.reanchor_shift_px >= kNoteShiftPx) anomalies_.note_reanchor_shift(in.reanchor_shift_px);

  const DwellProfile& profile = choose_profile(in);
  const Point2 bias{clamp_finite(in.bias_x_mm, -5, 5), clamp_finite(in.bias_y_mm, -6.5, 6.5)};

  // A sample that is not a number is no pointer.
  if (!in.pointer_present || !std::isfinite(in.x_mm) || !std::isfinite(in.y_mm)) {
    pointer_.note_pointer_absent(dt);
    // Same rule as advance_latch_timer() with no zone chosen.
    if (latched_zone_id_) {
      latch_away_ms_ += dt;
      if (latch_away_ms_ >= kLatchReleaseMs) release_latch();
    }
    if (candidate_zone_id_) {
      candidate_grace_ms_ += dt;
      // Progress of 0.3 is gone after 132 ms, while the full 1 left by a trigger lasts until the
      // 420 ms grace ends it.
      progress_ = std::max(progress_ - dt / 440, 0.0);
      if (candidate_grace_ms_ >= kGraceAbsentMs || progress_ <= 0) drop_candidate();
    }
    Frame f;
    const Point2 s = pointer_.smoothed();
    // This is the last smoothed position, not a new reading.
    f.hit = {s.x + bias.x, s.y + bias.y};
    f.zone = find_zone(candidate_zone_id_);
    f.observed_zone_id = candidate_zone_id_;
    f.progress = progress_;
    f.dwell_ms = f.zone != nullptr ? base_dwell_time(*f.zone, profile, in) : kDefaultDwellMs;
    f.pointer_present = false;
    f.lost = pointer_.missing_ms() >= kLostAfterMs;
    f.paper_moving = in.paper_moving;
    f.has_position = pointer_.has_position() && pointer_.missing_ms() < kLostAfterMs;
    return report(f, in, profile);
  }

  const PointerSpeeds speeds = pointer_.condition_sample(in.x_mm, in.y_mm, dt, profile);
  const Point2 s = pointer_.smoothed();
  const Point2 hit{s.x + bias.x, s.y + bias.y};
  // Extra tolerance for the far rows at the top of the sheet, fading out 120 mm down.
  double top_pad = 0;
  if (s.y < kTopPadFadeMm && in.extra_pad_mm > 0) {
    // An extra pad of 6 is capped at 4.5; at y = 30 the factor is 90 / 120 = 0.75, giving 3.375
    // mm.
    top_pad = std::min(in.extra_pad_mm, kTopPadMaxMm) *
              std::clamp((kTopPadFadeMm - s.y) / kTopPadFadeMm, 0.0, 1.0);
  }

  const Choice choice = choose_zone(in, profile, hit, top_pad, speeds.filtered_mm_s);
  // Runs before the paper check, so the latch can open while the paper moves.
  advance_latch_timer(choice.zone, dt);

  Frame f;
  f.hit = hit;
  f.speed_mm_s = speeds.filtered_mm_s;

  if (in.paper_moving) {
    // The candidate survives even at progress 0, but the output names no zone. The trail is
    // dropped so that sheet movement is not taken for a glide or drift afterwards.
    progress_ = std::max(progress_ - dt / 250, 0.0);
    pointer_.clear_trail();
    f.state = "paper_moving";
    f.paper_moving = true;
    return report(f, in, profile);
  }

  if (choice.zone == nullptr) {
    if (candidate_zone_id_) {
      candidate_grace_ms_ += dt;
      // A short slip off the zone costs progress without losing it: 0.5 lasts 210 ms.
      progress_ = std::max(progress_ - dt / 420, 0.0);
      if (candidate_grace_ms_ >= kGracePresentMs || progress_ <= 0) drop_candidate();
    }
    f.zone = find_zone(candidate_zone_id_);
    f.observed_zone_id = candidate_zone_id_;
    f.progress = progress_;
    return report(f, in, profile);
  }

  const DwellZone& z = *choice.zone;
  const double t0 = base_dwell_time(z, profile, in);
  // A soft snap beyond inside_mm takes 8% longer: 580 becomes 626.4 ms.
  const double t1 = !choice.inside && choice.distance_mm > profile.inside_mm
                        ? std::clamp(t0 * 1.08, 320.0, 1020.0)
                        : t0;
  candidate_grace_ms_ = 0;
  // Progress starts from 0 on a switch, so time spent on a neighbor does not help this zone.
  if (candidate_zone_id_ != z.id) {
    candidate_zone_id_ = z.id;
    progress_ = 0;
    // Taken from the trail clock, since hover_drift_mm() compares it with sample times.
    candidate_since_ms_ = pointer_.trail_clock_ms();
  }
  f.zone = &z;
  f.observed_zone_id = z.id;
  f.reason = choice.inside ? "inside" : "soft_snap";
  f.distance_mm = choice.distance_mm;

  if (latched_zone_id_ == z.id) {
    f.state = "latched";
    f.progress = 1.0;
    f.dwell_ms = t1;
    return report(f, in, profile);
  }

  // 580 ms becomes 725; 500 would give 625 and is raised to 680.
  const double t = in.speech_preempted ? std::clamp(t1 * 1.25, 680.0, 1100.0) : t1;
  f.dwell_ms = t;

  // Motion band: how fast a finger may move and still count as holding still.
  bool strict = false;
  double still_bound = 26;
  double slow_bound = 54;
  // Taking the smaller speed keeps filter lag after a stop, or one noisy raw sample, from counting
  // as motion by itself. The wider bands below use the filtered speed alone.
  double v = std::min(speeds.filtered_mm_s, speeds.raw_mm_s);
  if (in.handheld) {
    still_bound = 105;
    slow_bound = 180;
    v = speeds.filtered_mm_s;
  } else if (profile.name == kBlurResilient.name || in.touch_confirmed == true) {
    still_bound = 75;
    slow_bound = 145;
    v = speeds.filtered_mm_s;
  } else {
    strict = true;
  }
  const bool hover = strict && pointer_.hover_drift_mm(candidate_since_ms_) > 6.5 && v >= 16;
  const bool glide = pointer_.is_reading_glide(speeds.filtered_mm_s);

  // Sits after the zone switch, so a new candidate is recorded during a freeze while progress
  // stands still.
  if (reanchored || effective_ms <= 0.000001) {
    f.state = "reanchor_settle";
    f.progress = progress_;
    return report(f, in, profile);
  }

  double rate = 0;
  // A cap below 1 keeps a glide or hover from firing and also cuts progress already gained: 0.8
  // falls to 0.48 on the first glide frame.
  double cap = 1.0;
  if (in.touch_confirmed == false) {
    f.state = "idle";
    rate = -0.65;
  } else if (glide) {
    f.state = "reading_glide";
    rate = -0.28;
    cap = 0.48;
  } else if (hover) {
    f.state = "hover_drift";
    rate = 0.10;
    cap = 0.72;
  } else if (v <= still_bound) {
    f.state = "dwelling";
    rate = 1.0;
  } else if (v <= slow_bound) {
    f.state = "dwelling";
    rate = strict ? 0.22 : 0.45;
  } else {
    f.state = "moving_fast";
    rate = strict ? -0.42 : -0.30;
  }
  // With t = 580 and 58 ms of effective time, holding still adds 0.1, slow motion in the strict
  // band adds 0.022, and fast motion there takes 0.042.
  progress_ = std::min(std::max(progress_ + effective_ms / t * rate, 0.0), cap);

  if (progress_ >= 1) {
    latched_zone_id_ = z.id;
    // Stores the point with bias, because choose_zone() measures drift from the same kind of
    // point.
    trigger_anchor_ = hit;
    latch_away_ms_ = 0;
    f.state = "triggered";
    f.triggered = true;
    f.progress = 1.0;
    return report(f, in, profile);
  }
  f.progress = progress_;
  return report(f, in, profile);
}

}  // namespace sorvik_cv
