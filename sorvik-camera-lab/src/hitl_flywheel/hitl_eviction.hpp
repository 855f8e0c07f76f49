#pragma once
// One eviction round of the session store: which session goes and how the
// upload queue loses its samples. Shared by the start-up and the session
// start, which differ only in how they commit the queue.

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "hitl_flywheel/hitl_records.hpp"
#include "hitl_flywheel/hitl_upload_queue.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {

struct SessionEvictionPlan {
  std::size_t victim = 0;
  std::unordered_set<std::string> sample_ids;
  std::uint64_t unsettled = 0;
  bool queue_changes = false;
};

// The oldest session whose samples the cloud has all settled (or that has
// none), else the oldest; `sessions` must not be empty.
template <typename Sessions>
SessionEvictionPlan plan_session_eviction(const Sessions& sessions,
                                          const PersistedCloudUploadQueue& queue) {
  std::unordered_set<std::string> settled(queue.synced_sample_ids.begin(),
                                          queue.synced_sample_ids.end());
  settled.insert(queue.rejected_sample_ids.begin(), queue.rejected_sample_ids.end());
  auto victim = std::find_if(sessions.begin(), sessions.end(), [&](const HitlSessionRecord& s) {
    return std::all_of(s.samples.begin(), s.samples.end(),
                       [&](const HitlSampleRecord& x) { return settled.contains(x.sample_id); });
  });
  if (victim == sessions.end()) victim = sessions.begin();
  SessionEvictionPlan plan;
  plan.victim = static_cast<std::size_t>(victim - sessions.begin());
  for (const HitlSampleRecord& sample : victim->samples) {
    plan.sample_ids.insert(sample.sample_id);
    if (!settled.contains(sample.sample_id)) ++plan.unsettled;
  }
  auto in_ids = [&](const std::string& id) { return plan.sample_ids.contains(id); };
  plan.queue_changes =
      plan.unsettled > 0 ||
      std::any_of(queue.pending_sample_ids.begin(), queue.pending_sample_ids.end(), in_ids) ||
      std::any_of(queue.rejected_sample_ids.begin(), queue.rejected_sample_ids.end(), in_ids) ||
      std::any_of(queue.sample_retry_counts.begin(), queue.sample_retry_counts.end(),
                  [&](const auto& entry) { return in_ids(entry.first); });
  return plan;
}

// The plan's samples leave the pending and refused lists and the retry
// counts; the synced list keeps them.
inline void apply_eviction_to_queue(const SessionEvictionPlan& plan,
                                    PersistedCloudUploadQueue& queue) {
  auto in_ids = [&](const std::string& id) { return plan.sample_ids.contains(id); };
  std::erase_if(queue.pending_sample_ids, in_ids);
  std::erase_if(queue.rejected_sample_ids, in_ids);
  std::erase_if(queue.sample_retry_counts, [&](const auto& entry) { return in_ids(entry.first); });
  queue.evicted_unsynced_count = saturating_add(queue.evicted_unsynced_count, plan.unsettled);
}

}  // namespace sorvik::lab
