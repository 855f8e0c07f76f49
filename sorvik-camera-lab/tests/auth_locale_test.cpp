/*
 * Drives the locale, session check and UI preference routes through in-process calls and compares
 * three views of each result: the HTTP reply, the JSON files on disk and the hub's memory. A
 * fixture writes an account file to sign in, and a fake cloud server records what the hub sends
 * and plays back scripted replies. Hooks on that server change state between sending and
 * answering, so races run in a fixed order. Table tests share one fixture across their cases, so
 * each case resets the files it depends on, and request counts are taken relative to a baseline
 * where earlier cases have already sent something.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "auth_hub/auth_routes.hpp"
#include "auth_hub_support.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace testing;

// Passes for a local browser request without an Origin header. A test that wants a foreign Origin
// adds it to its own copy, since the request is returned by value.
HttpRequest loopback_get() {
  HttpRequest r;
  r.method = "GET";
  r.peer = PeerAddress{"127.0.0.1", 50000};
  r.headers.set("Host", "127.0.0.1:8787");
  return r;
}

// The reply that settles a locale push. It has to name the user as well as the locale:
// PushOutcomes shows that a reply with no user, or with another user's id, leaves the sync
// pending.
std::string ack_body(const std::string& user_id, const std::string& locale) {
  return dump_json(Json{{"ok", true}, {"user", user_json(user_id, locale)}});
}

// Shared base for the route tests. The two disk readers parse the file again on each call, so an
// assertion sees what was really written and not what the hub holds in memory. They take the
// parsed value without checking for failure, so the file must exist and hold valid JSON.
class LocaleRoutes : public AuthRoutes {
 protected:
  void sign_in(Json session = session_json("tok_old")) { write_auth(auth_file_json(session)); }
  Json auth_on_disk() const { return parse_json_strict(read_text(auth_file())).value(); }
  Json prefs_on_disk() const { return parse_json_strict(read_text(prefs_file())).value(); }
  HttpResponse post_locale(const std::string& body) {
    return call(api_i18n_locale, loopback_post(body));
  }
};

// Runs signed out, so a choice touches the preferences file alone and no push is expected at the
// end.
TEST_F(LocaleRoutes, ChoicesStoreTheSupportedLocaleOrAreRefused) {
  struct Case {
    std::string body;
    std::string stored;  // empty: refused with invalid_locale
  };
  // Spelling variants (underscore, capitals, blanks, region, the older key, the array form) all
  // reduce to "vi". A well-formed but unsupported tag such as "ja-JP" is not refused: it is stored
  // as "en". The length limit is tested at its edges: "e" has 1 character, "en-Latn-abcdefgh" has
  // 2+1+4+1+8 = 16 and passes, and "eng-Latn-abcdefgh" has 17 and is refused.
  const std::vector<Case> cases = {
      {R"({"locale":"vi_VN"})", "vi"},
      {R"({"locale":" VI "})", "vi"},
      {R"({"preferredLocale":"vi-VN"})", "vi"},
      {R"(["vi"])", "vi"},
      {R"({"locale":"ja-JP"})", "en"},
      {R"({"locale":"e"})", ""},
      {R"({"locale":"en-Latn-abcdefgh"})", "en"},
      {R"({"locale":"eng-Latn-abcdefgh"})", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Start each case from stored defaults and a hub that has loaded them, so a locale accepted by
    // the previous case cannot make this one pass. It also gives the refused cases a file to
    // compare byte for byte.
    write_test_file(prefs_file(), serialize_ui_preferences(StoredUiPreferences{}));
    rebuild_hub(kCloudBase);
    const std::string before = read_text(prefs_file());
    const HttpResponse r = post_locale(c.body);
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(body_of(r)["code"], "invalid_locale");
      EXPECT_EQ(read_text(prefs_file()), before);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["activeLocale"], c.stored);
    EXPECT_EQ(prefs_on_disk()["locale"], c.stored);
    EXPECT_EQ(prefs_on_disk()["source"], "user_picker");
    // Holds for "ja-JP" too: falling back to "en" still counts as the user's own choice.
    EXPECT_EQ(prefs_on_disk()["explicitPreference"], true);
  }
  // The same message must answer a tag that is too short and one that is too long, so it states
  // both bounds.
  for (const char* body : {R"({"locale":"e"})", R"({"locale":"eng-Latn-abcdefgh"})"})
    EXPECT_EQ(body_of(post_locale(body))["error"], "locale tag must be 2 to 16 ASCII characters");
  // Both keys, or a wrong type, are the body reader's refusals.
  EXPECT_EQ(post_locale(R"({"locale":"vi","preferredLocale":"vi"})").status, 422);
  EXPECT_EQ(post_locale(R"({"locale":5})").status, 422);
  EXPECT_TRUE(cloud_.requests().empty()) << "signed out: nothing is pushed";
}

// The two routes write the same values in different key orders: the GET sorts its keys, the POST
// starts with "ok". Order is checked on the raw text, values on the parsed JSON, where key order
// does not matter.
TEST_F(LocaleRoutes, StatusAndChoiceCarryTheSameValuesInTheirKeyOrders) {
  // Signed out and with no choice made: the time is 0, the preference is not explicit and there is
  // no account locale to report.
  const HttpResponse fresh = call(api_i18n_status, loopback_get());
  EXPECT_EQ(fresh.headers.get("cache-control"), std::nullopt);
  EXPECT_EQ(
      fresh.body,
      R"({"acknowledgedAccountLocale":null,"activeLocale":"en","defaultLocale":"en","isExplicitPreference":false,"learnerComplexity":"simple","localeSyncPending":false,"ok":true,"speechOverlapPolicy":"smart_coalesce","supportedLocales":[{"code":"en","direction":"ltr","englishName":"English","isDefault":true,"nativeName":"English","speechLang":"en-US","status":"complete"},{"code":"vi","direction":"ltr","englishName":"Vietnamese","isDefault":false,"nativeName":"Tiếng Việt","speechLang":"vi-VN","status":"complete"}],"syncedWithAccount":false,"updatedAtMs":0})");

  sign_in();
  set_offline(true);
  const HttpResponse posted = post_locale(R"({"locale":"vi"})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_TRUE(posted.body.starts_with(R"({"ok":true,"activeLocale":"vi","defaultLocale":"en",)"
                                      R"("supportedLocales":[{"code":"en","nativeName":)"))
      << posted.body;
  const Json got = body_of(posted);
  EXPECT_EQ(got, body_of(call(api_i18n_status, loopback_get())));
  // The choice is active at once, but the account side still reports "en" because no push has been
  // acknowledged. That gap is what the pending flag stands for.
  EXPECT_EQ(got["localeSyncPending"], true);
  EXPECT_EQ(got["syncedWithAccount"], false);
  EXPECT_EQ(got["acknowledgedAccountLocale"], "en");
  EXPECT_EQ(got["isExplicitPreference"], true);
  // Queued even while simulated offline, and nothing sent.
  EXPECT_EQ(auth_on_disk()["pendingLocaleSync"],
            (Json{{"userId", "u1"}, {"locale", "vi"}, {"updatedAtMs", kAuthNow}}));
  EXPECT_TRUE(cloud_.requests().empty());
}

// Times of successive choices must rise even if the clock does not, so that the later choice can
// be told from the earlier one.
TEST_F(LocaleRoutes, LaterChoicesCarryLaterTimesWhenTheClockGoesBack) {
  sign_in();
  set_offline(true);
  ASSERT_EQ(post_locale(R"({"locale":"vi"})").status, 200);
  // The first choice was stored at kAuthNow. An hour back, the clock alone would give kAuthNow -
  // 3,600,000, so the second choice takes the previous time plus one instead.
  clock_->advance(-std::chrono::hours(1));
  const Json second = body_of(post_locale(R"({"locale":"en"})"));
  EXPECT_EQ(second["updatedAtMs"], kAuthNow + 1);
  EXPECT_EQ(auth_on_disk()["pendingLocaleSync"]["updatedAtMs"], kAuthNow + 1);
}

// The route answers 200 whatever the cloud says, because the choice is already stored locally. How
// the push went shows only in the sync fields, the account file and the auth state.
TEST_F(LocaleRoutes, PushOutcomes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Whether the account file still holds the queued sync afterwards, ready for another try.
    bool pending_after;
    std::string auth_state;
    // Kept as Json so that nullptr can stand for a null "lastError" on disk.
    Json last_error;
  };
  // A 200 alone does not settle the sync; the acknowledgement has to match the user, and "vi-VN"
  // counts as a match for "vi". An unusable reply leaves an error behind but keeps the session. A
  // 401 ends the session and drops the queued sync with it, while a 503 keeps both and records no
  // error.
  const std::vector<Case> cases = {
      {"acknowledged in another form", 200, ack_body("u1", "vi-VN"), false, "online_verified",
       nullptr},
      {"no user", 200, R"({"ok":true})", true, "online_verified",
       "Unverified preferences acknowledgement from cloud hub"},
      {"another user", 200, ack_body("u2", "vi"), true, "online_verified",
       "Unverified preferences acknowledgement from cloud hub"},
      {"rejected", 401, "{}", false, "signed_out", "Session expired or revoked"},
      {"unavailable", 503, "{}", true, "online_verified", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(prefs_file());
    sign_in();
    cloud_.reply(c.status, c.body);
    // The server keeps requests from earlier cases, so each case checks for exactly one more than
    // before.
    const std::size_t before = cloud_.requests().size();
    const HttpResponse r = post_locale(R"({"locale":"vi"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(cloud_.requests().size(), before + 1);
    const TlsTestRequest sent = cloud_.requests().back();
    EXPECT_TRUE(sent.head.starts_with("POST /api/v1/auth/preferences HTTP/1.1\r\n"));
    EXPECT_NE(sent.head.find("Bearer tok_old"), std::string::npos);
    EXPECT_EQ(sent.body, R"({"preferredLocale":"vi"})");

    const Json got = body_of(r);
    EXPECT_EQ(got["localeSyncPending"], c.pending_after || c.status == 503);
    EXPECT_EQ(auth_on_disk()["pendingLocaleSync"].is_null(), !c.pending_after);
    EXPECT_EQ(auth_on_disk()["lastError"], c.last_error);
    EXPECT_EQ(state_->auth->status().auth_state, c.auth_state);
    // Applies to the acknowledged case alone. The cloud answered "vi-VN", yet the session stores
    // the supported form "vi".
    if (c.status == 200 && !c.pending_after) {
      EXPECT_EQ(got["syncedWithAccount"], true);
      EXPECT_EQ(auth_on_disk()["activeSession"]["user"]["preferredLocale"], "vi");
    }
  }
}

// An acknowledgement of the first locale must not clear a newer choice. The push loop has to
// notice the change and send again before the route replies.
TEST_F(LocaleRoutes, AChoiceMadeDuringAPushGetsAnotherPass) {
  sign_in();
  std::atomic<int> connects = 0;
  cloud_.before_connect([&] {
    // The learner picks again while the first push is on its way.
    if (connects++ == 0) {
      ASSERT_TRUE(state_->auth->persist_ui_locale_local_sync("en", {}, {}));
    }
  });
  // Echoes the locale it was sent, because the two pushes carry different ones ("vi", then "en")
  // and a fixed reply would acknowledge one of them wrongly.
  cloud_.handle([](const TlsTestRequest& request) {
    const std::string locale = parse_json_strict(request.body).value()["preferredLocale"];
    return TlsTestReply{TlsTestServer::reply(200, ack_body("u1", locale))};
  });
  const HttpResponse r = post_locale(R"({"locale":"vi"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(cloud_.requests().size(), 2u);
  EXPECT_EQ(sent_body(1)["preferredLocale"], "en");
  // The request asked for "vi", but the reply is built after the second pass and so reports the
  // newer "en".
  EXPECT_EQ(body_of(r)["activeLocale"], "en");
  EXPECT_EQ(body_of(r)["syncedWithAccount"], true);
  EXPECT_TRUE(auth_on_disk()["pendingLocaleSync"].is_null());
}

// A choice while signed in writes the account file first, with the pending sync, and then the
// preferences file. If the second write fails, the account file is written again to undo the
// first. Each case breaks a different step of that sequence.
TEST_F(LocaleRoutes, FailedWritesKeepMemoryAndFilesInAgreement) {
  sign_in();
  const std::string auth_before = read_text(auth_file());
  struct Case {
    std::string name;
    // Counts account writes only. Write 1 queues the sync and write 2 is the undo, so 2 together
    // with prefs_fail makes the undo itself fail.
    int failing_auth_write;  // 1-based; 0: none
    bool prefs_fail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"pending sync", 1, false, "Failed to persist pending locale sync state: "},
      {"preferences, account put back", 0, true, "Failed to persist UI locale preferences: "},
      {"preferences, account not put back", 2, true, "Failed to persist UI locale preferences: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failed undo leaves a queued sync in the account file, so the original text is put back
    // and the hub reloaded before each case.
    write_test_file(auth_file(), auth_before);
    rebuild_hub(kCloudBase);
    int auth_writes = 0;
    state_->auth->set_writer_for_testing([&](const fs::path& path, std::string_view bytes) {
      const bool auth = path == auth_file();
      // The counter moves only for the account file, thanks to the short circuit, and is raised
      // before the comparison. It therefore starts at 1, and a failing_auth_write of 0 matches no
      // write.
      if (auth && ++auth_writes == c.failing_auth_write) return Status(fail("disk full"));
      if (!auth && c.prefs_fail) return Status(fail("disk full"));
      return auth_hub::write_atomic_0600(path, bytes);
    });
    const HttpResponse r = post_locale(R"({"locale":"vi"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r)["code"], "persistence_error");
    EXPECT_EQ(body_of(r)["error"], c.message + "disk full");
    EXPECT_FALSE(fs::exists(prefs_file()));
    // Whatever the account file holds is what memory holds.
    EXPECT_EQ(state_->auth->snapshot().auth, read_auth_state(read_text(auth_file())).value());
    // The preferences in memory must stay at their defaults in each case, as the choice never
    // reached its file.
    EXPECT_EQ(state_->auth->snapshot().ui, StoredUiPreferences{});
  }
  // A choice that could not be stored is not sent to the cloud either.
  EXPECT_TRUE(cloud_.requests().empty());
}

// Adds the session check to the locale helpers. The check is posted with a meaningless body and no
// content type, so these tests also show that the route needs neither.
class VerifyRoutes : public LocaleRoutes {
 protected:
  HttpResponse verify() { return call(api_auth_verify, loopback_post("ignored", "")); }
};

// Only a 401 ends the session. Other failures, including a 403 and a 200 that is not JSON, fall
// back to the cached session and say why.
TEST_F(VerifyRoutes, OutcomesOfTheCheck) {
  // Seven hours, or 25,200,000 ms, before the test clock, so a refreshed time (kAuthNow) can be
  // told from one left alone.
  const std::uint64_t verified_at = kAuthNow - 7 * 3'600'000;
  struct Case {
    std::string name;
    int status;  // 0: no reply
    std::string body;
    std::string content_type;
    std::string auth_state;
    // The whole text, except for "no reply", where it is only the prefix in front of the
    // transport's own error.
    Json last_error;
    bool refreshed;
  };
  // Carries a user but no session id or expiry. The "no id or expiry" case checks that the stored
  // "sess_1" and 0 survive such a reply.
  const std::string me = dump_json(Json{{"user", user_json("u1", "en")}});
  const std::vector<Case> cases = {
      {"no reply", 0, "", "", "offline_cached_grace", "Offline verify fallback: ", false},
      {"html", 200, "<html></html>", "text/html", "offline_cached_grace",
       "Derad Oro returned malformed /me payload; using cached session.", false},
      {"403", 403, "{}", "application/json", "offline_cached_grace",
       "Derad Oro verification unavailable (HTTP 403); using offline grace cache.", false},
      {"503", 503, "{}", "application/json", "offline_cached_grace",
       "Derad Oro verification unavailable (HTTP 503); using offline grace cache.", false},
      {"401", 401, "{}", "application/json", "signed_out", "Session expired or revoked", false},
      {"no id or expiry", 200, me, "application/json", "online_verified", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json file = auth_file_json(session_json("tok_old", verified_at));
    // A queued locale would be pushed during the check and mix a second exchange into the outcome.
    file["pendingLocaleSync"] = nullptr;
    write_auth(file);
    if (c.status == 0) {
      state_->cloud_transport = FakeAccountService::unreachable();
    } else {
      state_->cloud_transport = cloud_.transport();
      cloud_.reply(c.status, c.body, {{"Content-Type", c.content_type}});
    }
    const HttpResponse r = verify();
    // The route reports 200 even when the cloud refuses or cannot be reached; callers have to read
    // authState.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("cache-control"), "no-store");
    const Json got = body_of(r);
    EXPECT_EQ(got["authState"], c.auth_state);
    // The sending error's own text follows the fallback prefix.
    if (c.status == 0) {
      EXPECT_TRUE(got["lastError"].get<std::string>().starts_with(c.last_error.get<std::string>()));
    } else {
      EXPECT_EQ(got["lastError"], c.last_error);
    }
    const Json disk = auth_on_disk();
    // A 401 drops the session without queuing a revocation, unlike the local sign-out in the next
    // test, which queues one.
    if (c.auth_state == "signed_out") {
      EXPECT_TRUE(disk["activeSession"].is_null());
      EXPECT_TRUE(disk["pendingRevocations"].empty());
      continue;
    }
    const Json& s = disk["activeSession"];
    EXPECT_EQ(s["sessionToken"], "tok_old");
    EXPECT_EQ(s["sessionId"], "sess_1");
    EXPECT_EQ(s["expiresAtMs"], 0);
    // A fallback keeps the old verification time, so the grace session does not look freshly
    // checked, and sets the offline flag instead.
    EXPECT_EQ(s["lastVerifiedAtMs"], c.refreshed ? kAuthNow : verified_at);
    EXPECT_EQ(s["lastVerifyFailedOffline"], !c.refreshed);
  }
}

// Whatever the answer, it belongs to the state at the time of sending. If the user has signed out
// or picked a language since, that newer change must stand.
TEST_F(VerifyRoutes, ChangesDuringTheRequestWin) {
  // Signed out meanwhile: the late answer changes nothing.
  sign_in();
  // Stays installed for the whole loop and signs out at each connection, which is why the loop
  // signs in again every time.
  cloud_.before_connect([&] { ASSERT_TRUE(state_->auth->logout_queued_offline(false)); });
  for (int status : {200, 401, 503}) {
    SCOPED_TRACE(status);
    sign_in();
    cloud_.reply(status, dump_json(Json{{"user", user_json("u1", "vi")}}));
    const HttpResponse r = verify();
    EXPECT_EQ(body_of(r)["authState"], "signed_out");
    EXPECT_TRUE(auth_on_disk()["activeSession"].is_null());
    // The revocation queued by the sign-out survives the late answer, even a 401. It is one per
    // round because sign_in rewrites the account file.
    EXPECT_EQ(auth_on_disk()["pendingRevocations"].size(), 1u);
  }

  // A language picked meanwhile is kept, and pushed before the answer.
  sign_in();
  const std::size_t sent_before = cloud_.requests().size();
  cloud_.before_connect([&] {
    // True only until the check itself has been recorded, so the later connection for the push
    // does not pick again.
    if (cloud_.requests().size() == sent_before) {
      ASSERT_TRUE(state_->auth->persist_ui_locale_local_sync("en", {}, {}));
    }
  });
  // The check answers with the account's "vi" while the push acknowledges "en". If the late answer
  // won, the replies below would show "vi".
  cloud_.handle([](const TlsTestRequest& request) {
    const std::string reply = request.head.starts_with("GET /api/v1/auth/me")
                                  ? dump_json(Json{{"user", user_json("u1", "vi")}})
                                  : ack_body("u1", "en");
    return TlsTestReply{TlsTestServer::reply(200, reply)};
  });
  const Json got = body_of(verify());
  ASSERT_EQ(cloud_.requests().size(), sent_before + 2);
  EXPECT_TRUE(cloud_.requests().back().head.starts_with("POST /api/v1/auth/preferences"));
  EXPECT_EQ(got["preferredLocale"], "en");
  EXPECT_EQ(got["user"]["preferredLocale"], "en");
  // Had the account's locale been applied, the source would read "account_verify", as in the next
  // test.
  EXPECT_EQ(prefs_on_disk()["source"], "user_picker");
}

// The counterpart of the race above: with no local choice to protect, the account's locale is
// adopted and stored. It is marked explicit as well, so only the source tells it from a pick in
// the UI.
TEST_F(VerifyRoutes, AccountLocaleFollowsWhenNothingWasChosenLocally) {
  sign_in();
  cloud_.reply(200, dump_json(Json{{"user", user_json("u1", "vi")}}));
  const Json got = body_of(verify());
  EXPECT_EQ(got["preferredLocale"], "vi");
  EXPECT_EQ(prefs_on_disk()["source"], "account_verify");
  EXPECT_EQ(prefs_on_disk()["explicitPreference"], true);
}

TEST_F(VerifyRoutes, FallbacksOfflineAndWithoutAnAddress) {
  sign_in();
  int writes = 0;
  // Counts writes to either file and still performs them, so the hub behaves as usual.
  state_->auth->set_writer_for_testing([&](const fs::path& path, std::string_view bytes) {
    ++writes;
    return auth_hub::write_atomic_0600(path, bytes);
  });
  set_offline(true);
  for (int i = 0; i < 2; ++i) {
    const Json got = body_of(verify());
    EXPECT_EQ(got["authState"], "offline_cached_grace");
    EXPECT_EQ(got["lastError"],
              "Simulated offline mode enabled; using cached offline grace session.");
  }
  EXPECT_EQ(writes, 1) << "the same reason twice is written once";
  EXPECT_TRUE(cloud_.requests().empty());
  set_offline(false);

  // No address: the route falls back, the upkeep step does nothing.
  write_test_file(
      auth_file(),
      dump_json_pretty(auth_file_json(session_json("tok_old", kAuthNow - 7 * 3'600'000))));
  rebuild_hub("");
  const std::string before = read_text(auth_file());
  state_->auth->verify_remote_session_if_due(state_->cloud_transport);
  // The whole text is compared, so the upkeep step may not even record a fallback reason. The
  // route called next does report one.
  EXPECT_EQ(read_text(auth_file()), before);
  EXPECT_EQ(body_of(verify())["lastError"],
            "Offline verify fallback: Derad Oro URL is not configured");

  // Without a session nothing is sent.
  fs::remove(auth_file());
  // The hub holds the session in memory, so removing the file is not enough; it has to be rebuilt
  // to start without one.
  rebuild_hub(kCloudBase);
  EXPECT_EQ(body_of(verify())["authState"], "signed_out");
  EXPECT_TRUE(cloud_.requests().empty());
}

class PreferenceRoutes : public LocaleRoutes {
 protected:
  HttpResponse post(const std::string& body, const std::string& type = "application/json") {
    return call(api_ui_preferences_post, loopback_post(body, type));
  }
};

// A refused update must change nothing on disk, neither preferences nor account, and must send
// nothing.
TEST_F(PreferenceRoutes, RefusalsLeaveBothFilesAlone) {
  sign_in();
  // Written before the snapshot so that both files are in it and a changed byte in either would
  // show.
  write_test_file(prefs_file(), serialize_ui_preferences(StoredUiPreferences{}));
  rebuild_hub(kCloudBase);
  const auto files_before = snapshot_tree(state_->runtime_paths.data_dir);
  struct Case {
    std::string name;
    std::string body;
    std::string type = "application/json";
    int status = 400;
    std::string code;
    // Left empty where only the code matters; the loop then skips the text check.
    std::string message = {};
  };
  // The cap is passed by one byte: the JSON has 15 characters and 16,385 - 15 blanks follow. The
  // camel-case and snake-case spellings count as the same key, so giving both is a duplicate. A
  // null locale means "not given", which makes the update empty rather than wrong. With both a bad
  // locale and a bad complexity, the locale is reported, so it is checked first.
  const std::vector<Case> cases = {
      {"text/plain", R"({"locale":"vi"})", "text/plain", 400, "invalid_json_content_type",
       "UI preference updates require Content-Type: application/json."},
      {"no type", R"({"locale":"vi"})", "", 400, "invalid_json_content_type"},
      {"control character", R"({"locale":"vi"})", "application/json\x01", 400,
       "invalid_json_content_type"},
      {"over the cap", R"({"locale":"vi"})" + std::string(16'385 - 15, ' '), "application/json",
       413, "payload_too_large", "UI preference payload exceeds maximum allowed size."},
      {"not JSON", "{", "application/json", 400, "invalid_json",
       "Invalid JSON payload for UI preferences."},
      {"trailing text", "{} x", "application/json", 400, "invalid_json"},
      {"a string", R"("vi")", "application/json", 400, "invalid_json"},
      {"twice", R"({"learnerComplexity":"simple","learner_complexity":"simple"})",
       "application/json", 400, "invalid_json"},
      {"wrong type", R"({"locale":5})", "application/json", 400, "invalid_json"},
      {"empty", "{}", "application/json", 400, "empty_preferences_update",
       "Provide at least one of 'locale', 'learnerComplexity', or 'speechOverlapPolicy'."},
      {"locale null", R"({"locale":null})", "application/json", 400, "empty_preferences_update"},
      {"bad locale", R"({"locale":"e","learnerComplexity":"x"})", "application/json", 400,
       "invalid_locale"},
      {"bad complexity", R"({"learnerComplexity":"x"})", "application/json", 400,
       "invalid_learner_complexity",
       "Invalid learnerComplexity 'x': expected 'simple' or 'advanced'."},
      {"finish", R"({"speechOverlapPolicy":"finish"})", "application/json", 400,
       "invalid_speech_overlap_policy",
       "Invalid speechOverlapPolicy 'finish': expected 'smart_coalesce', 'let_finish', or "
       "'instant_switch'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = post(c.body, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.get("cache-control"), "no-store");
    EXPECT_EQ(body_of(r)["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(body_of(r)["error"], c.message);
    }
    auto files = snapshot_tree(state_->runtime_paths.data_dir);
    // This file is not in the first snapshot but can turn up in later ones. It has nothing to do
    // with the preferences, so it is left out of the comparison.
    files.erase("lab-sessions/" + std::string(kOutboxConfigFileName));
    EXPECT_EQ(files, files_before);
  }
  // An empty update would get 400, so the 403 shows that the confirmation header is checked before
  // the body.
  HttpRequest unconfirmed = loopback_post("{}");
  unconfirmed.headers.remove(kAuthConfirmHeader);
  EXPECT_EQ(call(api_ui_preferences_post, unconfirmed).status, 403);
  EXPECT_TRUE(cloud_.requests().empty());
}

// The steps build on each other: the values stored by one update are the starting point of the
// next, down to the last check of speechOverlapPolicy.
TEST_F(PreferenceRoutes, ChangesAndTheirReplies) {
  // No file: the defaults.
  HttpRequest get = loopback_get();
  const HttpResponse fresh = call(api_ui_preferences_get, get);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.headers.get("cache-control"), "no-store");
  EXPECT_TRUE(fresh.body.starts_with(
      R"({"acknowledgedAccountLocale":null,"activeLocale":"en","defaultLocale":"en","isExplicitPreference":false,"learnerComplexity":"simple","locale":"en","localeSyncPending":false,"ok":true,"preferredLocale":"en","speechOverlapPolicy":"smart_coalesce",)"))
      << fresh.body;
  get.headers.set("Origin", "http://evil.example");
  EXPECT_EQ(body_of(call(api_ui_preferences_get, get))["error"],
            "UI preferences require a local loopback Origin.");

  // Snake-case keys, a charset parameter, capitals and blanks; the time stays.
  const std::string body =
      R"({"learner_complexity":" ADVANCED ","speech_overlap_policy":"let_finish"})";
  const HttpResponse flags = post(body, "application/json; charset=utf-8");
  ASSERT_EQ(flags.status, 200) << flags.body;
  EXPECT_EQ(body_of(flags)["learnerComplexity"], "advanced");
  EXPECT_EQ(body_of(flags)["speechOverlapPolicy"], "let_finish");
  // Only a locale choice moves this time; changing the other two settings leaves it at 0.
  EXPECT_EQ(body_of(flags)["updatedAtMs"], 0);
  // Comparing the full text shows that the two settings changed and every other field kept its
  // default.
  EXPECT_EQ(read_text(prefs_file()),
            serialize_ui_preferences(StoredUiPreferences{.learner_complexity = "advanced",
                                                         .speech_overlap_policy = "let_finish"}));

  // The array form may stop early; more than three values is no update.
  const HttpResponse short_array = post(R"([null,"simple"])");
  ASSERT_EQ(short_array.status, 200) << short_array.body;
  EXPECT_EQ(body_of(short_array)["learnerComplexity"], "simple");
  EXPECT_EQ(body_of(post("[]"))["code"], "empty_preferences_update");
  EXPECT_EQ(body_of(post(R"([null,null,null,null])"))["code"], "invalid_json");
  // Puts "advanced" back so that the "simple" in the signed-in update below is a real change.
  const HttpResponse back = post(R"([null,"advanced"])");
  ASSERT_EQ(back.status, 200) << back.body;

  // Exactly at the cap, signed in: one write of both, one pending sync, one push.
  sign_in();
  cloud_.reply(200, ack_body("u1", "vi"));
  std::string full = R"({"locale":"vi","learnerComplexity":"simple"})";
  // The JSON takes 44 characters, so 16,340 blanks bring the body to exactly 16,384 bytes, the
  // largest size accepted.
  full += std::string(16'384 - full.size(), ' ');
  const HttpResponse both = post(full);
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(body_of(both)["locale"], "vi");
  EXPECT_EQ(body_of(both)["syncedWithAccount"], true);
  EXPECT_EQ(prefs_on_disk()["learnerComplexity"], "simple");
  // Not part of this update, so the value from the first one must still be there.
  EXPECT_EQ(prefs_on_disk()["speechOverlapPolicy"], "let_finish");
  EXPECT_EQ(cloud_.requests().size(), 1u);
  // The account file holds the session token, so both files and their directories must be open to
  // their owner alone.
  for (const fs::path& p : {prefs_file(), auth_file()}) {
    EXPECT_EQ(file_mode(p), 0600u) << p;
    EXPECT_EQ(file_mode(p.parent_path()), 0700u) << p;
  }
}

}  // namespace
}  // namespace sorvik::lab
