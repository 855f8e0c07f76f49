/*
 * The tests drive the outbox through its public calls and compare three views of the result: the
 * returned envelope, the state held in memory and the bytes on disk. A scratch directory and a
 * manual clock come from the fixture, so opening another hub on the same directory acts as a
 * restart. Where a test prepares a config or outbox file, it does so before opening the hub that
 * must read it. Obstacles placed at the target paths provoke write errors without any mock.
 */
#include "offline_sync/offline_sync_hub.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "sorvik_common/files.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no test sees another's files. No hub is
// open at the start; hubs opened within one test share the clock.
class OfflineSyncHubTest : public ::testing::Test {
 protected:
  OfflineSyncHubTest() {
    // The process id keeps concurrently running test binaries apart and the counter keeps fixtures
    // within one process apart: the first fixture of process 4242 gets a name ending in 4242-1.
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("sorvik-outbox-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // Process ids are reused, so a directory left by an aborted run could carry this very name.
    fs::remove_all(root_);
    // Only the path is formed here. write_file creates the directory where a test prepares a file;
    // otherwise the hub has to create it when it writes.
    dir_ = root_ / "lab-sessions";
    // Envelope ids embed this millisecond value, which lets a test expect the prefix
    // env_1700000000000_ exactly.
    clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  }
  ~OfflineSyncHubTest() override { fs::remove_all(root_); }

  // A second hub receives only the directory and the clock, so what it knows of earlier envelopes
  // must come from disk.
  std::unique_ptr<OfflineSyncHub> open() { return std::make_unique<OfflineSyncHub>(dir_, clock_); }

  void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before a hub opens it.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const fs::path& path) {
    return read_file_bounded(path, 1 << 24).value();
  }

  fs::path root_, dir_;
  std::shared_ptr<ManualClock> clock_;
};

