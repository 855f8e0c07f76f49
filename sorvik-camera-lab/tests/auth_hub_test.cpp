#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "auth_hub/auth_cloud.hpp"
#include "auth_hub/desktop_auth_hub.hpp"
#include "auth_hub_support.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace testing;

class AuthHub : public ::testing::Test {
 protected:
  std::unique_ptr<DesktopAuthHub> hub(std::string_view base = kCloudBase,
                                      std::string_view install = "inst_1",
                                      std::string_view label = "Desk") {
    return std::make_unique<DesktopAuthHub>(dirs_.lab(), dirs_.cloud(), base, install, label,
                                            clock_);
  }

  AuthDirs dirs_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kAuthNow);
};

TEST(AuthStatus, StateTableAtItsEdges) {
  constexpr std::uint64_t now = kAuthNow;
  struct Case {
    std::string name;
    std::uint64_t age_ms;
    bool offline;
    std::uint64_t expires_at_ms;
    std::string state;
    bool signed_in;
    bool needs_verify;
    std::optional<std::uint64_t> grace;
  };
  const std::vector<Case> cases = {
      {"fresh", 0, false, 0, "online_verified", true, false, std::nullopt},
      {"just under 6 h", 21'599'999, false, 0, "online_verified", true, false, std::nullopt},
      {"6 h", 21'600'000, false, 0, "online_verified", true, true, std::nullopt},
      {"72 h", 259'200'000, false, 0, "online_verified", true, true, std::nullopt},
      {"72 h + 1 ms", 259'200'001, false, 0, "reverify_due", true, true, std::nullopt},
      {"expiry now", 0, false, now, "session_expired", false, false, std::nullopt},
      {"expiry next ms", 0, false, now + 1, "online_verified", true, false, std::nullopt},
      {"offline fresh", 0, true, 0, "offline_cached_grace", true, true, 259'200},
      {"offline 1 s left", 259'199'001, true, 0, "offline_cached_grace", true, true, 1},
      {"offline at 72 h", 259'200'000, true, 0, "offline_cached_grace", true, true, 0},
      {"offline past 72 h", 259'200'001, true, 0, "session_expired", false, true, 0},
      {"expired offline", 0, true, now, "session_expired", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    StoredAuthState auth;
    auth.active_session =
        decode_record<StoredAuthSession>(session_json("tok", now - c.age_ms, c.offline)).value();
    auth.active_session->expires_at_ms = c.expires_at_ms;
    const AuthStatusPayload p = build_auth_status(auth, StoredUiPreferences{}, kCloudBase, now);
    EXPECT_EQ(p.auth_state, c.state) << c.name;
    EXPECT_EQ(p.signed_in, c.signed_in) << c.name;
    EXPECT_TRUE(p.has_stored_session) << c.name;
    EXPECT_EQ(p.needs_remote_verify, c.needs_verify) << c.name;
    EXPECT_EQ(p.offline_grace_remaining_secs, c.grace) << c.name;
    EXPECT_EQ(p.session_id, "sess_1") << c.name;
  }

  // A verification time ahead of the clock counts as age 0.
  StoredAuthState ahead;
  ahead.active_session =
      decode_record<StoredAuthSession>(session_json("tok", now + 5000, true)).value();
  EXPECT_EQ(build_auth_status(ahead, {}, "", now).offline_grace_remaining_secs, 259'200u);

  const AuthStatusPayload out =
      build_auth_status(StoredAuthState{}, StoredUiPreferences{}, "", now);
  EXPECT_EQ(
      dump_json(OrderedJson(out)),
      R"({"ok":true,"signedIn":false,"hasStoredSession":false,"needsRemoteVerify":false,)"
      R"("authState":"signed_out","offlineGraceRemainingSecs":null,"pendingRevocationsCount":0,)"
      R"("localeSyncPending":false,"cloudHubUrl":"","sessionId":null,"expiresAtMs":null,)"
      R"("lastVerifiedAtMs":null,"user":null,"preferredLocale":"en","learnerComplexity":"simple",)"
      R"("speechOverlapPolicy":"smart_coalesce","lastError":null})");
}

TEST(AuthStatus, LocaleSyncPendingWhenTheAccountLanguageDiffers) {
  StoredAuthState auth;
  auth.active_session = decode_record<StoredAuthSession>(session_json("tok")).value();
  auth.active_session->user.preferred_locale = "vi";
  StoredUiPreferences ui;
  EXPECT_TRUE(build_auth_status(auth, ui, "", kAuthNow).locale_sync_pending);
  ui.locale = "vi-VN";
  EXPECT_FALSE(build_auth_status(auth, ui, "", kAuthNow).locale_sync_pending);
  auth.pending_locale_sync = PendingLocaleSync{"u1", "vi", 1};
  EXPECT_TRUE(build_auth_status(auth, ui, "", kAuthNow).locale_sync_pending);
  // An expired session is not signed in: only a pending sync counts.
  auth.pending_locale_sync.reset();
  auth.active_session->user.preferred_locale = "en";
  auth.active_session->expires_at_ms = kAuthNow;
  EXPECT_FALSE(build_auth_status(auth, ui, "", kAuthNow).locale_sync_pending);
}

TEST_F(AuthHub, LoadingSanitisesTheStoredState) {
  const std::uint64_t now = kAuthNow;
  Json many = Json::array();
  for (int i = 0; i < 150; ++i)
    many.push_back(revocation_json("t" + std::to_string(i), now, "rev_" + std::to_string(i)));
  Json edge = Json::array(
      {revocation_json("exact", now - 2'592'000'000), revocation_json("stale", now - 2'592'000'001),
       revocation_json("   ", now), Json{{"tokenForRevoke", "no-id"}, {"queuedAtMs", now}}});
  Json offline_key = session_json("tok");
  offline_key.erase("lastVerifyFailedOffline");
  offline_key["lastCheckOffline"] = true;
  Json other_user = auth_file_json(session_json("tok"));
  other_user["pendingLocaleSync"] = {{"userId", "u2"}, {"locale", "vi"}, {"updatedAtMs", 1}};
  Json own_user = auth_file_json(session_json("tok"));
  own_user["pendingLocaleSync"] = {{"userId", "u1"}, {"locale", "vi-VN"}, {"updatedAtMs", 1}};
  Json messy_error = auth_file_json();
  messy_error["lastError"] = "  a\tb\n  c  ";
  Json control_error = auth_file_json();
  control_error["lastError"] = "\x01\x02\t";

  struct Case {
    std::string name;
    Json file;
    std::function<void(const StoredAuthState&)> check;
  };
  const std::vector<Case> cases = {
      {"blank token", auth_file_json(session_json("  \t ")),
       [](const StoredAuthState& s) { EXPECT_FALSE(s.active_session); }},
      {"150 revocations", auth_file_json(nullptr, many),
       [](const StoredAuthState& s) {
         ASSERT_EQ(s.pending_revocations.size(), 100u);
         EXPECT_EQ(s.pending_revocations.front().token_for_revoke, "t50");
         EXPECT_EQ(s.pending_revocations.back().token_for_revoke, "t149");
       }},
      {"ages, blanks and ids", auth_file_json(nullptr, edge),
       [](const StoredAuthState& s) {
         ASSERT_EQ(s.pending_revocations.size(), 2u);
         EXPECT_EQ(s.pending_revocations[0].token_for_revoke, "exact");
         EXPECT_EQ(s.pending_revocations[1].token_for_revoke, "no-id");
         EXPECT_TRUE(std::regex_match(s.pending_revocations[1].revocation_id,
                                      std::regex("rev_[0-9a-f]{16}")));
       }},
      {"lastCheckOffline", auth_file_json(offline_key),
       [](const StoredAuthState& s) { EXPECT_TRUE(s.active_session->last_verify_failed_offline); }},
      {"another user's pending sync", other_user,
       [](const StoredAuthState& s) { EXPECT_FALSE(s.pending_locale_sync); }},
      {"own pending sync", own_user,
       [](const StoredAuthState& s) {
         ASSERT_TRUE(s.pending_locale_sync);
         EXPECT_EQ(s.pending_locale_sync->locale, "vi");
       }},
      {"messy last error", messy_error,
       [](const StoredAuthState& s) { EXPECT_EQ(s.last_error, "ab c"); }},
      {"control-only last error", control_error,
       [](const StoredAuthState& s) { EXPECT_FALSE(s.last_error); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirs_.write_auth(c.file);
    const std::string before = read_text(dirs_.auth_file());
    c.check(hub()->snapshot().auth);
    EXPECT_EQ(read_text(dirs_.auth_file()), before) << "loading never writes";
  }

  // The old key is written back under its own name at the next commit.
  dirs_.write_auth(auth_file_json(offline_key));
  auto h = hub();
  ASSERT_TRUE(h->seed_local_session_for_probe(ProbeSessionKeyForTests::make(),
                                              decode_record<PublicAuthUser>(user_json()).value()));
  EXPECT_EQ(read_text(dirs_.auth_file()).find("lastCheckOffline"), std::string::npos);
}

TEST_F(AuthHub, LoadingHubFields) {
  struct Case {
    std::string base, install, label;
    std::string want_base, want_install, want_label;
  };
  for (const Case& c : std::vector<Case>{
           {"  https://x.test/api///  ", " ", "", "https://x.test/api", "inst_unknown",
            "Kavrano Sorvik Vare"},
           {"///", "id\n1", "  Lab\tMac ", "", "id1", "LabMac"},
       }) {
    auto h = hub(c.base, c.install, c.label);
    EXPECT_EQ(h->cloud_base_url(), c.want_base);
    EXPECT_EQ(h->install_id(), c.want_install);
    EXPECT_EQ(h->device_label(), c.want_label);
  }
  EXPECT_EQ(resolve_auth_hub_base_url(" https://env.test/ ", "https://cfg.test"),
            "https://env.test");
  EXPECT_EQ(resolve_auth_hub_base_url("//", "https://cfg.test//"), "https://cfg.test");
  EXPECT_EQ(resolve_auth_hub_base_url(std::nullopt, std::nullopt), kBuiltInCloudHubBaseUrl);
  EXPECT_EQ(auth_device_label("Node", " M2 Pro "), "Node (M2 Pro)");
  EXPECT_EQ(auth_device_label("Node", "  "), "Node");
}

TEST_F(AuthHub, UiPreferencesFileReading) {
  struct Case {
    std::string text;
    StoredUiPreferences want;
  };
  const StoredUiPreferences d;
  auto with = [](auto change) {
    StoredUiPreferences p;
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      {R"({"locale":"vi","updatedAtMs":5,"source":"user_picker"})", with([](auto& p) {
         p.locale = "vi", p.updated_at_ms = 5, p.source = "user_picker",
         p.explicit_preference = true;
       })},
      {R"({"locale":"vi","updatedAtMs":0,"source":"user_picker"})",
       with([](auto& p) { p.locale = "vi", p.source = "user_picker"; })},
      {R"({"learner_complexity":"advanced"})", d},
      {R"({"learnerComplexity":" ADVANCED "})",
       with([](auto& p) { p.learner_complexity = "advanced"; })},
      {R"({"learnerComplexity":"expert","speechOverlapPolicy":"Let_Finish","source":" \t "})",
       with([](auto& p) { p.speech_overlap_policy = "let_finish"; })},
      {R"({"locale":"vi","explicitPreference":"yes"})", d},
      {R"(["vi-VN", 7, "user_picker"])", with([](auto& p) {
         p.locale = "vi", p.updated_at_ms = 7, p.source = "user_picker",
         p.explicit_preference = true;
       })},
      {R"(["en",0,"default",false,"simple","smart_coalesce","extra"])", d},
      {R"({"locale":"vi","locale":"en"})", d},
      {"not json", d},
  };
  for (const Case& c : cases) {
    write_test_file(dirs_.prefs_file(), c.text);
    EXPECT_EQ(hub()->snapshot().ui, c.want) << c.text;
  }
}

TEST_F(AuthHub, UnreadableFilesAreKeptAsideBeforeTheFirstWrite) {
  // A repeated key, as a strict reader sees it: the queued token must survive.
  const std::string auth_text =
      R"({"pendingRevocations":[{"tokenForRevoke":"keep-me","queuedAtMs":1}],"updatedAtMs":1,"updatedAtMs":2})";
  write_test_file(dirs_.auth_file(), auth_text);
  write_test_file(dirs_.prefs_file(), R"({"locale":"vi","locale":"en"})");
  auto h = hub();
  EXPECT_TRUE(h->snapshot().auth.pending_revocations.empty());
  EXPECT_EQ(read_text(dirs_.auth_file()), auth_text);

  ASSERT_TRUE(h->logout_queued_offline(false));
  ASSERT_TRUE(h->with_inner([&](AuthHubInner& i) { return h->persist_ui_prefs_locked(i.ui); }));
  for (const auto& [dir, original] :
       {std::pair{dirs_.cloud(), auth_text},
        std::pair{dirs_.lab(), std::string(R"({"locale":"vi","locale":"en"})")}}) {
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos)
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << dir;
    EXPECT_EQ(read_text(aside[0]), original);
    EXPECT_EQ(file_mode(aside[0]), 0600u);
  }
  // Only once: the next write replaces the file we wrote ourselves.
  ASSERT_TRUE(h->logout_queued_offline(false));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dirs_.cloud())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u);
}

TEST_F(AuthHub, PendingLocaleNewerThanThePreferencesIsRecoveredAtStart) {
  Json file = auth_file_json(session_json("tok"));
  file["pendingLocaleSync"] = {{"userId", "u1"}, {"locale", "vi_VN"}, {"updatedAtMs", 50}};
  dirs_.write_auth(file);
  write_test_file(
      dirs_.prefs_file(),
      R"({"locale":"en","updatedAtMs":40,"source":"user_picker","learnerComplexity":"advanced"})");
  const StoredUiPreferences ui = hub()->snapshot().ui;
  EXPECT_EQ(ui.locale, "vi");
  EXPECT_EQ(ui.source, "pending_locale_recovery");
  EXPECT_EQ(ui.updated_at_ms, 50u);
  EXPECT_TRUE(ui.explicit_preference);
  EXPECT_EQ(ui.learner_complexity, "advanced");
  EXPECT_EQ(read_text(dirs_.prefs_file()), serialize_ui_preferences(ui));

  // Not newer: nothing changes.
  write_test_file(dirs_.prefs_file(), R"({"locale":"en","updatedAtMs":50})");
  EXPECT_EQ(hub()->snapshot().ui.locale, "en");
}

TEST_F(AuthHub, CommitsArePrivateAtomicAndAllOrNothing) {
  dirs_.write_auth(auth_file_json(session_json("tok_a")));
  auto h = hub();
  ASSERT_TRUE(h->logout_queued_offline(false));
  EXPECT_EQ(file_mode(dirs_.auth_file()), 0600u);
  EXPECT_EQ(file_mode(dirs_.cloud()), 0700u);
  for (const auto& e : fs::directory_iterator(dirs_.cloud()))
    EXPECT_EQ(e.path().filename(), kAuthSessionFileName) << "no temporary file is left";
  const std::string text = read_text(dirs_.auth_file());
  EXPECT_EQ(text, serialize_auth_state(h->snapshot().auth));
  EXPECT_TRUE(text.starts_with("{\n  \"activeSession\": null,\n  \"pendingRevocations\": ["));
  EXPECT_FALSE(text.ends_with("\n"));

  // A regular file where the cloud folder should be: the commit fails whole.
  AuthDirs blocked;
  write_test_file(blocked.cloud(), "not a folder");
  auto b = std::make_unique<DesktopAuthHub>(blocked.lab(), blocked.cloud(), kCloudBase, "i", "d",
                                            clock_);
  EXPECT_FALSE(b->seed_local_session_for_probe(ProbeSessionKeyForTests::make(),
                                               decode_record<PublicAuthUser>(user_json()).value()));
  EXPECT_FALSE(b->status().has_stored_session);
  auto refused = b->logout_queued_offline(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().code, "persistence_error");
  EXPECT_TRUE(refused.error().message.starts_with("Failed to persist logout state: "));
  EXPECT_LE(refused.error().message.size(),
            std::string("Failed to persist logout state: ").size() + 180);
  EXPECT_EQ(read_text(blocked.cloud()), "not a folder");
}

TEST_F(AuthHub, FailedSignOutCommitKeepsTheSessionAndQueuesNothing) {
  dirs_.write_auth(auth_file_json(session_json("tok_a")));
  auto h = hub();
  // A folder where the temporary file would go cannot be written through.
  fs::remove(dirs_.auth_file());
  fs::create_directories(dirs_.auth_file());
  auto refused = h->logout_queued_offline(true);
  ASSERT_FALSE(refused);
  const AuthStatusPayload s = h->status();
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.pending_revocations_count, 0u);
  EXPECT_EQ(h->snapshot().auth.active_session->session_token, "tok_a");
}

TEST_F(AuthHub, KilledInALoopOfCommitsLeavesTheOldOrTheNewState) {
  const PublicAuthUser user = decode_record<PublicAuthUser>(user_json()).value();
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto h = hub();
      for (std::uint64_t i = 0;; ++i) {
        clock_->advance(std::chrono::milliseconds(1));
        if (i % 2 == 0)
          (void)h->seed_local_session_for_probe(ProbeSessionKeyForTests::make(), user);
        else
          (void)h->logout_queued_offline(false);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!fs::exists(dirs_.auth_file())) continue;
    auto loaded = read_auth_state(read_text(dirs_.auth_file()));
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().chain();
  }
}

