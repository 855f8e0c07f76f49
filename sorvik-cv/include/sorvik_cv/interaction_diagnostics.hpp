#pragma once
// Recognises the ways dwell selection goes wrong for a learner (double fires,
// corrections, bursts, border oscillation and drift, re-anchor jumps, abandoned
// dwells), describes each in an event and proposes calibration changes.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/dwell_zone.hpp"
#include "sorvik_cv/point.hpp"

namespace sorvik_cv {

// What the dwell engine passes for one frame.
struct InteractionFrame {
  std::optional<std::string> zone_id;
  std::string state;
  double x_mm = 0;  // hit point: smoothed pointer plus bias correction
  double y_mm = 0;
  std::optional<DwellZone> triggered_zone;
  double progress = 0;
  double speed_mm_s = 0;
  double sharpness = 0;
  bool pointer_present = false;
  bool lost = false;  // absent for 420 ms or more
  bool paper_moving = false;
  bool speech_preempted = false;
};

enum class InteractionAnomalyKind : std::uint8_t {
  rapid_adjacent_double_fire,
  confirmed_self_correction,
  multi_cell_burst,
  stationary_border_oscillation,
  post_trigger_border_drift_suppressed,
  reanchor_phantom_jump,
  dead_zone_repeated_dwell_abort,
};

std::string_view anomaly_kind_name(InteractionAnomalyKind kind);
std::optional<InteractionAnomalyKind> parse_anomaly_kind(std::string_view name);

struct InteractionAnomalyEvent {
  InteractionAnomalyKind kind = InteractionAnomalyKind::rapid_adjacent_double_fire;
  std::string summary;
  double at_clock_ms = 0;
  std::optional<std::string> from_zone_id;
  std::optional<std::string> to_zone_id;
  double dt_ms = 0;
  double pointer_jump_mm = 0;
  double pointer_x_mm = 0;
  double pointer_y_mm = 0;
  double speed_mm_s = 0;
  double sharpness = 0;
  double inferred_err_x_mm = 0;
  double inferred_err_y_mm = 0;
  double recommended_extra_pad_mm = 0;
  bool speech_preempted = false;

  friend bool operator==(const InteractionAnomalyEvent&, const InteractionAnomalyEvent&) = default;
};

// The JSON object the pages forward (camelCase keys, `kind` by name).
void to_json(sorvik::Json& j, InteractionAnomalyKind kind);
void to_json(sorvik::OrderedJson& j, InteractionAnomalyKind kind);
void from_json(const sorvik::Json& j, InteractionAnomalyKind& kind);
void to_json(sorvik::Json& j, const InteractionAnomalyEvent& event);
void to_json(sorvik::OrderedJson& j, const InteractionAnomalyEvent& event);
sorvik::Result<InteractionAnomalyEvent> decode_interaction_anomaly_event(const sorvik::Json& value);

struct ZonePad {
  std::string zone_id;
  double extra_pad_mm = 0;

  friend bool operator==(const ZonePad&, const ZonePad&) = default;
};

struct CalibrationHint {
  std::optional<ZonePad> zone_pad;
  double bias_dx_mm = 0;
  double bias_dy_mm = 0;
  double confidence = 0;  // 0.72 for a zone pad, 0.78 for a bias correction

  friend bool operator==(const CalibrationHint&, const CalibrationHint&) = default;
};

struct ReanchorEpisode {
  std::optional<Point2> start_pos;
  std::optional<std::string> zone_id;
  double last_shift_ms = 0;
  double max_shift_px = 0;
  bool reported = false;
};

struct DwellAttempt {
  std::string zone_id;
  double peak_progress = 0;
  double peak_x_mm = 0;
  double peak_y_mm = 0;
};

struct TriggerRecord {
  std::string zone_id;
  double at_ms = 0;
  double zone_x_mm = 0;
  double zone_y_mm = 0;
  double zone_w_mm = 0;
  double zone_h_mm = 0;
  double x_mm = 0;  // hit point at the trigger
  double y_mm = 0;
};

struct ZoneSwitchRecord {
  std::string from_zone_id;
  std::string to_zone_id;
  double at_ms = 0;
  double speed_mm_s = 0;
};

struct AbortRecord {
  std::string zone_id;
  double at_ms = 0;
};

struct PendingCorrection {
  std::string from_zone_id;
  std::string to_zone_id;
  Point2 from_point;
  Point2 to_center;
  double created_ms = 0;
  double gap_ms = 0;
  double move_mm = 0;
  double in_target_ms = 0;
  bool speech_preempted = false;
  bool left = false;  // the pointer went to a third zone
};

// Plain data owned by one dwell engine; its clock is the engine's clock.
class InteractionAnomalyTracker {
 public:
  // Advances the clock by the frame's dt and discards anything not handed out.
  void begin_frame(double dt_ms);
  void note_reanchor_shift(double shift_px);
  void on_border_drift_suppressed(const std::string& latched_zone_id,
                                  const std::string& toward_zone_id, double anchor_distance_mm,
                                  double x_mm, double y_mm, double sharpness, double speed_mm_s,
                                  bool speech_preempted);
  void observe_frame(const InteractionFrame& frame);
  void reset();

  // Hands out (and forgets) what the frames since the last call produced.
  std::vector<InteractionAnomalyEvent> take_events();
  std::optional<CalibrationHint> take_calibration_hint();

  double clock_ms() const { return clock_ms_; }
  const std::optional<PendingCorrection>& pending_correction() const { return pending_correction_; }

 private:
  static constexpr double kNever = -std::numeric_limits<double>::infinity();

  // Rounds the event's numbers, stamps the clock and queues it.
  void emit(InteractionAnomalyEvent event);
  void offer_hint(const CalibrationHint& hint);
  void observe_phantom_jump(const InteractionFrame& frame, Point2 point);
  void observe_zone_switch(const InteractionFrame& frame, Point2 point);
  void observe_trigger(const InteractionFrame& frame, Point2 point);
  void observe_dwell_attempt(const InteractionFrame& frame, Point2 point);
  void observe_pending_correction(const InteractionFrame& frame);
  void end_dwell_attempt(const InteractionFrame& frame);
  void record_dwell_abort(const DwellAttempt& attempt, const InteractionFrame& frame);

  double clock_ms_ = 0;
  double last_dt_ms_ = 0;
  double missing_ms_ = 0;
  std::optional<Point2> last_pos_;
  std::optional<std::string> last_zone_id_;
  std::optional<std::string> prev_zone_id_;
  std::optional<ReanchorEpisode> reanchor_episode_;
  std::optional<DwellAttempt> dwell_attempt_;
  std::optional<PendingCorrection> pending_correction_;
  std::deque<TriggerRecord> triggers_;
  std::deque<ZoneSwitchRecord> zone_switches_;
  std::deque<AbortRecord> aborts_;
  std::map<std::string, double, std::less<>> pad_report_ms_;
  double last_burst_report_ms_ = kNever;
  double last_oscillation_report_ms_ = kNever;
  double last_drift_report_ms_ = kNever;
  std::vector<InteractionAnomalyEvent> events_;
  std::optional<CalibrationHint> calibration_hint_;
};

}  // namespace sorvik_cv
