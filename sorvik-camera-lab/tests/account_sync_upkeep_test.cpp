/*
 * These tests run single upkeep cycles against a local TLS server that records the requests it
 * gets, with a clock the tests move and an auth file on disk. A test writes pending account work
 * and outbox items, runs the cycle, then checks which requests went out and what is left in the
 * file. Request counts add up over a test, so later checks expect running totals or compare with a
 * count taken earlier. The last test needs no server: it checks the rule for when a HITL upload is
 * due.
 */
#include "server/account_sync_upkeep.hpp"

#include <gtest/gtest.h>

#include "auth_hub_support.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/offline_sync_flush.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

class UpkeepCycle : public AuthRoutes {
 protected:
  UpkeepCycle() {
    // The hub shares the fixture's clock, so advancing that clock also runs down the outbox
    // back-off.
    state_->offline_sync =
        std::make_shared<OfflineSyncHub>(state_->runtime_paths.lab_sessions_dir, clock_);
    state_->cloud_beta = std::make_shared<CloudBetaConfigCell>(
        CloudBetaConfig{.cloud_base_url = kCloudBase, .beta_ingest_key = "k"});
    flush_.transport.cloud = cloud_.transport();
    // Account calls succeed and deliveries fail by default, so a cycle that flushes leaves its
    // item queued and starts a back-off.
    reply_by_path(200, 500);
  }
  void cycle() { run_account_sync_upkeep_cycle(*state_, flush_); }
  void reply_by_path(int account_status, int ingest_status) {
    cloud_.handle([=](const TlsTestRequest& r) {
      const bool account =
          r.head.starts_with("POST /api/v1/auth/") || r.head.starts_with("GET /api/v1/auth/");
      return TlsTestReply{TlsTestServer::reply(account ? account_status : ingest_status, "{}")};
    });
  }
  std::size_t sent(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests()) n += r.head.starts_with(prefix);
    return n;
  }
  // Counts by subtraction: whatever is outside the two auth prefixes is a delivery. Keep these
  // prefixes in step with those in reply_by_path.
  std::size_t ingests() const {
    return cloud_.requests().size() - sent("POST /api/v1/auth/") - sent("GET /api/v1/auth/");
  }
  void enqueue(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(state_->offline_sync->enqueue("computer_study_grade", "k" + std::to_string(i),
                                                "item", Json{{"n", i}}));
  }
  // Entries are queued 1 ms apart. The id's last digit is i % 10, so in a list of 12 the last two
  // share ids with the first two, while the tokens stay distinct.
  Json revocations(int n, std::uint64_t queued_at = kAuthNow) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
      list.push_back(revocation_json("tok_" + std::to_string(i), queued_at + i,
                                     "rev_" + std::string(15, '0') + std::to_string(i % 10)));
    return list;
  }
  Json auth_on_disk() const { return parse_json_strict(read_text(auth_file())).value(); }

  OfflineFlushContext flush_;
};

// Every kind of work is pending here, so silence can only come from the offline switch.
TEST_F(UpkeepCycle, SimulatedOfflineSendsNothing) {
  Json file = auth_file_json(session_json("tok_old", kAuthNow - 7 * 3'600'000), revocations(2));
  file["pendingLocaleSync"] = {{"userId", "u1"}, {"locale", "vi"}, {"updatedAtMs", 1}};
  write_auth(file);
  enqueue(1);
  set_offline(true);
  // Taken after the setup has written its files; the comparison then shows that the cycle did not
  // even count an attempt.
  const auto before = snapshot_tree(state_->runtime_paths.data_dir);
  cycle();
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(snapshot_tree(state_->runtime_paths.data_dir), before);
}

TEST_F(UpkeepCycle, AccountStepsInOrderThenTheOutbox) {
  Json file = auth_file_json(session_json("tok_old", kAuthNow - 7 * 3'600'000), revocations(1));
  file["pendingLocaleSync"] = {{"userId", "u1"}, {"locale", "vi"}, {"updatedAtMs", 1}};
  write_auth(file);
  enqueue(1);
  cycle();
  const auto requests = cloud_.requests();
  // Logout, preferences, me and one delivery make four.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /api/v1/auth/logout"));
  EXPECT_TRUE(requests[1].head.starts_with("POST /api/v1/auth/preferences"));
  EXPECT_TRUE(requests[2].head.starts_with("GET /api/v1/auth/me"));
  EXPECT_EQ(ingests(), 1u);

  // Automatic sync off: the account steps still run, no flush does.
  ASSERT_TRUE(
      state_->offline_sync->update_config(OfflineSyncConfigPatch{.auto_sync_enabled = false}));
  write_auth(auth_file_json(nullptr, revocations(1)));
  // The delivery above got a 500, so its item is still queued. An hour outlasts the back-off,
  // leaving the switched-off setting as the only thing that holds the flush.
  clock_->advance(3600s);
  cycle();
  EXPECT_EQ(sent("POST /api/v1/auth/logout"), 2u);
  EXPECT_EQ(ingests(), 1u);
}

