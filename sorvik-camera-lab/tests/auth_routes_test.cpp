/*
 * Checks the account routes and their guard from three sides: plain functions, handlers called
 * directly on an in-process state, and a started engine reached over HTTP. The direct route tests
 * share one pattern. They put session and preference files in place, script what the account
 * service replies, call a handler, then compare the reply with the hub's snapshot, the files on
 * disk and the requests the service received. Order matters in that pattern: files are written
 * before the hub is rebuilt over them, and the service's answer is scripted before the handler
 * runs.
 */
#include "auth_hub/auth_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "auth_hub/auth_errors.hpp"
#include "auth_hub_support.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "support/app_state_fixture.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace testing;

// Each row starts from a request that passes and changes one thing, so the refusal code can be
// tied to that change. The "plain" row proves the starting request passes; without it the refusal
// rows could be failing for an unrelated reason.
TEST(AuthGuard, ConfirmationHeaderAndLoopbackTable) {
  struct Case {
    std::string name;
    std::function<void(HttpRequest&)> change;
    std::string code;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"plain", [](HttpRequest&) {}, ""},
      {"lower-case name, blanks around",
       [](HttpRequest& r) {
         // The header is removed before it is added again because add keeps an existing value.
         // With both present the row would turn into the "twice" case and be refused. What is left
         // is one value, " 1\t", which must match after trimming and under a lower-case name.
         r.headers.remove(kAuthConfirmHeader);
         r.headers.add("x-sorvik-auth-confirm", " 1\t");
       },
       ""},
      {"missing", [](HttpRequest& r) { r.headers.remove(kAuthConfirmHeader); },
       "csrf_confirm_required"},
      {"twice", [](HttpRequest& r) { r.headers.add(kAuthConfirmHeader, "1"); },
       "csrf_confirm_required"},
      {"01", [](HttpRequest& r) { r.headers.set(kAuthConfirmHeader, "01"); },
       "csrf_confirm_required"},
      {"true", [](HttpRequest& r) { r.headers.set(kAuthConfirmHeader, "true"); },
       "csrf_confirm_required"},
      {"1 1", [](HttpRequest& r) { r.headers.set(kAuthConfirmHeader, "1 1"); },
       "csrf_confirm_required"},
      {"non-ASCII", [](HttpRequest& r) { r.headers.set(kAuthConfirmHeader, "1\xC2\xA0"); },
       "csrf_confirm_required"},
      {"LAN peer",
       [](HttpRequest& r) {
         // A private network address is refused as well: the peer must be the machine itself, and
         // a valid confirmation header does not make up for it.
         r.peer = PeerAddress{"192.168.1.20", 1};
       },
       "loopback_admin_only"},
      {"no peer", [](HttpRequest& r) { r.peer.reset(); }, "loopback_admin_only"},
      {"foreign Origin", [](HttpRequest& r) { r.headers.set("Origin", "https://evil.example"); },
       "csrf_origin_blocked"},
      {"loopback Origin", [](HttpRequest& r) { r.headers.set("Origin", "http://localhost:8787/"); },
       ""},
      {"foreign Host", [](HttpRequest& r) { r.headers.set("Host", "evil.example"); },
       "loopback_host_blocked"},
  };
  for (const Case& c : cases) {
    HttpRequest r = loopback_post("{}");
    c.change(r);
    auto verdict = verify_auth_loopback_csrf(r.peer, r.headers);
    // A passing verdict holds no error, so these rows stop here. The checks below call error(),
    // which needs a refusal.
    if (c.code.empty()) {
      EXPECT_TRUE(verdict) << c.name;
      continue;
    }
    // Must be an ASSERT: the next lines read the error, and there is none to read if the request
    // was let through.
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_EQ(verdict.error().status, 403) << c.name;
    EXPECT_EQ(verdict.error().headers.get("cache-control"), "no-store") << c.name;
    const Json body = parse_json_strict(verdict.error().body).value();
    EXPECT_EQ(body["code"], c.code) << c.name;
    // The texts are compared for three codes. The foreign Host row, loopback_host_blocked, is
    // checked by status, caching header and code alone.
    if (c.code == "loopback_admin_only") {
      EXPECT_EQ(body["error"],
                "Account, locale, and UI preference mutations are restricted to local loopback.");
    } else if (c.code == "csrf_origin_blocked") {
      EXPECT_EQ(body["error"],
                "Account, locale, and UI preference mutations require a local loopback Origin.");
    } else if (c.code == "csrf_confirm_required") {
      EXPECT_EQ(
          body["error"],
          "Auth, i18n, and UI preference mutations require the X-Sorvik-Auth-Confirm: 1 header.");
    }
  }
}

