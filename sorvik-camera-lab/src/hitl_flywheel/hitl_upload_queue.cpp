/*
 * Keeps sample ids in three bounded lists (pending, synced, rejected) and converts that queue to
 * and from JSON text. A queue read from a file has only its shape checked, so normalize() must run
 * before code relies on the invariants: an id sits in at most one list, lists respect their caps,
 * and retry counts exist only for pending ids. Enqueueing and rejecting then preserve them.
 * Reconciling compares the queue with the held sessions and adds missing samples through
 * enqueue_sample_id. Nothing here locks, so callers must not change one queue concurrently.
 */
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
    // An id evicted here may be taken again later in the list: with limit 2, a b c a ends as c a.
    // The limit must be at least 1, as front() needs an element.
    if (out.size() >= limit) {
      kept.erase(out.front());
      on_evict(out.front());
      out.pop_front();
    }
    // Copied into the set before the move below empties it. After the loop, a set that came in
    // empty holds exactly the ids in out.
    kept.insert(id);
    out.push_back(std::move(id));
  }
  return out;
}

bool is_regular_file_at(const fs::path& path) {
  // stat follows symbolic links, so a link to a regular file passes; any stat error reads as no
  // file.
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
  // A loop, since a queue not yet normalised can be over the cap: 3,602 pending ids lose 3, and
  // the new one makes 3,600.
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
  // id is read again after this erase, so it must not view a string held in the pending list.
  std::erase(pending_sample_ids, id);
  if (auto it = sample_retry_counts.find(std::string(id)); it != sample_retry_counts.end())
    sample_retry_counts.erase(it);
  // An id already synced stays synced and only leaves the pending list, which keeps the lists
  // disjoint.
  if (contains(synced_sample_ids, id) || contains(rejected_sample_ids, id)) return;
  while (rejected_sample_ids.size() >= kMaxRejectedSampleIds) rejected_sample_ids.pop_front();
  rejected_sample_ids.emplace_back(id);
}

void PersistedCloudUploadQueue::normalize() {
  auto ignore = [](const std::string&) {};
  // The order sets the precedence: synced beats rejected, and both beat pending. An id that the
  // synced cap evicts is not in the set, so it may survive in a later list.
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
                                         // Only evictions at the cap count: 3,605 valid, distinct
                                         // ids found in no other list add 5, while bad or
                                         // duplicate ones vanish uncounted.
                                         dropped_pending_count = saturating_add(
                                             dropped_pending_count, std::uint64_t{1});
                                       });
  // Runs once pending is final. Keys are compared untrimmed, so a count stored under a padded id
  // goes even if the trimmed id stays pending.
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
    // One bad count refuses the whole file. The range check matters because 4,294,967,296 would
    // narrow to 0 in the 32-bit field.
    for (const auto& [id, count] : counts->items())
      if (!count.is_number_unsigned() ||
          count.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail("invalid retry count for " + id);
  }
  return decode_record<PersistedCloudUploadQueue>(*parsed);
}

std::string write_cloud_upload_queue_file(const PersistedCloudUploadQueue& queue) {
  // Written by hand: a full queue holds 19,200 ids, and building a document
  // of them first costs more than the synced write itself. The text is the
  // pretty layout of the declared-order record, byte for byte.
  std::string out;
  // A growth hint, not a bound: 19,200 ids without retry counts reserve 614,464 bytes.
  out.reserve(64 + 32 * (queue.pending_sample_ids.size() + queue.synced_sample_ids.size() +
                         queue.rejected_sample_ids.size() + queue.sample_retry_counts.size()));
  auto text = [&out](const std::string& value) {
    // Printable ASCII without quotes or backslashes needs no escaping and skips the JSON library.
    // The casts keep bytes from 0x80 up from turning negative where char is signed.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' &&
             static_cast<unsigned char>(c) < 0x7f;
    });
    if (plain) {
      out += '"';
      out += value;
      out += '"';
    } else {
      out += dump_json(Json(value));
    }
  };
  auto ids = [&](const char* key, const std::deque<std::string>& list) {
    out += "  \"";
    out += key;
    out += "\": ";
    if (list.empty()) {
      out += "[],\n";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
      out += "    ";
      text(list[i]);
      out += i + 1 < list.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  };
  auto number = [&out](const char* key, const std::optional<std::uint64_t>& value, bool last) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += value ? std::to_string(*value) : "null";
    out += last ? "\n" : ",\n";
  };
  // Keys and order must match json_fields() by hand; a field added there needs a line here, or it
  // is lost on saving.
  out += "{\n";
  ids("pendingSampleIds", queue.pending_sample_ids);
  ids("syncedSampleIds", queue.synced_sample_ids);
  ids("rejectedSampleIds", queue.rejected_sample_ids);
  out += "  \"sampleRetryCounts\": ";
  if (queue.sample_retry_counts.empty()) {
    out += "{},\n";
  } else {
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [id, count] : queue.sample_retry_counts) {
      out += "    ";
      text(id);
      out += ": " + std::to_string(count);
      out += ++i < queue.sample_retry_counts.size() ? ",\n" : "\n";
    }
    out += "  },\n";
  }
  number("totalQueued", queue.total_queued, false);
  number("totalUploaded", queue.total_uploaded, false);
  number("droppedPendingCount", queue.dropped_pending_count, false);
  number("evictedUnsyncedCount", queue.evicted_unsynced_count, false);
  number("lastUploadAtMs", queue.last_upload_at_ms, false);
  number("lastAttemptAtMs", queue.last_attempt_at_ms, false);
  out += "  \"lastUploadError\": ";
  if (queue.last_upload_error)
    text(*queue.last_upload_error);
  else
    out += "null";
  out += ",\n";
  number("droppedBatchIdCount", queue.dropped_batch_id_count, true);
  out += "}";
  return out;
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
  // Only the refused list is pruned to held samples; pending and synced ids stay even when their
  // session is gone.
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
      // The frame must be a regular file both as resolved in sessions_dir and as joined to
      // data_dir.
      if (!frame || !is_regular_file_at(*frame) ||
          !is_regular_file_at(data_dir / sample.cam1_rel_path))
        continue;
      // On a full queue this evicts the oldest pending id, which stays in known if it was there
      // and so is not added back in this pass; the eviction is not part of the result.
      if (queue.enqueue_sample_id(sample.sample_id)) {
        known.insert(sample.sample_id);
        changed = saturating_add(changed, std::uint64_t{1});
      }
    }
  }
  return changed;
}

}  // namespace sorvik::lab
