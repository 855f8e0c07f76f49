#pragma once
// Route handlers of the desktop hub: the two mode routes and the five
// telemetry routes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/http_types.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_desktop_mode(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_state(AppState& state, const HttpRequest& request);

HttpResponse api_desktop_telemetry_event(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_telemetry_mode(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_telemetry_flush(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_telemetry_ingest(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_telemetry_summary(AppState& state, const HttpRequest& request);

// The receipt of a 2xx flush reply: its JSON body, or a made-up receipt when
// the body is empty, unread or not JSON.
Json telemetry_flush_receipt(std::uint16_t status, const std::string* body,
                             std::size_t event_count);

}  // namespace sorvik::lab