// Pins the exact bytes of the error reply. Keys come in ascending order, and the retry time shows
// up twice, as text in the Retry-After header and as a number in the body, so a client can read
// either one.
TEST(AuthErrors, ReplyFormAndStatusBounds) {
  AuthHubHttpError limited(429, "rate_limited", "Too many attempts.");
  limited.retry_after_secs = 30;
  HttpResponse r = auth_http_error_response(limited);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("retry-after"), "30");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  EXPECT_EQ(
      r.body,
      R"({"code":"rate_limited","error":"Too many attempts.","ok":false,"retryAfterSec":30})");

  // Both fields are cleaned on the way out. The 70-character code is cut to 64. In the message the
  // line feed is dropped rather than turned into a blank, giving "twolines", and the two blanks
  // before "here" become one.
  r = auth_http_error_response(AuthHubHttpError(400, std::string(70, 'c'), "two\nlines  here"));
  EXPECT_EQ(r.body,
            R"({"code":")" + std::string(64, 'c') + R"(","error":"twolines here","ok":false})");
  // With no retry time set, the header is absent, and the body above has no retryAfterSec key
  // either, rather than a zero or a null.
  EXPECT_FALSE(r.headers.get("retry-after"));
  EXPECT_EQ(AuthHubHttpError(401, "x", "y").text(), "HTTP 401 x: y");

  // Statuses that cannot stand as a final HTTP reply become 503. The 1xx values are in the list
  // because they are interim replies, and 199 and 600 sit just outside the two ends of the
  // accepted range.
  for (std::uint16_t status : {0, 100, 150, 199, 600, 999, 1000})
    EXPECT_EQ(auth_http_error_response(AuthHubHttpError(status, "c", "m")).status, 503) << status;
  // 200 and 599 are the outermost values that go through unchanged, so the accepted range is 200
  // to 599 with both ends included.
  for (std::uint16_t status : {200, 409, 599})
    EXPECT_EQ(auth_http_error_response(AuthHubHttpError(status, "c", "m")).status, status)
        << status;
}

TEST_F(AuthRoutes, StatusIsForLoopbackPeersOnly) {
  HttpRequest r;
  r.method = "GET";
  for (const char* ip : {"127.0.0.2", "::1"}) {
    r.peer = PeerAddress{ip, 1};
    const HttpResponse ok = call(api_auth_status, r);
    EXPECT_EQ(ok.status, 200) << ip;
    EXPECT_EQ(ok.headers.get("cache-control"), "no-store");
    EXPECT_EQ(body_of(ok)["authState"], "signed_out");
  }
  r.peer = PeerAddress{"10.0.0.5", 1};
  const HttpResponse refused = call(api_auth_status, r);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["code"], "loopback_admin_only");
  EXPECT_EQ(body_of(refused)["error"], "Account auth status is restricted to local loopback.");
}

