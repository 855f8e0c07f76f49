/*
 * Runs fixed requests through evaluate_workflow and arbitrate_speech_overlap and compares chosen
 * fields of each answer with the expected values. Requests start out mostly blank, so a case
 * spells out only the fields it cares about. The first answer that differs ends the run:
 * mismatch() prints the whole record into a failed Status. The paper request is carried from the
 * first case into the second, so those two must stay in order.
 */
#include "learner_workflow/self_test_probe.hpp"

#include <string>

#include "learner_workflow/speech_overlap.hpp"
#include "learner_workflow/workflow_guide.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab::learner_workflow {
namespace {

// "Name { key: value, ... }", nested records alike, so a mismatch shows the
// whole record it came from.
template <JsonRecord T>
std::string debug_record(const T& record);

// Picks the text form by type. An optional's content goes through debug_value again, so a record
// inside an optional is still printed field by field; values that are neither go out as JSON.
template <typename M>
std::string debug_value(const M& value) {
  if constexpr (JsonRecord<M>) {
    return debug_record(value);
  } else if constexpr (json_detail::is_optional<M>::value) {
    return value ? "Some(" + debug_value(*value) + ")" : "None";
  } else {
    return dump_json(json_detail::to_json_value<Json>(value));
  }
}

template <JsonRecord T>
std::string debug_record(const T& record) {
  // The fold over the comma operator runs left to right, so fields appear in json_fields() order
  // under their JSON keys, and `first` drops the comma before the first one.
  std::string out = std::string(T::json_name) + " {";
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        ((out += (first ? " " : ", ") + std::string(field.key) + ": " +
                 debug_value(record.*(field.member)),
          first = false),
         ...);
      },
      T::json_fields());
  return out + " }";
}

template <JsonRecord T>
Status mismatch(const char* what, const T& record) {
  return fail(what + debug_record(record));
}

WorkflowEvaluateRequest learner(const char* way) {
  WorkflowEvaluateRequest r = blank_workflow_request();
  r.edition = "learner";
  r.learner_complexity = "simple";
  r.learning_way = way;
  return r;
}

// A null `active` leaves the active id unset, as when nothing is playing; `next` must not be null,
// because a string is built from it.
SpeechArbitrateRequest speech(const char* policy, const char* active, const char* next,
                              std::uint64_t elapsed_ms, std::uint64_t since_sfx_ms, bool speaking) {
  SpeechArbitrateRequest r;
  r.policy = policy;
  if (active != nullptr) r.active_target_id = active;
  r.next_target_id = next;
  r.active_spoken_elapsed_ms = elapsed_ms;
  r.since_last_sfx_ms = since_sfx_ms;
  r.is_currently_speaking = speaking;
  return r;
}

}  // namespace

Status run_self_test_probe() {
  WorkflowEvaluateRequest paper = learner("paper_direct");
  paper.connected_camera_count = 2;
  if (auto e = evaluate_workflow(paper); e.stage_id != "camera_off" ||
                                         e.primary_action != "start_2cam_3d" ||
                                         e.visible_panel != "welcome_intake")
    return mismatch("Way 1 stage 1 mismatch: ", e);

  // With the camera on, the camera count no longer decides the stage. Four hotspots make the
  // threshold min(4, 3) = 3, which three explored ones just meet, and the writing boxes make
  // "write_grade" the next stage rather than "speak".
  paper.connected_camera_count = 0;
  paper.cam1_active = paper.book_locked = paper.has_writing_boxes = true;
  paper.active_paper_step = 2;
  paper.explored_hotspots_count = 3;
  paper.total_hotspots_count = 4;
  if (auto e = evaluate_workflow(paper);
      e.stage_id != "point_listen" || e.auto_advance_to_stage != "write_grade")
    return mismatch("Way 1 auto-advance mismatch: ", e);

  WorkflowEvaluateRequest deck = learner("computer_key");
  deck.cs_active_tab = "flashcards";
  deck.cs_cards_explored = deck.cs_cards_total = 4;
  deck.cs_quizzes_total = 2;
  if (auto e = evaluate_workflow(deck); e.stage_id != "cs_flashcards" ||
                                        e.auto_advance_to_stage != "cs_quizzes" ||
                                        e.visible_panel != "cs_single_focus_card")
    return mismatch("Way 2 flashcards auto-advance mismatch: ", e);

  WorkflowEvaluateRequest tester = blank_workflow_request();
  tester.edition = "tester";
  tester.cam1_active = tester.book_locked = true;
  tester.active_learning_needed_count = 3;
  const WorkflowEvaluation lab = evaluate_workflow(tester);
  if (lab.stage_id != "tester_run_guided_hitl" || lab.step_index != 3)
    return mismatch("Tester Lab stage 3 mismatch: ", lab);
  // evaluate_workflow does not assign layout_stability, so this checks the defaults of its type.
  // The policy was cleared in the blank request and must come back as the fallback.
  const LayoutStabilityContract& layout = lab.layout_stability;
  if (!layout.zero_cls_locked || !layout.iframe_height_ratchet || !layout.reserved_feedback_slots ||
      lab.speech_overlap_policy != "smart_coalesce")
    return mismatch("Layout stability contract mismatch: ", layout);

  if (auto s = arbitrate_speech_overlap(speech("smart_coalesce", nullptr, "hs_1", 0, 500, false));
      s.action != "speak_immediate" || s.delay_ms != 0)
    return mismatch("Silence speech arbitration mismatch: ", s);
  if (auto s = arbitrate_speech_overlap(speech("smart_coalesce", "hs_1", "hs_1", 240, 240, true));
      s.action != "let_current_finish_same_target" || s.cancel_active)
    return mismatch("Same-target bounce guard mismatch: ", s);
  // 60 ms since the last sound is under the 140 ms cooldown, so no click is allowed; the target
  // differs, so the same-target guard does not apply.
  if (auto s = arbitrate_speech_overlap(speech("smart_coalesce", "hs_1", "hs_2", 180, 60, true));
      s.action != "coalesce_latest_wins" || s.interrupt_reason != "rapid_play_coalesce" ||
      s.delay_ms != kCoalesceSettleMs || !s.cancel_active || s.allow_sfx)
    return mismatch("Rapid burst coalesce arbitration mismatch: ", s);
  if (auto s = arbitrate_speech_overlap(speech("let_finish", "hs_1", "hs_2", 400, 400, true));
      s.action != "let_current_finish_policy" || s.cancel_active)
    return mismatch("Let-finish policy arbitration mismatch: ", s);
  return {};
}

}  // namespace sorvik::lab::learner_workflow
