/*
 * Translates HTTP requests into calls on the hub held in the app state, and their results into
 * JSON replies. Input is decoded and checked before any work starts; the two run handlers then
 * catch failures that escape the work and report them in the reply body. The suite handler also
 * hands a summary to a background queue once its reply is settled.
 */
#include "simulator_hub/simulator_routes.hpp"

#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/background_runner.hpp"
#include "server/escaping_failure.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"
#include "simulator_hub/simulator_hub.hpp"
#include "simulator_hub/simulator_runs.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {

using simulator_hub::SimulatorSingleRequest;

// Answers with status 200, so a client has to read ok in the body to see that the run failed.
HttpResponse task_error(std::string_view prefix, std::string_view what) {
  OrderedJson body = OrderedJson::object();
  body["error"] = std::string(prefix) + std::string(what);
  body["ok"] = false;
  return json_response(200, body);
}

}  // namespace

HttpResponse api_desktop_simulator_presets(AppState& state, const HttpRequest& /*request*/) {
  Json presets = Json::array();
  for (const auto& scenario : state.simulator->scenarios()) presets.push_back(Json(scenario));
  return json_response(200, Json{{"ok", true}, {"presets", std::move(presets)}});
}

HttpResponse api_desktop_simulator_run_single(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<SimulatorSingleRequest>(request);
  if (!body) return std::move(body.error());
  simulator_hub::VirtualSimulatorHub& hub = *state.simulator;
  // Resolved before the run, so a bad override is rejected without waiting for a render slot.
  auto config = simulator_hub::effective_single_scenario(hub.scenarios(), *body);
  if (!config) return json_shape_rejection(config.error().chain());
  auto reply = catch_escaping_failure(
      "unknown failure", [&] { return simulator_hub::run_single_scenario(hub, *config); });
  if (!reply) return task_error("virtual simulator task error: ", reply.error());
  return json_response(200, *reply);
}

HttpResponse api_desktop_simulator_run_suite(AppState& state, const HttpRequest& /*request*/) {
  auto reply = catch_escaping_failure(
      "unknown failure", [&] { return simulator_hub::run_full_suite(*state.simulator); });
  if (!reply) return task_error("virtual simulator suite task error: ", reply.error());
  // Without a background runner or an outbox the step is skipped. The entry is built here, before
  // the job is queued, since the job may run after the local reply is gone.
  if (state.background && state.offline_sync) {
    // The reply is decided; whether the entry lands is the outbox's concern.
    (void)state.background->post(
        [outbox = state.offline_sync, entry = simulator_hub::suite_outbox_entry(*reply)]() mutable {
          (void)outbox->enqueue(simulator_hub::kSuiteOutboxKind, entry.dedupe_key, entry.summary,
                                std::move(entry.payload));
        });
  }
  return json_response(200, *reply);
}

HttpResponse api_desktop_simulator_history(AppState& state, const HttpRequest& request) {
  auto limit = read_limit(request, 20, simulator_hub::kMaxSimulatorRecords);
  if (!limit) return query_rejection(limit.error());
  return json_response(200, state.simulator->history_json(*limit));
}

}  // namespace sorvik::lab