// Every refusal must come back with the right code and without touching the stored session or
// preferences. Several rows break two rules at once, and the code they expect shows which check
// runs first.
TEST_F(AuthRoutes, RefusalsInTheirOrderLeaveBothFilesAlone) {
  write_auth(auth_file_json(session_json("tok_old")));
  write_test_file(prefs_file(), serialize_ui_preferences(StoredUiPreferences{}));
  // Taken once, before the loop, and compared after each row. A handler that writes anything on
  // its way to a refusal makes that row and the later ones fail.
  const auto files_before = snapshot_tree(state_->runtime_paths.data_dir);
  // The service would answer 500 to anything that reaches it. A row that slips past its local
  // check therefore shows up as a wrong code and as an extra request in the final count.
  cloud_.reply(500, "{}");

  struct Case {
    std::string name;
    HttpResponse (*handler)(AppState&, const HttpRequest&);
    std::string body;
    bool offline = false;
    // An empty address stands for a service that is not configured. Since status further down has
    // no default, every row has to spell out offline and base before it.
    std::string base = kCloudBase;
    int status;
    std::string code;  // empty: a plain-text refusal of the body reader
    // Left empty where the text is not compared, as in the service error row; the loop then checks
    // just the status and the code.
    std::string message = {};
    std::string content_type = "application/json";
    bool confirmed = true;
  };
  // The "offline first" row has a bad email and a short password, yet must report offline, so the
  // offline check precedes validation. The next pair puts a bad email against an empty address and
  // expects 400, so validation precedes the configuration check. An empty JSON sign-out is a 400
  // because the content type announces a body; the same request without a content type is accepted
  // in a later test.
  const std::vector<Case> cases = {
      {"offline first", api_auth_register, R"({"email":"bad","password":"x"})", true, kCloudBase,
       503, "offline_simulated",
       "Simulated offline mode is enabled; disable it to register online."},
      {"offline sign-in", api_auth_login, R"({"email":"bad"})", true, kCloudBase, 503,
       "offline_simulated", "Simulated offline mode is enabled; disable it to sign in online."},
      {"validation before configuration", api_auth_register, R"({"email":"bad","password":"x"})",
       false, "", 400, "invalid_email", "email must contain an '@' separator"},
      {"register password rules", api_auth_register, R"({"email":"a@b.co","password":"1234567"})",
       false, kCloudBase, 400, "invalid_password", "password must be at least 8 characters"},
      {"display name over 80", api_auth_register,
       R"({"email":"a@b.co","password":"hunter22pass","displayName":")" + std::string(81, 'n') +
           R"("})",
       false, kCloudBase, 400, "invalid_display_name",
       "display name must be at most 80 characters"},
      {"bad locale", api_auth_register,
       R"({"email":"a@b.co","password":"hunter22pass","locale":"x"})", false, kCloudBase, 400,
       "invalid_locale", "locale tag must be 2 to 16 ASCII characters"},
      {"not configured", api_auth_register, R"({"email":"a@b.co","password":"hunter22pass"})",
       false, "", 503, "cloud_not_configured", "Derad Oro URL is not configured."},
      {"sign-in empty password", api_auth_login, R"({"email":"a@b.co"})", false, kCloudBase, 400,
       "invalid_password", "Password is required."},
      {"sign-in long password", api_auth_login,
       R"({"email":"a@b.co","password":")" + std::string(257, 'p') + R"("})", false, kCloudBase,
       400, "invalid_password", "Password is required."},
      {"service error", api_auth_login, R"({"email":"a@b.co","password":"p"})", false, kCloudBase,
       503, "auth_service_unavailable"},
      {"both locale keys", api_auth_register,
       R"({"email":"a@b.co","locale":"vi","preferredLocale":"vi"})", false, kCloudBase, 422, ""},
      {"wrong type", api_auth_login, R"({"email":5})", false, kCloudBase, 422, ""},
      {"not JSON", api_auth_login, "{", false, kCloudBase, 400, ""},
      {"unconfirmed sign-in", api_auth_login, R"({"email":"a@b.co","password":"p"})", false,
       kCloudBase, 403, "csrf_confirm_required", "", "application/json", false},
      {"unconfirmed sign-out", api_auth_logout, "{}", false, kCloudBase, 403,
       "csrf_confirm_required", "", "application/json", false},
      {"text/plain sign-out", api_auth_logout, "{}", false, kCloudBase, 415, "", "", "text/plain"},
      {"empty JSON sign-out", api_auth_logout, "", false, kCloudBase, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_offline(c.offline);
    // A fresh hub per row gives it the row's service address and reloads the session from disk, so
    // no state in memory carries over from the row before.
    rebuild_hub(c.base);
    HttpRequest request = loopback_post(c.body, c.content_type);
    if (!c.confirmed) request.headers.remove(kAuthConfirmHeader);
    const HttpResponse r = call(c.handler, request);
    EXPECT_EQ(r.status, c.status);
    // Refusals by the body reader are plain text, so parsing them as JSON would fail. For those
    // rows the status is the whole check.
    if (!c.code.empty()) {
      const Json b = body_of(r);
      EXPECT_EQ(b["code"], c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(b["error"], c.message);
      }
      EXPECT_EQ(r.headers.get("cache-control"), "no-store");
    }
    set_offline(false);
    // Everything under the data folder but the outbox's own settings is as it was.
    auto files = snapshot_tree(state_->runtime_paths.data_dir);
    // set_offline stores its switch in this file inside the same data folder, so it differs from
    // the first snapshot through the test's own doing and has to be left out of the comparison.
    files.erase("lab-sessions/" + std::string(kOutboxConfigFileName));
    EXPECT_EQ(files, files_before);
  }
  EXPECT_EQ(cloud_.requests().size(), 1u) << "only the service-error case reached the service";
}

