// The LAN fleet access guard as a function over the core router's table,
// which routes are open to the LAN at all, and the collector's redirects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "lan_test_fleet/fleet_access_guard.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "server/router.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {

using testing::TempDir;

// Lower-case hex, 32 digits long. The refused variants in the table (the first eight digits, the
// upper-case form, the one with a trailing control byte) are spelled out there as literals, so a
// change here means editing those rows too.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// One request and the verdict expected for it. Rows are filled by position, so a new field or a
// changed order shifts every row. When status is 0 the test moves on before it looks at code,
// which is why those rows leave it blank.
struct GuardCase {
  const char* peer;
  bool lan_mode;
  const char* method;
  // May carry a query after '?', which make_request splits off. Escapes, doubled slashes and
  // letter case stay exactly as written, since those spellings are what some rows test.
  const char* raw_path;
  const char* token;  // null: no header
  const char* host;   // null: no Host header
  int status;         // 0: passed on
  const char* code;
};

// GoogleTest builds a new fixture object for each test, so a mode or token set in one test can't
// leak into the next.
class FleetGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::make_test_app_state(dir_.path());
    router_ = build_core_app_router(state_);
  }
  // Starts from the current configuration and writes the whole of it back, so settings the fixture
  // made elsewhere survive. The token is set with the mode off as well, so switching the mode
  // changes one thing only: a lan_mode_disabled refusal can't be the result of a missing token.
  void set_mode(bool on) {
    LanFleetConfig config = state_->lan_fleet->config();
    config.lan_test_mode_enabled = on;
    config.fleet_token = kToken;
    state_->lan_fleet->set_config(config);
  }

  // Declared first so that it is destroyed last: the state is built on this directory's path, and
  // the state and router members are released before it goes.
  TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Router> router_;
};

// Turns a row into the request the guard sees. "/api/sorvik/capabilities?probe=1" becomes the path
// "/api/sorvik/capabilities" and the query "probe=1". The row's lan_mode isn't read here; a caller
// has to apply it through set_mode.
HttpRequest make_request(const GuardCase& c) {
  HttpRequest request;
  request.method = c.method;
  std::string_view raw = c.raw_path;
  if (const std::size_t q = raw.find('?'); q != std::string_view::npos) {
    // The query must be copied out before the next line shortens the view, or there would be
    // nothing left after the '?'.
    request.raw_query = std::string(raw.substr(q + 1));
    raw = raw.substr(0, q);
  }
  // Both path fields get the same undecoded text. Decoding here would turn "%63apabilities" into a
  // flagged path and defeat the rows that expect such spellings to be refused.
  request.raw_path = request.path = std::string(raw);
  // Null leaves the header out altogether, which is a case of its own: a loopback peer that sends
  // no Host is refused with loopback_host_blocked.
  if (c.host != nullptr) request.headers.add("Host", c.host);
  if (c.token != nullptr) request.headers.add("X-Sorvik-Fleet-Token", c.token);
  request.peer = PeerAddress{c.peer, 40000};
  return request;
}

