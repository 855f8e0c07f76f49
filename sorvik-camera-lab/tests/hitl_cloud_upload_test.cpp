/*
 * Follows a captured sample on its way to the cloud: the policy that may hold back a flush, the
 * batch built from frames on disk, the parsed reply, and the acknowledgements that move ids out of
 * the pending list. The batch tests share a fixture that writes a six-sample session into a
 * temporary folder and opens the hub on first use, so a test can damage files before or after the
 * hub loads them. Dropping the hub and asking for it again acts as a restart, with its state
 * coming back from that folder. Queue fields are read under the hub's lock, the status through its
 * JSON.
 */
#include "hitl_flywheel/hitl_cloud_upload.hpp"

#include <gtest/gtest.h>

#include "hitl_cloud_store.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_common/base64.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::frame_bytes_of;
using testing::hitl_root;
using testing::numbered_ids;
using testing::TempDir;
using testing::write_cloud_session;
using Decision = HitlSyncFlushPolicyDecision;
using Ids = std::vector<std::string>;

// Turns the queue's deque into a vector so that it compares directly with Ids in the expectations.
std::vector<std::string> list(const std::deque<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

TEST(HitlFlushPolicy, ForceOverridesOnlyThePause) {
  struct Case {
    bool auto_sync, offline, cloud, force;
    Decision want;
  };
  // The rows fix the order of the checks. With auto sync off and offline on, an unforced flush
  // answers auto_sync_paused; force lifts that first answer and offline_simulated shows through.
  // Force lifts neither the offline nor the cloud_disabled answer.
  for (const Case& c : std::vector<Case>{{false, false, true, true, Decision::proceed},
                                         {false, false, true, false, Decision::auto_sync_paused},
                                         {false, true, true, false, Decision::auto_sync_paused},
                                         {false, true, true, true, Decision::offline_simulated},
                                         {true, false, false, true, Decision::cloud_disabled},
                                         {true, false, true, false, Decision::proceed}}) {
    OfflineSyncConfig config;
    config.auto_sync_enabled = c.auto_sync;
    config.simulate_offline = c.offline;
    config.sync_to_cloud_hub = c.cloud;
    EXPECT_EQ(evaluate_hitl_sync_flush_policy(config, c.force), c.want)
        << c.auto_sync << c.offline << c.cloud << c.force;
  }
}

TEST(HitlFlushPolicy, DispatchCheckReadsTheSettingsAnew) {
  TempDir dir{"sorvik-hitl-policy"};
  OfflineSyncHub hub(dir.path(), system_clock());
  // An empty result lets the dispatch go on. The same hub then refuses after the setting changes,
  // even with force, so a verdict kept from an earlier call would fail here.
  EXPECT_FALSE(hitl_flush_dispatch_check(hub, false));
  ASSERT_TRUE(hub.update_config({.simulate_offline = true}));
  auto refusal = hitl_flush_dispatch_check(hub, true);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reason_code, "offline_simulated");
  EXPECT_EQ(refusal->message, "Simulated offline mode enabled before outbound dispatch.");
}