TEST_F(AuthRoutes, RegisterSendsTheCleanedRequest) {
  struct Case {
    std::string body;
    std::string display_name;
    std::string locale;
  };
  // The desk's UI language stands in when no locale is given.
  write_test_file(prefs_file(), R"({"locale":"vi"})");
  for (
      const Case& c : std::vector<Case>{
          {R"({"email":" First.Last@Example.COM ","password":"hunter22pass"})", "first.last", "vi"},
          {R"({"email":"a@b.co","password":"hunter22pass","displayName":"  Ann \t  Lee  ","preferredLocale":"VI_VN"})",
           "Ann Lee", "vi"},
          {R"({"email":"a@b.co","password":"hunter22pass","locale":"en-GB"})", "a", "en"},
          {R"({"email":"a@b.co","password":"hunter22pass","preferredLocale":null,"displayName":null})",
           "a", "vi"},
      }) {
    SCOPED_TRACE(c.body);
    rebuild_hub(kCloudBase);
    cloud_.handle([&](const TlsTestRequest&) {
      return TlsTestReply{TlsTestServer::reply(200, session_reply("tok_new"))};
    });
    // The request list keeps growing across the rows, so each row measures its own addition
    // instead of expecting a fixed total.
    const std::size_t before = cloud_.requests().size();
    const HttpResponse r = call(api_auth_register, loopback_post(c.body));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(cloud_.requests().size(), before + 1);
    const TlsTestRequest sent = cloud_.requests().back();
    EXPECT_TRUE(sent.head.starts_with("POST /api/v1/auth/register HTTP/1.1\r\n"));
    EXPECT_EQ(sent.head.find("Authorization"), std::string::npos);
    const Json b = parse_json_strict(sent.body).value();
    // The first 12 characters are exactly the opening brace, the quoted key deviceId and its
    // colon. That fixes the key which sorts first, something the parsed object below could not
    // show.
    EXPECT_EQ(sent.body.substr(0, 12), R"({"deviceId":)") << "keys in ascending order";
    EXPECT_EQ(b["deviceId"], "inst_9");
    EXPECT_EQ(b["deviceLabel"], "Desk (M2)");
    EXPECT_EQ(b["displayName"], c.display_name);
    EXPECT_EQ(b["preferredLocale"], c.locale);
    EXPECT_EQ(b["password"], "hunter22pass");
    // Six keys are the five compared above plus email. An extra field, such as a raw locale key
    // passed through, would make it seven.
    EXPECT_EQ(b.size(), 6u);
    // The registration has just stored a session and may have changed the language. Both files are
    // put back to the starting point, so the next row, which rebuilds the hub from them, again
    // begins signed out with "vi".
    fs::remove(auth_file());
    write_test_file(prefs_file(), R"({"locale":"vi"})");
  }
}

