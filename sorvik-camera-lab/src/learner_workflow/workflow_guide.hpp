/*
 * Defines the records that go into and come out of one stage decision, and ties their fields to
 * camelCase wire keys. A request is either decoded from a posted body or filled in from
 * blank_workflow_request(), and evaluate_workflow() turns it into a WorkflowEvaluation that
 * carries the layout contract inside it. The two starting points differ: a default-constructed
 * request stands on paper step 1 with the learner defaults, the blank one on step 0 with empty
 * texts. A field left unset therefore means something different in each.
 */
#pragma once
// The learner workflow guide: from a snapshot of where the learner (or a
// tester) stands, the one stage the page shows next, with its action, panel,
// bilingual texts and the fixed layout-stability contract. Pure; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "learner_workflow/speech_overlap.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab::learner_workflow {

// "flashcards".
std::string default_cs_tab();

// The initialisers double as the defaults behind json_field_default, so changing one here changes
// what a partly filled body means. The choices are free strings rather than enums, and
// evaluate_workflow() settles an unknown one with a fallback.
struct WorkflowEvaluateRequest {
  std::string edition = "learner";
  std::string learner_complexity = "simple";
  std::string learning_way = "paper_direct";
  std::uint64_t connected_camera_count = 0;
  bool cam1_active = false;
  bool cam2_active = false;
  bool book_locked = false;
  // Optional rather than 0 for none, so a page whose tag id is 0 stays distinct from no page at
  // all.
  std::optional<std::uint32_t> active_page_tag_id;
  std::uint8_t active_paper_step = 1;
  std::uint64_t explored_hotspots_count = 0;
  std::uint64_t total_hotspots_count = 0;
  bool has_writing_boxes = false;
  bool paper_quiz_solved = false;
  bool paper_writing_graded = false;
  std::string cs_active_tab = default_cs_tab();
  // Done and total travel as pairs. A total of 0 means the activity has nothing in it, which lets
  // next_non_empty_cs_stage() step over it: with 0 quizzes and 6 match items, the stage after
  // "flashcards" is the match.
  std::uint64_t cs_cards_explored = 0;
  std::uint64_t cs_cards_total = 0;
  std::uint64_t cs_quizzes_solved = 0;
  std::uint64_t cs_quizzes_total = 0;
  bool cs_match_completed = false;
  std::uint64_t cs_match_total = 0;
  std::uint64_t cs_writing_completed = 0;
  std::uint64_t cs_writing_total = 0;
  bool hitl_running = false;
  std::uint64_t active_learning_needed_count = 0;
  std::string speech_overlap_policy = default_speech_overlap_policy();

  static constexpr const char* json_name = "WorkflowEvaluateRequest";
  static constexpr auto json_fields() {
    using R = WorkflowEvaluateRequest;
    // Keys are string literals, so renaming a member leaves the wire format alone, while a new
    // member stays out of the JSON until it gets an entry here.
    return std::tuple{
        json_field_default("edition", &R::edition),
        json_field_default("learnerComplexity", &R::learner_complexity),
        json_field_default("learningWay", &R::learning_way),
        json_field_default("connectedCameraCount", &R::connected_camera_count),
        json_field_default("cam1Active", &R::cam1_active),
        json_field_default("cam2Active", &R::cam2_active),
        json_field_default("bookLocked", &R::book_locked),
        json_field_default("activePageTagId", &R::active_page_tag_id),
        json_field_default("activePaperStep", &R::active_paper_step),
        json_field_default("exploredHotspotsCount", &R::explored_hotspots_count),
        json_field_default("totalHotspotsCount", &R::total_hotspots_count),
        json_field_default("hasWritingBoxes", &R::has_writing_boxes),
        json_field_default("paperQuizSolved", &R::paper_quiz_solved),
        json_field_default("paperWritingGraded", &R::paper_writing_graded),
        json_field_default("csActiveTab", &R::cs_active_tab),
        json_field_default("csCardsExplored", &R::cs_cards_explored),
        json_field_default("csCardsTotal", &R::cs_cards_total),
        json_field_default("csQuizzesSolved", &R::cs_quizzes_solved),
        json_field_default("csQuizzesTotal", &R::cs_quizzes_total),
        json_field_default("csMatchCompleted", &R::cs_match_completed),
        json_field_default("csMatchTotal", &R::cs_match_total),
        json_field_default("csWritingCompleted", &R::cs_writing_completed),
        json_field_default("csWritingTotal", &R::cs_writing_total),
        json_field_default("hitlRunning", &R::hitl_running),
        json_field_default("activeLearningNeededCount", &R::active_learning_needed_count),
        json_field_default("speechOverlapPolicy", &R::speech_overlap_policy)};
  }
};

