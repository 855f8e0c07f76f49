#include "offline_sync/offline_sync_routes.hpp"

#include <algorithm>
#include <exception>

#include "offline_sync/offline_sync_flush.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"

namespace sorvik::lab {

Result<std::size_t> outbox_status_preview_limit(const HttpRequest& request) {
  return read_limit(request, kOutboxStatusPreviewDefault, kOutboxStatusPreviewMax);
}

HttpResponse api_desktop_offline_sync_status(AppState& state, const HttpRequest& request) {
  auto limit = outbox_status_preview_limit(request);
  if (!limit) return query_rejection(limit.error());
  return json_response(200, state.offline_sync->status_snapshot(*limit));
}

HttpResponse api_desktop_offline_sync_config(AppState& state, const HttpRequest& request) {
  auto patch = decode_json_body<OfflineSyncConfigPatch>(request);
  if (!patch) return std::move(patch.error());
  try {
    auto updated = state.offline_sync->update_config(*patch);
    if (!updated) return api_error(500, "offline_sync_config_error", updated.error().chain());
    return json_response(200, state.offline_sync->status_snapshot(kOutboxStatusPreviewDefault));
  } catch (const std::exception& e) {
    return api_error(500, "offline_sync_config_join_error",
                     std::string("offline sync config task error: ") + e.what());
  }
}

HttpResponse api_desktop_offline_sync_flush(AppState& state, const HttpRequest&) {
  return json_response(200, flush_offline_sync_for_state(state, true, OfflineFlushContext{}));
}

}  // namespace sorvik::lab
