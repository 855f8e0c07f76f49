#pragma once
// The live workflow guide over the hubs' state, and the three workflow
// routes. None of them has an access guard or a caching header.

#include <cstdint>

#include "learner_workflow/workflow_guide.hpp"
#include "server/http_types.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct AppState;

namespace learner_workflow {

// The samples a tester is still asked for, from the active-learning
// snapshot: while a prompt is due, the size of the recommended pack (3 when
// the pack is not a list); otherwise 0.
std::uint64_t active_learning_needed_count(const Json& active_learning_snapshot);

// The guide for the live state: edition, learner preferences, the study's
// learning way and page, the active-learning snapshot and the given live
// camera status (any JSON; what is missing or of another type falls back).
// It never reports Camera 1 running, so it shows a flow's first stage.
WorkflowEvaluation build_live_workflow_guide(AppState& state, const Json& camera_status);

}  // namespace learner_workflow

// GET /api/sorvik/workflow/status
HttpResponse api_workflow_status(AppState& state, const HttpRequest& request);
// POST /api/sorvik/workflow/evaluate
HttpResponse api_workflow_evaluate(AppState& state, const HttpRequest& request);
// POST /api/sorvik/workflow/speech-arbitrate
HttpResponse api_workflow_speech_arbitrate(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
