#pragma once
// The HITL cloud flush: pending samples go to the Derad Oro in at most four
// guarded batches, one flush at a time in the whole engine, and every reply
// is applied to the upload queue.
//
// Everything here blocks on the network and on the upload gate: call it
// from the blocking worker pool or a background task.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hitl_flywheel/hitl_cloud_upload.hpp"
#include "offline_sync/cloud_client.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

struct AppState;
class HitlFlywheelHub;

inline constexpr std::uint64_t kHitlUploadTimeoutSec = 15;
inline constexpr std::size_t kHitlUploadMaxBatches = 4;

struct HitlCloudFlushContext {
  // Empty: the state's own cloud transport.
  std::optional<CloudTransport> transport;
  // Empty: the host profile's install id.
  std::optional<std::string> install_id;
};

struct CloudHubPostResult {
  enum class Kind { json, http_error, blocked, transport };
  Kind kind = Kind::transport;
  std::uint16_t status = 0;  // json, http_error
  Json reply;                // json: the reply object
  std::string message;       // http_error, blocked, transport
  std::string reason_code;   // blocked
};

// The dispatch check runs first, after the lookup and right before sending,
// so nothing is connected or sent after a refusal.
CloudHubPostResult post_json_to_cloud_hub_with_policy(std::string_view base_url,
                                                      std::string_view ingest_key,
                                                      std::string_view path, const Json& body,
                                                      std::uint64_t timeout_sec,
                                                      const HitlDispatchCheck& dispatch_check,
                                                      const CloudTransport& transport = {});

// Both answer whether the flush may send its next batch.
bool apply_hitl_cloud_post_result(HitlFlywheelHub& hub, const CloudHubPostResult& result,
                                  std::span<const std::string> batch_ids, std::uint64_t sent_at_ms,
                                  HitlCloudFlushSummary& summary, bool last_batch);
bool apply_hitl_cloud_ingest_response(HitlFlywheelHub& hub, const Json& reply,
                                      std::span<const std::string> batch_ids,
                                      std::uint64_t sent_at_ms, HitlCloudFlushSummary& summary,
                                      bool last_batch);

// The queue status with the sync settings, the configuration and a network state.
Json hitl_cloud_sync_snapshot_with_net(AppState& state);

// Never fails: every outcome is reported in the reply's eleven keys.
Json flush_hitl_cloud_samples_for_state(AppState& state, bool force,
                                        const HitlCloudFlushContext& context = {});

}  // namespace sorvik::lab
