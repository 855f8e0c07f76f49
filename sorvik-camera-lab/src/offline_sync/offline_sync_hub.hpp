#pragma once
// The offline outbox: one durable, bounded, privacy-scrubbed queue of records
// waiting for upload, kept in lab-sessions/offline-sync-outbox.json with its
// settings in lab-sessions/offline-sync-config.json.
//
// Every operation may touch the disk: call them from the blocking worker pool.
// Lock order is always config before runtime; neither is held across network waits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "server/gate.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr const char* kOutboxFileName = "offline-sync-outbox.json";
inline constexpr const char* kOutboxConfigFileName = "offline-sync-config.json";
inline constexpr const char* kOutboxStoragePath = "lab-sessions/offline-sync-outbox.json";

inline constexpr std::size_t kOutboxMaxEnvelopes = 400;
inline constexpr std::size_t kOutboxMaxBytes = 1'572'864;

// Caps of the single-line scrub for each envelope text.
inline constexpr std::size_t kEnvelopeKindMaxChars = 64;
inline constexpr std::size_t kEnvelopeIdMaxChars = 96;
inline constexpr std::size_t kDedupeKeyMaxChars = 128;
inline constexpr std::size_t kSummaryMaxChars = 180;
inline constexpr std::size_t kOutboxErrorMaxChars = 180;

inline constexpr std::array<std::string_view, 11> kEnvelopeKinds = {
    "computer_study_grade",    "computer_study_unlock",    "hitl_guided_sample",
    "hitl_guided_session",     "hitl_field_feedback",      "hitl_regression_report",
    "machine_health_snapshot", "virtual_simulator_suite",  "audio_glitch_diagnosis",
    "behavioral_anomaly_batch", "diagnostic_bug_report"};
inline constexpr std::string_view kFallbackEnvelopeKind = "diagnostic_bug_report";

// Network states; "online" is written only by the flush.
inline constexpr const char* kNetworkStandby = "standby";
inline constexpr const char* kNetworkOfflineSimulated = "offline_simulated";
inline constexpr const char* kNetworkOfflineQueued = "offline_queued";
inline constexpr const char* kNetworkOnline = "online";

struct OfflineSyncConfig {
  bool auto_sync_enabled = true;
  bool simulate_offline = false;
  bool sync_to_cloud_hub = true;
  bool sync_to_lan_collector = true;

  bool operator==(const OfflineSyncConfig&) const = default;

  static constexpr auto json_fields() {
    using C = OfflineSyncConfig;
    return std::tuple{json_field("autoSyncEnabled", &C::auto_sync_enabled),
                      json_field("simulateOffline", &C::simulate_offline),
                      json_field("syncToCloudHub", &C::sync_to_cloud_hub),
                      json_field("syncToLanCollector", &C::sync_to_lan_collector)};
  }
};

// A present value replaces the current one; an absent one keeps it.
struct OfflineSyncConfigPatch {
  std::optional<bool> auto_sync_enabled;
  std::optional<bool> simulate_offline;
  std::optional<bool> sync_to_cloud_hub;
  std::optional<bool> sync_to_lan_collector;

  static constexpr const char* json_name = "OfflineSyncConfigPatch";
  static constexpr auto json_fields() {
    using P = OfflineSyncConfigPatch;
    return std::tuple{json_field("autoSyncEnabled", &P::auto_sync_enabled),
                      json_field("simulateOffline", &P::simulate_offline),
                      json_field("syncToCloudHub", &P::sync_to_cloud_hub),
                      json_field("syncToLanCollector", &P::sync_to_lan_collector)};
  }
};

struct OfflineEnvelope {
  std::string envelope_id;                // "env_<createdAtMs>_<8 hex>"
  std::optional<std::string> dedupe_key;  // never empty when present
  std::string kind;                       // one of kEnvelopeKinds
  std::uint64_t created_at_ms = 0;
  std::uint32_t retry_count = 0;
  std::string summary;
  Json payload;
};

