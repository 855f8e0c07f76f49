#include "server/account_sync_upkeep.hpp"

#include "auth_hub/desktop_auth_hub.hpp"
#include "hitl_flywheel/hitl_cloud_flush.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "offline_sync/offline_sync_flush.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {

constexpr std::uint64_t kHitlRetryAfterErrorMs = 30'000;

// A non-negative integer member, or nothing.
std::optional<std::uint64_t> count_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto v = value->get<std::int64_t>();
  return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

}  // namespace

bool hitl_cloud_flush_due(const Json& status, std::uint64_t now_ms) {
  if (!status.is_object()) return false;
  if (count_member(status, "pendingCloudSamples").value_or(0) == 0 &&
      json_bool(status, "storageDegraded") != true)
    return false;
  const auto error = json_string(status, "lastUploadError");
  if (!error || error->empty()) return true;
  const std::uint64_t last = count_member(status, "lastAttemptAtMs").value_or(0);
  return (now_ms > last ? now_ms - last : 0) >= kHitlRetryAfterErrorMs;
}

void run_account_sync_upkeep_cycle(AppState& state, const OfflineFlushContext& flush_context) {
  if (!state.offline_sync) return;
  const OfflineSyncConfig config = state.offline_sync->config();
  if (config.simulate_offline) return;
  if (state.auth) {
    DesktopAuthHub& hub = *state.auth;
    hub.drain_pending_revocations(state.cloud_transport);
    hub.drain_pending_locale_sync(state.cloud_transport);
    hub.verify_remote_session_if_due(state.cloud_transport);
  }
  if (!config.auto_sync_enabled) return;
  if (state.offline_sync->auto_flush_due())
    (void)flush_offline_sync_for_state(state, false, flush_context);
  if (config.sync_to_cloud_hub && state.hitl &&
      hitl_cloud_flush_due(state.hitl->cloud_sync_status_json(), now_unix_ms_or_zero()))
    (void)flush_hitl_cloud_samples_for_state(state, false);
}

PeriodicTaskSpec account_sync_upkeep_task(std::shared_ptr<AppState> state) {
  return PeriodicTaskSpec{
      "account_sync_upkeep", task_timing::kAccountSyncUpkeep,
      [state = std::move(state)] { run_account_sync_upkeep_cycle(*state, OfflineFlushContext{}); }};
}

}  // namespace sorvik::lab