// One successful sign-in changes three things together: the active session, the queue of sessions
// still to be revoked, and the UI language. The later sign-ins reuse this state to check how the
// queue behaves when tokens repeat.
TEST_F(AuthRoutes, SignInStoresTheSessionAndTakesTheAccountLanguage) {
  // The learner had picked English; the account says Vietnamese.
  write_test_file(
      prefs_file(),
      R"({"locale":"en","updatedAtMs":9000000000000,"source":"user_picker","learnerComplexity":"advanced"})");
  Json file = auth_file_json(session_json("tok_old"));
  // This pending change belongs to account u1, while the sign-in below is for u7. It must be gone
  // afterwards, or one account's language choice would be sent on behalf of another.
  file["pendingLocaleSync"] = {{"userId", "u1"}, {"locale", "en"}, {"updatedAtMs", 1}};
  write_auth(file);
  // Blanks and trailing slashes of the base address are not part of the request path.
  rebuild_hub("  https://cloud.test///  ");
  cloud_.reply(200, session_reply("tok_new", "u7", "vi"));

  // The short 7-character password is fine for signing in.
  const HttpResponse r =
      call(api_auth_login, loopback_post(R"({"email":"A@B.co","password":"1234567"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  const Json status = body_of(r);
  EXPECT_EQ(status["authState"], "online_verified");
  EXPECT_EQ(status["user"]["userId"], "u7");
  EXPECT_EQ(status["preferredLocale"], "vi");
  EXPECT_EQ(status["localeSyncPending"], false);
  EXPECT_TRUE(cloud_.requests()[0].head.starts_with("POST /api/v1/auth/login HTTP/1.1\r\n"));
  EXPECT_EQ(
      cloud_.requests()[0].body,
      R"j({"deviceId":"inst_9","deviceLabel":"Desk (M2)","email":"a@b.co","password":"1234567"})j");

  const AuthHubInner inner = state_->auth->snapshot();
  // The rebuilt hub reaches revision 1 although the session and the preferences both changed, so a
  // sign-in counts as one step for whoever watches the revision.
  EXPECT_EQ(inner.revision, 1u);
  EXPECT_EQ(inner.auth.active_session->session_token, "tok_new");
  EXPECT_FALSE(inner.auth.pending_locale_sync);
  // The replaced session is still valid at the service: its sign-out is queued.
  ASSERT_EQ(inner.auth.pending_revocations.size(), 1u);
  EXPECT_EQ(inner.auth.pending_revocations[0].token_for_revoke, "tok_old");
  EXPECT_EQ(inner.ui.source, "account_login");
  // Taking over the account's language must not reset the rest of the preferences; the complexity
  // the learner chose is still there.
  EXPECT_EQ(inner.ui.learner_complexity, "advanced");
  // The stored stamp of 9000000000000 ms lies far ahead of the present. Using the current time
  // would make the new choice look older than the one it replaces, so the stamp becomes the old
  // value plus one.
  EXPECT_EQ(inner.ui.updated_at_ms, 9'000'000'000'001u);
  EXPECT_TRUE(inner.ui.explicit_preference);
  EXPECT_EQ(read_text(prefs_file()), serialize_ui_preferences(inner.ui));

  // Signing in again with the same token queues nothing more.
  ASSERT_EQ(call(api_auth_login, loopback_post(R"({"email":"a@b.co","password":"p"})")).status,
            200);
  EXPECT_EQ(state_->auth->snapshot().auth.pending_revocations.size(), 1u);

  // The service hands back the token still queued for sign-out: the live
  // session must not be signed out by the next drain.
  cloud_.reply(200, session_reply("tok_old", "u7", "vi"));
  ASSERT_EQ(call(api_auth_login, loopback_post(R"({"email":"a@b.co","password":"p"})")).status,
            200);
  // Before this sign-in the queue held tok_old and the live session was tok_new. The two swap
  // places: tok_old leaves the queue because it is live again, and tok_new enters it because it
  // was replaced. The length stays 1, so the token has to be checked too.
  const auto queue = state_->auth->snapshot().auth.pending_revocations;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].token_for_revoke, "tok_new");

  // A body the parser stops inside never comes back quoted, password and all.
  const HttpResponse broken =
      call(api_auth_login, loopback_post("{\"email\":\"a@b.co\",\"password\":\"hunter22secret\n"));
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body.find("hunter22"), std::string::npos) << broken.body;
}