TEST_F(AuthHub, StaleTemporariesOfKilledWritersAreRemovedAtLoading) {
  const fs::path old_temp = dirs_.cloud() / ".auth-session.json.tmp.41.0123456789ab";
  const fs::path fresh_temp = dirs_.cloud() / ".auth-session.json.tmp.42.0123456789ab";
  const fs::path other = dirs_.cloud() / ".other.json.tmp.41.0123456789ab";
  for (const fs::path* p : {&old_temp, &fresh_temp, &other})
    write_test_file(*p, R"({"sessionToken":"t"})");
  for (const fs::path* p : {&old_temp, &other}) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p->c_str(), times, 0), 0);
  }
  hub();
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(fresh_temp)) << "another writer may still be using it";
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(AuthHub, SignOutReusesTheQueuedEntryOfItsToken) {
  struct Case {
    bool entry_all_devices;
    bool request_all_devices;
    bool new_id;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, false}, {true, false, false}, {false, true, true}, {true, true, false}}) {
    Json queue =
        Json::array({revocation_json("tok_a", kAuthNow - 1000, "rev_aaaaaaaaaaaaaaaa", 3)});
    queue[0]["allDevices"] = c.entry_all_devices;
    dirs_.write_auth(auth_file_json(session_json(" tok_a "), queue));
    auto h = hub();
    clock_->advance(std::chrono::milliseconds(10));
    auto out = h->detach_session_and_queue_revocation_sync(c.request_all_devices);
    ASSERT_TRUE(out);
    const auto queued = h->snapshot().auth.pending_revocations;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].attempts, 3u);
    EXPECT_EQ(queued[0].queued_at_ms, static_cast<std::uint64_t>(clock_->unix_ms()));
    EXPECT_EQ(queued[0].all_devices, c.entry_all_devices || c.request_all_devices);
    EXPECT_EQ(queued[0].revocation_id != "rev_aaaaaaaaaaaaaaaa", c.new_id);
    ASSERT_TRUE(out->revocation);
    EXPECT_EQ(out->revocation->revocation_id, queued[0].revocation_id);
    EXPECT_EQ(out->revocation->token, "tok_a");
    EXPECT_EQ(out->revocation->token_hash, sorvik_cv::auth_crypto::hash_session_token("tok_a"));
  }
}

