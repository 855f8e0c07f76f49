/*
 * Exercises the persisted cloud upload queue in memory, as a JSON file, and against session
 * folders on disk. The first two tests work on a bare queue value, the third reconciles one with
 * real frame files in a temporary folder, and the last commits through the hub while holding its
 * lock. Pending, synced and rejected are kept as separate lists, and whole-queue comparisons show
 * when an operation must leave every field alone.
 */
#include "hitl_flywheel/hitl_upload_queue.hpp"

#include <gtest/gtest.h>

#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_test_store.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::hitl_root;
using testing::TempDir;
using testing::write_hitl_session;

// The queue keeps its ids in deques, which cannot be compared with a vector, so expectations copy
// them first.
std::vector<std::string> list(const std::deque<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

TEST(HitlUploadQueue, EnqueueAndRejectKeepTheListsApartAndBounded) {
  PersistedCloudUploadQueue q;
  // Surrounding spaces are trimmed before storing, which is why plain "smp_a" counts as a
  // duplicate below.
  EXPECT_TRUE(q.enqueue_sample_id("  smp_a "));
  EXPECT_EQ(list(q.pending_sample_ids), std::vector<std::string>{"smp_a"});
  q.synced_sample_ids = {"smp_s"};
  q.rejected_sample_ids = {"smp_r"};
  // One refusal per cause: already pending, already synced, already rejected, an id with a dot,
  // and an empty id.
  for (const char* again : {"smp_a", "smp_s", "smp_r", "smp.x", ""}) {
    const auto before = q;
    EXPECT_FALSE(q.enqueue_sample_id(again)) << again;
    EXPECT_EQ(q, before);
  }
  EXPECT_EQ(q.total_queued, 1u);

  PersistedCloudUploadQueue full;
  // Filling the list directly to its cap of 3600 makes the next enqueue evict the oldest: p0
  // leaves with its retry count, p1 moves to the front, and the drop is counted once.
  for (int i = 0; i < 3600; ++i) full.pending_sample_ids.push_back("p" + std::to_string(i));
  full.sample_retry_counts = {{"p0", 2}};
  EXPECT_TRUE(full.enqueue_sample_id("p_new"));
  EXPECT_EQ(full.pending_sample_ids.size(), 3600u);
  EXPECT_EQ(full.pending_sample_ids.front(), "p1");
  EXPECT_EQ(full.pending_sample_ids.back(), "p_new");
  EXPECT_TRUE(full.sample_retry_counts.empty());
  EXPECT_EQ(full.dropped_pending_count, 1u);

  PersistedCloudUploadQueue r;
  // With "x" pending twice, rejecting it must remove both copies and its retry count.
  r.pending_sample_ids = {"x", "y", "x"};
  r.sample_retry_counts = {{"x", 1}};
  r.record_rejected_id("x");
  EXPECT_EQ(list(r.pending_sample_ids), std::vector<std::string>{"y"});
  EXPECT_EQ(list(r.rejected_sample_ids), std::vector<std::string>{"x"});
  EXPECT_TRUE(r.sample_retry_counts.empty());
  // "y" is now both pending and synced. Rejecting it clears the pending entry but does not list it
  // as rejected, because a synced id stays synced.
  r.synced_sample_ids = {"y"};
  r.record_rejected_id("y");
  EXPECT_TRUE(r.pending_sample_ids.empty());
  EXPECT_EQ(list(r.rejected_sample_ids), std::vector<std::string>{"x"});
  // "x" is already listed, so these make 3601 and the oldest, "x", falls out.
  for (int i = 0; i < 3600; ++i) r.record_rejected_id("r" + std::to_string(i));
  EXPECT_EQ(r.rejected_sample_ids.size(), 3600u);
  EXPECT_EQ(r.rejected_sample_ids.front(), "r0");
  EXPECT_EQ(r.total_queued, 0u);
}

TEST(HitlUploadQueue, FileReadingAndNormalisation) {
  PersistedCloudUploadQueue q;
  // Five more than normalize() keeps: s0 to s4 are cut and s5 becomes the front.
  for (int i = 0; i < 12005; ++i) q.synced_sample_ids.push_back("s" + std::to_string(i));
  // Overlaps for normalize() to settle: synced wins over rejected for s12004, and rejected wins
  // over pending for "rej".
  q.rejected_sample_ids = {"s12004", "rej"};
  q.pending_sample_ids = {"pend", "rej"};
  // Neither entry survives normalize(): one count is zero, the other belongs to an id that is not
  // pending.
  q.sample_retry_counts = {{"pend", 0}, {"other", 3}};
  q.last_upload_at_ms = 5;
  // The hand-written layout is the record's pretty form, byte for byte.
  EXPECT_EQ(write_cloud_upload_queue_file(q), dump_json_pretty(OrderedJson(q)));
  PersistedCloudUploadQueue odd;
  odd.pending_sample_ids = {"quote\"and\\back", "tab\there", "ünï"};
  odd.last_upload_error = "line\nbreak";
  odd.last_attempt_at_ms = 0;
  EXPECT_EQ(write_cloud_upload_queue_file(odd), dump_json_pretty(OrderedJson(odd)));
  EXPECT_EQ(write_cloud_upload_queue_file({}),
            dump_json_pretty(OrderedJson(PersistedCloudUploadQueue{})));
  auto read = read_cloud_upload_queue_file(write_cloud_upload_queue_file(q));
  ASSERT_TRUE(read) << read.error().chain();
  // Reading alone neither trims nor resolves overlaps; that waits for normalize().
  EXPECT_EQ(*read, q);
  read->normalize();
  EXPECT_EQ(read->synced_sample_ids.size(), 12000u);
  EXPECT_EQ(read->synced_sample_ids.front(), "s5");
  EXPECT_EQ(list(read->rejected_sample_ids), std::vector<std::string>{"rej"});
  EXPECT_EQ(list(read->pending_sample_ids), std::vector<std::string>{"pend"});
  EXPECT_TRUE(read->sample_retry_counts.empty());
  EXPECT_EQ(read->last_upload_at_ms, 5u);

  // Refused in turn: a non-string id, a negative count, a fractional count, a repeated key, a top
  // level that is not an object, and a count one past the 32-bit maximum.
  for (const char* bad :
       {R"({"pendingSampleIds":[1]})", R"({"sampleRetryCounts":{"a":-1}})",
        R"({"sampleRetryCounts":{"a":1.5}})", R"({"totalQueued":1,"totalQueued":2})", R"([])",
        R"({"sampleRetryCounts":{"a":4294967296}})"})
    EXPECT_FALSE(read_cloud_upload_queue_file(bad)) << bad;
  auto sparse = read_cloud_upload_queue_file(R"({"totalQueued":3,"extra":true})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->total_queued, 3u);
}

TEST(HitlUploadQueue, ReconcilePrunesRefusedIdsAndBackfillsSamplesOnDisk) {
  TempDir dir("hitl-reconcile");
  const fs::path data = dir.path() / "data";
  std::deque<HitlSessionRecord> sessions = {
      write_hitl_session(data, "hitl_sess_1", 1, {"smp_a", "smp_b", "smp_c"})};
  const fs::path sessions_dir = hitl_root(data) / "sessions";
  // The session record still names smp_b, but without its frame file it must not be queued.
  fs::remove(sessions_dir / "hitl_sess_1" / "frames" / "smp_b_cam1.jpg");
  PersistedCloudUploadQueue q;
  q.rejected_sample_ids = {"gone", "smp_c"};
  // The result counts both kinds of change: "gone" pruned and smp_a queued. smp_c is still on
  // disk, so its rejection stands.
  EXPECT_EQ(reconcile_retained_samples_into_queue(sessions, data, sessions_dir, q), 2u);
  EXPECT_EQ(list(q.rejected_sample_ids), std::vector<std::string>{"smp_c"});
  EXPECT_EQ(list(q.pending_sample_ids), std::vector<std::string>{"smp_a"});
  const auto settled = q;
  EXPECT_EQ(reconcile_retained_samples_into_queue(sessions, data, sessions_dir, q), 0u);
  EXPECT_EQ(q, settled);
}

TEST(HitlUploadQueue, CommitMarksDegradedStorageAndBackfillsOnTheNextCommit) {
  TempDir dir("hitl-commit");
  const fs::path data = dir.path() / "data";
  auto hub = HitlFlywheelHub::create(data);
  auto held = hub->lock();
  // A directory in the queue file's place makes the final rename fail, since a file cannot replace
  // a directory.
  fs::create_directories(hub->cloud_queue_path());
  PersistedCloudUploadQueue candidate = hub->inner().cloud_queue.clone();
  candidate.enqueue_sample_id("smp_first");
  Status failed = hub->commit_cloud_upload_queue(candidate);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("atomic rename failed: "));
  EXPECT_TRUE(hub->inner().queue_storage_degraded);
  EXPECT_EQ(hub->inner().last_storage_error, failed.error().message());
  // The live queue takes the candidate's contents only once the write has succeeded.
  EXPECT_TRUE(hub->inner().cloud_queue.pending_sample_ids.empty());

  // A sample stored meanwhile is backfilled by the next commit that works.
  hub->inner().sessions.push_back(write_hitl_session(data, "hitl_sess_1", 1, {"smp_meanwhile"}));
  // With the directory gone the rename can work. The candidate still holds just smp_first; the
  // commit itself adds smp_meanwhile from the hub's sessions.
  fs::remove(hub->cloud_queue_path());
  ASSERT_TRUE(hub->commit_cloud_upload_queue(candidate));
  EXPECT_FALSE(hub->inner().queue_storage_degraded);
  EXPECT_FALSE(hub->inner().last_storage_error);
  EXPECT_EQ(list(hub->inner().cloud_queue.pending_sample_ids),
            (std::vector<std::string>{"smp_first", "smp_meanwhile"}));
}

}  // namespace
}  // namespace sorvik::lab