// The same request with every flag false, every count and the paper step 0,
// no page tag and every text empty: the base that callers fill in.
WorkflowEvaluateRequest blank_workflow_request();

// Fixed values the pages apply; the engine only reports them.
struct LayoutStabilityContract {
  bool zero_cls_locked = true;
  bool iframe_height_ratchet = true;
  bool reserved_feedback_slots = true;
  bool paper_key_bar_latched = true;
  // Taken from the named constants instead of repeated as numbers, so the figures reported to a
  // page follow any change made to the constants.
  std::uint64_t coalesce_settle_ms = kCoalesceSettleMs;
  std::uint64_t same_target_finish_guard_ms = kSameTargetFinishGuardMs;
  std::uint64_t sfx_cooldown_ms = kSfxCooldownMs;

  static constexpr const char* json_name = "LayoutStabilityContract";
  static constexpr auto json_fields() {
    using C = LayoutStabilityContract;
    return std::tuple{json_field("zeroClsLocked", &C::zero_cls_locked),
                      json_field("iframeHeightRatchet", &C::iframe_height_ratchet),
                      json_field("reservedFeedbackSlots", &C::reserved_feedback_slots),
                      json_field("paperKeyBarLatched", &C::paper_key_bar_latched),
                      json_field("coalesceSettleMs", &C::coalesce_settle_ms),
                      json_field("sameTargetFinishGuardMs", &C::same_target_finish_guard_ms),
                      json_field("sfxCooldownMs", &C::sfx_cooldown_ms)};
  }
};

// A reply made without arguments already reads as ok, step 1 of 4, with the full layout contract;
// its texts stay empty until evaluate_workflow() fills them.
struct WorkflowEvaluation {
  bool ok = true;
  std::string edition;
  std::string learner_complexity;
  std::string learning_way;
  std::string stage_id;
  std::uint8_t step_index = 1;
  std::uint8_t total_steps = 4;
  std::string primary_action;
  // Holds no value when there is no stage to move on to by itself, which keeps that case apart
  // from an empty stage name.
  std::optional<std::string> auto_advance_to_stage;
  std::string visible_panel;
  // English and Vietnamese travel together in the same reply, so a page can switch language
  // without asking for a new evaluation. A change in meaning to one text of a pair calls for a
  // change to its twin.
  std::string headline_en;
  std::string headline_vi;
  std::string sub_en;
  std::string sub_vi;
  std::string cta_label_en;
  std::string cta_label_vi;
  std::string speech_overlap_policy;
  LayoutStabilityContract layout_stability;

  static constexpr const char* json_name = "WorkflowEvaluation";
  static constexpr auto json_fields() {
    using E = WorkflowEvaluation;
    // Edition, complexity, way and speech policy use the same keys as in the request, so a page
    // can set a reply beside what it sent without a second mapping.
    return std::tuple{json_field("ok", &E::ok),
                      json_field("edition", &E::edition),
                      json_field("learnerComplexity", &E::learner_complexity),
                      json_field("learningWay", &E::learning_way),
                      json_field("stageId", &E::stage_id),
                      json_field("stepIndex", &E::step_index),
                      json_field("totalSteps", &E::total_steps),
                      json_field("primaryAction", &E::primary_action),
                      json_field("autoAdvanceToStage", &E::auto_advance_to_stage),
                      json_field("visiblePanel", &E::visible_panel),
                      json_field("headlineEn", &E::headline_en),
                      json_field("headlineVi", &E::headline_vi),
                      json_field("subEn", &E::sub_en),
                      json_field("subVi", &E::sub_vi),
                      json_field("ctaLabelEn", &E::cta_label_en),
                      json_field("ctaLabelVi", &E::cta_label_vi),
                      json_field("speechOverlapPolicy", &E::speech_overlap_policy),
                      json_field("layoutStability", &E::layout_stability)};
  }
};

// The Way 2 stage after the given deck tab ("flashcards", "quizzes" or
// "match"), skipping activities with nothing in them; "cs_complete" when
// none is left or for any other tab.
std::string next_non_empty_cs_stage(const WorkflowEvaluateRequest& request, std::string_view tab);

// Never fails: unknown editions, ways, tabs and policies take their fallbacks.
WorkflowEvaluation evaluate_workflow(const WorkflowEvaluateRequest& request);

}  // namespace sorvik::lab::learner_workflow