TEST_F(AuthHub, OfflineSignOutSurvivesARestart) {
  dirs_.write_auth(auth_file_json(session_json("tok_a")));
  auto h = hub();
  auto out = h->logout_queued_offline(false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->auth_state, "signed_out");
  EXPECT_EQ(out->pending_revocations_count, 1u);
  EXPECT_EQ(dump_json(OrderedJson(*out)).find("tok_a"), std::string::npos);
  EXPECT_EQ(hub()->status().pending_revocations_count, 1u);
  // Signing out again with no session queues nothing more.
  EXPECT_EQ(h->logout_queued_offline(true)->pending_revocations_count, 1u);
}

TEST_F(AuthHub, OfflineFallbackWritesOnceAndOnlyForTheStoredToken) {
  dirs_.write_auth(auth_file_json(session_json("tok_a")));
  auto h = hub();
  const AuthStatusPayload s =
      h->apply_offline_verify_fallback_for_token("tok_a", kAuthNow + 5, "no\nroute");
  EXPECT_EQ(s.auth_state, "offline_cached_grace");
  EXPECT_EQ(s.last_error, "noroute");
  const std::string once = read_text(dirs_.auth_file());
  h->apply_offline_verify_fallback_for_token(std::nullopt, kAuthNow + 9, "noroute");
  EXPECT_EQ(read_text(dirs_.auth_file()), once) << "the same reason is not written again";
  h->apply_offline_verify_fallback_for_token("tok_other", kAuthNow + 9, "other");
  EXPECT_EQ(h->snapshot().auth.last_error, "noroute");
}