TEST(HitlIngestReceipt, ParsesListsLegacyCountsAndReasons) {
  struct Case {
    const char* name;
    const char* reply;
    Ids sent;
    Ids accepted, rejected, retryable, unaccounted;
    // Rows that stop before this field expect the default text, even where the reply rejects
    // nothing.
    std::string reason = "Davod Ized Odi rejected HITL sample";
  };
  // A sent id lands in one list only: "a" is accepted and retryable and ends accepted, "b" is
  // retryable and rejected and ends retryable. A legacy count is all or nothing over the ids not
  // refused: 2 of 2 accepts both, 1 of 2 leaves both unaccounted, and 1 with "b" refused accepts
  // "a". Sent ids are trimmed, deduplicated and checked first, so "a", " a" and "a.b" leave just
  // "a".
  const std::vector<Case> cases{
      {"acceptance beats retry beats refusal",
       R"({"acceptedSampleIds":["a"],"retryableSampleIds":["a","b"],"rejectedSampleIds":["b","c"]})",
       {"a", "b", "c"},
       {"a"},
       {"c"},
       {"b"},
       {}},
      {"legacy count equal", R"({"ok":true,"ingested":2})", {"a", "b"}, {"a", "b"}, {}, {}, {}},
      {"legacy count short", R"({"ok":true,"ingested":1})", {"a", "b"}, {}, {}, {}, {"a", "b"}},
      {"legacy count with ok false",
       R"({"ok":false,"ingested":2})",
       {"a", "b"},
       {},
       {},
       {},
       {"a", "b"}},
      {"legacy count after a refusal",
       R"({"ingested":1,"rejectedSampleIds":["b"]})",
       {"a", "b"},
       {"a"},
       {"b"},
       {},
       {}},
      {"object ids, reason of the first object",
       R"({"rejectedSampleIds":[{"sampleId":"c","reason":"blurry"},{"id":"a"}]})",
       {"a", "c"},
       {},
       {"c", "a"},
       {},
       {},
       "blurry"},
      {"empty error wins over message",
       R"({"error":"","message":"m","rejectedSampleIds":["a"]})",
       {"a"},
       {},
       {"a"},
       {},
       {}},
      {"rejectedReasons first key",
       R"({"rejectedReasons":{"z":"late","b":"early"},"rejectedSampleIds":["a"]})",
       {"a"},
       {},
       {"a"},
       {},
       {},
       "early"},
      {"ids not sent are ignored",
       R"({"acceptedSampleIds":["x"," a ","a"]})",
       {"a", "b"},
       {"a"},
       {},
       {},
       {"b"}},
      {"no usable sent id: every list empty",
       R"({"acceptedSampleIds":["x"],"rejectedSampleIds":["y"]})",
       {"bad id!", ""},
       {},
       {},
       {},
       {}},
      {"not an object", R"([1,2])", {"a", " a", "a.b"}, {}, {}, {}, {"a"}},
  };
  for (const Case& c : cases) {
    const HitlCloudIngestReceipt r =
        parse_hitl_cloud_ingest_receipt(parse_json_strict(c.reply).value(), c.sent);
    // Vector equality checks order too: the object-id row expects "c" before "a", which is the
    // order of the reply and not of the ids sent.
    EXPECT_EQ(r.accepted_sample_ids, c.accepted) << c.name;
    EXPECT_EQ(r.rejected_sample_ids, c.rejected) << c.name;
    EXPECT_EQ(r.retryable_sample_ids, c.retryable) << c.name;
    EXPECT_EQ(r.unaccounted_sample_ids, c.unaccounted) << c.name;
    EXPECT_EQ(r.reject_reason, c.reason) << c.name;
  }
}

class HitlCloudBatchTest : public ::testing::Test {
 protected:
  // The session is on disk before a hub exists, so the first hub() call finds all six samples.
  HitlCloudBatchTest() {
    session_ =
        write_cloud_session(dir_.path(), "hitl_sess_1_aaaaaaaa", 1000, numbered_ids("smp_", 6));
  }
  // Created on first use and then shared; after hub_.reset() the next call builds a new hub from
  // the same folder.
  std::shared_ptr<HitlFlywheelHub> hub() {
    if (!hub_) hub_ = HitlFlywheelHub::create(dir_.path());
    return hub_;
  }
  fs::path frame(const std::string& id, std::string_view cam = "cam1") {
    return hitl_root(dir_.path()) / "sessions" / session_.session_id / "frames" /
           (id + "_" + std::string(cam) + ".jpg");
  }
  // The ids are copied while the lock is still held, so the caller can use the result without it.
  std::vector<std::string> pending() {
    auto held = hub()->lock();
    return list(hub()->inner().cloud_queue.pending_sample_ids);
  }
  static Ids ids_of(const std::vector<HitlCloudSampleUploadItem>& items) {
    Ids out;
    for (const auto& item : items) out.push_back(item.sample_id);
    return out;
  }

  // Declared before hub_, so it is destroyed after it and the hub never outlives its folder
  // object.
  TempDir dir_{"sorvik-hitl-batch"};
  HitlSessionRecord session_;
  std::shared_ptr<HitlFlywheelHub> hub_;
};

