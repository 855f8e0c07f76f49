/*
 * Exercises the updater's HTTP surface at two depths. The guard and the handlers are first called
 * as plain functions with an invented peer address, a manual clock and a temporary app state, so a
 * LAN caller or an elapsed interval can be staged without a socket. A second fixture then posts to
 * one running engine, which adds what surrounds the handlers: routing, the CORS allowlist and the
 * order of body and guard checks. That engine is shared by its whole suite, so settings posted by
 * one test are still there for the next.
 */
#include <gtest/gtest.h>

#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "platform_updater/platform_updater_hub.hpp"
#include "platform_updater/updater_routes.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {
using namespace std::chrono_literals;
using platform_updater::PlatformUpdaterHub;
using platform_updater::PlatformUpdaterInner;
using testing::HeaderList;

HttpHeaders headers_of(const HeaderList& list) {
  HttpHeaders h;
  for (const auto& [name, value] : list) h.add(name, value);
  return h;
}

// A pass maps to the empty string, the same value the case table uses for a pass, so one
// comparison covers both outcomes.
std::string refusal_code(const std::expected<void, HttpResponse>& verdict) {
  if (verdict) return "";
  return parse_json_strict(verdict.error().body).value()["code"];
}

TEST(UpdaterGuard, PeerThenOriginThenConfirmation) {
  const PeerAddress loopback{"127.0.0.1", 5000};
  struct Case {
    std::optional<PeerAddress> peer;
    HeaderList headers;
    std::string code;  // empty: passes
  };
  // The header name matches in any case and blanks around the value are dropped, but the rest must
  // be exactly 1: the rows with 0, yes and a 1 followed by a control byte are refused.
  const HeaderList confirm = {{"X-Sorvik-Updater-Confirm", "1"}};
  auto with = [&](HeaderList extra) {
    HeaderList all = confirm;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const std::vector<Case> cases = {
      {loopback, confirm, ""},
      {PeerAddress{"::1", 1}, confirm, ""},
      {PeerAddress{"127.9.9.9", 1}, confirm, ""},
      {PeerAddress{"192.168.1.20", 1}, {{"Origin", "bad"}}, "loopback_admin_only"},
      {PeerAddress{"::ffff:127.0.0.1", 1}, confirm, "loopback_admin_only"},
      {std::nullopt, confirm, "loopback_admin_only"},
      {loopback, with({{"Origin", "http://localhost:5173/"}}), ""},
      {loopback, with({{"Origin", " https://127.0.0.1// "}}), ""},
      {loopback, with({{"Origin", "http://localhost"}}), ""},
      {loopback, with({{"Origin", "null"}}), "csrf_origin_blocked"},
      {loopback, with({{"Origin", "HTTP://LOCALHOST:5173"}}), "csrf_origin_blocked"},
      {loopback, with({{"Origin", "http://localhostX"}}), "csrf_origin_blocked"},
      {loopback, with({{"Origin", "http://localhost.evil.example"}}), "csrf_origin_blocked"},
      {loopback, with({{"Origin", "http://[::1]:5173"}}), "csrf_origin_blocked"},
      {loopback, with({{"Origin", ""}}), "csrf_origin_blocked"},
      {loopback, with({{"Origin", "http://localhost\x80"}}), "csrf_origin_blocked"},
      {loopback, {{"Origin", "null"}}, "csrf_origin_blocked"},  // the Origin decides first
      {loopback, {}, "csrf_confirm_required"},
      {loopback, {{"x-sorvik-updater-confirm", " 1 "}}, ""},
      {loopback, {{"X-Sorvik-Updater-Confirm", "0"}}, "csrf_confirm_required"},
      {loopback, {{"X-Sorvik-Updater-Confirm", "yes"}}, "csrf_confirm_required"},
      {loopback, {{"X-Sorvik-Updater-Confirm", "1\x01"}}, "csrf_confirm_required"},
  };
  for (const auto& c : cases) {
    std::string label = c.peer ? c.peer->ip : "none";
    for (const auto& [n, v] : c.headers) label += " " + n + "=" + v;
    EXPECT_EQ(refusal_code(verify_updater_loopback_csrf(c.peer, headers_of(c.headers))), c.code)
        << label;
  }
}

// Handlers called directly, for what needs a LAN peer or seams.
class UpdaterRoutesDirect : public ::testing::Test {
 protected:
  UpdaterRoutesDirect() : state_(testing::make_test_app_state(dir_.path(), clock_)) {
    state_->offline_sync = std::make_shared<OfflineSyncHub>(state_->runtime_paths.lab_sessions_dir);
    // An address literal the public-address rule refuses: a check ends
    // before any connection, and nothing leaves the machine.
    state_->cloud_beta = std::make_shared<CloudBetaConfigCell>(
        CloudBetaConfig{.cloud_base_url = "https://10.0.0.5/"});
  }
  // No Content-Type is added here. A test whose body should be read has to name one, because the
  // check handler ignores a body without it.
  HttpRequest request(std::string peer, HeaderList headers = {}, std::string body = "") {
    HttpRequest r;
    r.method = "POST";
    r.peer = PeerAddress{std::move(peer), 4000};
    r.headers = headers_of(headers);
    r.body = std::move(body);
    return r;
  }
  PlatformUpdaterHub& hub() { return *state_->updater; }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Must stay below dir_ and clock_: members are initialized in declaration order, and the
  // constructor builds this one from the other two.
  std::shared_ptr<AppState> state_;
};

TEST_F(UpdaterRoutesDirect, StatusAndCheckFromALanPeer) {
  const Json lan =
      parse_json_strict(api_desktop_updater_status(*state_, request("192.168.1.5")).body).value();
  // The cloud counts as configured because a URL is set, even though its address is refused once a
  // check uses it.
  EXPECT_EQ(lan["canSelfUpdate"], false);
  EXPECT_EQ(lan["cloudConfigured"], true);

  const HeaderList json_confirm = {{"Content-Type", "application/json"},
                                   {"X-Sorvik-Updater-Confirm", "1"}};
  HttpResponse first = api_desktop_updater_check(*state_, request("127.0.0.1", json_confirm, "{}"));
  // A check that cannot reach the cloud is still a 200; the failure is recorded in the status
  // document.
  ASSERT_EQ(first.status, 200);
  const Json checked = parse_json_strict(first.body).value();
  EXPECT_EQ(checked["lastCheckError"],
            "Davod Ized Odi IP rejected by SSRF guard (non-public address blocked)");
  // A LAN peer's force does not lift the throttle.
  clock_->advance(1s);
  const Json forced =
      parse_json_strict(api_desktop_updater_check(
                            *state_, request("192.168.1.5", json_confirm, R"({"force":true})"))
                            .body)
          .value();
  EXPECT_EQ(forced["canSelfUpdate"], false);
  // The clock moved one second, so a second check would have left a later stamp. Equal stamps show
  // that none ran.
  EXPECT_EQ(forced["lastCheckedAtMs"], checked["lastCheckedAtMs"]);
  const Json loopback_forced =
      parse_json_strict(api_desktop_updater_check(
                            *state_, request("127.0.0.1", json_confirm, R"({"force":true})"))
                            .body)
          .value();
  // The same body at the same instant does run a check when it comes from loopback.
  EXPECT_EQ(loopback_forced["lastCheckedAtMs"], clock_->unix_ms());

  // Without a Content-Type the body is not read at all.
  EXPECT_EQ(api_desktop_updater_check(
                *state_, request("127.0.0.1", {{"X-Sorvik-Updater-Confirm", "1"}}, "garbage"))
                .status,
            200);
  // This request lacks the confirmation header too, so 415 rather than 403 shows that the content
  // type is judged first.
  EXPECT_EQ(api_desktop_updater_check(*state_,
                                      request("127.0.0.1", {{"Content-Type", "text/plain"}}, "{}"))
                .status,
            415);
  // The JSON is valid but force must be a boolean; the number 1 is not converted.
  EXPECT_EQ(api_desktop_updater_check(*state_, request("127.0.0.1",
                                                       {{"Content-Type", "application/json"},
                                                        {"X-Sorvik-Updater-Confirm", "1"}},
                                                       R"({"force":1})"))
                .status,
            422);
}

TEST_F(UpdaterRoutesDirect, SimulatedOfflineMakesNoCheck) {
  ASSERT_TRUE(state_->offline_sync->update_config({.simulate_offline = true}));
  const Json doc =
      parse_json_strict(api_desktop_updater_check(
                            *state_, request("127.0.0.1", {{"X-Sorvik-Updater-Confirm", "1"}}))
                            .body)
          .value();
  EXPECT_TRUE(doc["lastCheckedAtMs"].is_null());
  EXPECT_EQ(doc["statusMessage"], "Ready to check for platform updates");
  // No check has run yet, which alone would make one due, so the false comes from the offline
  // setting.
  EXPECT_FALSE(run_updater_auto_check_tick(*state_));
}

TEST_F(UpdaterRoutesDirect, AutomaticCheckDueRule) {
  EXPECT_TRUE(is_update_check_due(std::nullopt, 0, 900));
  // Times are in milliseconds and the interval in seconds: 1,000,000 + 900 * 1000 = 1,900,000 is
  // the first due instant, and one millisecond earlier is too soon.
  EXPECT_FALSE(is_update_check_due(1'000'000, 1'899'999, 900));
  EXPECT_TRUE(is_update_check_due(1'000'000, 1'900'000, 900));
  EXPECT_TRUE(is_update_check_due(1'000'000, 999'999, 900));  // the clock went back

  // True means that a check was made, not that it succeeded: the address is refused, yet the time
  // is stamped and the next interval counts from it.
  ASSERT_TRUE(run_updater_auto_check_tick(*state_));  // never checked: due at once
  const auto last = [&] {
    return hub().with_inner([](PlatformUpdaterInner& i) { return i.state.last_checked_at_ms; });
  };
  const auto first = last();
  clock_->advance(899s);
  EXPECT_FALSE(run_updater_auto_check_tick(*state_));
  EXPECT_EQ(last(), first);
  clock_->advance(1s);
  EXPECT_TRUE(run_updater_auto_check_tick(*state_));
  EXPECT_EQ(last(), static_cast<std::uint64_t>(clock_->unix_ms()));

  // Due again from here on, so each false below has a single cause: a check in progress, automatic
  // checks switched off, then no cloud address. Each flag is put back before the next cause is
  // set.
  clock_->advance(900s);
  hub().with_inner([](PlatformUpdaterInner& i) { i.in_progress = true; });
  EXPECT_FALSE(run_updater_auto_check_tick(*state_));
  hub().with_inner([](PlatformUpdaterInner& i) {
    i.in_progress = false;
    i.state.auto_check_enabled = false;
  });
  EXPECT_FALSE(run_updater_auto_check_tick(*state_));
  hub().with_inner([](PlatformUpdaterInner& i) { i.state.auto_check_enabled = true; });
  state_->cloud_beta->set(CloudBetaConfig{});
  EXPECT_FALSE(run_updater_auto_check_tick(*state_));
  EXPECT_EQ(task_timing::kUpdateCheck.first_delay, 8s);
  EXPECT_EQ(task_timing::kUpdateCheck.period, 60s);
}

// One engine for the route tests over HTTP.
class UpdaterRoutesOverHttp : public ::testing::Test {
 protected:
  // Ownership passes to the raw pointer and ends in TearDownTestSuite. If the start fails, engine_
  // stays null and the delete there does nothing.
  static void SetUpTestSuite() {
    auto started = testing::EngineProcess::start();
    ASSERT_TRUE(started) << started.error().chain();
    engine_ = started->release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  // Passing nullopt leaves out both the body and its Content-Type. A failed call is reported here
  // and gives a default reply, so the caller goes on to its own expectations.
  static testing::HttpReply post(const std::string& route, HeaderList headers,
                                 std::optional<std::string> json_body = "{}") {
    testing::HttpCall call;
    call.method = "POST";
    call.target = "/api/sorvik/desktop/updater/" + route;
    call.headers = std::move(headers);
    if (json_body) {
      call.headers.emplace_back("Content-Type", "application/json");
      call.body = *json_body;
    }
    auto reply = testing::http_call(engine_->port(), call);
    EXPECT_TRUE(reply) << reply.error().chain();
    return reply ? *reply : testing::HttpReply{};
  }
  static Json body_of(const testing::HttpReply& reply) {
    return parse_json_strict(reply.body).value_or(Json());
  }

  static inline testing::EngineProcess* engine_ = nullptr;
};

TEST_F(UpdaterRoutesOverHttp, StatusFromLoopback) {
  auto reply = testing::http_get(engine_->port(), "/api/sorvik/desktop/updater/status");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const Json doc = body_of(*reply);
  // The hub's own tests list these 28 keys by name, so a new key has to be added in both places.
  EXPECT_EQ(doc.size(), 28u);
  EXPECT_EQ(doc["canSelfUpdate"], true);
  EXPECT_EQ(doc["cloudConfigured"], false);
  EXPECT_EQ(doc["currentVersion"], "2.29.0-r81");
}

TEST_F(UpdaterRoutesOverHttp, ConfigGuardAndBody) {
  struct Case {
    HeaderList headers;
    int status;
    // Empty: the code is not compared, as for accepted requests and for refusals written by the
    // CORS layer.
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"X-Sorvik-Updater-Confirm", "1"}}, 200, ""},
      {{{"X-Sorvik-Updater-Confirm", " 1 "}, {"Origin", "http://localhost:5173"}}, 200, ""},
      {{{"X-Sorvik-Updater-Confirm", "0"}}, 403, "csrf_confirm_required"},
      {{{"X-Sorvik-Updater-Confirm", "yes"}}, 403, "csrf_confirm_required"},
      {{}, 403, "csrf_confirm_required"},
      // Foreign origins meet the engine's CORS allowlist first, which answers 403 itself.
      {{{"X-Sorvik-Updater-Confirm", "1"}, {"Origin", "null"}}, 403, ""},
      {{{"X-Sorvik-Updater-Confirm", "1"}, {"Origin", "HTTP://LOCALHOST:5173"}}, 403, ""},
      {{{"X-Sorvik-Updater-Confirm", "1"}, {"Origin", "http://localhostX"}}, 403, ""},
  };
  for (const auto& c : cases) {
    // An interval below the minimum is raised, not refused: 30 goes in and 60 comes back.
    auto reply = post("config", c.headers, R"({"checkIntervalSec":30})");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(body_of(reply)["checkIntervalSec"], 60);
    }
    if (!c.code.empty()) {
      EXPECT_EQ(body_of(reply)["code"], c.code);
    }
  }
  auto stable = post("config", {{"X-Sorvik-Updater-Confirm", "1"}}, R"({"channel":"stable"})");
  EXPECT_EQ(stable.status, 400);
  EXPECT_EQ(body_of(stable)["code"], "updater_config_error");
  EXPECT_EQ(body_of(stable)["error"],
            "Only the 'beta' release channel is currently published by Derad Oro.");
  // The body is refused before the guard looks at the request.
  auto missing = post("config", {}, std::nullopt);
  EXPECT_EQ(missing.status, 415);
  // Plain text, unlike the JSON with code and error that the updater's own refusals carry.
  EXPECT_EQ(missing.body, "Expected request with `Content-Type: application/json`");
}

TEST_F(UpdaterRoutesOverHttp, AcknowledgeTwiceAndCheck) {
  // Acknowledging when no update has finished is no error, however often it is repeated.
  for (int i = 0; i < 2; ++i) {
    auto ack = post("ack-updated", {{"X-Sorvik-Updater-Confirm", "1"}}, std::nullopt);
    ASSERT_EQ(ack.status, 200) << ack.body;
    EXPECT_TRUE(body_of(ack)["justUpdatedFromVersion"].is_null());
    EXPECT_EQ(body_of(ack)["statusMessage"], "Ready to check for platform updates");
  }
  EXPECT_EQ(body_of(post("ack-updated", {}, std::nullopt))["code"], "csrf_confirm_required");

  // Unlike the config route, this one accepts a request without a Content-Type, so the missing
  // header decides and the answer is 403, not 415.
  auto refused = post("check", {}, std::nullopt);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["error"],
            "Update check requires the X-Sorvik-Updater-Confirm: 1 header.");
  auto checked = post("check", {{"X-Sorvik-Updater-Confirm", " 1 "}});
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(body_of(checked)["lastCheckError"], "Davod Ized Odi URL is not configured");
}

}  // namespace
}  // namespace sorvik::lab