// A repeated dedupe key replaces content but keeps identity: id, creation time and retry count
// stay those of the first envelope, while kind, summary and payload come from the second call. The
// merge adds no envelope, so total_enqueued stays at 1.
TEST_F(OfflineSyncHubTest, DedupeKeyMergesIntoTheFirstEnvelope) {
  auto hub = open();
  auto first = hub->enqueue("computer_study_grade", "grade:1", "first", Json{{"v", 1}});
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(first->envelope_id.starts_with("env_1700000000000_"));
  // The prefix is 4 + 13 + 1 = 18 characters, and eight more make each id distinct, 26 in all.
  EXPECT_EQ(first->envelope_id.size(), std::string("env_1700000000000_").size() + 8);
  auto batch = hub->oldest_batch(10);
  ASSERT_EQ(batch.size(), 1u);
  // Taken before the merge, this revision plays the part of a batch already handed to a sender
  // when the content changes.
  const std::uint64_t taken_revision = batch[0].revision;

  // A send failed meanwhile: the retry count must survive the merge.
  ASSERT_TRUE(hub->acknowledge({}, [](PersistedOutboxState& s) { s.envelopes[0].retry_count = 3; }));
  // With the clock moved, a merge that took a new creation time would show 1700000005000 and fail
  // the comparison below.
  clock_->advance(std::chrono::seconds(5));
  auto second = hub->enqueue(" COMPUTER_STUDY_UNLOCK ", "grade:1", "second", Json{{"v", 2}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->envelope_id, first->envelope_id);
  EXPECT_EQ(second->created_at_ms, first->created_at_ms);
  EXPECT_EQ(second->retry_count, 3u);
  EXPECT_EQ(second->kind, "computer_study_unlock");
  EXPECT_EQ(second->summary, "second");
  EXPECT_EQ(second->payload, Json({{"v", 2}}));
  auto state = hub->state();
  EXPECT_EQ(state.envelopes.size(), 1u);
  EXPECT_EQ(state.total_enqueued, 1u);

  // The acknowledgement of the old revision leaves the merged content queued.
  EnvelopeRevision stale{first->envelope_id, taken_revision};
  // The id matches but the revision is out of date, so nothing is removed. The braces form a view
  // of one element, and the returned number is the count of envelopes taken off the queue.
  EXPECT_EQ(hub->acknowledge({&stale, 1}).value(), 0u);
  EnvelopeRevision current{first->envelope_id, hub->oldest_batch(1).at(0).revision};
  EXPECT_GT(current.revision, taken_revision);
  EXPECT_EQ(hub->acknowledge({&current, 1}).value(), 1u);
  EXPECT_EQ(hub->state().total_synced, 1u);
  EXPECT_TRUE(hub->state().envelopes.empty());

  // A key that scrubs to nothing is no key.
  ASSERT_TRUE(hub->enqueue("x", "\x01 \t", "", nullptr));
  ASSERT_TRUE(hub->enqueue("x", "  ", "", nullptr));
  state = hub->state();
  // Two envelopes prove the point: had both keys been kept as an empty string, the second call
  // would have merged into the first.
  ASSERT_EQ(state.envelopes.size(), 2u);
  EXPECT_FALSE(state.envelopes[0].dedupe_key);
  // An empty summary is filled in, here with the same name that the unknown kind x falls back to.
  EXPECT_EQ(state.envelopes[0].summary, "diagnostic_bug_report");
}

// Surrounding blanks and case are ignored, but the rest must match a known kind exactly. Hyphens
// are not turned into underscores, so hitl-guided-sample ends in the fallback.
TEST(OfflineSyncKinds, NormaliseWithoutAliases) {
  EXPECT_EQ(normalize_envelope_kind("  Hitl_Guided_Sample\t"), "hitl_guided_sample");
  EXPECT_EQ(normalize_envelope_kind("hitl-guided-sample"), "diagnostic_bug_report");
  EXPECT_EQ(normalize_envelope_kind(""), "diagnostic_bug_report");
  EXPECT_EQ(normalize_envelope_kind("audio_glitch_diagnosis"), "audio_glitch_diagnosis");
  // Catches a table entry that normalisation could not return unchanged, such as one containing a
  // capital letter.
  for (std::string_view kind : kEnvelopeKinds) EXPECT_EQ(normalize_envelope_kind(kind), kind);
}

TEST_F(OfflineSyncHubTest, EverythingQueuedIsScrubbed) {
  auto hub = open();
  auto e = hub->enqueue("audio_glitch_diagnosis", "probe\n1",
                        "Cutoff at /Users/probe/Desktop/private.txt for ada@example.com",
                        Json{{"pathUnix", "/home/probe/.config/secret.json"}, {"email", "ada@example.com"}, {"ms", 320}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->summary, "Cutoff at [redacted-path] for [redacted-email]");
  // The control character is dropped rather than replaced by a blank, so "probe\n1" becomes
  // probe1.
  EXPECT_EQ(e->dedupe_key, "probe1");
  // The key name decides for email: its whole value becomes [redacted], whereas an address inside
  // free text becomes [redacted-email]. Plain numbers pass through.
  EXPECT_EQ(e->payload, (Json{{"email", "[redacted]"}, {"ms", 320}, {"pathUnix", "[redacted-path]"}}));
  const std::string file = read(hub->outbox_path());
  // The search includes the slash because the dedupe key probe1 legitimately remains in the file.
  EXPECT_EQ(file.find("probe/"), std::string::npos);
  EXPECT_EQ(file.find("ada@"), std::string::npos);
  EXPECT_TRUE(file.starts_with("{\"envelopes\":[{\"envelopeId\":")) << file;
  // Payload keys are written in ascending order, so email comes first although pathUnix was given
  // first.
  EXPECT_NE(file.find("\"payload\":{\"email\":\"[redacted]\",\"ms\":320,"), std::string::npos);
  EXPECT_TRUE(file.ends_with(",\"backoffSec\":0,\"networkState\":\"standby\"}"));
  struct stat st {};
  ASSERT_EQ(::stat(hub->outbox_path().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two limits apply, a number of envelopes and a number of serialized bytes. Passing no dedupe key
// keeps the entries from merging, so each call really adds one.
TEST_F(OfflineSyncHubTest, BoundsDropTheOldestFirst) {
  auto hub = open();
  for (int i = 0; i < 401; ++i) ASSERT_TRUE(hub->enqueue("x", std::nullopt, "n" + std::to_string(i), i));
  auto state = hub->state();
  ASSERT_EQ(state.envelopes.size(), kOutboxMaxEnvelopes);
  // Of n0 to n400 only n0 has gone, which puts the limit at 400, while total_enqueued still counts
  // the dropped one.
  EXPECT_EQ(state.envelopes.front().summary, "n1");
  EXPECT_EQ(state.envelopes.back().summary, "n400");
  EXPECT_EQ(state.total_enqueued, 401u);

  // Byte budget: 200 KB payloads, so only a handful fit; the newest always stays.
  const std::string big(200'000, 'p');
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(hub->enqueue("x", std::nullopt, "big" + std::to_string(i), big));
  state = hub->state();
  EXPECT_LE(serialize_outbox_state(state).size(), kOutboxMaxBytes);
  EXPECT_EQ(state.envelopes.back().summary, "big11");
  // Guards against trimming too much. The newest entries are all big ones, so six survivors mean
  // at least 6 x 200,000 = 1,200,000 payload characters fit the budget.
  EXPECT_GE(state.envelopes.size(), 6u);
  // Shows that the file was trimmed along with the memory and holds nothing beyond the serialized
  // state.
  EXPECT_EQ(fs::file_size(hub->outbox_path()), serialize_outbox_state(state).size());
}

// Dropping older envelopes cannot help when a single one exceeds the budget. Its payload is then
// swapped for a small marker, while id and summary survive, so the stored envelope differs from
// the copy returned to the caller.
TEST_F(OfflineSyncHubTest, LoneOversizedEnvelopeKeepsItsTextsOnly) {
  auto hub = open();
  Json huge = Json::array();
  for (int i = 0; i < 2; ++i) huge.push_back(std::string(2000, 'h'));
  Json payload = Json::array();
  for (int i = 0; i < 900; ++i) payload.push_back(huge);  // about 3.6 MB
  auto e = hub->enqueue("x", "k", "huge", payload);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, payload);  // the copy shows what was enqueued
  auto state = hub->state();
  ASSERT_EQ(state.envelopes.size(), 1u);
  EXPECT_EQ(state.envelopes[0].envelope_id, e->envelope_id);
  EXPECT_EQ(state.envelopes[0].summary, "huge");
  EXPECT_EQ(state.envelopes[0].payload, (Json{{"reason", "exceeded_outbox_byte_budget"}, {"truncated", true}}));
}

TEST_F(OfflineSyncHubTest, ConfigAndNetworkState) {
  struct Case {
    const char* file;
    OfflineSyncConfig expected;
  };
  // An empty expected value stands for the defaults: everything on except simulation. Unknown
  // fields are ignored. A wrong type or trailing text yields the defaults; the last row would
  // otherwise switch cloud sync off.
  const std::vector<Case> cases = {
      {R"({"unknown":1})", {}},
      {R"({"simulateOffline":true})", {true, true, true, true}},
      {R"({"simulateOffline":"yes"})", {}},
      {R"({"autoSyncEnabled":false,"autoSyncEnabled":true})", {}},
      {R"({"syncToCloudHub":false} x)", {}},
  };
  for (const auto& c : cases) {
    write_file(dir_ / kOutboxConfigFileName, c.file);
    EXPECT_EQ(open()->config(), c.expected) << c.file;
  }
  // With the file gone, the text read back below can only be what update_config wrote.
  fs::remove(dir_ / kOutboxConfigFileName);

  auto hub = open();
  // Fields left out of the initializer stay unset and keep their current values, yet the saved
  // file lists all four settings.
  auto on = hub->update_config({.simulate_offline = true});
  ASSERT_TRUE(on);
  EXPECT_EQ(read(hub->config_path()),
            "{\n  \"autoSyncEnabled\": true,\n  \"simulateOffline\": true,\n  \"syncToCloudHub\": true,\n"
            "  \"syncToLanCollector\": true\n}");
  EXPECT_EQ(hub->status_snapshot(0)["networkState"], "offline_simulated");
  ASSERT_TRUE(hub->enqueue("x", std::nullopt, "s", nullptr));
  EXPECT_EQ(hub->state().network_state, "offline_simulated");
  ASSERT_TRUE(hub->update_config({.simulate_offline = false}));
  // One envelope is still waiting, so leaving simulation leads to offline_queued and not to
  // standby.
  EXPECT_EQ(hub->status_snapshot(0)["networkState"], "offline_queued");
  EXPECT_EQ(open()->config(), OfflineSyncConfig{});

  // The same switch on a hub with an empty queue ends in standby, which shows that the queue
  // decides the state.
  auto empty_hub = std::make_unique<OfflineSyncHub>(root_ / "other", clock_);
  ASSERT_TRUE(empty_hub->update_config({.simulate_offline = true}));
  ASSERT_TRUE(empty_hub->update_config({.simulate_offline = false}));
  EXPECT_EQ(empty_hub->status_snapshot(0)["networkState"], "standby");
}

TEST_F(OfflineSyncHubTest, RestartRoundTripAndStatus) {
  {
    // The inner scope destroys this hub before the next one opens, so the state has to travel
    // through the file.
    auto hub = open();
    for (int i = 0; i < 3; ++i) {
      clock_->advance(std::chrono::milliseconds(10));
      ASSERT_TRUE(hub->enqueue("computer_study_grade", "k" + std::to_string(i), "s" + std::to_string(i), i));
    }
  }
  auto hub = open();
  auto state = hub->state();
  ASSERT_EQ(state.envelopes.size(), 3u);
  EXPECT_EQ(state.total_enqueued, 3u);
  EXPECT_EQ(state.envelopes[2].payload, 2);
  EXPECT_EQ(hub->oldest_batch(10).at(0).revision, 1u);
  // Serializing the loaded state reproduces the stored bytes, so a load followed by a save alters
  // nothing here.
  EXPECT_EQ(serialize_outbox_state(state), read(hub->outbox_path()));

  Json status = hub->status_snapshot(5);
  EXPECT_EQ(status["pendingCount"], 3);
  // The path is given from the sessions directory's own name, which keeps the absolute location
  // out of the status.
  EXPECT_EQ(status["storagePath"], "lab-sessions/offline-sync-outbox.json");
  EXPECT_EQ(status["storageRecovery"], nullptr);
  ASSERT_EQ(status["pendingPreview"].size(), 3u);
  // The preview runs newest first, the reverse of state().envelopes, and leaves payloads out.
  EXPECT_EQ(status["pendingPreview"][0]["summary"], "s2");
  EXPECT_FALSE(status["pendingPreview"][0].contains("payload"));
  EXPECT_TRUE(hub->status_snapshot(0)["pendingPreview"].empty());
}

// The outbox ends in the middle of an object. The hub starts empty, but the old bytes are moved to
// another name, which the status reports.
TEST_F(OfflineSyncHubTest, UnreadableOutboxIsKeptAside) {
  write_file(dir_ / kOutboxFileName, "{\"envelopes\":[{\"envelopeId\":");
  auto hub = open();
  EXPECT_TRUE(hub->state().envelopes.empty());
  Json recovery = hub->status_snapshot(0)["storageRecovery"];
  ASSERT_TRUE(recovery.is_object());
  const std::string kept = recovery["corruptFileKeptAs"].get<std::string>();
  EXPECT_TRUE(kept.starts_with("lab-sessions/offline-sync-outbox.json.corrupt-")) << kept;
  ASSERT_TRUE(hub->enqueue("x", std::nullopt, "fresh", nullptr));
  // Read after an enqueue has written a new outbox, to show that the copy was not overwritten. The
  // reported path is relative to the parent of the sessions directory, hence root_.
  EXPECT_EQ(read(root_ / kept), "{\"envelopes\":[{\"envelopeId\":");
}

TEST_F(OfflineSyncHubTest, LoadSkipsBadEnvelopesAndMergesRepeats) {
  // Entries are judged one by one. The second has no summary and is skipped, the third has a blank
  // id and gets one built from its creation time 7, and the fourth shares key d with the first and
  // merges into it.
  write_file(dir_ / kOutboxFileName, R"({"envelopes":[
    {"envelopeId":"env_1_aaaaaaaa","dedupeKey":"d","kind":"computer_study_grade","createdAtMs":1,"retryCount":2,"summary":"old","payload":1},
    {"envelopeId":"env_2","kind":"computer_study_grade","createdAtMs":2,"payload":2},
    {"envelopeId":"  ","kind":"Bogus","createdAtMs":7,"summary":"blank id"},
    {"envelopeId":"env_3","dedupeKey":"d","kind":"hitl_guided_sample","createdAtMs":3,"retryCount":5,"summary":"new","payload":{"email":"x"}}
  ],"totalEnqueued":9,"totalSynced":"many","lastSyncError":"  failed for /Users/ada/x  ","networkState":" "})");
  auto hub = open();
  auto state = hub->state();
  ASSERT_EQ(state.envelopes.size(), 2u);
  EXPECT_EQ(state.envelopes[0].envelope_id, "env_1_aaaaaaaa");
  EXPECT_EQ(state.envelopes[0].kind, "hitl_guided_sample");
  EXPECT_EQ(state.envelopes[0].summary, "new");
  EXPECT_EQ(state.envelopes[0].retry_count, 5u);
  EXPECT_EQ(state.envelopes[0].created_at_ms, 1u);
  // Loaded content is scrubbed like new content, so an outbox holding raw values does not bring
  // them back.
  EXPECT_EQ(state.envelopes[0].payload, Json({{"email", "[redacted]"}}));
  EXPECT_TRUE(state.envelopes[1].envelope_id.starts_with("env_7_"));
  EXPECT_EQ(state.envelopes[1].kind, "diagnostic_bug_report");
  EXPECT_EQ(state.total_enqueued, 9u);
  // A counter of the wrong type becomes 0 without spoiling the rest; totalEnqueued keeps its 9 and
  // is not recomputed from the two envelopes.
  EXPECT_EQ(state.total_synced, 0u);
  EXPECT_EQ(state.last_sync_error, "failed for [redacted-path]");
  EXPECT_EQ(state.network_state, "standby");
  Json recovery = hub->status_snapshot(0)["storageRecovery"];
  EXPECT_EQ(recovery["skippedEnvelopes"], 1);
  // A skipped entry is not treated as a corrupt file, so no copy is set aside and the outbox stays
  // in place.
  EXPECT_EQ(recovery["corruptFileKeptAs"], nullptr);
  EXPECT_TRUE(fs::exists(dir_ / kOutboxFileName));
}

// Neither entry has a dedupe key, so they are separate reports and may not be merged. Since
// acknowledge names envelopes by id, the second one needs a new id.
TEST_F(OfflineSyncHubTest, RepeatedIdsInTheFileBecomeDistinctEnvelopes) {
  write_file(dir_ / kOutboxFileName, R"({"envelopes":[
    {"envelopeId":"env_1_aaaaaaaa","kind":"computer_study_grade","createdAtMs":1,"summary":"one","payload":{"a":1}},
    {"envelopeId":"env_1_aaaaaaaa","kind":"computer_study_grade","createdAtMs":2,"summary":"two","payload":{"b":2}}
  ]})");
  auto hub = open();
  // This enqueue makes the hub write its state, so the reload below also checks that the new id
  // reached the disk.
  ASSERT_TRUE(hub->enqueue("x", std::nullopt, "later", nullptr));
  auto reloaded = open()->state();
  ASSERT_EQ(reloaded.envelopes.size(), 3u);
  EXPECT_EQ(reloaded.envelopes[0].summary, "one");
  EXPECT_EQ(reloaded.envelopes[1].summary, "two");
  EXPECT_EQ(reloaded.envelopes[1].payload, Json({{"b", 2}}));
  EXPECT_NE(reloaded.envelopes[0].envelope_id, reloaded.envelopes[1].envelope_id);
}

TEST_F(OfflineSyncHubTest, MergeAfterAFailedWriteStoresTheNewContent) {
  auto hub = open();
  ASSERT_TRUE(hub->enqueue("x", "k", "first", 1));
  const fs::path outbox = hub->outbox_path();
  fs::remove(outbox);
  fs::create_directories(outbox / "blocker");  // the rename cannot replace a non-empty directory
  EXPECT_FALSE(hub->enqueue("x", "k", "failed", 2));
  fs::remove_all(outbox);
  // With the obstacle gone, the merge must still find the first envelope by its key and write its
  // own content: one envelope with payload 3, not 1 or 2.
  ASSERT_TRUE(hub->enqueue("x", "k", "third", 3));
  auto reloaded = open()->state();
  ASSERT_EQ(reloaded.envelopes.size(), 1u);
  EXPECT_EQ(reloaded.envelopes[0].summary, "third");
  EXPECT_EQ(reloaded.envelopes[0].payload, 3);
}

TEST_F(OfflineSyncHubTest, FailedWriteChangesNothing) {
  // A regular file in place of a parent directory makes creating the path fail for every user,
  // whereas permission bits would not stop root.
  write_file(root_ / "blocker", "a file where the directory should be");
  OfflineSyncHub hub(root_ / "blocker" / "lab-sessions", clock_);
  auto e = hub.enqueue("x", std::nullopt, "s", nullptr);
  ASSERT_FALSE(e);
  EXPECT_LE(e.error().message().size(), 180u);
  // Memory must match what was stored: after a failed write neither the queue, the counter nor the
  // settings may show the attempted change.
  EXPECT_TRUE(hub.state().envelopes.empty());
  EXPECT_EQ(hub.state().total_enqueued, 0u);
  EXPECT_FALSE(hub.update_config({.simulate_offline = true}));
  EXPECT_FALSE(hub.config().simulate_offline);
}

}  // namespace
}  // namespace sorvik::lab