TEST_F(FleetGuardTest, DecidesByPeerModeRouteAndToken) {
  // Rows with a peer that isn't loopback all send this same private Host, public peers included,
  // so differences between their verdicts come from the peer, mode, route or token.
  constexpr const char* kLan = "192.168.1.20:8792";
  constexpr const char* kLo = "127.0.0.1:8792";
  const GuardCase cases[] = {
      // Loopback peers reach everything, LAN mode off included, under a loopback Host,
      // but the fleet configuration, which only the desk's own port changes.
      {"127.0.0.5", false, "POST", "/api/sorvik/privacy-policy", nullptr, kLo, 0, ""},
      {"127.0.0.5", false, "POST", "/api/sorvik/lan-fleet/config", nullptr, kLo, 403,
       "loopback_admin_only"},
      {"::1", false, "GET", "/api/sorvik/hitl/catalog", nullptr, "[::1]:8792", 0, ""},
      {"127.0.0.5", true, "GET", "/api/sorvik/capabilities", nullptr, "evil.example:8792", 403,
       "loopback_host_blocked"},
      {"127.0.0.1", true, "GET", "/api/sorvik/capabilities", nullptr, nullptr, 403,
       "loopback_host_blocked"},
      // Peer classes: public, just outside CGNAT, and the private forms.
      {"203.0.113.9", true, "GET", "/", nullptr, kLan, 403, "public_ip_blocked"},
      {"203.0.113.9", false, "GET", "/api/sorvik/capabilities", nullptr, kLan, 403,
       "public_ip_blocked"},
      {"100.128.0.1", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 403,
       "public_ip_blocked"},
      {"8.8.8.8", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 403, "public_ip_blocked"},
      {"2001:db8::1", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 403,
       "public_ip_blocked"},
      {"100.127.255.255", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 0, ""},
      {"169.254.3.4", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 0, ""},
      {"fe80::1", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 0, ""},
      {"fe80::1%eth0", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 0, ""},
      {"::ffff:10.0.0.1", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 0, ""},
      {"172.31.0.9", true, "GET", "/api/sorvik/capabilities", nullptr, kLan, 0, ""},
      // LAN mode off comes before the route; the route before the token.
      {"192.168.1.7", false, "GET", "/api/sorvik/lan-fleet/status", nullptr, kLan, 403,
       "lan_mode_disabled"},
      {"192.168.1.7", false, "POST", "/api/sorvik/lan-fleet/config", nullptr, kLan, 403,
       "lan_mode_disabled"},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/config", kToken, kLan, 403,
       "loopback_admin_only"},
      // Updater: exactly status and check.
      {"10.0.0.2", true, "GET", "/api/sorvik/desktop/updater/status", nullptr, kLan, 0, ""},
      {"10.0.0.2", true, "POST", "/api/sorvik/desktop/updater/check", nullptr, kLan, 0, ""},
      {"10.0.0.2", true, "POST", "/api/sorvik/desktop/updater/apply", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "/api/sorvik/desktop/updater/checkX", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "/api/sorvik/desktop/telemetry/event", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "GET", "/api/sorvik/desktop/machine-telemetry", nullptr, kLan, 0, ""},
      // Unflagged routes: HITL, phone pairing and QR, recorder, camera lease, ingests.
      {"10.0.0.2", true, "GET", "/api/sorvik/hitl/catalog", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "GET", "/api/sorvik/phone/qr", nullptr, kLan, 403, "loopback_admin_only"},
      {"10.0.0.2", true, "GET", "/api/sorvik/phone/status", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "/api/sorvik/recorder/start", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "/api/sorvik/cameras/lease/claim", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "/api/sorvik/desktop/mic-test", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "GET", "/ws/sorvik/phone-bridge", nullptr, kLan, 403,
       "loopback_admin_only"},
      // Bypass attempts match no flagged entry; unknown paths are refused too.
      {"10.0.0.2", true, "POST", "/api/sorvik/desktop/%70rint-sheet", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "//api/sorvik/lan-fleet/config", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "/API/sorvik/lan-fleet/config", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/config/", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/config?x=1", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "GET", "/api/sorvik/desktop/mode/", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "GET", "/api/sorvik/%63apabilities", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "GET", "/api/sorvik/capabilities?probe=1", nullptr, kLan, 0, ""},
      // Pages and their assets.
      {"10.0.0.2", true, "GET", "/sorvik/learner", nullptr, kLan, 0, ""},
      {"10.0.0.2", true, "GET", "/sorvik/camera-lab/app.js", nullptr, kLan, 0, ""},
      {"10.0.0.2", true, "GET", "/assets/img/logo.png", nullptr, kLan, 0, ""},
      {"10.0.0.2", true, "GET", "/sorvik/phone-cam", nullptr, kLan, 403, "loopback_admin_only"},
      // The two ingests need the token, exactly as configured (header name in any case).
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/heartbeat", nullptr, kLan, 401,
       "fleet_token_invalid"},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/heartbeat", "00112233", kLan, 401,
       "fleet_token_invalid"},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/heartbeat",
       "00112233445566778899AABBCCDDEEFF", kLan, 401, "fleet_token_invalid"},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/heartbeat",
       "00112233445566778899aabbccddeeff\x01", kLan, 401, "fleet_token_invalid"},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/heartbeat", kToken, kLan, 0, ""},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/heartbeat",
       " 00112233445566778899aabbccddeeff ", kLan, 0, ""},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/viewport", nullptr, kLan, 401,
       "fleet_token_invalid"},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/viewport", kToken, kLan, 0, ""},
      {"10.0.0.2", true, "GET", "/api/sorvik/lan-fleet/viewport/any-node", nullptr, kLan, 0, ""},
      {"10.0.0.2", true, "POST", "/api/sorvik/lan-fleet/heartbeat/", kToken, kLan, 403,
       "loopback_admin_only"},
      // Preflights: a flagged path reaches CORS without a token, any other is refused.
      {"10.0.0.2", true, "OPTIONS", "/api/sorvik/lan-fleet/heartbeat", nullptr, kLan, 0, ""},
      {"10.0.0.2", true, "OPTIONS", "/api/sorvik/capabilities", nullptr, kLan, 0, ""},
      {"10.0.0.2", true, "OPTIONS", "/api/sorvik/lan-fleet/config", nullptr, kLan, 403,
       "loopback_admin_only"},
      {"10.0.0.2", true, "OPTIONS", "/api/sorvik/nowhere", nullptr, kLan, 403,
       "loopback_admin_only"},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.method + " " + c.raw_path);
    // Set again for each row, so rows don't depend on the mode the row before them left behind and
    // can be reordered freely.
    set_mode(c.lan_mode);
    const HttpRequest request = make_request(c);
    // The lookup takes the path alone, without the method. An OPTIONS request therefore finds the
    // same entry as the GET or POST on that path, which is how a preflight for a flagged path can
    // pass while one for an unflagged path is refused.
    const auto refused =
        lan_fleet_access_guard(*state_, request, router_->find_route(request.raw_path));
    // An empty result means the guard lets the request go on. The body is printed only if there
    // was a refusal after all, and the conditional keeps an empty result from being dereferenced.
    if (c.status == 0) {
      EXPECT_FALSE(refused) << (refused ? refused->body : "");
      continue;
    }
    // Must be an ASSERT, because the lines below dereference the refusal. The first row that
    // wrongly passes ends the test, and the rows after it don't run.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    // Every refusal body has to be JSON: parse throws on anything else, which GoogleTest reports
    // as a failure.
    const auto body = nlohmann::json::parse(refused->body);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["ok"], false);
  }
}