// Exactly what offline-sync-outbox.json holds.
struct PersistedOutboxState {
  std::vector<OfflineEnvelope> envelopes;  // oldest first
  std::uint64_t total_enqueued = 0;
  std::uint64_t total_synced = 0;
  std::optional<std::uint64_t> last_sync_at_ms;
  std::optional<std::uint64_t> last_attempt_at_ms;
  std::optional<std::string> last_sync_error;
  std::uint64_t backoff_sec = 0;
  std::string network_state = kNetworkStandby;
  // Last 2xx from the LAN collector. It received counts and summaries only,
  // so it never takes envelopes out of the queue.
  std::optional<std::uint64_t> last_lan_sync_at_ms;

  // Drops the oldest envelopes until at most 400 remain and the compact JSON
  // fits 1,572,864 bytes; a lone oversized envelope keeps its texts and gets
  // the truncation marker as payload. Returns the bytes to write.
  Result<std::string> enforce_bounds_and_serialize();
};

struct OutboxRuntime;
// The compact JSON of a state, exactly as written to disk. With a runtime,
// envelope texts are reused from (and stored into) its cache.
std::string serialize_outbox_state(const PersistedOutboxState& state);
std::string serialize_outbox_state(const PersistedOutboxState& state, OutboxRuntime* cache);

struct OutboxRuntime {
  PersistedOutboxState state;
  // Revision at which each envelope was last written; absent means 1.
  std::unordered_map<std::string, std::uint64_t> revisions;
  std::uint64_t last_revision = 1;
  // Serialized text of envelopes as last written by an enqueue, keyed by id and
  // valid only for the revision and retry count it was made at. Any other
  // writer clears it.
  struct CachedEnvelopeText {
    std::uint64_t revision = 0;
    std::uint32_t retry_count = 0;
    std::string text;
  };
  std::unordered_map<std::string, CachedEnvelopeText> serialized;

  std::uint64_t revision_of(const std::string& envelope_id) const;
  // Rebuilds the map once it holds more than 32 entries beyond the queue.
  void prune_orphan_revisions();
};

// What loading found wrong with the outbox file; shown in the status.
struct OutboxLoadReport {
  std::size_t skipped_envelopes = 0;                 // unreadable envelopes left out
  std::optional<std::string> corrupt_file_kept_as;   // relative to the data directory
  std::optional<std::string> problem;                // one scrubbed line

  bool clean() const { return skipped_envelopes == 0 && !corrupt_file_kept_as && !problem; }
};

// One envelope of a flush batch with the revision it had when taken.
struct OutboxBatchEntry {
  OfflineEnvelope envelope;
  std::uint64_t revision = 1;
};

struct EnvelopeRevision {
  std::string envelope_id;
  std::uint64_t revision = 1;
};

// The back-off after one more undelivered flush: 15, 30, 60, 120, then 180 s.
std::uint64_t next_backoff_sec(std::uint64_t current);

// What recording a flush's outcome left in the outbox.
struct FlushCommit {
  bool ok = true;                          // false: the outbox file could not be written
  std::size_t removed = 0;
  std::string network_state;
  std::optional<std::string> last_sync_error;
  std::size_t remaining = 0;
};

struct CloudFlushTarget;
struct LanCollectorFlushTarget;
struct OfflineFlushContext;

// One of the eleven canonical kinds; every unknown text is "diagnostic_bug_report".
std::string normalize_envelope_kind(std::string_view text);
std::string default_network_state();

// Atomic owner-only replacement; the error is one scrubbed line of at most 180 characters.
Status write_atomic_0600(const std::filesystem::path& path, std::string_view bytes, bool sync);

class OfflineSyncHub {
 public:
  // Opens the outbox in lab_sessions_dir; never fails. Creates nothing: the
  // first write creates the directory. An unreadable outbox file is moved
  // aside, never overwritten.
  explicit OfflineSyncHub(std::filesystem::path lab_sessions_dir,
                          std::shared_ptr<const Clock> clock = system_clock());

  // The built-in release notes of every product version (platform_catalog);
  // reads no hub state, file or clock.
  static Json product_versions_catalog();