TEST_F(HitlCloudBatchTest, AFullSyncedListNeverForgetsASampleStillOnDisk) {
  // Marked first, smp_00 is the oldest synced entry, the one that plain oldest-first trimming
  // would lose.
  ASSERT_TRUE(hub()->mark_cloud_samples_uploaded(Ids{"smp_00"}, 50));
  // Ids of samples gone from disk fill the rest of the list, then more come.
  Ids gone = numbered_ids("gone_", kMaxSyncedSampleIds + 5);
  ASSERT_TRUE(hub()->mark_cloud_samples_uploaded(gone, 60));
  {
    // The block ends the lock before hub_ is reset below.
    auto held = hub()->lock();
    const auto& synced = hub()->inner().cloud_queue.synced_sample_ids;
    EXPECT_LE(synced.size(), kMaxSyncedSampleIds);
    EXPECT_EQ(synced.front(), "smp_00");
  }
  // A restart reconciles the retained samples: the uploaded one stays synced.
  hub_.reset();
  const Ids waiting = pending();
  EXPECT_EQ(std::count(waiting.begin(), waiting.end(), "smp_00"), 0);
}

TEST_F(HitlCloudBatchTest, BuildsTheOldestFourWithVerifiedFrames) {
  auto items = hub()->next_pending_cloud_upload_batch();
  // Four of the six ids make a batch. All six are still pending at the end of the test, because
  // building a batch removes nothing; that waits for an acknowledgement.
  EXPECT_EQ(ids_of(items), (Ids{"smp_00", "smp_01", "smp_02", "smp_03"}));
  const std::string cam1 = frame_bytes_of("smp_00", "cam1");
  EXPECT_EQ(
      items[0].cam1_jpeg_base64,
      encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(cam1.data()), cam1.size())));
  const Json item = hitl_upload_item_to_json(items[0]);
  // Counting the keys catches an added or missing field. Absent Cam 2 data keeps its key and is
  // written as null.
  EXPECT_EQ(item.size(), 21u);
  EXPECT_TRUE(item["cam2JpegBase64"].is_null());
  EXPECT_EQ(item["packId"], "full_10_flywheel");
  EXPECT_EQ(item["sampleMeta"].size(), 5u);
  const Json body = hitl_cloud_batch_body(items, "inst-1", 77);
  // The 14 characters are the opening brace, the quoted key and its colon, so this fixes which key
  // comes first in the text.
  EXPECT_EQ(dump_json(body).substr(0, 14), R"({"appVersion":)");
  EXPECT_EQ(body["privacyMode"], "zero_pii");
  EXPECT_EQ(pending().size(), 6u);
}

TEST_F(HitlCloudBatchTest, DropsGoneSamplesAndCountsThem) {
  // Cases: Cam 1 deleted, Cam 1 of the wrong digest, Cam 1 too large, a
  // pending id of no held sample; each leaves the queue and counts once.
  hub();
  fs::remove(frame("smp_00"));
  testing::write_test_file(frame("smp_01"), "other bytes");
  // One byte over the limit.
  testing::write_test_file(frame("smp_02"), std::string(kHitlUploadFrameMaxBytes + 1, 'x'));
  {
    auto held = hub()->lock();
    PersistedCloudUploadQueue q = hub()->inner().cloud_queue.clone();
    // At the front, the unknown id is met before the real ones in the next batch.
    q.pending_sample_ids.push_front("smp_gone");
    q.sample_retry_counts["smp_gone"] = 2;
    ASSERT_TRUE(hub()->commit_cloud_upload_queue(q));
  }
  // Dropped ids use up no batch slots: smp_gone, smp_00, smp_01 and smp_02 go, which makes the
  // count of 4, and the build reads on to the three that remain.
  auto items = hub()->next_pending_cloud_upload_batch();
  EXPECT_EQ(ids_of(items), (Ids{"smp_03", "smp_04", "smp_05"}));
  EXPECT_EQ(pending(), (Ids{"smp_03", "smp_04", "smp_05"}));
  const Json status = hub()->cloud_sync_status_json();
  EXPECT_EQ(status["droppedBatchIdCount"], 4);
  // A missing, changed or oversized frame counts as dropped, not as unreadable; the next test
  // covers the other kind.
  EXPECT_EQ(status["unreadableSampleCount"], 0);
  // Survives a restart.
  hub_.reset();
  EXPECT_EQ(hub()->cloud_sync_status_json()["droppedBatchIdCount"], 4);
}