TEST_F(FleetGuardTest, RefusalsCarryTheirMessages) {
  set_mode(true);
  // Dereferences the refusal without a check, so use it only for requests that must be refused.
  // The true in the row has no effect, as make_request ignores it; the mode in force is the one
  // from the last set_mode call. The path also goes to find_route unsplit, so it must not contain
  // a query.
  auto refuse = [&](const char* peer, const char* path) {
    const HttpRequest request =
        make_request({peer, true, "POST", path, nullptr, "192.168.1.20:8792", 0, ""});
    return nlohmann::json::parse(
        lan_fleet_access_guard(*state_, request, router_->find_route(path))->body)["error"];
  };
  EXPECT_EQ(refuse("203.0.113.9", "/"),
            "LAN Test Fleet endpoints accept private local-network and loopback peers only.");
  EXPECT_EQ(refuse("10.0.0.2", "/api/sorvik/lan-fleet/config"),
            "Host administrative and capture controls are restricted to local loopback.");
  EXPECT_EQ(refuse("10.0.0.2", "/api/sorvik/lan-fleet/heartbeat"),
            "Remote LAN peer ingest requires a valid X-Sorvik-Fleet-Token header.");
  // The peer is the private one used above and the route is a flagged one, so the switched-off
  // mode is what is left to refuse the request.
  set_mode(false);
  EXPECT_EQ(refuse("10.0.0.2", "/api/sorvik/capabilities"),
            "LAN Test Fleet mode is currently disabled on this host.");
}