TEST_F(AuthHub, DrainSendsEightFewestAttemptsFirstAndRecordsOutcomes) {
  FakeAccountService cloud;
  Json queue = Json::array();
  // Twelve entries: attempts 0..2 in turn, oldest first within the same count.
  for (int i = 0; i < 12; ++i)
    queue.push_back(revocation_json("t" + std::to_string(i), kAuthNow - 1000 + i,
                                    "rev_" + std::to_string(i), static_cast<std::uint32_t>(i % 3)));
  Json file = auth_file_json(nullptr, queue);
  file["lastError"] = "old problem";
  dirs_.write_auth(file);
  auto h = hub();
  cloud.handle([](const TlsTestRequest& r) {
    const bool fail = r.head.find("Bearer t3\r\n") != std::string::npos;
    const bool gone = r.head.find("Bearer t0\r\n") != std::string::npos;
    return TlsTestReply{TlsTestServer::reply(fail ? 500 : gone ? 401 : 200, "{}")};
  });
  h->drain_pending_revocations(cloud.transport());

  std::vector<std::string> sent;
  for (const auto& r : cloud.requests()) {
    EXPECT_TRUE(r.head.starts_with("POST /api/v1/auth/logout ")) << r.head;
    EXPECT_EQ(r.body, R"({"allDevices":false})");
    const auto at = r.head.find("Bearer ");
    sent.push_back(r.head.substr(at + 7, r.head.find("\r\n", at) - at - 7));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"t0", "t3", "t6", "t9", "t1", "t4", "t7", "t10"}));
  const StoredAuthState after = h->snapshot().auth;
  std::vector<std::string> left;
  for (const auto& r : after.pending_revocations)
    left.push_back(r.token_for_revoke + ":" + std::to_string(r.attempts));
  EXPECT_EQ(left, (std::vector<std::string>{"t2:2", "t3:1", "t5:2", "t8:2", "t11:2"}));
  EXPECT_EQ(after.last_error, "old problem") << "the queue is not empty yet";

  cloud.reply(200, "{}");
  for (int pass = 0; pass < 2; ++pass) h->drain_pending_revocations(cloud.transport());
  EXPECT_TRUE(h->snapshot().auth.pending_revocations.empty());
  EXPECT_FALSE(h->snapshot().auth.last_error) << "an empty queue while signed out clears the error";
}

