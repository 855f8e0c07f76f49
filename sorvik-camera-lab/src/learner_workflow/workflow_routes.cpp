/*
 * Answers the three workflow routes by gathering input and handing it to the engine functions. The
 * status route gathers from the hubs and the live camera status, where a hub that is not there
 * gives way to a fixed default; the evaluate route works from the posted body alone. The arbitrate
 * route mixes both: the body decides, and stored state is read only for a blank policy.
 */
#include "learner_workflow/workflow_routes.hpp"

#include "auth_hub/desktop_auth_hub.hpp"
#include "camera_lease/live_camera_status.hpp"
#include "computer_study/computer_study_hub.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "learner_workflow/speech_overlap.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace learner_workflow {
namespace {

// Without a HITL hub (some test states) no samples are wanted.
Json live_active_learning_snapshot(AppState& state) {
  return state.hitl ? state.hitl->active_learning_snapshot() : Json();
}

}  // namespace

std::uint64_t active_learning_needed_count(const Json& active_learning_snapshot) {
  // Comparing with true covers a missing or non-boolean promptDue as well as false, so the null
  // snapshot of a state without a HITL hub also ends here with 0.
  if (json_bool(active_learning_snapshot, "promptDue") != true) return 0;
  const Json* pack = json_member(active_learning_snapshot, "recommendedPackScenarioIds");
  // An empty pack gives 0 even while a prompt is due; two ids give 2, and only a missing or
  // non-list pack gives 3.
  return pack != nullptr && pack->is_array() ? pack->size() : 3;
}

WorkflowEvaluation build_live_workflow_guide(AppState& state, const Json& camera_status) {
  // Fields not assigned below keep the blank zeros and falses; the defaults of a posted request,
  // such as paper step 1, do not apply here.
  WorkflowEvaluateRequest r = blank_workflow_request();
  r.edition = state.desktop ? state.desktop->experience_mode() : "learner";
  r.learner_complexity = state.auth ? state.auth->learner_complexity() : "simple";
  const Json study = state.computer_study ? state.computer_study->status_snapshot() : Json();
  r.learning_way = json_string(study, "activeLearningWay").value_or("paper_direct");
  if (auto tag = json_uint(study, "activePageTagId"))
    r.active_page_tag_id = static_cast<std::uint32_t>(*tag);
  r.active_learning_needed_count =
      active_learning_needed_count(live_active_learning_snapshot(state));
  r.speech_overlap_policy =
      state.auth ? state.auth->speech_overlap_policy() : default_speech_overlap_policy();
  r.connected_camera_count = json_uint(camera_status, "connectedCount").value_or(0);
  r.cam2_active = json_bool(camera_status, "sideCamStreaming").value_or(false);
  return evaluate_workflow(r);
}

}  // namespace learner_workflow

HttpResponse api_workflow_status(AppState& state, const HttpRequest&) {
  const Json cameras = build_live_camera_status(state, false);
  return json_response(200, Json(learner_workflow::build_live_workflow_guide(state, cameras)));
}

HttpResponse api_workflow_evaluate(AppState&, const HttpRequest& request) {
  auto body = decode_json_record_body<learner_workflow::WorkflowEvaluateRequest>(request);
  // The error is already a finished HttpResponse, so it goes back unchanged and nothing is
  // evaluated.
  if (!body) return std::move(body.error());
  return json_response(200, Json(learner_workflow::evaluate_workflow(*body)));
}

HttpResponse api_workflow_speech_arbitrate(AppState& state, const HttpRequest& request) {
  auto body = decode_json_record_body<learner_workflow::SpeechArbitrateRequest>(request);
  if (!body) return std::move(body.error());
  // A blank policy is the learner's stored choice.
  if (trim_unicode(body->policy).empty())
    body->policy = state.auth ? state.auth->speech_overlap_policy()
                              : learner_workflow::default_speech_overlap_policy();
  return json_response(200, Json(learner_workflow::arbitrate_speech_overlap(*body)));
}

}  // namespace sorvik::lab
