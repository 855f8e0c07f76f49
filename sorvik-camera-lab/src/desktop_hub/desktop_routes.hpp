#pragma once
// Route handlers of the desktop hub: the two mode routes, the five
// telemetry routes, the status document, printing and the stand blueprint.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/http_types.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct AppState;

HttpResponse api_desktop_mode(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_state(AppState& state, const HttpRequest& request);

// The status document answers from a native camera refresh at most this old,
// and otherwise waits this long for one before going on without it.
inline constexpr std::chrono::milliseconds kStatusFreshRefresh{2'000};
inline constexpr std::chrono::milliseconds kStatusRefreshWait{250};

// The desktop status document (keys sorted at every depth). Peers other
// than loopback get `auth` without its session id, user and last error.
Json build_desktop_status_document(AppState& state, bool loopback_peer);
HttpResponse api_desktop_status(AppState& state, const HttpRequest& request);

HttpResponse api_desktop_printers(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_print_sheet(AppState& state, const HttpRequest& request);

// The camera-stand guide; only `stlFolderReady` is read live (from HOME).
Json build_diy_hardware_blueprint();
HttpResponse api_desktop_diy_hardware_blueprint(AppState& state, const HttpRequest& request);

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