TEST_F(AuthHub, DrainIsSkippedWhileAnotherUpkeepStepRuns) {
  FakeAccountService cloud;
  dirs_.write_auth(auth_file_json(nullptr, Json::array({revocation_json("t0")})));
  auto h = hub();
  cloud.reply(200, "{}");
  {
    auto busy = h->upkeep_gate().try_enter();
    ASSERT_TRUE(busy);
    h->drain_pending_revocations(cloud.transport());
  }
  EXPECT_EQ(cloud.requests().size(), 0u);
  h->drain_pending_revocations(cloud.transport());
  EXPECT_EQ(cloud.requests().size(), 1u);
}

// ---- replies of the service ----

TEST(AuthCloudReplies, SessionReplyTable) {
  using auth_hub::parse_auth_session_response;
  constexpr std::uint64_t now = 1000;
  const std::string long_token(513, 'x');
  struct Case {
    std::string reply;
    std::string error;  // empty: parses
    std::string token, session_id;
    std::uint64_t expires = 0;
  };
  const std::uint64_t month = now + 2'592'000'000;
  const std::vector<Case> cases = {
      {R"({"session":{"token":"abc","id":"s9"},"user":{"id":"u","email":"e@x.io"}})", "", "abc",
       "s9", month},
      {R"({"sessionToken":7,"session":{"token":"abc"},"user":{"id":"u","email":"e"}})",
       "Derad Oro auth response missing valid session token"},
      {R"({"token":"  padded  ","session_id":" s\n1 ","expiresAtMs":5000,"user":{"id":"u","email":"e"}})",
       "", "padded", "s1", 5000},
      {R"({"token":"a b","user":{"id":"u","email":"e"}})",
       "Derad Oro auth response missing valid session token"},
      {R"({"token":")" + long_token + R"(","user":{"id":"u","email":"e"}})",
       "Derad Oro auth response missing valid session token"},
      {R"({"token":")" + std::string(512, 'x') + R"(","user":{"id":"u","email":"e"}})", "",
       std::string(512, 'x'), "sess_1000", month},
      {R"({"token":"t","expiresAtMs":0,"user":{"id":"u","email":"e"}})", "", "t", "sess_1000",
       month},
      {R"({"token":"t","expiresAtMs":-5,"user":{"id":"u","email":"e"}})", "", "t", "sess_1000",
       month},
      {R"({"token":"t","expiresAtMs":5.5,"sessionId":"","user":{"id":"u","email":"e"}})", "", "t",
       "sess_1000", month},
      {R"({"token":"t"})", "Derad Oro auth response missing user profile"},
      {R"({"token":"t","session":{"user":{"id":"u","email":"e"}}})",
       "Derad Oro auth response missing user profile"},
      {R"({"token":"t","user":{"email":"e"}})",
       "Derad Oro auth response contained invalid user profile"},
      {R"({"user":{"email":"e"}})", "Derad Oro auth response missing valid session token"},
      {R"(["t"])", "Derad Oro auth response missing valid session token"},
  };
  for (const Case& c : cases) {
    auto s = parse_auth_session_response(Json::parse(c.reply), now);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.reply;
      EXPECT_EQ(s.error().message(), c.error) << c.reply;
      continue;
    }
    ASSERT_TRUE(s) << c.reply << ": " << s.error().chain();
    EXPECT_EQ(s->session_token, c.token) << c.reply;
    EXPECT_EQ(s->session_id, c.session_id) << c.reply;
    EXPECT_EQ(s->expires_at_ms, c.expires) << c.reply;
    EXPECT_EQ(s->last_verified_at_ms, now);
    EXPECT_FALSE(s->last_verify_failed_offline);
  }
  // The expiry saturates instead of wrapping.
  EXPECT_EQ(
      parse_auth_session_response(Json::parse(R"({"token":"t","user":{"id":"u","email":"e"}})"),
                                  std::numeric_limits<std::uint64_t>::max() - 5)
          ->expires_at_ms,
      std::numeric_limits<std::uint64_t>::max());
}