TEST_F(HitlCloudBatchTest, AFrameThatCannotBeReadStaysPending) {
  // A folder where the Cam 1 file should be cannot be read (also as root).
  hub();
  fs::remove(frame("smp_00"));
  fs::create_directories(frame("smp_00"));
  auto items = hub()->next_pending_cloud_upload_batch();
  // The unreadable sample is skipped without ending the batch, so smp_04 takes the free slot while
  // smp_00 keeps its place in the queue.
  EXPECT_EQ(ids_of(items), (Ids{"smp_01", "smp_02", "smp_03", "smp_04"}));
  EXPECT_EQ(pending().size(), 6u);
  const Json status = hub()->cloud_sync_status_json();
  EXPECT_EQ(status["unreadableSampleCount"], 1);
  EXPECT_EQ(status["storageDegraded"], true);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(status["lastStorageError"].get<std::string>().rfind("Local frame read failed: ", 0), 0u)
      << status["lastStorageError"];

  // Removes the empty folder so that the original bytes, which match the recorded digest, can go
  // back to the same path.
  fs::remove(frame("smp_00"));
  testing::write_test_file(frame("smp_00"), frame_bytes_of("smp_00", "cam1"));
  items = hub()->next_pending_cloud_upload_batch();
  EXPECT_EQ(items[0].sample_id, "smp_00");
  // The count falls back to 0 once the frame reads again, so it is not a running total.
  EXPECT_EQ(hub()->cloud_sync_status_json()["unreadableSampleCount"], 0);
}

TEST(HitlCloudBatch, Cam2MismatchBlanksOnlyCam2) {
  TempDir dir{"sorvik-hitl-cam2"};
  HitlSessionRecord s =
      write_cloud_session(dir.path(), "hitl_sess_1_bbbbbbbb", 1000, {"smp_a", "smp_b"}, true);
  // Changed after the session was recorded, so the stored digest no longer fits the file.
  testing::write_test_file(
      hitl_root(dir.path()) / "sessions" / s.session_id / "frames" / "smp_b_cam2.jpg", "changed");
  auto hub = HitlFlywheelHub::create(dir.path());
  auto items = hub->next_pending_cloud_upload_batch();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].cam2_sha256, s.samples[0].cam2_sha256);
  EXPECT_EQ(items[0].cam2_width, 320u);
  // Digest, width, height and image are blanked together, so no Cam 2 detail is sent without its
  // picture. A bad Cam 1 frame costs the whole sample; a bad Cam 2 frame does not.
  EXPECT_FALSE(items[1].cam2_sha256 || items[1].cam2_width || items[1].cam2_height ||
               items[1].cam2_jpeg_base64);
  EXPECT_FALSE(items[1].cam1_jpeg_base64.empty());
}

TEST_F(HitlCloudBatchTest, AcknowledgementsMoveIdsAndPoisonAtTheThirdFailure) {
  // " smp_00" and "smp_00" are one id after trimming and "bad id" is ignored, so the total rises
  // by 1.
  ASSERT_TRUE(hub()->mark_cloud_samples_uploaded(Ids{" smp_00", "smp_00", "bad id"}, 50));
  ASSERT_TRUE(hub()->mark_cloud_samples_uploaded(Ids{"smp_00"}, 60));
  {
    auto held = hub()->lock();
    const auto& q = hub()->inner().cloud_queue;
    EXPECT_EQ(list(q.synced_sample_ids), Ids{"smp_00"});
    EXPECT_EQ(q.total_uploaded, 1u);
    EXPECT_EQ(q.last_upload_at_ms, 50u);  // the second mark changed nothing
    EXPECT_EQ(q.last_attempt_at_ms, 60u);
  }
  ASSERT_TRUE(hub()->mark_cloud_samples_rejected(Ids{"smp_01", "smp_gone"}, "", 70));
  // The id is listed twice per call but counts once. Otherwise two rounds would make four failures
  // and poison it too early.
  for (int round = 0; round < 2; ++round) {
    auto poisoned = hub()->count_failed_acknowledgements(Ids{"smp_02", " smp_02"}, "not acked", 80);
    ASSERT_TRUE(poisoned);
    EXPECT_TRUE(poisoned->empty());
  }
  // The third failure moves smp_02 to the rejected list and clears its counter, smp_03 stands at
  // 1, and smp_gone, which is not pending, gets no counter.
  auto poisoned =
      hub()->count_failed_acknowledgements(Ids{"smp_02", "smp_03", "smp_gone"}, "x", 90);
  ASSERT_TRUE(poisoned);
  EXPECT_EQ(*poisoned, Ids{"smp_02"});
  // A blank text leaves no upload error behind, yet the attempt time still moves to 95.
  ASSERT_TRUE(hub()->record_cloud_upload_error("\n\t", 95));
  auto held = hub()->lock();
  const auto& q = hub()->inner().cloud_queue;
  EXPECT_EQ(list(q.rejected_sample_ids), (Ids{"smp_01", "smp_02"}));
  EXPECT_EQ(list(q.pending_sample_ids), (Ids{"smp_03", "smp_04", "smp_05"}));
  EXPECT_EQ(q.sample_retry_counts, (std::map<std::string, std::uint32_t>{{"smp_03", 1}}));
  EXPECT_FALSE(q.last_upload_error);
  EXPECT_EQ(q.last_attempt_at_ms, 95u);
}

