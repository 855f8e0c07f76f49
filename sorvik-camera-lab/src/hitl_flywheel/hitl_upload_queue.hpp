#pragma once
// The persisted queue of sample ids on their way to the cloud service: which
// are pending, which went, which were refused, bounded and rebuilt from the
// samples on disk when it was lost.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "hitl_flywheel/hitl_records.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kCloudQueueFileMaxBytes = 4'194'304;
inline constexpr std::size_t kMaxPendingSampleIds = 3600;
inline constexpr std::size_t kMaxSyncedSampleIds = 12000;
inline constexpr std::size_t kMaxRejectedSampleIds = 3600;

struct PersistedCloudUploadQueue {
  std::deque<std::string> pending_sample_ids;
  std::deque<std::string> synced_sample_ids;
  std::deque<std::string> rejected_sample_ids;
  std::map<std::string, std::uint32_t> sample_retry_counts;
  std::uint64_t total_queued = 0;
  std::uint64_t total_uploaded = 0;
  std::uint64_t dropped_pending_count = 0;
  std::uint64_t evicted_unsynced_count = 0;
  std::optional<std::uint64_t> last_upload_at_ms;
  std::optional<std::uint64_t> last_attempt_at_ms;
  std::optional<std::string> last_upload_error;
  // Pending ids the batch builder gave up on (sample or Cam 1 frame gone or
  // wrong); older files lack it and read 0.
  std::uint64_t dropped_batch_id_count = 0;

  // Trimmed; false when invalid or already in any list. A full pending list
  // loses its oldest id (counted in droppedPendingCount).
  bool enqueue_sample_id(std::string_view id);
  // Moves the (already checked) id to the refused list; no counter changes.
  void record_rejected_id(std::string_view id);
  // Trims, checks, de-duplicates and bounds the lists so that the invariants
  // hold; scrubs lastUploadError. Counters and times stay as read.
  void normalize();
  PersistedCloudUploadQueue clone() const { return *this; }

  friend bool operator==(const PersistedCloudUploadQueue&,
                         const PersistedCloudUploadQueue&) = default;
  static constexpr const char* json_name = "PersistedCloudUploadQueue";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = PersistedCloudUploadQueue;
    return std::tuple{json_field_default("pendingSampleIds", &R::pending_sample_ids),
                      json_field_default("syncedSampleIds", &R::synced_sample_ids),
                      json_field_default("rejectedSampleIds", &R::rejected_sample_ids),
                      json_field_default("sampleRetryCounts", &R::sample_retry_counts),
                      json_field_default("totalQueued", &R::total_queued),
                      json_field_default("totalUploaded", &R::total_uploaded),
                      json_field_default("droppedPendingCount", &R::dropped_pending_count),
                      json_field_default("evictedUnsyncedCount", &R::evicted_unsynced_count),
                      json_field("lastUploadAtMs", &R::last_upload_at_ms),
                      json_field("lastAttemptAtMs", &R::last_attempt_at_ms),
                      json_field("lastUploadError", &R::last_upload_error),
                      json_field_default("droppedBatchIdCount", &R::dropped_batch_id_count)};
  }
};

// The queue as stored, not yet normalised; refuses anything of another shape.
Result<PersistedCloudUploadQueue> read_cloud_upload_queue_file(std::string_view bytes);
// Pretty, keys in declared order, no final line break.
std::string write_cloud_upload_queue_file(const PersistedCloudUploadQueue& queue);

// The ids of every sample of the held sessions.
std::unordered_set<std::string> retained_sample_id_set(
    const std::deque<HitlSessionRecord>& sessions);

// Keeps only held refused ids and enqueues held samples whose Cam 1 frame is
// on disk and known to no list; returns removed + added (saturating).
std::uint64_t reconcile_retained_samples_into_queue(const std::deque<HitlSessionRecord>& sessions,
                                                    const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& sessions_dir,
                                                    PersistedCloudUploadQueue& queue);

}  // namespace sorvik::lab