TEST(AuthCloudReplies, UserProfileAndMeReply) {
  using auth_hub::parse_public_user_from_value;
  auto u = parse_public_user_from_value(
      Json::parse(R"({"id":"u","email":"e@x.io","displayName":"   "})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (PublicAuthUser{"u", "e@x.io", "e@x.io", "en", "learner", 0, std::nullopt}));
  u = parse_public_user_from_value(Json::parse(
      R"({"userId":"u1","user_id":"x","email":"e","display_name":"Bo","preferred_locale":"VI_vn","role":"tutor",)"
      R"("created_at_ms":7,"lastLoginAtMs":0})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (PublicAuthUser{"u1", "e", "Bo", "vi", "tutor", 7, 0}));
  EXPECT_EQ(
      parse_public_user_from_value(Json::parse(R"({"id":"u","email":"e","preferredLocale":"fr"})"))
          ->preferred_locale,
      "en");
  // The first present key decides even when unusable.
  EXPECT_FALSE(parse_public_user_from_value(Json::parse(R"({"userId":5,"id":"u","email":"e"})")));
  EXPECT_FALSE(parse_public_user_from_value(Json::parse(R"({"id":"u","email":" "})")));
  EXPECT_FALSE(parse_public_user_from_value(Json::parse(R"("u")")));

  const StoredAuthSession cached =
      decode_record<StoredAuthSession>(session_json("cached_tok")).value();
  auto me = auth_hub::parse_verify_me_response(
      Json::parse(R"({"token":"new","expiresAtMs":0,"user":{"id":"u2","email":"e"}})"), cached, 99);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->session_token, "cached_tok");
  EXPECT_EQ(me->session_id, "sess_1");
  EXPECT_EQ(me->expires_at_ms, cached.expires_at_ms);
  EXPECT_EQ(me->last_verified_at_ms, 99u);
  EXPECT_EQ(me->user.user_id, "u2");
  me = auth_hub::parse_verify_me_response(
      Json::parse(R"({"session":{"id":"s2","expiresAtMs":77},"user":{"id":"u2","email":"e"}})"),
      cached, 99);
  EXPECT_EQ(me->session_id, "s2");
  EXPECT_EQ(me->expires_at_ms, 77u);
  EXPECT_EQ(auth_hub::parse_verify_me_response(Json::parse("{}"), cached, 1).error().message(),
            "Derad Oro /me response missing user profile");
  EXPECT_EQ(auth_hub::parse_verify_me_response(Json::parse(R"({"user":{}})"), cached, 1)
                .error()
                .message(),
            "Derad Oro /me response contained invalid user profile");
}

TEST(AuthCloudReplies, UnsuccessfulReplyMapping) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> json;  // as it arrives parsed
    std::string body;
    std::optional<std::uint64_t> header_retry;
    std::uint16_t want_status;
    std::string want_code, want_message;
    std::optional<std::uint64_t> want_retry;
  };
  const std::string busy = "Authentication service is temporarily unavailable.";
  const std::vector<Case> cases = {
      {401,
       R"({"code":"locked","message":"Account locked"})",
       "",
       {},
       401,
       "locked",
       "Account locked",
       {}},
      {401,
       R"({"error":7,"message":"ignored"})",
       "",
       {},
       401,
       "invalid_credentials",
       "Invalid email or password.",
       {}},
      {409, R"({"error":" Taken\n"})", "", {}, 409, "conflict", "Taken", {}},
      {502, {}, "<html>bad gateway</html>", {}, 503, "auth_service_unavailable", busy, {}},
      {502, {}, "upstream down", {}, 503, "auth_service_unavailable", "upstream down", {}},
      {422, {}, R"({"error":"x"})", {}, 503, "auth_service_unavailable", busy, {}},
      {404, {}, "", {}, 503, "auth_service_unavailable", busy, {}},
      {400,
       R"({"code":"  "})",
       "",
       {},
       400,
       "validation_error",
       "Please check your account details and try again.",
       {}},
      {403, "[1]", "[1]", {}, 403, "forbidden", "[1]", {}},
      {429, R"({"retryAfterSec":99})", "", 30, 429, "rate_limited",
       "Too many attempts. Please wait before trying again.", 30},
      {429,
       R"({"retryAfterSec":99})",
       "",
       {},
       429,
       "rate_limited",
       "Too many attempts. Please wait before trying again.",
       99},
      {429,
       R"({"retryAfterSec":0,"retry_after_sec":10})",
       "",
       {},
       429,
       "rate_limited",
       "Too many attempts. Please wait before trying again.",
       {}},
      {429,
       R"({"retry_after_sec":10})",
       "",
       {},
       429,
       "rate_limited",
       "Too many attempts. Please wait before trying again.",
       10},
      {429,
       R"({"retryAfterSec":18446744073709551615})",
       "",
       {},
       429,
       "rate_limited",
       "Too many attempts. Please wait before trying again.",
       86'400},
      {429,
       R"({"retryAfterSec":5.5})",
       "",
       {},
       429,
       "rate_limited",
       "Too many attempts. Please wait before trying again.",
       {}},
  };
  for (const Case& c : cases) {
    CloudHttpJsonResponse reply;
    reply.status = c.status;
    reply.body_text = c.body.empty() && c.json ? *c.json : c.body;
    if (c.json) reply.json = Json::parse(*c.json);
    reply.retry_after_sec = c.header_retry;
    const AuthHubHttpError e = auth_hub::map_cloud_http_error(reply);
    const std::string label = std::to_string(c.status) + " " + reply.body_text;
    EXPECT_EQ(e.status, c.want_status) << label;
    EXPECT_EQ(e.code, c.want_code) << label;
    EXPECT_EQ(e.message, c.want_message) << label;
    EXPECT_EQ(e.retry_after_secs, c.want_retry) << label;
  }
}

}  // namespace
}  // namespace sorvik::lab