// Maps what the service answers to what the desk's client sees. In the 429 row the header says 30
// and the body says 99, and the header wins. A success status is not enough by itself: a 200 that
// is not JSON and a 201 without a session token both become 503.
TEST_F(AuthRoutes, SignInOutcomesFromTheService) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int want_status;
    std::string want_code, want_message;
    // Rows that leave this out get an empty optional, which the comparison below reads as "no
    // Retry-After header at all".
    std::optional<std::string> retry;
  };
  const std::vector<Case> cases = {
      {401,
       "{}",
       {{"Content-Type", "application/json"}},
       401,
       "invalid_credentials",
       "Invalid email or password."},
      {429,
       R"({"retryAfterSec":99})",
       {{"Retry-After", "30"}},
       429,
       "rate_limited",
       "Too many attempts. Please wait before trying again.",
       "30"},
      {200,
       "<html>",
       {},
       503,
       "invalid_cloud_response",
       "Derad Oro returned non-JSON login response."},
      {201,
       R"({"user":{"id":"u","email":"e"}})",
       {},
       503,
       "invalid_cloud_response",
       "Derad Oro auth response missing valid session token"},
  };
  for (const Case& c : cases) {
    cloud_.reply(c.status, c.body, c.headers);
    const HttpResponse r =
        call(api_auth_login, loopback_post(R"({"email":"a@b.co","password":"p"})"));
    EXPECT_EQ(r.status, c.want_status) << c.body;
    const Json b = body_of(r);
    EXPECT_EQ(b["code"], c.want_code) << c.body;
    EXPECT_EQ(b["error"], c.want_message) << c.body;
    EXPECT_EQ(r.headers.get("retry-after"), c.retry) << c.body;
  }
  // From here on the connection itself fails, which has a code of its own, apart from the replies
  // that arrived but could not be used.
  state_->cloud_transport = FakeAccountService::unreachable();
  const HttpResponse r =
      call(api_auth_login, loopback_post(R"({"email":"a@b.co","password":"p"})"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r)["code"], "cloud_unreachable");
  EXPECT_EQ(body_of(r)["error"], "Derad Oro unreachable (connection_refused_or_offline)");
  // Checked last so that it covers every failed sign-in above: none of them may leave a session
  // file behind.
  EXPECT_FALSE(fs::exists(auth_file()));
}

