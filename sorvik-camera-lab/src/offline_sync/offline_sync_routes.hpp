#pragma once
// The desk pages' routes over the outbox: its status, its configuration and
// a manual flush.

#include <cstddef>

#include "server/http_types.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr std::size_t kOutboxStatusPreviewDefault = 25;
inline constexpr std::size_t kOutboxStatusPreviewMax = 100;

// The status route's `limit`: 25 when absent, then clamped to 1..100; the
// query reader's refusal when the query does not parse.
Result<std::size_t> outbox_status_preview_limit(const HttpRequest& request);

HttpResponse api_desktop_offline_sync_status(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_offline_sync_config(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_offline_sync_flush(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
