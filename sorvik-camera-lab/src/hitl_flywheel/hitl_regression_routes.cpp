/*
 * Runs the regression replay and serves its latest reports, both through the hub in the
 * application state. A run is first sorted into failed, busy or finished; a finished report is
 * then answered directly, while its outbox record is handed to the background runner.
 */
#include "hitl_flywheel/hitl_regression_routes.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "build_info.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_regression.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/background_runner.hpp"
#include "server/busy_reply.hpp"
#include "server/escaping_failure.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"

namespace sorvik::lab {

HttpResponse api_hitl_regression_run(AppState& state, const HttpRequest&) {
  std::shared_ptr<HitlFlywheelHub> hub = state.hitl;
  auto run = catch_escaping_failure("unknown failure",
                                    [&] { return hub->run_regression_suite(kBuildVersion); });
  auto task_error = [](const std::string& text) {
    // Failures are answered with status 200, so a client has to read "ok" to tell them from a
    // report.
    return json_response(
        200, Json{{"error", "HITL regression replay task error: " + text}, {"ok", false}});
  };
  // Two layers are unwrapped: the outer one fails when something escaped the hub call, the inner
  // one when the hub itself returned an error.
  if (!run) return task_error(run.error());
  // A run that met busy stored nothing: the caller retries.
  if (!*run) {
    if (auto busy = busy_reply(run->error())) return std::move(*busy);
    return task_error(run->error().chain());
  }
  const Json& report = **run;
  if (state.offline_sync && state.background) {
    // The task holds its own shared pointer, because it may run after this request has ended.
    std::shared_ptr<OfflineSyncHub> outbox = state.offline_sync;
    RegressionOutboxRecord record = regression_outbox_record(report);
    // A full queue drops the record (the runner says so once); the run itself
    // has been stored.
    (void)state.background->post([outbox, record = std::move(record)]() mutable {
      (void)outbox->enqueue("hitl_regression_report", record.dedupe_key, record.summary,
                            std::move(record.payload));
    });
  }
  return json_response(200, report);
}

HttpResponse api_hitl_regression_latest(AppState& state, const HttpRequest& request) {
  auto query = read_query<LimitQuery>(request);
  if (!query) return query_rejection(query.error());
  std::optional<std::size_t> limit;
  // The minimum is taken in 64 bits before narrowing, so 500 becomes 60; an absent limit stays
  // empty and is left to the hub.
  if (query->limit) limit = static_cast<std::size_t>(std::min<std::uint64_t>(*query->limit, 60));
  return json_response(200, state.hitl->latest_regression_json(limit));
}

}  // namespace sorvik::lab