// The session file has to reach the disk before the new session counts. If that write fails,
// memory must stay with the old session, or the desk would look signed in until its next start.
TEST_F(AuthRoutes, SessionWriteFailureKeepsTheOldSession) {
  write_auth(auth_file_json(session_json("tok_old")));
  // A folder where the file is renamed to makes the write fail.
  fs::remove(auth_file());
  // The hub already holds tok_old from write_auth, so removing the file and putting a folder at
  // its path affects the next write and not the session in memory.
  fs::create_directories(auth_file());
  cloud_.reply(200, session_reply("tok_new"));
  const HttpResponse r =
      call(api_auth_login, loopback_post(R"({"email":"a@b.co","password":"p"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["code"], "session_persist_failed");
  EXPECT_TRUE(
      body_of(r)["error"].get<std::string>().starts_with("Failed to persist auth session: "));
  EXPECT_EQ(state_->auth->snapshot().auth.active_session->session_token, "tok_old");
  // The language change belongs to the same sign-in, so it is dropped along with it: default
  // preferences in memory and no preferences file on disk.
  EXPECT_EQ(state_->auth->snapshot().ui, StoredUiPreferences{});
  EXPECT_FALSE(fs::exists(prefs_file()));

  // A preferences write that fails does not fail the sign-in.
  fs::remove(auth_file());
  fs::create_directories(prefs_file());
  rebuild_hub(kCloudBase);
  EXPECT_EQ(call(api_auth_login, loopback_post(R"({"email":"a@b.co","password":"p"})")).status,
            200);
  // The sign-in went through, but the preferences in memory stay at their default because they
  // could not be saved. Memory and disk do not drift apart.
  EXPECT_EQ(state_->auth->snapshot().ui.source, "default");
}

// Signing out ends the local session in every row; what differs is whether the revocation is still
// owed. A 401 counts as done, because the service no longer knows the token. A 500 and a failed
// connection both keep the token queued with one attempt counted.
TEST_F(AuthRoutes, SignOutOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::size_t queued;
    std::uint32_t attempts;
    std::optional<std::string> last_error;
  };
  const std::vector<Case> cases = {
      {"revoked", [&] { cloud_.reply(204, ""); }, 0, 0, std::nullopt},
      {"unknown to the service", [&] { cloud_.reply(401, "{}"); }, 0, 0, std::nullopt},
      {"service error", [&] { cloud_.reply(500, "{}"); }, 1, 1,
       "Signed out locally; remote revoke queued (HTTP 500)."},
      {"no reply", [&] { state_->cloud_transport = FakeAccountService::unreachable(); }, 1, 1,
       "Signed out locally; remote session revocation queued for next online sync."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "no reply" row replaces the transport, so it is set again before each row. Rows can then
    // be reordered or added without inheriting a dead connection.
    state_->cloud_transport = cloud_.transport();
    Json file = auth_file_json(session_json("tok_old"));
    // An old error is planted so that the successful rows prove it is cleared, rather than merely
    // that none was ever set.
    file["lastError"] = "before";
    write_auth(file);
    c.script();
    const HttpResponse r = call(api_auth_logout, loopback_post(R"({"allDevices":true})"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["authState"], "signed_out");
    EXPECT_EQ(body_of(r)["pendingRevocationsCount"], c.queued);
    const StoredAuthState after = state_->auth->snapshot().auth;
    ASSERT_EQ(after.pending_revocations.size(), c.queued);
    if (c.queued) {
      EXPECT_EQ(after.pending_revocations[0].attempts, c.attempts);
    }
    EXPECT_EQ(after.last_error, c.last_error);
  }
  // The last request that arrived comes from the "service error" row, since the "no reply" row
  // never reached the service.
  const TlsTestRequest sent = cloud_.requests().back();
  EXPECT_TRUE(sent.head.starts_with("POST /api/v1/auth/logout "));
  EXPECT_NE(sent.head.find("Bearer tok_old\r\n"), std::string::npos);
  EXPECT_EQ(sent.body, R"({"allDevices":true})");

  // A later drain delivers the queued one and clears the error.
  cloud_.reply(200, "{}");
  // The working transport is passed in explicitly because the state still holds the unreachable
  // one from the last row. What gets delivered is the token that row left in the queue.
  state_->auth->drain_pending_revocations(cloud_.transport());
  EXPECT_TRUE(state_->auth->snapshot().auth.pending_revocations.empty());
  EXPECT_FALSE(state_->auth->snapshot().auth.last_error);
}

TEST_F(AuthRoutes, SignOutWithoutBodyOrSessionOrOnline) {
  // No Content-Type: no body, this device only.
  write_auth(auth_file_json(session_json("tok_old")));
  cloud_.reply(200, "{}");
  // The second argument is the content type. Leaving it empty, rather than just the body, is what
  // makes this a request without a body.
  HttpRequest bare = loopback_post("", "");
  ASSERT_EQ(call(api_auth_logout, bare).status, 200);
  EXPECT_EQ(cloud_.requests().back().body, R"({"allDevices":false})");

  // Nothing to sign out: nothing is sent.
  const std::size_t sent = cloud_.requests().size();
  const HttpResponse again = call(api_auth_logout, bare);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body_of(again)["authState"], "signed_out");
  EXPECT_EQ(cloud_.requests().size(), sent);

  // Simulated offline: local only, the revocation stays queued.
  write_auth(auth_file_json(session_json("tok_old")));
  set_offline(true);
  const HttpResponse offline = call(api_auth_logout, bare);
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(body_of(offline)["pendingRevocationsCount"], 1);
  EXPECT_EQ(cloud_.requests().size(), sent);

  // The guard still runs after the body reader.
  bare.headers.remove(kAuthConfirmHeader);
  // The session is already gone and offline mode is still on, two states in which sign-out
  // answered 200 above. The missing header must refuse the request all the same.
  EXPECT_EQ(call(api_auth_logout, bare).status, 403);
}

// A slow service must not freeze the rest of the account hub. The sign-in is held at its
// connection while the status and the offline sign-out are called from this thread. If either
// waited on a lock the sign-in keeps, the test would hang, since the release comes after them.
TEST_F(AuthRoutes, StatusAndOfflineSignOutAnswerWhileASignInWaitsOnTheService) {
  write_auth(auth_file_json(session_json("tok_old")));
  cloud_.reply(200, session_reply("tok_new"));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  cloud_.before_connect([&] {
    // Only the first connection is held. Any later one, such as a revocation sent after the
    // sign-in, passes straight through; without the flag it would set the promise a second time,
    // which throws.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  state_->cloud_transport = cloud_.transport();
  std::atomic<bool> finished{false};
  std::thread sign_in([&] {
    EXPECT_EQ(call(api_auth_login, loopback_post(R"({"email":"a@b.co","password":"p"})")).status,
              200);
    finished = true;
  });
  // Makes sure the sign-in has really reached its connection. Without this wait the calls below
  // could run before it started and prove nothing.
  entered.get_future().wait();

  HttpRequest get;
  get.method = "GET";
  get.peer = PeerAddress{"127.0.0.1", 1};
  // The old session still answers as verified, because the pending sign-in has not changed
  // anything yet.
  EXPECT_EQ(body_of(call(api_auth_status, get))["authState"], "online_verified");
  auto offline = state_->auth->logout_queued_offline(false);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->auth_state, "signed_out");
  EXPECT_FALSE(finished) << "the sign-in is still waiting on the service";

  // Has to come before the join, as the sign-in thread is blocked until this value is set.
  release.set_value();
  sign_in.join();
  // The sign-in finishes after the offline sign-out and its session stands: the sign-out ended the
  // session of its moment and does not cancel a sign-in still under way.
  EXPECT_EQ(state_->auth->status().auth_state, "online_verified");
}

// Runs the started engine to cover what direct handler calls skip: reading the service address
// from the environment and binding the routes to their paths.
TEST(AuthEngine, StartUpResolvesTheServiceAndServesTheRoutes) {
  EngineOptions options;
  // The blanks and the trailing slashes must be gone from the address reported below. Names under
  // .invalid are reserved and do not resolve, so the test cannot reach a real service by accident.
  options.env = {{"SORVIK_AUTH_HUB_URL", "  https://accounts.invalid/// "}};
  auto engine = EngineProcess::start(std::move(options));
  ASSERT_TRUE(engine) << engine.error().chain();
  auto status = http_get((*engine)->port(), "/api/sorvik/auth/status");
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->header("cache-control"), "no-store");
  const Json body = parse_json_strict(status->body).value();
  EXPECT_EQ(body["cloudHubUrl"], "https://accounts.invalid");
  EXPECT_EQ(body["authState"], "signed_out");

  // The email has no "@", so the request is refused locally. That is enough to show the route is
  // bound and lets a confirmed request through to validation, with no service needed.
  auto login = http_post_json((*engine)->port(), "/api/sorvik/auth/login", R"({"email":"nobody"})",
                              {{"X-Sorvik-Auth-Confirm", "1"}});
  ASSERT_TRUE(login) << login.error().chain();
  EXPECT_EQ(login->status, 400);
  EXPECT_EQ(parse_json_strict(login->body).value()["code"], "invalid_email");
  auto unguarded = http_post_json((*engine)->port(), "/api/sorvik/auth/logout", "{}");
  ASSERT_TRUE(unguarded);
  EXPECT_EQ(unguarded->status, 403);
  EXPECT_FALSE(std::filesystem::exists((*engine)->data_dir() / "cloud"))
      << "nothing is written before a commit";
}

}  // namespace
}  // namespace sorvik::lab
