#pragma once
// The outbox flush: the oldest queued envelopes go out as one batch to the
// Derad Oro ingest endpoint and, when enabled, as counts and summaries to
// the LAN fleet collector; only a cloud delivery takes them out of the queue.
//
// Every entry point blocks on the network (at most a few seconds per
// destination) and waits for any flush already running: call from the
// blocking worker pool or a background task.

#include <optional>
#include <string>

#include "build_info.hpp"
#include "http/https_client.hpp"
#include "offline_sync/cloud_client.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

struct AppState;

inline constexpr const char* kCloudIngestPath = "/api/v1/beta/telemetry/ingest";
inline constexpr const char* kCollectorHeartbeatPath = "/api/sorvik/lan-fleet/heartbeat";
inline constexpr const char* kFleetTokenHeader = "X-Sorvik-Fleet-Token";
inline constexpr std::size_t kFlushBatchWithCloud = 40;
inline constexpr std::size_t kFlushBatchLanOnly = 5;
inline constexpr std::size_t kFlushStatusPreview = 12;

// The cloud base address and ingest key, present only when both are set.
struct CloudFlushTarget {
  std::string cloud_base_url;
  std::string beta_ingest_key;
};

// A collector that passed every check, pinned to the address that was checked.
struct LanCollectorFlushTarget {
  std::string url;                 // trimmed, without trailing "/"
  http::IpAddress pinned_address;  // connected to on the URL's port
  std::string fleet_token;
};

// How a flush reaches the network. Empty members mean the system's own;
// tests replace them from code.
struct OfflineFlushTransport {
  CloudTransport cloud;
  http::HostResolver collector_resolver;
  http::TcpConnector collector_connector;
  std::optional<std::string> collector_trust_anchor_pem;  // https collectors
};

struct OfflineFlushContext {
  // The host profile's install id; may be empty ("anonymous" is sent then).
  std::string install_id;
  std::string app_version = kBuildVersion;
  OfflineFlushTransport transport;
};

// The event that stands for one envelope in a cloud ingest batch.
Json build_cloud_ingest_event(const OfflineEnvelope& envelope);

// The collector named by the fleet configuration, resolved and pinned; nothing
// when sync may not run now or any check fails (silently: no error text).
std::optional<LanCollectorFlushTarget> resolve_lan_collector_addr_for_offline(AppState& state, bool manual,
                                                                           const OfflineFlushTransport& transport = {});

// The entry point of every flush but the self-test's: snapshots the targets
// from the state and runs one flush. Never fails.
Json flush_offline_sync_for_state(AppState& state, bool manual, const OfflineFlushContext& context = {});

}  // namespace sorvik::lab
