// The upload queue's side of the cloud upload: batches out, receipts in.

#include <algorithm>
#include <unordered_set>

#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/versioning.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDefaultRejectReason = "Davod Ized Odi rejected HITL sample";
constexpr const char* kFrameReadFailed = "Local frame read failed";

void erase_id(std::deque<std::string>& list, const std::string& id) {
  std::erase(list, id);
}

bool holds(const std::deque<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string frame_read_failure(std::string_view detail) {
  std::string text =
      sanitize_text_strict(std::string(kFrameReadFailed) + ": " + std::string(detail), 200);
  return text.empty() ? kFrameReadFailed : text;
}

// What became of one frame of a pending sample.
struct FrameOutcome {
  enum class Kind { ok, gone, unreadable } kind = Kind::gone;
  std::string bytes;
  std::string failure;
};

FrameOutcome read_sample_frame(const fs::path& data_dir, const fs::path& sessions_dir,
                               const std::string& session_id, const std::string& rel_path,
                               const std::string& expected_sha256) {
  auto resolved = resolve_session_frame_path_in_dir(sessions_dir, session_id, rel_path);
  if (!resolved || data_dir / rel_path != *resolved) return {};
  BoundedFileRead read = read_bounded_file_checked(*resolved, kHitlUploadFrameMaxBytes);
  if (auto* failed = std::get_if<BoundedFailed>(&read))
    return {FrameOutcome::Kind::unreadable, {}, frame_read_failure(failed->message)};
  auto* bytes = std::get_if<BoundedBytes>(&read);
  if (bytes == nullptr) return {};
  if (sorvik_cv::sha256_hex(std::string_view(bytes->bytes)) != expected_sha256) return {};
  return {FrameOutcome::Kind::ok, std::move(bytes->bytes), {}};
}

std::string base64_of(const std::string& bytes) {
  return encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

std::vector<HitlCloudSampleUploadItem> HitlFlywheelHub::next_pending_cloud_upload_batch() {
  auto held = lock();
  if (inner_.queue_storage_degraded) (void)commit_cloud_upload_queue(inner_.cloud_queue.clone());
  const std::vector<std::string> pending(inner_.cloud_queue.pending_sample_ids.begin(),
                                         inner_.cloud_queue.pending_sample_ids.end());
  std::vector<HitlCloudSampleUploadItem> items;
  std::vector<std::string> dropped;
  for (const std::string& id : pending) {
    if (items.size() >= kHitlUploadBatchMax) break;
    const HitlSampleRecord* sample = nullptr;
    const HitlSessionRecord* owner = nullptr;
    for (const HitlSessionRecord& session : inner_.sessions) {
      for (const HitlSampleRecord& s : session.samples)
        if (s.sample_id == id) {
          sample = &s;
          owner = &session;
          break;
        }
      if (sample != nullptr) break;
    }
    if (sample == nullptr) {
      dropped.push_back(id);
      continue;
    }
    FrameOutcome cam1 = read_sample_frame(data_dir_, sessions_dir_, sample->session_id,
                                          sample->cam1_rel_path, sample->cam1_sha256);
    if (cam1.kind == FrameOutcome::Kind::gone) {
      dropped.push_back(id);
      continue;
    }
    if (cam1.kind == FrameOutcome::Kind::unreadable) {
      inner_.unreadable_samples[id] = std::move(cam1.failure);
      continue;
    }
    std::optional<FrameOutcome> cam2;
    if (sample->cam2_rel_path && sample->cam2_sha256) {
      cam2 = read_sample_frame(data_dir_, sessions_dir_, sample->session_id, *sample->cam2_rel_path,
                               *sample->cam2_sha256);
      if (cam2->kind == FrameOutcome::Kind::unreadable) {
        inner_.unreadable_samples[id] = std::move(cam2->failure);
        continue;
      }
    }
    inner_.unreadable_samples.erase(id);

    HitlCloudSampleUploadItem item;
    item.sample_id = sample->sample_id;
    item.session_id = sample->session_id;
    item.pack_id = owner->pack_id;
    item.scenario_id = sample->scenario_id;
    item.captured_at_ms = sample->ts_ms;
    item.app_version = sample->build_version;
    item.expected_touch = sample->ground_truth.expected_touch;
    item.target_height_mm = sample->ground_truth.target_height_mm;
    item.predicted_touch = sample->prediction.predicted_touch;
    item.predicted_height_mm = sample->prediction.predicted_height_mm;
    item.overall_passed = sample->errors.overall_passed;
    item.incomplete_capture = sample->errors.incomplete_capture;
    item.cam1_sha256 = sample->cam1_sha256;
    item.cam1_width = sample->cam1_width;
    item.cam1_height = sample->cam1_height;
    item.cam1_jpeg_base64 = base64_of(cam1.bytes);
    if (cam2 && cam2->kind == FrameOutcome::Kind::ok) {
      item.cam2_sha256 = sample->cam2_sha256;
      item.cam2_width = sample->cam2_width;
      item.cam2_height = sample->cam2_height;
      item.cam2_jpeg_base64 = base64_of(cam2->bytes);
    }
    item.sample_meta = hitl_sample_meta_json(*sample);
    items.push_back(std::move(item));
  }
  if (!dropped.empty()) {
    PersistedCloudUploadQueue copy = inner_.cloud_queue.clone();
    for (const std::string& id : dropped) {
      erase_id(copy.pending_sample_ids, id);
      copy.sample_retry_counts.erase(id);
    }
    copy.dropped_batch_id_count =
        saturating_add(copy.dropped_batch_id_count, static_cast<std::uint64_t>(dropped.size()));
    if (commit_cloud_upload_queue(std::move(copy)))
      for (const std::string& id : dropped) inner_.unreadable_samples.erase(id);
  }
  return items;
}

Status HitlFlywheelHub::mark_cloud_samples_uploaded(std::span<const std::string> ids,
                                                    std::uint64_t now_ms) {
  auto held = lock();
  PersistedCloudUploadQueue copy = inner_.cloud_queue.clone();
  copy.last_attempt_at_ms = now_ms;
  bool changed = false;
  // A full synced list first forgets samples gone from disk: dropping a
  // retained one would queue that sample again at the next reconcile.
  const std::unordered_set<std::string> retained = retained_sample_id_set(inner_.sessions);
  bool pruned = false;
  const std::vector<std::string> valid = normalized_sample_ids(ids);
  for (const std::string& id : valid) {
    const bool was_pending = holds(copy.pending_sample_ids, id);
    erase_id(copy.pending_sample_ids, id);
    copy.sample_retry_counts.erase(id);
    if (holds(copy.synced_sample_ids, id)) {
      changed = changed || was_pending;
      continue;
    }
    if (copy.synced_sample_ids.size() >= kMaxSyncedSampleIds && !pruned) {
      std::erase_if(copy.synced_sample_ids,
                    [&](const std::string& kept) { return !retained.contains(kept); });
      pruned = true;
    }
    while (copy.synced_sample_ids.size() >= kMaxSyncedSampleIds) copy.synced_sample_ids.pop_front();
    copy.synced_sample_ids.push_back(id);
    copy.total_uploaded = saturating_add(copy.total_uploaded, std::uint64_t{1});
    changed = true;
  }
  if (changed) {
    copy.last_upload_at_ms = now_ms;
    copy.last_upload_error.reset();
  }
  if (Status committed = commit_cloud_upload_queue(std::move(copy)); !committed) return committed;
  for (const std::string& id : valid) inner_.unreadable_samples.erase(id);
  return {};
}

Status HitlFlywheelHub::mark_cloud_samples_rejected(std::span<const std::string> ids,
                                                    std::string_view reason, std::uint64_t now_ms) {
  auto held = lock();
  const std::unordered_set<std::string> retained = retained_sample_id_set(inner_.sessions);
  PersistedCloudUploadQueue copy = inner_.cloud_queue.clone();
  copy.last_attempt_at_ms = now_ms;
  std::erase_if(copy.rejected_sample_ids,
                [&](const std::string& id) { return !retained.contains(id); });
  const std::vector<std::string> valid = normalized_sample_ids(ids);
  for (const std::string& id : valid) {
    erase_id(copy.pending_sample_ids, id);
    copy.sample_retry_counts.erase(id);
    if (retained.contains(id)) copy.record_rejected_id(id);
  }
  std::string scrubbed = sanitize_text_strict(reason, 240);
  copy.last_upload_error = scrubbed.empty() ? std::string(kDefaultRejectReason) : scrubbed;
  if (Status committed = commit_cloud_upload_queue(std::move(copy)); !committed) return committed;
  for (const std::string& id : valid) inner_.unreadable_samples.erase(id);
  std::erase_if(inner_.unreadable_samples,
                [&](const auto& entry) { return !retained.contains(entry.first); });
  return {};
}

Status HitlFlywheelHub::record_cloud_upload_error(std::string_view message, std::uint64_t now_ms) {
  auto held = lock();
  PersistedCloudUploadQueue copy = inner_.cloud_queue.clone();
  copy.last_attempt_at_ms = now_ms;
  std::string scrubbed = sanitize_text_strict(message, 240);
  if (scrubbed.empty())
    copy.last_upload_error.reset();
  else
    copy.last_upload_error = std::move(scrubbed);
  return commit_cloud_upload_queue(std::move(copy));
}

Result<std::vector<std::string>> HitlFlywheelHub::count_failed_acknowledgements(
    std::span<const std::string> ids, std::string_view message, std::uint64_t now_ms) {
  auto held = lock();
  const std::unordered_set<std::string> retained = retained_sample_id_set(inner_.sessions);
  PersistedCloudUploadQueue copy = inner_.cloud_queue.clone();
  copy.last_attempt_at_ms = now_ms;
  std::erase_if(copy.rejected_sample_ids,
                [&](const std::string& id) { return !retained.contains(id); });
  std::vector<std::string> poisoned;
  for (const std::string& id : normalized_sample_ids(ids)) {
    if (!retained.contains(id)) {
      erase_id(copy.pending_sample_ids, id);
      copy.sample_retry_counts.erase(id);
      continue;
    }
    if (!holds(copy.pending_sample_ids, id)) continue;
    std::uint32_t& count = copy.sample_retry_counts[id];
    count = saturating_add(count, std::uint32_t{1});
    if (count > 2) {
      copy.record_rejected_id(id);
      copy.sample_retry_counts.erase(id);
      poisoned.push_back(id);
    }
  }
  std::string scrubbed = sanitize_text_strict(message, 240);
  if (scrubbed.empty())
    copy.last_upload_error.reset();
  else
    copy.last_upload_error = std::move(scrubbed);
  if (Status committed = commit_cloud_upload_queue(std::move(copy)); !committed)
    return fail(std::move(committed.error()));
  for (const std::string& id : poisoned) inner_.unreadable_samples.erase(id);
  std::erase_if(inner_.unreadable_samples,
                [&](const auto& entry) { return !retained.contains(entry.first); });
  return poisoned;
}

Json HitlFlywheelHub::cloud_sync_status_from_inner() const {
  const PersistedCloudUploadQueue& q = inner_.cloud_queue;
  std::uint64_t local = 0;
  for (const HitlSessionRecord& session : inner_.sessions)
    local = saturating_add(local, static_cast<std::uint64_t>(session.samples.size()));
  Json last_storage_error(nullptr);
  if (inner_.last_storage_error)
    last_storage_error = *inner_.last_storage_error;
  else if (!inner_.unreadable_samples.empty())
    last_storage_error = inner_.unreadable_samples.begin()->second;
  auto optional_ms = [](const std::optional<std::uint64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
  };
  return Json{
      {"offlineCachePath", "lab-sessions/hitl-dataset"},
      {"localSavedSamples", local},
      {"pendingCloudSamples", q.pending_sample_ids.size()},
      {"uploadedCloudSamples", q.total_uploaded},
      {"rejectedCloudSamples", q.rejected_sample_ids.size()},
      {"droppedPendingCount", q.dropped_pending_count},
      {"droppedBatchIdCount", q.dropped_batch_id_count},
      {"evictedUnsyncedCount", q.evicted_unsynced_count},
      {"totalQueued", q.total_queued},
      {"lastUploadAtMs", optional_ms(q.last_upload_at_ms)},
      {"lastAttemptAtMs", optional_ms(q.last_attempt_at_ms)},
      {"lastUploadError", q.last_upload_error ? Json(*q.last_upload_error) : Json(nullptr)},
      {"queueStorageDegraded", inner_.queue_storage_degraded},
      {"unreadableSampleCount", inner_.unreadable_samples.size()},
      {"storageDegraded", inner_.queue_storage_degraded || !inner_.unreadable_samples.empty()},
      {"lastStorageError", std::move(last_storage_error)}};
}

Json HitlFlywheelHub::cloud_sync_status_json() const {
  auto held = lock();
  return cloud_sync_status_from_inner();
}

}  // namespace sorvik::lab
