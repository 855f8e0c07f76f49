#pragma once
// The updater's routes, their confirmation guard and the automatic check.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "server/http_types.hpp"
#include "server/periodic_tasks.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr const char* kUpdaterConfirmHeader = "X-Sorvik-Updater-Confirm";

// Loopback peer, then a loopback Origin when one is sent, then the
// confirmation header "1"; the error is the finished 403 reply.
std::expected<void, HttpResponse> verify_updater_loopback_csrf(
    const std::optional<PeerAddress>& peer, const HttpHeaders& headers);

// A cloud base address is configured (the one rule for every status document).
bool updater_cloud_configured(const AppState& state);

HttpResponse api_desktop_updater_status(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_updater_check(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_updater_config(AppState& state, const HttpRequest& request);
HttpResponse api_desktop_updater_ack_updated(AppState& state, const HttpRequest& request);
// Waits for the whole job (download and install included).
HttpResponse api_desktop_updater_apply(AppState& state, const HttpRequest& request);

// Never checked, or at least the interval since the last check; a clock that
// went back counts as elapsed.
bool is_update_check_due(std::optional<std::uint64_t> last_checked_at_ms, std::uint64_t now_ms,
                         std::uint64_t interval_sec);
// One tick of the automatic check; true when a check ran.
bool run_updater_auto_check_tick(AppState& state);
PeriodicTaskSpec updater_auto_check_task(std::shared_ptr<AppState> state);

}  // namespace sorvik::lab