  OfflineSyncHub(const OfflineSyncHub&) = delete;
  OfflineSyncHub& operator=(const OfflineSyncHub&) = delete;

  const std::filesystem::path& outbox_path() const { return outbox_path_; }
  const std::filesystem::path& config_path() const { return config_path_; }

  OfflineSyncConfig config() const;
  // Written to disk (synced) before it takes effect in memory.
  Result<OfflineSyncConfig> update_config(const OfflineSyncConfigPatch& patch);

  // Scrubs and queues one record, merging into a queued envelope with the same
  // dedupe key. Returns the envelope as stored before the bounds were applied.
  Result<OfflineEnvelope> enqueue(std::string_view kind, std::optional<std::string_view> dedupe_key,
                                  std::string_view summary, Json payload);

  // The status document with up to `limit` preview entries, newest first.
  Json status_snapshot(std::size_t limit) const;

  // A copy of the persisted state as it stands.
  PersistedOutboxState state() const;
  OutboxLoadReport load_report() const;

  // The oldest queued envelopes with their current revisions, for a flush.
  std::vector<OutboxBatchEntry> oldest_batch(std::size_t max_count) const;

  // Removes every delivered envelope whose revision is unchanged (content
  // merged in meanwhile stays queued), adds them to totalSynced, applies
  // `also` to the same new state and writes it. Returns how many were removed;
  // on failure nothing changes.
  Result<std::size_t> acknowledge(std::span<const EnvelopeRevision> delivered,
                                  const std::function<void(PersistedOutboxState&)>& also = {});

  // ---- the flush (offline_sync_flush.cpp) ----

  // One flush, one at a time: waits for the flush gate and holds it across
  // every network wait. Never fails; every failure ends in the flush result.
  Json flush_pending_with_policy(const std::optional<CloudFlushTarget>& cloud,
                                 const std::optional<LanCollectorFlushTarget>& collector,
                                 const OfflineFlushContext& context, bool manual);
  // The result of a flush that automatic sync being off stopped; changes nothing.
  Json handle_auto_sync_paused_flush() const;
  // The result of a flush while offline is simulated; records the attempt only.
  Json handle_simulated_offline_flush();

  // Something waits and the back-off since the last attempt has run out.
  bool auto_flush_due() const;

  // A delivery: removes the batch entries whose revision is unchanged and
  // resets the back-off. On a failed write the queue stays as it was.
  FlushCommit commit_delivered_flush(std::span<const EnvelopeRevision> batch, std::uint64_t started_at_ms,
                                     std::optional<std::uint64_t> lan_synced_at_ms);
  // No delivery: keeps the queue, raises the batch's retry counts (unless
  // told not to) and advances the back-off; the error is scrubbed when stored.
  FlushCommit commit_undelivered_flush(std::span<const EnvelopeRevision> batch, std::string_view error,
                                       std::uint64_t started_at_ms, bool raise_retry_counts,
                                       std::optional<std::uint64_t> lan_synced_at_ms);
  // Nothing queued: clears the back-off in memory; the file is not rewritten.
  FlushCommit record_empty_flush(std::uint64_t started_at_ms, bool collector_reachable);

 private:
  void load();
  std::uint64_t now_ms() const;
  // Writes the runtime state through the bounds, the copy way; used when the
  // fast in-place enqueue would need the bounds to drop something.
  Result<OfflineEnvelope> enqueue_bounded(OfflineEnvelope incoming, std::uint64_t revision, bool simulate_offline);

  std::filesystem::path lab_sessions_dir_;
  std::filesystem::path outbox_path_;
  std::filesystem::path config_path_;
  std::shared_ptr<const Clock> clock_;
  OutboxLoadReport load_report_;  // set once by the constructor

  mutable std::mutex config_mutex_;
  OfflineSyncConfig config_;
  mutable std::mutex runtime_mutex_;
  OutboxRuntime runtime_;
  Gate flush_gate_;
};

}  // namespace sorvik::lab