// A route that joins the table later stays loopback-only until it is
// flagged on purpose; this list changes only with a deliberate review.
TEST(FleetRouteFlags, OnlyTheReviewedRoutesAreOpenToTheLan) {
  // Patterns are compared as plain text, so renaming a parameter such as {install_id} in the route
  // table means changing it here too. The order of the lines is free, because a set sorts them.
  const std::set<std::string, std::less<>> expected = {
      "/api/sorvik/lan-fleet/status",
      "/api/sorvik/lan-fleet/nodes",
      "/api/sorvik/lan-fleet/heartbeat",
      "/api/sorvik/lan-fleet/viewport",
      "/api/sorvik/lan-fleet/viewport/{install_id}",
      "/sorvik/ca.cer",
      "/api/sorvik/desktop/updater/status",
      "/api/sorvik/desktop/updater/check",
      "/api/sorvik/desktop/machine-telemetry",
      "/api/sorvik/desktop/self-tests/latest",
      "/sorvik/learner",
      "/sorvik/vizu-riride",
      "/sorvik/leafmark",
      "/sorvik/camera-lab/{*file}",
      "/sorvik/art/{*file}",
      "/assets/{*rel}",
      "/sorvik/wasm/sorvik_cv.wasm",
      "/api/sorvik/capabilities",
      "/api/sorvik/sheet-map",
      "/api/sorvik/sheet-maps",
      "/api/sorvik/computer-study/status",
      "/api/sorvik/computer-study/deck/{page_tag_id:u32}",
      "/api/sorvik/i18n/status",
      "/api/sorvik/workflow/status",
      "/api/sorvik/desktop/status",
      "/api/sorvik/workflow/evaluate",
      "/api/sorvik/workflow/speech-arbitrate",
      "/api/sorvik/hand-track",
      "/api/sorvik/analyze-local",
      "/api/sorvik/universal-paper",
      "/api/sorvik/read-spot",
  };
  std::set<std::string, std::less<>> flagged;
  for (const RouteSpec& route : core_route_table()) {
    if (!route.lan_fleet) continue;
    flagged.emplace(route.path);
    // One method each, so a flag never opens a second, unreviewed one.
    EXPECT_TRUE(route.second.method.empty()) << route.path;
  }
  // Compares whole sets, so it fails in both directions: when an unlisted route gains the flag and
  // when a listed one loses it or disappears.
  EXPECT_EQ(flagged, expected);
  // The collector is held to the opposite rule from the core table: there each entry must be
  // flagged. The fixed count makes an added or removed collector route fail here until the number
  // is changed.
  for (const RouteSpec& route : lan_fleet_collector_route_table())
    EXPECT_TRUE(route.lan_fleet) << route.path;
  EXPECT_EQ(lan_fleet_collector_route_table().size(), 12u);
}

// The flag alone doesn't open these paths. The guard must refuse them by some rule other than the
// missing flag, so a flag set by mistake in the table still leaves them closed to the LAN.
TEST_F(FleetGuardTest, HitlAndPhoneRoutesStayLocalEvenWhenFlagged) {
  set_mode(true);
  for (const char* path : {"/api/sorvik/hitl/catalog", "/api/sorvik/phone/qr"}) {
    // A hand-made entry takes the place of the router's lookup, because the real entries are
    // unflagged and would be refused for that reason already. It is only shown to the guard and
    // never dispatched, so the null next to "GET" does no harm.
    const RouteSpec flagged{.path = path, .first = {"GET", nullptr}, .lan_fleet = true};
    const HttpRequest request =
        make_request({"10.0.0.2", true, "GET", path, nullptr, "192.168.1.20:8792", 0, ""});
    const auto refused = lan_fleet_access_guard(*state_, request, &flagged);
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 403);
  }
}

// Sends requests through the collector's whole router, not just the guard. The peer is a private
// address rather than loopback, so LAN mode has to be on first.
TEST_F(FleetGuardTest, CollectorRedirectsPagesToTheHttpsListenerWithoutTheQuery) {
  set_mode(true);
  auto app = build_lan_fleet_http_collector_router(state_);
  struct Case {
    const char* raw_path;
    const char* query;
    const char* host;
    const char* location;
  };
  const Case cases[] = {
      {"/", "", nullptr, "https://127.0.0.1:8792/sorvik/learner"},
      {"/sorvik/vizu-riride", "", "192.168.1.20:8793",
       "https://192.168.1.20:8792/sorvik/vizu-riride"},
      {"/", "", "192.168.1.20:8793", "https://192.168.1.20:8792/sorvik/learner"},
      {"/sorvik/leafmark", "lesson=4&x=1", "192.168.1.20:8793",
       "https://192.168.1.20:8792/sorvik/leafmark"},
      {"/sorvik/learner", "", "[fe80::2]:8793", "https://[fe80::2]:8792/sorvik/learner"},
      {"/sorvik/learner", "", "bad\x01host", "https://127.0.0.1:8792/sorvik/learner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw_path);
    HttpRequest request;
    request.method = "GET";
    request.raw_path = request.path = c.raw_path;
    request.raw_query = c.query;
    if (c.host != nullptr) request.headers.add("host", c.host);
    request.peer = PeerAddress{"192.168.1.30", 40000};
    const HttpResponse reply = app->handle(request);
    // A 307 tells the client to repeat the request with the same method at the new address.
    EXPECT_EQ(reply.status, 307);
    // A missing header turns into an ordinary mismatch here, so the remaining rows still run.
    EXPECT_EQ(reply.headers.get("location").value_or(""), c.location);
    EXPECT_TRUE(reply.body.empty());
  }
}

}  // namespace
}  // namespace sorvik::lab