TEST_F(UpkeepCycle, RevocationsGoEightAtATime) {
  write_auth(auth_file_json(nullptr, revocations(12)));
  cycle();
  EXPECT_EQ(sent("POST /api/v1/auth/logout"), 8u);
  EXPECT_EQ(auth_on_disk()["pendingRevocations"].size(), 4u);
  cycle();
  EXPECT_EQ(sent("POST /api/v1/auth/logout"), 12u);
  EXPECT_TRUE(auth_on_disk()["pendingRevocations"].empty());
}

TEST_F(UpkeepCycle, RevocationOutcomes) {
  struct Case {
    int status;
    bool removed;
  };
  for (const Case& c :
       {Case{200, true}, Case{204, true}, Case{401, true}, Case{500, false}, Case{403, false}}) {
    SCOPED_TRACE(c.status);
    // A fresh file for each status, so attempts starts again and a kept entry reads exactly 1.
    write_auth(auth_file_json(nullptr, revocations(1)));
    reply_by_path(c.status, 500);
    cycle();
    const Json queue = auth_on_disk()["pendingRevocations"];
    ASSERT_EQ(queue.size(), c.removed ? 0u : 1u);
    if (!c.removed) {
      EXPECT_EQ(queue[0]["attempts"], 1);
    }
  }

  // Without a service address nothing is sent, yet entries that turn 30
  // days old are pruned.
  Json list = revocations(1, kAuthNow - 30ull * 24 * 3'600'000 + 10'000);
  list.push_back(revocation_json("tok_fresh", kAuthNow, "rev_00000000000000ff"));
  write_test_file(auth_file(), dump_json_pretty(auth_file_json(nullptr, list)));
  rebuild_hub("");
  // The first entry was queued 10 s short of 30 days before kAuthNow; 20 s more takes it 10 s past
  // the limit.
  clock_->advance(20s);
  const std::size_t before = cloud_.requests().size();
  cycle();
  EXPECT_EQ(cloud_.requests().size(), before);
  const Json queue = auth_on_disk()["pendingRevocations"];
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["tokenForRevoke"], "tok_fresh");
}

TEST_F(UpkeepCycle, OutboxWaitsOutItsBackOff) {
  enqueue(3);
  // Three failed deliveries: 15, 30, then 60 s of back-off.
  for (int i = 0; i < 3; ++i) (void)flush_offline_sync_for_state(*state_, true, flush_);
  // The clock stood still during the three flushes, so the back-off did not hold these direct
  // calls.
  ASSERT_EQ(state_->offline_sync->status_snapshot(0)["backoffSec"], 60);
  const std::size_t before = ingests();
  clock_->advance(20s);
  cycle();
  EXPECT_EQ(ingests(), before);
  // 20 + 41 = 61 s, just past the 60 s wait.
  clock_->advance(41s);
  cycle();
  EXPECT_GT(ingests(), before);
}

TEST(UpkeepHitlRule, DueTable) {
  struct Case {
    Json status;
    std::uint64_t now;
    bool due;
  };
  // Samples must be pending or storage degraded. After an upload error the next try waits 30 s
  // from the last attempt, inclusive: 80,000 + 30,000 is due at 110,000 but not at 109,999. An
  // empty error brings no wait, an attempt time given as text does not count as 80,000, and one
  // later than now still means waiting.
  const std::vector<Case> cases = {
      {Json::array(), 0, false},
      {{{"pendingCloudSamples", 0}}, 0, false},
      {{{"pendingCloudSamples", -2}, {"storageDegraded", false}}, 0, false},
      {{{"pendingCloudSamples", 3}}, 0, true},
      {{{"storageDegraded", true}}, 0, true},
      {{{"pendingCloudSamples", 1}, {"lastUploadError", ""}, {"lastAttemptAtMs", 90}}, 100, true},
      {{{"pendingCloudSamples", 1}, {"lastUploadError", "x"}, {"lastAttemptAtMs", 80'000}},
       109'999,
       false},
      {{{"pendingCloudSamples", 1}, {"lastUploadError", "x"}, {"lastAttemptAtMs", 80'000}},
       110'000,
       true},
      {{{"pendingCloudSamples", 1}, {"lastUploadError", "x"}, {"lastAttemptAtMs", "80000"}},
       30'000,
       true},
      {{{"pendingCloudSamples", 1}, {"lastUploadError", "x"}, {"lastAttemptAtMs", 200'000}},
       100'000,
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(hitl_cloud_flush_due(c.status, c.now), c.due) << c.status;
}

}  // namespace
}  // namespace sorvik::lab
