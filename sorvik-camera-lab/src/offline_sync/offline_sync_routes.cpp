#include "offline_sync/offline_sync_routes.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>

#include "offline_sync/offline_sync_flush.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"

namespace sorvik::lab {
namespace {

// An unsigned decimal with an optional leading "+", as query values are read.
std::optional<std::uint64_t> parse_query_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::size_t> outbox_status_preview_limit(const HttpRequest& request) {
  auto it = request.query.find("limit");
  if (it == request.query.end()) return kOutboxStatusPreviewDefault;
  auto value = parse_query_u64(it->second);
  if (!value) return std::nullopt;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*value, 1, kOutboxStatusPreviewMax));
}

HttpResponse api_desktop_offline_sync_status(AppState& state, const HttpRequest& request) {
  auto limit = outbox_status_preview_limit(request);
  if (!limit) return text_response(400, "Failed to deserialize query string: `limit` must be a non-negative integer");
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
    return api_error(500, "offline_sync_config_join_error", std::string("offline sync config task error: ") + e.what());
  }
}

HttpResponse api_desktop_offline_sync_flush(AppState& state, const HttpRequest&) {
  return json_response(200, flush_offline_sync_for_state(state, true, OfflineFlushContext{}));
}

}  // namespace sorvik::lab
