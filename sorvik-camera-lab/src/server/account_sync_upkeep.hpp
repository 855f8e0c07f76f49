#pragma once
// The account-and-sync upkeep: every 25 s, queued sign-outs, a pending UI
// language, a due session check, then the outbox and the HITL uploads.

#include <cstdint>
#include <memory>

#include "server/periodic_tasks.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct AppState;
struct OfflineFlushContext;

// One cycle. Nothing runs while offline is simulated; errors are dropped.
void run_account_sync_upkeep_cycle(AppState& state, const OfflineFlushContext& flush_context);

// The HITL upload's automatic rule: something waits (or storage is
// degraded), and 30 s have passed since a failed attempt.
bool hitl_cloud_flush_due(const Json& upload_status, std::uint64_t now_ms);

PeriodicTaskSpec account_sync_upkeep_task(std::shared_ptr<AppState> state);

}  // namespace sorvik::lab
