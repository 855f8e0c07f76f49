#include "hitl_flywheel/hitl_upload_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

bool contains(const std::deque<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// A new list from the old one, oldest first: trimmed, checked, first copy
// kept, ids in `excluded` dropped, the oldest leaving at `limit`.
template <typename OnEvict>
std::deque<std::string> normalized_list(const std::deque<std::string>& old, std::size_t limit,
                                        std::unordered_set<std::string>& kept,
                                        const std::unordered_set<std::string>* excluded_a,
                                        const std::unordered_set<std::string>* excluded_b,
                                        OnEvict on_evict) {
  std::deque<std::string> out;
  for (const std::string& raw : old) {
    std::string id(trim(raw));
    if (!is_safe_id(id) || kept.contains(id)) continue;
    if ((excluded_a && excluded_a->contains(id)) || (excluded_b && excluded_b->contains(id)))
      continue;
    if (out.size() >= limit) {
      kept.erase(out.front());
      on_evict(out.front());
      out.pop_front();
    }
    kept.insert(id);
    out.push_back(std::move(id));
  }
  return out;
}

bool is_regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool PersistedCloudUploadQueue::enqueue_sample_id(std::string_view raw) {
  const std::string_view id = trim(raw);
  if (!is_safe_id(id)) return false;
  if (contains(pending_sample_ids, id) || contains(synced_sample_ids, id) ||
      contains(rejected_sample_ids, id))
    return false;
  while (pending_sample_ids.size() >= kMaxPendingSampleIds) {
    sample_retry_counts.erase(pending_sample_ids.front());
    pending_sample_ids.pop_front();
    dropped_pending_count = saturating_add(dropped_pending_count, std::uint64_t{1});
  }
  pending_sample_ids.emplace_back(id);
  total_queued = saturating_add(total_queued, std::uint64_t{1});
  return true;
}

void PersistedCloudUploadQueue::record_rejected_id(std::string_view id) {
  std::erase(pending_sample_ids, id);
  if (auto it = sample_retry_counts.find(std::string(id)); it != sample_retry_counts.end())
    sample_retry_counts.erase(it);
  if (contains(synced_sample_ids, id) || contains(rejected_sample_ids, id)) return;
  while (rejected_sample_ids.size() >= kMaxRejectedSampleIds) rejected_sample_ids.pop_front();
  rejected_sample_ids.emplace_back(id);
}

void PersistedCloudUploadQueue::normalize() {
  auto ignore = [](const std::string&) {};
  std::unordered_set<std::string> synced;
  synced_sample_ids =
      normalized_list(synced_sample_ids, kMaxSyncedSampleIds, synced, nullptr, nullptr, ignore);
  std::unordered_set<std::string> rejected;
  rejected_sample_ids = normalized_list(rejected_sample_ids, kMaxRejectedSampleIds, rejected,
                                        &synced, nullptr, ignore);
  std::unordered_set<std::string> pending;
  pending_sample_ids = normalized_list(pending_sample_ids, kMaxPendingSampleIds, pending, &synced,
                                       &rejected, [&](const std::string& evicted) {
                                         sample_retry_counts.erase(evicted);
                                         dropped_pending_count = saturating_add(
                                             dropped_pending_count, std::uint64_t{1});
                                       });
  std::erase_if(sample_retry_counts, [&](const auto& entry) {
    return entry.second == 0 || !pending.contains(entry.first);
  });
  if (last_upload_error) {
    std::string scrubbed = sanitize_text_strict(*last_upload_error, 240);
    if (scrubbed.empty())
      last_upload_error.reset();
    else
      last_upload_error = std::move(scrubbed);
  }
}

Result<PersistedCloudUploadQueue> read_cloud_upload_queue_file(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) return fail("upload queue is not an object");
  // The library would wrap a negative or fractional count silently.
  if (const Json* counts = json_member(*parsed, "sampleRetryCounts");
      counts != nullptr && counts->is_object()) {
    for (const auto& [id, count] : counts->items())
      if (!count.is_number_unsigned() ||
          count.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail("invalid retry count for " + id);
  }
  return decode_record<PersistedCloudUploadQueue>(*parsed);
}

std::string write_cloud_upload_queue_file(const PersistedCloudUploadQueue& queue) {
  return dump_json_pretty(OrderedJson(queue));
}

std::unordered_set<std::string> retained_sample_id_set(
    const std::deque<HitlSessionRecord>& sessions) {
  std::size_t total = 0;
  for (const HitlSessionRecord& session : sessions) total += session.samples.size();
  std::unordered_set<std::string> ids;
  ids.reserve(total);
  for (const HitlSessionRecord& session : sessions)
    for (const HitlSampleRecord& sample : session.samples) ids.insert(sample.sample_id);
  return ids;
}

std::uint64_t reconcile_retained_samples_into_queue(const std::deque<HitlSessionRecord>& sessions,
                                                    const fs::path& data_dir,
                                                    const fs::path& sessions_dir,
                                                    PersistedCloudUploadQueue& queue) {
  const std::unordered_set<std::string> retained = retained_sample_id_set(sessions);
  const std::size_t before = queue.rejected_sample_ids.size();
  std::erase_if(queue.rejected_sample_ids,
                [&](const std::string& id) { return !retained.contains(id); });
  std::uint64_t changed = before - queue.rejected_sample_ids.size();

  std::unordered_set<std::string> known;
  known.reserve(queue.pending_sample_ids.size() + queue.synced_sample_ids.size() +
                queue.rejected_sample_ids.size());
  for (const auto* list :
       {&queue.pending_sample_ids, &queue.synced_sample_ids, &queue.rejected_sample_ids})
    known.insert(list->begin(), list->end());
  for (const HitlSessionRecord& session : sessions) {
    for (const HitlSampleRecord& sample : session.samples) {
      if (known.contains(sample.sample_id)) continue;
      auto frame =
          resolve_session_frame_path_in_dir(sessions_dir, session.session_id, sample.cam1_rel_path);
      if (!frame || !is_regular_file_at(*frame) ||
          !is_regular_file_at(data_dir / sample.cam1_rel_path))
        continue;
      if (queue.enqueue_sample_id(sample.sample_id)) {
        known.insert(sample.sample_id);
        changed = saturating_add(changed, std::uint64_t{1});
      }
    }
  }
  return changed;
}

}  // namespace sorvik::lab
