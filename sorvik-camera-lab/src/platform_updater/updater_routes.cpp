#include "platform_updater/updater_routes.hpp"

#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "platform_updater/apply_job.hpp"
#include "platform_updater/platform_updater_hub.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

using platform_updater::PlatformUpdaterHub;
using platform_updater::UpdaterConfigPatch;

constexpr const char* kGuardConfirmMessage =
    "Platform update mutations require the X-Sorvik-Updater-Confirm: 1 header.";
constexpr const char* kCheckConfirmMessage =
    "Update check requires the X-Sorvik-Updater-Confirm: 1 header.";

struct UpdaterCheckRequest {
  std::optional<bool> force;
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    return std::tuple{json_field("force", &UpdaterCheckRequest::force)};
  }
};

HttpResponse refusal(std::string_view code, std::string_view message) {
  return with_no_store(api_error(403, code, message));
}

bool is_visible_text(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  return true;
}

// Exactly http or https, "://", 127.0.0.1 or localhost, then nothing or ":…".
bool is_updater_loopback_origin(std::string_view value) {
  if (!is_visible_text(value)) return false;
  value = trim(value);
  while (value.ends_with('/')) value.remove_suffix(1);
  if (value.empty()) return false;
  for (std::string_view base :
       {"http://127.0.0.1", "http://localhost", "https://127.0.0.1", "https://localhost"}) {
    if (value == base) return true;
    if (value.starts_with(base) && value[base.size()] == ':') return true;
  }
  return false;
}

bool confirm_header_ok(const HttpHeaders& headers) {
  auto value = headers.get(kUpdaterConfirmHeader);
  return value && is_visible_text(*value) && trim(*value) == "1";
}

bool simulate_offline(const AppState& state) {
  return state.offline_sync && state.offline_sync->config().simulate_offline;
}

PlatformUpdaterHub& hub_of(AppState& state) {
  return *state.updater;
}

}  // namespace

std::expected<void, HttpResponse> verify_updater_loopback_csrf(
    const std::optional<PeerAddress>& peer, const HttpHeaders& headers) {
  if (!is_loopback_peer(peer))
    return std::unexpected(refusal("loopback_admin_only",
                                   "Platform update controls are restricted to local loopback."));
  if (auto origin = headers.get("origin"); origin && !is_updater_loopback_origin(*origin))
    return std::unexpected(refusal("csrf_origin_blocked",
                                   "Platform update mutations require a local loopback Origin."));
  if (!confirm_header_ok(headers))
    return std::unexpected(refusal("csrf_confirm_required", kGuardConfirmMessage));
  return {};
}

bool updater_cloud_configured(const AppState& state) {
  return state.cloud_beta && configured_cloud_base_url(*state.cloud_beta).has_value();
}

HttpResponse api_desktop_updater_status(AppState& state, const HttpRequest& request) {
  return json_response(200, hub_of(state).status_snapshot(is_loopback_peer(request.peer),
                                                          updater_cloud_configured(state)));
}

HttpResponse api_desktop_updater_check(AppState& state, const HttpRequest& request) {
  bool force = false;
  if (request.headers.get("content-type")) {
    auto body = decode_json_body<UpdaterCheckRequest>(request);
    if (!body) return std::move(body.error());
    force = body->force.value_or(false);
  }
  if (!confirm_header_ok(request.headers))
    return refusal("csrf_confirm_required", kCheckConfirmMessage);
  const bool loopback = is_loopback_peer(request.peer);
  if (simulate_offline(state))
    return json_response(200,
                         hub_of(state).status_snapshot(loopback, updater_cloud_configured(state)));
  const std::optional<std::string> base =
      state.cloud_beta ? configured_cloud_base_url(*state.cloud_beta) : std::nullopt;
  return json_response(200, hub_of(state).check_for_updates(base, force && loopback, loopback,
                                                            state.cloud_transport));
}

HttpResponse api_desktop_updater_config(AppState& state, const HttpRequest& request) {
  auto patch = decode_json_body<UpdaterConfigPatch>(request);
  if (!patch) return std::move(patch.error());
  if (auto guard = verify_updater_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  const bool cloud = updater_cloud_configured(state);
  auto outcome = catch_escaping_failure("unknown failure",
                                        [&] { return hub_of(state).update_config(*patch, cloud); });
  if (!outcome)
    return api_error(500, "updater_config_join_error",
                     "updater config task error: " + outcome.error());
  if (!*outcome) return api_error(400, "updater_config_error", outcome->error());
  return json_response(200, **outcome);
}

HttpResponse api_desktop_updater_ack_updated(AppState& state, const HttpRequest& request) {
  if (auto guard = verify_updater_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  const bool cloud = updater_cloud_configured(state);
  auto outcome = catch_escaping_failure("unknown failure",
                                        [&] { return hub_of(state).acknowledge_update(cloud); });
  if (!outcome)
    return api_error(500, "updater_ack_join_error", "updater ack task error: " + outcome.error());
  if (!*outcome) return api_error(500, "updater_ack_error", outcome->error());
  return json_response(200, **outcome);
}

HttpResponse api_desktop_updater_apply(AppState& state, const HttpRequest& request) {
  platform_updater::ApplyJobSpec spec;
  if (request.headers.get("content-type")) {
    auto body = decode_json_body<platform_updater::UpdaterApplyRequest>(request);
    if (!body) return std::move(body.error());
    spec.request = *body;
  }
  if (auto guard = verify_updater_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  spec.base_url = state.cloud_beta ? configured_cloud_base_url(*state.cloud_beta) : std::nullopt;
  spec.cloud_configured = spec.base_url && !trim(*spec.base_url).empty();
  spec.transport = state.cloud_transport;
  auto outcome = platform_updater::apply_update(state.updater, std::move(spec));
  if (outcome) return json_response(200, *outcome);
  const platform_updater::UpdaterError& e = outcome.error();
  Json reply = {{"code", e.code}, {"error", e.message}, {"ok", false}};
  if (e.status_attachment) reply["status"] = *e.status_attachment;
  return json_response(e.status, reply);
}

bool is_update_check_due(std::optional<std::uint64_t> last_checked_at_ms, std::uint64_t now_ms,
                         std::uint64_t interval_sec) {
  if (!last_checked_at_ms || now_ms < *last_checked_at_ms) return true;
  return now_ms - *last_checked_at_ms >= interval_sec * 1000;
}

bool run_updater_auto_check_tick(AppState& state) {
  if (!state.updater || simulate_offline(state)) return false;
  PlatformUpdaterHub& hub = hub_of(state);
  const std::uint64_t now = unix_ms_or_zero(hub.clock());
  const bool due = hub.with_inner([&](const platform_updater::PlatformUpdaterInner& inner) {
    return inner.state.auto_check_enabled && !inner.in_progress &&
           is_update_check_due(inner.state.last_checked_at_ms, now, inner.state.check_interval_sec);
  });
  if (!due) return false;
  const std::optional<std::string> base =
      state.cloud_beta ? configured_cloud_base_url(*state.cloud_beta) : std::nullopt;
  if (!base) return false;
  (void)hub.check_for_updates(base, false, true, state.cloud_transport);
  return true;
}

PeriodicTaskSpec updater_auto_check_task(std::shared_ptr<AppState> state) {
  return PeriodicTaskSpec{
      "updater_auto_check", task_timing::kUpdateCheck,
      [state = std::move(state)] { (void)run_updater_auto_check_tick(*state); }};
}

}  // namespace sorvik::lab