TEST_F(HitlCloudBatchTest, FailedCommitLeavesTheQueueAndReportsTheText) {
  hub();
  fs::remove(hub()->cloud_queue_path());
  fs::create_directories(hub()->cloud_queue_path());  // a folder where the file goes
  auto marked = hub()->mark_cloud_samples_uploaded(Ids{"smp_00"}, 50);
  ASSERT_FALSE(marked);
  // The save failed, so memory must still match the queue before the call: smp_00 stays pending
  // and will be offered again.
  EXPECT_EQ(pending().size(), 6u);
  const Json status = hub()->cloud_sync_status_json();
  EXPECT_EQ(status["queueStorageDegraded"], true);
  EXPECT_EQ(status["lastStorageError"], marked.error().message());
}

TEST(HitlCloudUpload, OfflineSummaryOfOneSample) {
  HitlSampleRecord sample;
  sample.sample_id = "smp_1";
  sample.scenario_id = "touch_index_0mm";
  sample.errors.overall_passed = true;
  // An incomplete capture outranks overall_passed in the summary label.
  sample.errors.incomplete_capture = true;
  // JSON has no infinity, so the payload carries null.
  sample.ground_truth.target_height_mm = std::numeric_limits<double>::infinity();
  // A blank pack id becomes "unknown" in both the summary and the payload.
  auto [summary, payload] = build_guided_sample_offline_summary(sample, "  ");
  EXPECT_EQ(summary,
            "HITL Guided Sample [INCOMPLETE]: touch_index_0mm (pack=unknown, touch=false)");
  EXPECT_EQ(payload["packId"], "unknown");
  EXPECT_TRUE(payload["targetHeightMm"].is_null());
  EXPECT_EQ(payload["hasCam2"], false);
  EXPECT_EQ(payload.size(), 22u);
}

TEST(HitlCloudUpload, HandSummaryKeepsFourHandsOfFiveFingers) {
  HitlSampleRecord sample;
  sorvik_cv::ScoredHandTouch hand;
  hand.chirality = "Left";
  hand.active_finger = "  ";
  hand.pinch_dist = std::numeric_limits<double>::quiet_NaN();
  // Six names test the limit of five. " Index" is trimmed and lower-cased, while "pinky" is not
  // kept as a name and becomes "finger".
  for (const char* name : {" Index", "MIDDLE", "pinky", "ring", "little", "thumb"})
    hand.fingers.push_back({.name = name});
  sample.cached_cam1_hands.assign(6, hand);
  const Json meta = hitl_sample_meta_json(sample);
  ASSERT_EQ(meta["cachedCam1Hands"].size(), 4u);
  const Json& h = meta["cachedCam1Hands"][0];
  EXPECT_TRUE(h["activeFinger"].is_null());
  EXPECT_TRUE(h["pinchDist"].is_null());
  ASSERT_EQ(h["fingers"].size(), 5u);
  EXPECT_EQ(h["fingers"][0]["finger"], "index");
  EXPECT_EQ(h["fingers"][2]["finger"], "finger");
}

TEST(HitlUploadQueue, OlderFilesReadNoDroppedBatchIds) {
  // A file without the counter reads as 0; the write and read below show that a set value
  // survives.
  auto q = read_cloud_upload_queue_file(R"({"pendingSampleIds":["smp_a"]})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->dropped_batch_id_count, 0u);
  q->dropped_batch_id_count = 3;
  auto again = read_cloud_upload_queue_file(write_cloud_upload_queue_file(*q));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dropped_batch_id_count, 3u);
}

}  // namespace
}  // namespace sorvik::lab
