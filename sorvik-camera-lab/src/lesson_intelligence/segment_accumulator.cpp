// Block statistics of a live lesson: how frames add to them and how a closed
// block becomes its record and verdict.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab::lesson_intelligence {
namespace {

std::atomic<std::uint64_t> g_segment_seq{1};

double clamp01(double x) {
  return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0;
}
double r3(double x) {
  return round_half_away_or_zero(x, 3);
}
double r1(double x) {
  return round_half_away_or_zero(x, 1);
}

std::uint64_t whole_ms(double x) {
  if (!std::isfinite(x) || x <= 0) return 0;
  double r = round_half_away(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

double ratio(std::uint64_t part, std::uint64_t whole) {
  return std::min(static_cast<double>(part) / static_cast<double>(whole), 1.0);
}

}  // namespace

bool SegmentAccumulator::has_data() const {
  return frame_count != 0 || retry_count != 0 || hint_request_count != 0 ||
         answer_submit_count != 0 || hand_raise_count != 0;
}

void SegmentAccumulator::add_viseme_score(double combined_score) {
  if (!std::isfinite(combined_score)) return;
  viseme_score_sum += std::clamp(combined_score, 0.0, 1.0);
  ++viseme_score_samples;
}

LessonSegmentRecord SegmentAccumulator::build_record(const SegmentIdentity& id,
                                                     std::uint64_t recorded_at_ms) const {
  const std::uint64_t n = g_segment_seq.fetch_add(1);
  LessonSegmentRecord r;
  r.segment_id = "seg-" + std::string(id.lesson_id) + "-" + std::string(id.block_id) + "-" +
                 std::to_string(recorded_at_ms) + "-" + std::to_string(n);
  r.lesson_id = id.lesson_id;
  r.platform = id.platform;
  r.language = id.language;
  r.org_id = id.org_id;
  r.course_id = id.course_id;
  r.block_id = id.block_id;
  r.activity_type = id.activity_type;
  r.actor_role = id.actor_role;
  r.planned_duration_ms = id.planned_duration_ms;
  r.recorded_at_ms = recorded_at_ms;
  const std::uint64_t f = face_frame_count;
  if (f != 0) {
    const double fd = static_cast<double>(f);
    r.attention_screen_ratio = r3(ratio(screen_frames, f));
    r.attention_paper_ratio = r3(ratio(paper_frames, f));
    r.attention_away_ratio = r3(ratio(away_frames, f));
    r.mean_perclos = r3(clamp01(perclos_sum / fd));
    r.speaking_or_mouthing_ratio = r3(ratio(speaking_frames, f));
    r.mean_engagement_proxy = r3(clamp01(engagement_sum / fd));
    r.mean_confusion_friction = r3(clamp01(confusion_sum / fd));
  }
  if (viseme_score_samples != 0)
    r.mean_viseme_score = r3(clamp01(viseme_score_sum / static_cast<double>(viseme_score_samples)));
  if (cadence_samples != 0)
    r.mean_writing_cadence_spm = r1(cadence_sum_spm / static_cast<double>(cadence_samples));
  if (stroke_hesitation_samples != 0)
    r.mean_stroke_hesitation_ms =
        r1(stroke_hesitation_sum_ms / static_cast<double>(stroke_hesitation_samples));
  if (viseme_frames != 0)
    r.confidence = r3(clamp01(viseme_confidence_sum / static_cast<double>(viseme_frames)));
  else
    r.confidence = f != 0 ? 0.65 : 0.0;
  r.duration_ms = whole_ms(duration_ms);
  r.active_speech_ms = whole_ms(active_speech_ms);
  r.silent_shadowing_ms = whole_ms(silent_shadowing_ms);
  r.active_writing_ms = whole_ms(active_writing_ms);
  r.frame_count = frame_count;
  r.silent_mouthing_count = silent_mouthing_count;
  r.confusion_friction_peaks = confusion_peaks;
  r.hand_raise_count = hand_raise_count;
  r.retry_count = retry_count;
  r.hint_request_count = hint_request_count;
  r.answer_submit_count = answer_submit_count;
  r.hand_raise_response_latencies_ms = hand_raise_latencies_ms;
  const std::uint64_t answered = hand_raise_latencies_ms.size();
  r.unanswered_hand_raise_count = hand_raise_count > answered ? hand_raise_count - answered : 0;
  // The rules compare the rounded values; the sum of two rounded ratios is
  // rounded again so 0.325 + 0.325 reaches 0.65.
  const double on_task = r3(r.attention_screen_ratio + r.attention_paper_ratio);
  if (r.frame_count == 0)
    r.verdict = "no_frames";
  else if (r.mean_perclos >= 0.35 || r.attention_away_ratio >= 0.45)
    r.verdict = "fatigue_or_distraction_risk";
  else if (r.confusion_friction_peaks >= 2)
    r.verdict = "needs_scaffolding";
  else if (r.silent_mouthing_count >= 1)
    r.verdict = "muted_participation_detected";
  else if (r.mean_engagement_proxy >= 0.45 && on_task >= 0.65)
    r.verdict = "engaged_active_learning";
  else
    r.verdict = "steady_participation";
  return r;
}

void ActiveLessonSession::push_ephemeral_segment(LessonSegmentRecord record) {
  while (ephemeral_segments.size() >= kMaxEphemeralSegments) ephemeral_segments.pop_front();
  ephemeral_segments.push_back(std::move(record));
}

void ActiveLessonSession::push_confusion_hotspot(ConfusionHotspot hotspot) {
  while (confusion_hotspots.size() >= kMaxConfusionHotspots) confusion_hotspots.pop_front();
  confusion_hotspots.push_back(std::move(hotspot));
}

SegmentIdentity ActiveLessonSession::identity() const {
  return {lesson_id,     platform,   language,           org_id, course_id, block_id,
          activity_type, actor_role, planned_duration_ms};
}

void accumulate_lesson_frame(ActiveLessonSession& s, const sorvik_cv::PresenceFrameAnalysis& a,
                             double dt, std::uint32_t retry_count_delta,
                             std::optional<std::string_view> event) {
  SegmentAccumulator& c = s.accumulator;
  s.elapsed_ms += dt;
  c.duration_ms += dt;
  c.frame_count += 1;
  if (a.face_activity) {
    const sorvik_cv::FaceActivity& fa = *a.face_activity;
    c.face_frame_count += 1;
    switch (fa.attention_zone) {
      case sorvik_cv::AttentionZone::Screen:
        ++c.screen_frames;
        break;
      case sorvik_cv::AttentionZone::PaperWorksheet:
        ++c.paper_frames;
        break;
      case sorvik_cv::AttentionZone::Away:
        ++c.away_frames;
        break;
      case sorvik_cv::AttentionZone::Unknown:
        break;
    }
    c.perclos_sum += clamp01(fa.perclos);
    c.confusion_sum += clamp01(fa.confusion_friction);
    c.engagement_sum += clamp01(fa.engagement_proxy);
    const bool mouthing = fa.viseme_transitions_per_s >= 1.5 ||
                          (a.lip && a.lip->viseme != sorvik_cv::VisemeClass::V0);
    if (mouthing) {
      c.speaking_frames += 1;
      if (s.muted || fa.silent_mouthing)
        c.silent_shadowing_ms += dt;
      else
        c.active_speech_ms += dt;
    }
    if (fa.silent_mouthing && !s.silent_mouthing_active) c.silent_mouthing_count += 1;
    s.silent_mouthing_active = fa.silent_mouthing;
    const bool peak = fa.confusion_friction >= 0.6;
    if (peak && !s.confusion_peak_active) {
      c.confusion_peaks += 1;
      std::string reason = "sustained_confusion_friction_proxy";
      if (fa.brow_furrow >= 0.55 && fa.lip_press >= 0.35)
        reason = "elevated_brow_furrow_and_lip_press";
      else if (fa.brow_furrow >= 0.55)
        reason = "elevated_brow_furrow_stillness";
      s.push_confusion_hotspot({std::string(sorvik_cv::attention_zone_text(fa.attention_zone)),
                                std::move(reason), whole_ms(a.elapsed_tracker_ms),
                                r3(fa.confusion_friction)});
    }
    s.confusion_peak_active = peak;
  } else {
    s.confusion_peak_active = false;
    s.silent_mouthing_active = false;
  }
  if (a.lip) {
    c.viseme_confidence_sum += clamp01(a.lip->confidence);
    c.viseme_frames += 1;
  }
  if (a.raise_hand && !s.hand_raise_active) {
    c.hand_raise_count += 1;
    if (!s.pending_hand_raise_at_ms) s.pending_hand_raise_at_ms = s.elapsed_ms;
  }
  s.hand_raise_active = a.raise_hand;
  if (a.pen_writing_active) {
    c.active_writing_ms += dt;
    if (a.pen_writing_cadence_spm > 0) {
      c.cadence_sum_spm += a.pen_writing_cadence_spm;
      c.cadence_samples += 1;
    }
  }
  if (a.stroke_hesitation_ms > 0) {
    c.stroke_hesitation_sum_ms += a.stroke_hesitation_ms;
    c.stroke_hesitation_samples += 1;
  }
  if (retry_count_delta != 0)
    c.retry_count = saturating_add(c.retry_count, std::uint64_t{retry_count_delta});
  if (!event) return;
  if (*event == "hint_requested") {
    c.hint_request_count = saturating_add(c.hint_request_count, std::uint64_t{1});
  } else if (*event == "answer_submitted") {
    c.answer_submit_count = saturating_add(c.answer_submit_count, std::uint64_t{1});
  } else if (*event == "retry") {
    if (retry_count_delta == 0) c.retry_count = saturating_add(c.retry_count, std::uint64_t{1});
  } else if (*event == "teacher_called_hand") {
    if (auto at = std::exchange(s.pending_hand_raise_at_ms, std::nullopt))
      c.hand_raise_latencies_ms.push_back(whole_ms(std::max(0.0, s.elapsed_ms - *at)));
  }
}

}  // namespace sorvik::lab::lesson_intelligence
