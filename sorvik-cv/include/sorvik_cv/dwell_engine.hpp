#pragma once
// Dwell selection of printed zones: the learner holds a fingertip over a zone
// until its dwell time has accumulated; the zone triggers once and stays
// latched until the pointer has been away from it for a while.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_cv/dwell_zone.hpp"
#include "sorvik_cv/interaction_diagnostics.hpp"
#include "sorvik_cv/point.hpp"

namespace sorvik_cv {

// One tuning profile; the engine picks one per frame.
struct DwellProfile {
  std::string_view name;
  double snap_mm;        // how far a current candidate is held
  double inside_mm;      // how far outside a zone still counts as on it without a close runner-up
  double hold_mm;        // outer snap radius
  double min_cutoff_hz;  // pointer filter
  double beta;           // pointer filter
  double dwell_scale;    // multiplies every dwell time
};

// One camera frame. Sheet millimetres, milliseconds.
struct DwellStepInput {
  std::optional<double> confidence;  // pointer tracking confidence, 0..1
  double x_mm = 0;                   // read only when pointer_present
  double y_mm = 0;
  double dt_ms = 0;
  double sharpness = 0;
  double bias_x_mm = 0;  // pointer bias correction, used clamped to -5..5
  double bias_y_mm = 0;  // used clamped to -6.5..6.5
  double reanchor_shift_px = 0;
  double extra_pad_mm = 0;  // extra tolerance near the top of the sheet
  bool pointer_present = false;
  bool speech_preempted = false;
  bool paper_moving = false;
  bool handheld = false;
  std::optional<bool> touch_confirmed;  // absent: no touch evidence
  std::uint8_t camera_count = 1;
};

struct DwellStepOutput {
  std::string state;  // idle, paper_moving, reanchor_settle, latched, triggered, dwelling,
                      // moving_fast, hover_drift, reading_glide
  std::string profile;
  std::string reason;  // inside, soft_snap or none
  std::vector<InteractionAnomalyEvent> anomalies;
  std::optional<std::string> zone_id;
  std::optional<std::string> zone_kind;
  std::optional<std::string> zone_label;
  std::optional<std::string> triggered_zone_id;
  std::optional<std::string> latched_zone_id;
  std::optional<CalibrationHint> calibration_hint;
  double x_mm = 0;  // smoothed, without the bias correction
  double y_mm = 0;
  double speed_mm_s = 0;
  double progress = 0;
  double dwell_ms = 0;
  double distance_mm = 0;
  bool has_position = false;
};

struct TrailSample {
  double t_ms = 0;
  double x_mm = 0;
  double y_mm = 0;
};

struct PointerSpeeds {
  double filtered_mm_s = 0;
  double raw_mm_s = 0;
};

// Turns raw pointer samples into a smoothed position and the motion facts the
// dwell rules consult: adaptive low-pass per axis, a guard against single far
// jumps, speeds, a short trail, hover drift and reading glide.
class DwellPointerConditioner {
 public:
  static constexpr std::size_t kTrailLimit = 36;

  struct AxisFilter {
    std::optional<double> prev_raw;
    std::optional<double> value;
    std::optional<double> rate;  // mm/s
  };

  PointerSpeeds condition_sample(double x_mm, double y_mm, double dt_ms,
                                 const DwellProfile& profile);
  void note_pointer_absent(double dt_ms);
  void clear_trail();
  // Largest distance from the newest trail sample to the samples of the last
  // 260 ms taken at or after since_ms.
  double hover_drift_mm(double since_ms) const;
  // A steady sideways sweep, as when a finger follows a printed line.
  bool is_reading_glide(double filtered_speed_mm_s) const;

  // A new zone list starts the raw speed and the trail afresh.
  void restart_trail();
  void clear_reanchor_point() { reanchor_point_.reset(); }

  Point2 smoothed() const { return smoothed_; }
  bool has_position() const { return has_position_; }
  double missing_ms() const { return missing_ms_; }
  double trail_clock_ms() const { return trail_clock_ms_; }
  std::size_t trail_size() const { return trail_size_; }
  // Oldest first.
  const TrailSample& trail_at(std::size_t i) const {
    return trail_[(trail_head_ + i) % trail_.size()];
  }

 private:
  void push_trail(const TrailSample& sample);
  void pop_trail() {
    trail_head_ = (trail_head_ + 1) % trail_.size();
    --trail_size_;
  }

  AxisFilter filter_x_;
  AxisFilter filter_y_;
  std::optional<Point2> prev_point_;
  std::optional<Point2> reanchor_point_;
  Point2 smoothed_;
  bool has_position_ = false;
  double missing_ms_ = 0;
  // Ring buffer: one slot more than the limit, since a sample is appended before pruning.
  std::array<TrailSample, kTrailLimit + 1> trail_{};
  std::size_t trail_head_ = 0;
  std::size_t trail_size_ = 0;
  double trail_clock_ms_ = 0;
};

// Plain data: the caller owns it and calls it from one thread at a time.
class DwellEngine {
 public:
  DwellEngine() = default;

  // Replaces the zones and starts selection afresh (dwell state, latch and the
  // anomaly tracker).
  void set_zones(std::vector<DwellZone> zones);
  DwellStepOutput step(const DwellStepInput& input);

  static double zone_distance_mm(const DwellZone& zone, double x_mm, double y_mm);

  const std::vector<DwellZone>& zones() const { return zones_; }
  InteractionAnomalyTracker& anomalies() { return anomalies_; }
  const InteractionAnomalyTracker& anomalies() const { return anomalies_; }
  const DwellPointerConditioner& pointer() const { return pointer_; }
  const std::optional<std::string>& candidate_zone_id() const { return candidate_zone_id_; }
  double progress() const { return progress_; }
  const std::optional<std::string>& latched_zone_id() const { return latched_zone_id_; }

 private:
  struct Choice {
    const DwellZone* zone = nullptr;
    bool inside = false;  // else soft snap
    double distance_mm = 0;
  };
  struct Frame;  // the values one step reports

  const DwellZone* find_zone(const std::optional<std::string>& id) const;
  Choice choose_zone(const DwellStepInput& input, const DwellProfile& profile, Point2 hit,
                     double top_pad_mm, double filtered_speed);
  void drop_candidate();
  void release_latch();
  void advance_latch_timer(const DwellZone* chosen, double dt_ms);
  DwellStepOutput report(const Frame& frame, const DwellStepInput& input,
                         const DwellProfile& profile);

  std::vector<DwellZone> zones_;
  std::optional<std::string> candidate_zone_id_;
  double candidate_since_ms_ = 0;
  double progress_ = 0;
  double candidate_grace_ms_ = 0;
  std::optional<std::string> latched_zone_id_;
  std::optional<Point2> trigger_anchor_;
  double latch_away_ms_ = 0;
  double freeze_ms_ = 0;
  DwellPointerConditioner pointer_;
  InteractionAnomalyTracker anomalies_;
};

}  // namespace sorvik_cv
