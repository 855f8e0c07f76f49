/*
 * Prepares data directories on disk, creates a hub on them and checks both what it then holds in
 * memory and what it leaves in the files. The fixture tests write sessions, queue or journal files
 * first, create the hub afterwards, and read the result through inner() and snapshots of the tree.
 * That order matters because the loading, repair, eviction and cleanup under test happen during
 * creation. The last test needs no directory and drives id generation on a bare inner state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_test_store.hpp"
#include "journal/jsonl_journal.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::hitl_root;
using testing::snapshot_tree;
using testing::TempDir;
using testing::write_hitl_session;
using testing::write_test_file;

// Masks off the file type and gives 0 when the path cannot be read, so a missing folder fails a
// comparison with 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> list(const std::deque<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

class HitlHubStartup : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path root() const { return hitl_root(data()); }
  fs::path queue_path() const { return root() / "cloud-upload-queue.json"; }
  void write_queue(const PersistedCloudUploadQueue& queue) {
    write_test_file(queue_path(), write_cloud_upload_queue_file(queue));
  }
  std::shared_ptr<HitlFlywheelHub> open() { return HitlFlywheelHub::create(data()); }
  // Looks for an entry whose name begins with the original name plus ".corrupt-"; the rest of the
  // name is left open. The root folder has to exist, since directory_iterator throws on a missing
  // one.
  bool has_set_aside(std::string_view name) const {
    for (const auto& entry : fs::directory_iterator(root()))
      if (entry.path().filename().native().starts_with(std::string(name) + ".corrupt-"))
        return true;
    return false;
  }
  TempDir dir_{"hitl-startup"};
};

TEST_F(HitlHubStartup, EmptyDataDirectoryGivesDefaultsPrivateFoldersAndNoFiles) {
  auto hub = open();
  const HitlFlywheelInner& inner = hub->inner();
  EXPECT_TRUE(inner.sessions.empty());
  EXPECT_EQ(inner.cloud_queue, PersistedCloudUploadQueue{});
  EXPECT_EQ(inner.active_learning.scenarios.size(), 10u);
  EXPECT_EQ(inner.active_learning.config, HitlActiveLearningConfig{});
  EXPECT_TRUE(inner.field_feedback.empty());
  EXPECT_TRUE(inner.regression_reports.empty());
  EXPECT_FALSE(inner.queue_storage_degraded);
  EXPECT_FALSE(inner.last_storage_error);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / "sessions"), 0700u);
  const std::map<std::string, std::string> expected = {{"sessions", "<dir>"}};
  EXPECT_EQ(snapshot_tree(root()), expected);
}

TEST_F(HitlHubStartup, QueueFileAtTheSizeLimitIsReadAndOneByteMoreIsSetAsideAndRebuilt) {
  write_hitl_session(data(), "hitl_sess_1", 1000, {"smp_a"});
  PersistedCloudUploadQueue stored;
  stored.synced_sample_ids = {"smp_a"};
  const std::string text = write_cloud_upload_queue_file(stored);
  // The size at the limit has to come first: both passes share one directory, and a file set aside
  // for the larger size would break the check that nothing was set aside.
  for (std::size_t size : {kCloudQueueFileMaxBytes, kCloudQueueFileMaxBytes + 1}) {
    SCOPED_TRACE(size);
    // Trailing spaces keep the JSON valid, so the length is the only difference between the two
    // files. The subtraction is unsigned and relies on the text being shorter than the limit.
    write_test_file(queue_path(), text + std::string(size - text.size(), ' '));
    auto hub = open();
    const PersistedCloudUploadQueue& queue = hub->inner().cloud_queue;
    if (size == kCloudQueueFileMaxBytes) {
      EXPECT_EQ(list(queue.synced_sample_ids), std::vector<std::string>{"smp_a"});
      EXPECT_TRUE(queue.pending_sample_ids.empty());
      EXPECT_FALSE(has_set_aside("cloud-upload-queue.json"));
    } else {
      // The lost queue is rebuilt from the frames on disk, uploaded ones included,
      // and the old file is kept aside rather than overwritten.
      EXPECT_TRUE(queue.synced_sample_ids.empty());
      EXPECT_EQ(list(queue.pending_sample_ids), std::vector<std::string>{"smp_a"});
      EXPECT_TRUE(has_set_aside("cloud-upload-queue.json"));
      auto reread =
          read_cloud_upload_queue_file(testing::snapshot_tree(root())["cloud-upload-queue.json"]);
      ASSERT_TRUE(reread);
      EXPECT_EQ(list(reread->pending_sample_ids), std::vector<std::string>{"smp_a"});
    }
  }
}

// Of the five pending ids, " smp_a " is trimmed and its repeat dropped, "smp..b" is refused, and
// smp_s leaves because it is already synced; smp_a and smp_c remain. The zero count of smp_c and
// the count of the no longer pending smp_s go too. An error text of blanks and control characters
// counts as no error.
TEST_F(HitlHubStartup, NormalisesTheStoredQueueWithoutRewritingIt) {
  PersistedCloudUploadQueue stored;
  stored.pending_sample_ids = {" smp_a ", "smp_a", "smp..b", "smp_s", "smp_c"};
  stored.synced_sample_ids = {"smp_s"};
  stored.sample_retry_counts = {{"smp_a", 2}, {"smp_c", 0}, {"smp_s", 1}};
  stored.last_upload_error = " \t\x01 ";
  write_queue(stored);
  const std::string before = snapshot_tree(root())["cloud-upload-queue.json"];
  auto hub = open();
  const PersistedCloudUploadQueue& queue = hub->inner().cloud_queue;
  EXPECT_EQ(list(queue.pending_sample_ids), (std::vector<std::string>{"smp_a", "smp_c"}));
  EXPECT_EQ(queue.sample_retry_counts, (std::map<std::string, std::uint32_t>{{"smp_a", 2}}));
  EXPECT_FALSE(queue.last_upload_error);
  EXPECT_EQ(snapshot_tree(root())["cloud-upload-queue.json"], before);
}

TEST_F(HitlHubStartup, KeepsTheNewest3600PendingIds) {
  PersistedCloudUploadQueue stored;
  // The inclusive bound makes 3601 ids, one over the limit. The oldest, smp_0, falls out together
  // with its retry count, and the dropped total goes from 5 to 6.
  for (int i = 0; i <= 3600; ++i) stored.pending_sample_ids.push_back("smp_" + std::to_string(i));
  stored.sample_retry_counts = {{"smp_0", 1}, {"smp_9", 1}};
  stored.dropped_pending_count = 5;
  write_queue(stored);
  auto hub = open();
  const PersistedCloudUploadQueue& queue = hub->inner().cloud_queue;
  ASSERT_EQ(queue.pending_sample_ids.size(), 3600u);
  EXPECT_EQ(queue.pending_sample_ids.front(), "smp_1");
  EXPECT_EQ(queue.sample_retry_counts, (std::map<std::string, std::uint32_t>{{"smp_9", 1}}));
  EXPECT_EQ(queue.dropped_pending_count, 6u);
}

// With 61 sessions one has to go. Start times rise with the number, so session 0 is the oldest,
// yet a newer session whose samples are all synced or rejected is evicted before an older one
// still waiting for upload. Losing a waiting sample is counted in evicted_unsynced_count.
TEST_F(HitlHubStartup, EvictsBeyondSixtySessionsSettledOnesFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> synced;
    std::vector<std::string> rejected;
    std::string evicted;
    bool rewritten;
    std::uint64_t evicted_unsynced;
  };
  // Session i holds sample "smp_<i>"; session 1 also "smp_1b".
  const std::vector<Case> cases = {
      {"all synced", {}, {}, "hitl_sess_0", false, 0},
      // Its rejected id leaves the refused list with it.
      {"oldest unsynced, second settled", {"smp_1"}, {"smp_1b"}, "hitl_sess_1", true, 0},
      {"nothing settled", {}, {}, "hitl_sess_0", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("hitl-evict");
    const fs::path data_dir = dir.path() / "data";
    PersistedCloudUploadQueue stored;
    for (int i = 0; i < 61; ++i) {
      std::vector<std::string> ids = {"smp_" + std::to_string(i)};
      if (i == 1) ids.push_back("smp_1b");
      write_hitl_session(data_dir, "hitl_sess_" + std::to_string(i), 1000 + i, ids);
      // The case name picks the stored queue; wrapping it in std::string compares the text, not
      // the pointers. In the second case session 1 is skipped here, since the case's own lists put
      // smp_1 among the synced and smp_1b among the rejected ids.
      if (std::string(c.name) == "all synced")
        for (const auto& id : ids) stored.synced_sample_ids.push_back(id);
      else if (std::string(c.name) == "nothing settled")
        for (const auto& id : ids) stored.pending_sample_ids.push_back(id);
      else if (i != 1)
        for (const auto& id : ids) stored.pending_sample_ids.push_back(id);
    }
    for (const auto& id : c.synced) stored.synced_sample_ids.push_back(id);
    for (const auto& id : c.rejected) stored.rejected_sample_ids.push_back(id);
    const fs::path queue_file = hitl_root(data_dir) / "cloud-upload-queue.json";
    write_test_file(queue_file, write_cloud_upload_queue_file(stored));
    const std::string before = snapshot_tree(hitl_root(data_dir))["cloud-upload-queue.json"];

    auto hub = HitlFlywheelHub::create(data_dir);
    const HitlFlywheelInner& inner = hub->inner();
    ASSERT_EQ(inner.sessions.size(), 60u);
    for (const auto& s : inner.sessions) EXPECT_NE(s.session_id, c.evicted);
    EXPECT_FALSE(fs::exists(hitl_root(data_dir) / "sessions" / c.evicted));
    const std::string after = snapshot_tree(hitl_root(data_dir))["cloud-upload-queue.json"];
    EXPECT_EQ(after != before, c.rewritten);
    EXPECT_EQ(inner.cloud_queue.evicted_unsynced_count, c.evicted_unsynced);
    if (c.evicted_unsynced > 0) {
      EXPECT_EQ(inner.cloud_queue.pending_sample_ids.size(), 61u);  // 62 ids, one evicted
      EXPECT_EQ(inner.cloud_queue.pending_sample_ids.front(), "smp_1");
    }
  }
}

TEST_F(HitlHubStartup, EvictingALinkedSessionRemovesTheLinkNotItsTarget) {
  const fs::path outside = dir_.path() / "outside";
  // The linked session starts at 1000 and the 60 real ones from 1001 on, so the link is the oldest
  // of 61 and the one evicted.
  write_hitl_session(dir_.path() / "elsewhere", "hitl_sess_0", 1000, {});
  fs::rename(hitl_root(dir_.path() / "elsewhere") / "sessions" / "hitl_sess_0", outside);
  fs::create_directories(root() / "sessions");
  fs::create_directory_symlink(outside, root() / "sessions" / "hitl_sess_0");
  for (int i = 1; i <= 60; ++i)
    write_hitl_session(data(), "hitl_sess_" + std::to_string(i), 1000 + i, {});
  auto hub = open();
  EXPECT_EQ(hub->inner().sessions.size(), 60u);
  // symlink_status looks at the link itself. A plain exists() follows links and would also report
  // false for a link left behind with its target deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "sessions" / "hitl_sess_0")));
  EXPECT_TRUE(fs::exists(outside / "session.json"));
}

// A file cannot be renamed over a directory, so saving the queue rebuilt for smp_a fails at the
// rename. The hub still opens and records the failure instead of refusing to start.
TEST_F(HitlHubStartup, AFolderInPlaceOfTheQueueFileLeavesTheStoreDegraded) {
  write_hitl_session(data(), "hitl_sess_1", 1000, {"smp_a"});
  fs::create_directories(queue_path());
  auto hub = open();
  const HitlFlywheelInner& inner = hub->inner();
  EXPECT_TRUE(inner.queue_storage_degraded);
  ASSERT_TRUE(inner.last_storage_error);
  EXPECT_TRUE(inner.last_storage_error->starts_with("atomic rename failed: "))
      << *inner.last_storage_error;
  // The queue in memory stays the one on disk (none), and the folder stays.
  EXPECT_TRUE(inner.cloud_queue.pending_sample_ids.empty());
  EXPECT_TRUE(fs::is_directory(queue_path()));
}

TEST_F(HitlHubStartup, UnparsableActiveLearningFileIsSetAsideBeforeDefaults) {
  write_test_file(root() / "active-learning-state.json", "{\"config\": ");
  auto hub = open();
  EXPECT_EQ(hub->inner().active_learning.config, HitlActiveLearningConfig{});
  EXPECT_TRUE(has_set_aside("active-learning-state.json"));
  EXPECT_FALSE(fs::exists(root() / "active-learning-state.json"));
}

// A state file that exists but cannot be opened must not be taken for a missing one, or the next
// save would overwrite good data. The old bytes have to survive under a ".corrupt-" name.
TEST_F(HitlHubStartup, StateFilesThatCannotBeOpenedAreSetAsideBeforeTheNextSave) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe: with no descriptor
  // to spare it reports the hub's own objects as bad.
  GTEST_SKIP() << "needs a run without the sanitizer runtime";
#endif
  write_hitl_session(data(), "hitl_sess_1", 1000, {"smp_a"});
  PersistedCloudUploadQueue stored;
  stored.synced_sample_ids = {"smp_a"};
  write_queue(stored);
  ActiveLearningState learned;
  learned.config.prompt_interval_sec = 77;
  write_test_file(root() / "active-learning-state.json", write_active_learning_file(learned));
  const std::map<std::string, std::string> before = snapshot_tree(root());

  // The child opens the store with no descriptor to spare, then saves both
  // files with the limit restored.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is lowered in a child process so that the test runner keeps its descriptors. The
  // outcome travels in the exit code, and _exit runs no destructors, so the child does not destroy
  // its copy of dir_ while the parent still needs the directory.
  if (child == 0) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // open returns the lowest free descriptor number, so all numbers below it are taken. If that
    // is 6, a soft limit of 6 allows only 0 to 5, and the next open in this process fails.
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    auto hub = open();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const bool saved_queue =
        hub->commit_cloud_upload_queue(hub->inner().cloud_queue.clone()).has_value();
    const bool saved_learning = hub->persist_active_learning().has_value();
    ::_exit(saved_queue && saved_learning ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::map<std::string, std::string> after = snapshot_tree(root());
  for (const char* name : {"cloud-upload-queue.json", "active-learning-state.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has_set_aside(name));
    // A set-aside name alone is not enough: one such file must hold exactly the bytes the state
    // file had before the child ran.
    bool kept = false;
    for (const auto& [path, bytes] : after)
      kept =
          kept || (path.starts_with(std::string(name) + ".corrupt-") && bytes == before.at(name));
    EXPECT_TRUE(kept);
  }
}

// History is read across two files, oldest records first: fb_200 to fb_299 come from the tail of
// the rotated file and fb_300 to fb_499 from the current one, 300 in all.
TEST_F(HitlHubStartup, LoadsTheNewestJournalRecords) {
  HitlFieldFeedbackRecord record;
  record.privacy_tier = "results_only_zero_pii";
  record.correction_code = "other";
  // Rotated lines of 10,400 bytes: the 1 MiB tail window holds the last 100
  // whole ones after dropping its cut first line.
  auto lines = [&](int from, int count, std::size_t line_bytes) {
    std::string text;
    for (int i = from; i < from + count; ++i) {
      record.feedback_id = "fb_" + std::to_string(i);
      record.note.reset();
      std::string line = write_field_feedback_line(record);
      if (line_bytes > 0) {
        // The length without a note determines the padding. line_bytes has to exceed that length
        // by at least 3, since the subtraction is unsigned; 0 skips the padding.
        record.note = std::string(line_bytes - 1 - line.size() - 2, 'n');
        line = write_field_feedback_line(record);
      }
      text += line + "\n";
      // Each file gets a broken line and a blank one after its second record. In the current file
      // they sit between fb_301 and fb_302 and have to be skipped without ending the read.
      if (i == from + 1) text += "{not json\n\n";
    }
    return text;
  };
  const fs::path feedback = root() / "field-feedback.jsonl";
  write_test_file(rotated_jsonl_path(feedback), lines(0, 300, 10'400));
  write_test_file(feedback, lines(300, 200, 0));
  std::string reports;
  // These 61 reports and the array [1,2] are valid JSON, while the line with trailing text is
  // dropped. Of the 62 the last 60 are kept, so the list begins at reg_2 and ends with the array.
  for (int i = 0; i < 61; ++i) reports += "{\"reportId\":\"reg_" + std::to_string(i) + "\"}\n";
  reports += "[1,2]\n{\"reportId\":\"x\"} trailing\n";
  write_test_file(root() / "regression-reports.jsonl", reports);

  auto hub = open();
  const HitlFlywheelInner& inner = hub->inner();
  ASSERT_EQ(inner.field_feedback.size(), 300u);
  EXPECT_EQ(inner.field_feedback.front().feedback_id, "fb_200");
  EXPECT_EQ(inner.field_feedback[100].feedback_id, "fb_300");
  EXPECT_EQ(inner.field_feedback.back().feedback_id, "fb_499");
  ASSERT_EQ(inner.regression_reports.size(), 60u);
  EXPECT_EQ(inner.regression_reports.front()["reportId"], "reg_2");
  EXPECT_EQ(inner.regression_reports.back(), Json::array({1, 2}));
}

// A leftover is removed only when its name ends in ".tmp." with two numbers and it is old. The
// last two kept files are aged as well, so only their names protect them, while the first has a
// matching name and is protected by its fresh time.
TEST_F(HitlHubStartup, RemovesItsOwnStaleTemporaryFilesOnly) {
  write_hitl_session(data(), "hitl_sess_1", 1000, {"smp_a"});
  const fs::path session = root() / "sessions" / "hitl_sess_1";
  const std::vector<fs::path> stale = {root() / ".cloud-upload-queue.json.tmp.12.3",
                                       session / ".session.json.tmp.12.4",
                                       session / "frames" / ".smp_a_cam1.jpg.tmp.12.5",
                                       root() / "field-optin-frames" / ".fb_1_cam1.jpg.tmp.9.1"};
  const std::vector<fs::path> kept = {root() / ".fresh.json.tmp.12.6", root() / ".notes.tmp",
                                      session / "frames" / ".x.tmp.a.1"};
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  for (const fs::path& p : stale) {
    write_test_file(p, "x");
    fs::last_write_time(p, old);
  }
  for (const fs::path& p : kept) {
    write_test_file(p, "x");
    if (p.filename() != ".fresh.json.tmp.12.6") fs::last_write_time(p, old);
  }
  open();
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// These files are old and named like leftovers, so only the links in between protect them: cleanup
// must not follow a link out of the store.
TEST_F(HitlHubStartup, LeavesTemporaryNamesBehindLinksAlone) {
  write_hitl_session(data(), "hitl_sess_1", 1000, {});
  const fs::path outside = dir_.path() / "outside";
  const std::vector<fs::path> kept = {
      outside / ".report.tmp.1.2", outside / "frames" / ".photo.tmp.3.4",
      outside / "own-frames" / ".photo.tmp.5.6", outside / "optin" / ".fb_1_cam1.jpg.tmp.7.8"};
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  for (const fs::path& p : kept) {
    write_test_file(p, "x");
    fs::last_write_time(p, old);
  }
  // A linked session, a real session with linked frames, a linked opt-in folder.
  fs::create_directory_symlink(outside, root() / "sessions" / "linked");
  fs::remove_all(root() / "sessions" / "hitl_sess_1" / "frames");
  fs::create_directory_symlink(outside / "own-frames",
                               root() / "sessions" / "hitl_sess_1" / "frames");
  fs::create_directory_symlink(outside / "optin", root() / "field-optin-frames");
  open();
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// An id is the prefix, the time and a random part, joined by underscores. If the random source
// fails, the counter is raised and takes that place in hex with at least eight digits, so 1
// becomes 00000001.
TEST(HitlNextId, DrawsRandomPartsAndFallsBackToTheCounter) {
  HitlFlywheelInner inner;
  int calls = 0;
  inner.random_hex = [&](std::size_t n) -> Result<std::string> {
    EXPECT_EQ(n, 4u);
    return ++calls == 1 ? std::string("0a1b2c3d") : std::string("ffffffff");
  };
  EXPECT_EQ(inner.next_id("fb", 77), "fb_77_0a1b2c3d");
  EXPECT_EQ(inner.next_id("fb", 77), "fb_77_ffffffff");
  HitlFlywheelInner failing;
  failing.random_hex = [](std::size_t) -> Result<std::string> { return fail("open /dev/urandom"); };
  EXPECT_EQ(failing.next_id("smp", 5), "smp_5_00000001");
  EXPECT_EQ(failing.next_id("smp", 5), "smp_5_00000002");
  // The first call raises the counter to its maximum, and the second leaves it there: it stops at
  // the top instead of wrapping round to 0.
  failing.id_counter = 0xfffffffffffffffe;
  EXPECT_EQ(failing.next_id("reg", 1), "reg_1_ffffffffffffffff");
  EXPECT_EQ(failing.next_id("reg", 1), "reg_1_ffffffffffffffff");
  // The system's source gives 8 lowercase hex digits.
  HitlFlywheelInner system;
  const std::string id = system.next_id("hitl_sess", 9);
  ASSERT_EQ(id.size(), std::string("hitl_sess_9_").size() + 8);
  // Index 12 is the length of "hitl_sess_9_", so the search covers just the random part.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 12), std::string::npos);
}

}  // namespace
}  // namespace sorvik::lab
