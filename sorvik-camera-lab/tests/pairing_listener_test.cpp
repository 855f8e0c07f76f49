// The pairing listener in process over TLS (token guard, cookie, not-found,
// certificate reload, stop by refresh), the loopback redirect, the pairing
// routes' guards, the companion contract, and one full pairing on the engine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http/http_server.hpp"
#include "http/local_ca.hpp"
#include "phone_bridge/lan_pairing_listener.hpp"
#include "phone_bridge/pairing_routes.hpp"
#include "server/periodic_tasks.hpp"
#include "server/router.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/pairing_support.hpp"
#include "support/thread_shortage.hpp"
#include "support/tls_client.hpp"
#include "support/wait_until.hpp"
#include "support/ws_client.hpp"

namespace sorvik::lab {
namespace {

using namespace std::chrono_literals;
using testing::HeaderList;
using testing::HttpCall;
using testing::TlsClient;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

HttpRequest desk_request(std::string method, std::string path, HeaderList headers = {},
                         std::string peer = "127.0.0.1") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = r.raw_path = std::move(path);
  r.headers.add("host", "127.0.0.1:8788");
  for (auto& [name, value] : headers) r.headers.add(name, value);
  r.peer = PeerAddress{std::move(peer), 50000};
  return r;
}

// An application state whose pairing listener binds 127.0.0.1 on a port
// the test holds, with discovery answering what the test says.
class PairingListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::make_test_app_state(dir_.path());
    std::filesystem::create_directories(state_->runtime_paths.certs_dir);
    port_ = reserved_.port();
    state_->phone_bridge =
        std::make_shared<PhoneBridgeHub>(system_clock(), std::vector<LanEndpoint>{}, port_);
    state_->phone_bridge->set_service_advertiser(nullptr);
    state_->lan_bridge.bind_address = "127.0.0.1";
    set_lan_host("192.168.1.20");
  }
  void set_lan_host(std::string host) {
    std::lock_guard lock(state_->lan_bridge.mutex);
    state_->lan_bridge.discover = [host, this](std::uint16_t port) {
      return std::vector<LanEndpoint>{
          LanEndpoint{"en0", "Wi-Fi", host, "https://" + host + ":" + std::to_string(port), true}};
    };
  }
  PairingSession open() {
    auto session = state_->phone_bridge->open_pairing_window(std::nullopt, false);
    EXPECT_TRUE(session);
    EXPECT_TRUE(ensure_lan_pairing_listener_started(*state_));
    return *session;
  }
  std::string root_pem() { return read_text(state_->runtime_paths.certs_dir / kRootCaPemFile); }
  Result<testing::HttpReply> call(HttpCall c) {
    auto client = TlsClient::connect(port_, root_pem());
    if (!client) return fail(client.error());
    return client->request(c);
  }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
  test_support::ReservedPort reserved_;
  std::uint16_t port_ = 0;
};

TEST_F(PairingListenerTest, TokenGuardTable) {
  const PairingSession s = open();
  const std::string status = "/api/sorvik/phone/status";
  const struct {
    const char* name;
    HttpCall call;
    int want;
  } cases[] = {
      {"no token", {"GET", status}, 401},
      {"query token", {"GET", status + "?token=" + s.token}, 200},
      {"wrong token", {"GET", status + "?token=" + std::string(32, '0')}, 401},
      {"blank before token", {"GET", status + "?token=%20" + s.token}, 401},
      {"tab after token", {"GET", status + "?token=" + s.token + "%09"}, 401},
      {"bearer", {"GET", status, {{"Authorization", "Bearer " + s.token}}}, 200},
      {"lower bearer", {"GET", status, {{"Authorization", "bearer  " + s.token + " "}}}, 200},
      {"capital scheme", {"GET", status, {{"Authorization", "BEARER " + s.token}}}, 401},
      {"capital scheme then cookie",
       {"GET",
        status,
        {{"Authorization", "BEARER x"}, {"Cookie", "a=b; sorvik_pair_tok=" + s.token}}},
       200},
      {"room mismatch", {"GET", status + "?token=" + s.token + "&room=room_0000000000000000"}, 401},
      {"empty room", {"GET", status + "?token=" + s.token + "&room="}, 200},
      {"session room", {"GET", status + "?token=" + s.token + "&room=" + s.room}, 200},
      {"preflight", {"OPTIONS", status, {{"Origin", "https://192.168.1.20:8789"}}}, 204},
      {"not found with token", {"GET", "/nowhere?token=" + s.token}, 404},
      {"not found without token", {"GET", "/nowhere"}, 401},
      {"core route not served", {"GET", "/api/sorvik/phone/pair/status?token=" + s.token}, 404},
  };
  for (const auto& c : cases) {
    auto reply = call(c.call);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().chain();
    EXPECT_EQ(reply->status, c.want) << c.name << " " << reply->body;
    if (c.want == 401) {
      EXPECT_NE(reply->body.find("invalid_pair_token"), std::string::npos) << c.name;
    }
  }

  // The cookie comes only with the phone page asked for with the token in its query.
  auto page = call({"GET", "/sorvik/phone-cam?token=" + s.token});
  ASSERT_TRUE(page);
  EXPECT_EQ(
      page->header("set-cookie"),
      "sorvik_pair_tok=" + s.token + "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=7200");
  // Nor for a token that was not the one checked.
  auto padded = call({"GET", "/sorvik/phone-cam?token=%20" + s.token});
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->status, 401);
  EXPECT_FALSE(padded->header("set-cookie"));
  auto by_cookie = call({"GET", "/sorvik/phone-cam", {{"Cookie", "sorvik_pair_tok=" + s.token}}});
  ASSERT_TRUE(by_cookie);
  EXPECT_NE(by_cookie->status, 401);
  EXPECT_FALSE(by_cookie->header("set-cookie"));
  auto status_reply = call({"GET", status + "?token=" + s.token});
  EXPECT_FALSE(status_reply->header("set-cookie"));

  state_->phone_bridge->close_pairing_window();
  auto closed = call({"GET", status + "?token=" + s.token});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 403);
  EXPECT_NE(closed->body.find("pairing_window_closed"), std::string::npos);
}

// The guard reads the query as the routes do: a key spelled with escapes
// is that key, and a key given twice after decoding is refused.
TEST_F(PairingListenerTest, TokenGuardReadsTheDecodedQuery) {
  const PairingSession s = open();
  const std::string victim = "room_1111111111111111";
  PhoneMetaUpdate meta;
  meta.device_name = "Victim Phone";
  state_->phone_bridge->update_meta(victim, meta);
  const PhoneDeviceStatus before = state_->phone_bridge->get_status(victim);

  const std::string t = "token=" + s.token;
  const std::string queries[] = {
      t + "&r%6fom=" + victim,
      t + "&%72%6F%6F%6D=" + victim,
      "t%6fken=" + s.token + "&room=" + victim,
      t + "&room=" + s.room + "&r%6fom=" + victim,
      t + "&room=" + s.room + "&room=" + victim,
      t + "&t%6fken=" + s.token,
  };
  const struct {
    const char* method;
    std::string path;
    std::string body;
  } routes[] = {
      {"GET", "/api/sorvik/phone/status", ""},
      {"POST", "/api/sorvik/phone/meta", R"({"deviceName":"Intruder"})"},
      {"POST", "/api/sorvik/phone/frame", "\xff\xd8 frame \xff\xd9"},
      {"GET", "/api/sorvik/side-cam/live", ""},
      {"POST", "/api/sorvik/side-cam/calibrate", R"({"action":"hover"})"},
  };
  for (const auto& route : routes) {
    for (const std::string& query : queries) {
      auto reply = call({route.method,
                         route.path + "?" + query,
                         {{"Content-Type", "application/json"}},
                         route.body});
      ASSERT_TRUE(reply) << reply.error().chain();
      EXPECT_EQ(reply->status, 401) << route.path << "?" << query << " " << reply->body;
    }
  }
  for (const std::string& query : queries) {
    auto client = TlsClient::connect(port_, root_pem());
    ASSERT_TRUE(client);
    auto upgraded = client->upgrade("/ws/sorvik/phone-bridge?" + query);
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(upgraded->status, 401) << query;
  }

  // A query the routes could not read is one the guard cannot vouch for
  // (the server itself turns this one away before any layer runs).
  HttpRequest broken = desk_request("GET", "/api/sorvik/phone/status", {}, "192.168.1.30");
  broken.raw_query = t + "&x=%zz";
  auto refused = lan_pair_token_auth_middleware(*state_, broken);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  const PhoneDeviceStatus after = state_->phone_bridge->get_status(victim);
  EXPECT_EQ(after.device_name, "Victim Phone");
  EXPECT_EQ(after.frame_count, before.frame_count);
  EXPECT_FALSE(state_->phone_bridge->latest_frame_jpeg(victim));
  EXPECT_FALSE(state_->side_cam_cache->with_existing_entry(victim, [](auto&) {}));

  // An escaped key that decodes to the session's own values is the same query.
  auto own = call({"GET", "/api/sorvik/phone/status?t%6fken=" + s.token + "&r%6fom=" + s.room});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200) << own->body;
  EXPECT_EQ(Json::parse(own->body)["room"], s.room);
}

// The window rotates after the guard has checked a request's token and
// before the handler runs: the handler serves the room the token belongs
// to, not the new session's.
TEST_F(PairingListenerTest, HandlersServeTheRoomTheGuardChecked) {
  ASSERT_TRUE(state_->phone_bridge->open_pairing_window(std::nullopt, false));
  std::optional<PairingSession> rotated;
  RouterOptions options;
  options.route_guard = [&](AppState& state, HttpRequest& request) {
    auto refused = lan_pair_token_auth_middleware(state, request);
    if (!refused) rotated = state.phone_bridge->open_pairing_window(std::nullopt, true).value();
    return refused;
  };
  auto router = build_core_app_router(state_, std::move(options));
  const struct {
    const char* method;
    const char* path;
    std::string body;
  } routes[] = {
      {"GET", "/api/sorvik/phone/status", ""},
      {"POST", "/api/sorvik/phone/meta", R"({"deviceName":"Old Phone"})"},
      {"POST", "/api/sorvik/phone/frame", "\xff\xd8 frame \xff\xd9"},
      {"GET", "/api/sorvik/side-cam/live", ""},
      {"POST", "/api/sorvik/side-cam/calibrate", R"({"action":"hover"})"},
  };
  for (const auto& route : routes) {
    const PairingSession checked = state_->phone_bridge->pairing_status().value();
    HttpRequest request = desk_request(route.method, route.path,
                                       {{"content-type", "application/json"}}, "192.168.1.30");
    request.raw_query = "token=" + checked.token;
    request.query["token"] = checked.token;
    request.body = route.body;
    const HttpResponse reply = router->handle(std::move(request));
    ASSERT_TRUE(rotated) << route.path << " " << reply.body;
    ASSERT_NE(rotated->room, checked.room);
    EXPECT_EQ(reply.status, 200) << route.path << " " << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["room"], checked.room) << route.path << " " << reply.body;
    rotated.reset();
  }
}

// One LAN peer holding every connection it may leaves the phone room at
// once. The held ones are served, so they keep their slots however long
// opening them takes; the ninth is closed as it is accepted, so its
// handshake sees the end of the stream rather than finishing.
TEST_F(PairingListenerTest, OnePeerCannotTakeEverySlot) {
  const PairingSession s = open();
  const HttpCall status{"GET", "/api/sorvik/phone/status?token=" + s.token};
  auto held = testing::open_served_tls_connections(port_, root_pem(), kLanConnectionsPerPeer,
                                                   "127.0.0.2", status);
  ASSERT_TRUE(held) << held.error().chain();
  auto extra = TlsClient::connect(port_, root_pem(), testing::kSettleLimit, "127.0.0.2");
  EXPECT_FALSE(extra) << "a ninth connection from one peer was kept";
  auto phone = call(status);
  ASSERT_TRUE(phone) << phone.error().chain();
  EXPECT_EQ(phone->status, 200);
}

// A connection that never shakes hands gives its slot back at the 3 s
// handshake deadline. The first-request deadline, which would close it too,
// is put far beyond the wait here, so only the handshake's can.
TEST_F(PairingListenerTest, ASilentHandshakeGivesItsSlotBack) {
  constexpr std::chrono::seconds kFirstRequestDeadline{600};
  static_assert(kFirstRequestDeadline > testing::kSettleLimit);
  state_->lan_bridge.first_request_timeout = kFirstRequestDeadline;
  open();
  const auto start = std::chrono::steady_clock::now();
  auto silent = testing::HttpConnection::open(port_, testing::kSettleLimit, "127.0.0.3");
  ASSERT_TRUE(silent) << silent.error().chain();
  EXPECT_TRUE(silent->closed_by_peer()) << "a silent handshake kept its slot";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFirstRequestDeadline);
}

TEST_F(PairingListenerTest, RefreshReissuesTheLeafAndStopsAfterTheWindow) {
  const PairingSession session = open();
  {
    auto client = TlsClient::connect(port_, root_pem());
    ASSERT_TRUE(client) << client.error().chain();
    const auto names = client->peer_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "192.168.1.20"), names.end());
  }
  // A second start while one runs changes nothing.
  EXPECT_TRUE(ensure_lan_pairing_listener_started(*state_));

  PeriodicTasks tasks;
  tasks.start({"refresh", {0ms, 50ms}, [state = state_] { refresh_lan_pairing_listener(*state); }});
  set_lan_host("192.168.1.30");
  const bool reissued = testing::wait_until(
      [&] {
        auto client = TlsClient::connect(port_, root_pem());
        EXPECT_TRUE(client) << client.error().chain();
        if (!client) return true;
        const auto names = client->peer_names();
        return std::find(names.begin(), names.end(), "192.168.1.30") != names.end();
      },
      testing::kSettleLimit, 20ms);
  EXPECT_TRUE(reissued);
  EXPECT_TRUE(lan_pairing_listener_running(*state_));

  state_->phone_bridge->close_pairing_window();
  EXPECT_TRUE(testing::wait_until([&] { return !lan_pairing_listener_running(*state_); }));
  EXPECT_FALSE(TlsClient::connect(port_, root_pem()));
}

TEST_F(PairingListenerTest, RefreshRetriesAReissueThatFailed) {
  open();
  const auto leaf = state_->runtime_paths.certs_dir / kLanCertFile;
  // A folder where the new leaf goes makes the reissue fail.
  std::filesystem::remove(leaf);
  std::filesystem::create_directory(leaf);
  set_lan_host("192.168.1.30");
  refresh_lan_pairing_listener(*state_);
  std::filesystem::remove(leaf);
  refresh_lan_pairing_listener(*state_);
  auto client = TlsClient::connect(port_, root_pem());
  ASSERT_TRUE(client) << client.error().chain();
  const auto names = client->peer_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "192.168.1.30"), names.end());
}

TEST_F(PairingListenerTest, ClosedPortIsNotHeldByAChildStartedWhileOpen) {
  open();
  auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}, .null_stdio = true});
  ASSERT_TRUE(child) << child.error().chain();
  ASSERT_TRUE(shutdown_lan_pairing_listener(*state_));
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int connect_errno = errno;
  ::close(probe);
  EXPECT_EQ(connected, -1);
  EXPECT_EQ(connect_errno, ECONNREFUSED);
  // The port is free for the next window.
  EXPECT_TRUE(ensure_lan_pairing_listener_started(*state_));
}

TEST(PairingRedirect, Table) {
  testing::TempDir dir;
  auto state = testing::make_test_app_state(dir.path());
  const char* kPhone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)";
  const char* kDesktop = "Mozilla/5.0 (X11; Linux x86_64)";
  const struct {
    std::string path, query, host, agent;
    std::optional<std::string> location;
  } cases[] = {
      {"/", "", "192.168.1.20:8788", kPhone, "https://192.168.1.20:8789/sorvik/leafmark"},
      {"/", "", "192.168.1.20", kDesktop, "https://192.168.1.20:8789/sorvik/camera-lab"},
      {"/sorvik/learner/", "a=1", "desk.local:8788", kDesktop,
       "https://desk.local:8789/sorvik/learner?a=1"},
      {"/sorvik/phone-cam", "x=1&No_Https=1", "192.168.1.20", kPhone, std::nullopt},
      {"/", "", "localhost:8788", kPhone, std::nullopt},
      {"/", "", "", kPhone, std::nullopt},
      {"/api/sorvik/phone/status", "", "192.168.1.20", kPhone, std::nullopt},
      {"/sorvik/learner/x", "", "192.168.1.20", kPhone, std::nullopt},
      // Only a name the leaf may carry becomes a Location.
      {"/", "", "evil.example.com", kPhone, std::nullopt},
      {"/", "", "8.8.8.8:8788", kPhone, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = "GET";
    r.path = r.raw_path = c.path;
    r.raw_query = c.query;
    if (!c.host.empty()) r.headers.add("host", c.host);
    r.headers.add("user-agent", c.agent);
    auto reply = redirect_lan_http_pages_to_https(*state, r);
    SCOPED_TRACE(c.path + "?" + c.query + " Host " + c.host);
    ASSERT_EQ(reply.has_value(), c.location.has_value());
    if (reply) {
      EXPECT_EQ(reply->status, 307);
      EXPECT_EQ(reply->headers.get("location"), *c.location);
    }
  }
  // On the loopback router it answers before the loopback Host check.
  RouterOptions options;
  options.require_loopback_host = true;
  options.outer_layer = redirect_lan_http_pages_to_https;
  auto router = build_core_app_router(state, options);
  HttpRequest lan;
  lan.method = "GET";
  lan.path = lan.raw_path = "/";
  lan.headers.add("host", "192.168.1.20:8788");
  EXPECT_EQ(router->handle(lan).status, 307);
  EXPECT_EQ(router->plan(lan).refusal->status, 307);
}

TEST_F(PairingListenerTest, PairingRoutesKeepToTheDeskPage) {
  // A LAN peer, a foreign Host or a foreign Origin reach none of the controls.
  for (auto handler :
       {api_phone_pair_open, api_phone_qr, api_phone_pair_close, api_phone_pair_status}) {
    EXPECT_EQ(handler(*state_, desk_request("POST", "/", {}, "192.168.1.40"))
                      .body.find("loopback_admin_only") != std::string::npos,
              true);
    HttpRequest foreign = desk_request("POST", "/", {{"origin", "https://evil.example.com"}});
    EXPECT_EQ(handler(*state_, foreign).status, 403);
  }
  EXPECT_FALSE(state_->phone_bridge->pairing_status());

  const struct {
    const char* name;
    HeaderList headers;
    int want;
  } qr_cases[] = {
      {"cross-site", {{"sec-fetch-site", "cross-site"}}, 403},
      {"same-site", {{"sec-fetch-site", "same-site"}}, 403},
      {"no metadata, no referer", {}, 403},
      {"no metadata, foreign referer", {{"referer", "https://evil.example.com/x"}}, 403},
      {"no metadata, userinfo referer",
       {{"referer", "http://127.0.0.1:8788@evil.example.com/"}},
       403},
      {"same-origin", {{"sec-fetch-site", "same-origin"}}, 200},
      {"typed address", {{"sec-fetch-site", "none"}}, 200},
      {"no metadata, desk referer", {{"referer", "http://127.0.0.1:8788/sorvik/camera-lab"}}, 200},
  };
  for (const auto& c : qr_cases) {
    HttpResponse reply =
        api_phone_qr(*state_, desk_request("GET", "/api/sorvik/phone/qr", c.headers));
    EXPECT_EQ(reply.status, c.want) << c.name << " " << reply.body;
    if (c.want == 403) {
      EXPECT_NE(reply.body.find("csrf_origin_blocked"), std::string::npos) << c.name;
      EXPECT_FALSE(state_->phone_bridge->pairing_status()) << c.name;
      EXPECT_FALSE(lan_pairing_listener_running(*state_)) << c.name;
    } else {
      EXPECT_TRUE(state_->phone_bridge->pairing_status()) << c.name;
    }
  }
}

TEST_F(PairingListenerTest, OpenCloseStatusAndContract) {
  state_->phone_bridge =
      std::make_shared<PhoneBridgeHub>(system_clock(), std::vector<LanEndpoint>{}, port_);
  Json before = Json::parse(api_phone_companion_contract(*state_, desk_request("GET", "/")).body);
  EXPECT_TRUE(before["leafCertSha256"].is_null());
  EXPECT_FALSE(before["pairingOpen"].get<bool>());
  EXPECT_EQ(before["zeroProductionImpact"]["lanPeerToPeerPort"], port_);
  EXPECT_NE(before["qrTemplates"]["universal"].get<std::string>().find(":8789/"),
            std::string::npos);
  EXPECT_NE(before["wireProtocol"]["wss"].get<std::string>().find(":8789/"), std::string::npos);
  EXPECT_EQ(before["ffiPackage"], "sorvik-companion-ffi");
  EXPECT_EQ(before["specDoc"], "sorvik-companion-ffi/README.md");
  const std::string text = api_phone_companion_contract(*state_, desk_request("GET", "/")).body;
  EXPECT_TRUE(text.starts_with("{\"bonjourService\":")) << text;
  EXPECT_NE(text.find("\"zeroProductionImpact\":{"), std::string::npos);
  EXPECT_LT(text.find("\"wireProtocol\""), text.find("\"zeroProductionImpact\""));

  HttpRequest open = desk_request("POST", "/api/sorvik/phone/pair/open");
  open.body = R"({"ttlSecs":"600","host":"nowhere"})";
  HttpResponse opened = api_phone_pair_open(*state_, open);
  ASSERT_EQ(opened.status, 200) << opened.body;
  Json payload = Json::parse(opened.body);
  EXPECT_GE(payload["remainingSec"].get<std::uint64_t>(), 899u);
  EXPECT_TRUE(lan_pairing_listener_running(*state_));

  Json during = Json::parse(api_phone_companion_contract(*state_, desk_request("GET", "/")).body);
  EXPECT_TRUE(during["pairingOpen"].get<bool>());
  EXPECT_EQ(during["leafCertSha256"], payload["leafCertSha256"]);

  Json status = Json::parse(api_phone_pair_status(*state_, desk_request("GET", "/")).body);
  EXPECT_EQ(status["room"], payload["room"]);
  EXPECT_EQ(status.dump().find(payload["pairToken"].get<std::string>()), std::string::npos);

  Json closed = Json::parse(api_phone_pair_close(*state_, desk_request("POST", "/")).body);
  EXPECT_EQ(closed, Json::parse(R"({"closedRoom":")" + payload["room"].get<std::string>() +
                                R"(","listenerClosed":true,"ok":true,"pairingOpen":false})"));
  Json again = Json::parse(api_phone_pair_close(*state_, desk_request("POST", "/")).body);
  EXPECT_TRUE(again["closedRoom"].is_null());
  EXPECT_FALSE(again["listenerClosed"].get<bool>());
  Json none = Json::parse(api_phone_pair_status(*state_, desk_request("GET", "/")).body);
  EXPECT_EQ(none, Json::parse(R"({"expiresAtMs":null,"ok":true,"pairingOpen":false,"room":null})"));
}

// Configured with port 0 the listener binds one the system picks: every
// link, the contract and the redirect name that one, and the links lead to it.
TEST_F(PairingListenerTest, ASystemPickedPortIsTheOneEveryLinkNames) {
  state_->phone_bridge =
      std::make_shared<PhoneBridgeHub>(system_clock(), std::vector<LanEndpoint>{}, 0);
  state_->phone_bridge->set_service_advertiser(nullptr);
  HttpRequest open = desk_request("POST", "/api/sorvik/phone/pair/open");
  open.body = R"({"host":"192.168.1.20"})";
  const HttpResponse opened = api_phone_pair_open(*state_, open);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::uint16_t bound = state_->phone_bridge->pairing_port();
  ASSERT_NE(bound, 0);
  const Json payload = Json::parse(opened.body);
  const std::string port_text = std::to_string(bound);
  const std::string base = "https://192.168.1.20:" + port_text;
  const std::string url = payload["url"];
  const std::string ca_url = payload["caUrl"];
  EXPECT_EQ(payload["httpsPort"], bound);
  EXPECT_TRUE(url.starts_with(base + "/sorvik/phone-cam?")) << url;
  EXPECT_EQ(ca_url, base + "/sorvik/ca.cer?token=" + payload["pairToken"].get<std::string>());
  EXPECT_NE(payload["iosAppDeepLink"].get<std::string>().find("&port=" + port_text + "&"),
            std::string::npos)
      << payload["iosAppDeepLink"];
  ASSERT_EQ(payload["endpoints"].size(), 1u);
  EXPECT_EQ(payload["endpoints"][0]["url"], url);
  EXPECT_EQ(state_->phone_bridge->endpoints_snapshot().at(0).url, base);
  const Json contract =
      Json::parse(api_phone_companion_contract(*state_, desk_request("GET", "/")).body);
  EXPECT_EQ(contract["zeroProductionImpact"]["lanPeerToPeerPort"], bound);
  HttpRequest lan_page;
  lan_page.method = "GET";
  lan_page.path = lan_page.raw_path = "/";
  lan_page.headers.add("host", "192.168.1.20:8788");
  const auto redirect = redirect_lan_http_pages_to_https(*state_, lan_page);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->headers.get("location"), base + "/sorvik/camera-lab");

  // The links lead to the listener: its guard takes the token they carry.
  auto phone = TlsClient::connect(bound, root_pem());
  ASSERT_TRUE(phone) << phone.error().chain();
  auto page = phone->request({"GET", url.substr(base.size())});
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_TRUE(page->header("set-cookie")) << page->status << " " << page->body;
  auto root = phone->request({"GET", ca_url.substr(base.size())});
  ASSERT_TRUE(root) << root.error().chain();
  EXPECT_EQ(root->status, 200) << root->body;

  ASSERT_TRUE(shutdown_lan_pairing_listener(*state_));
  EXPECT_EQ(state_->phone_bridge->pairing_port(), 0);
}

TEST_F(PairingListenerTest, ListenerThatCannotBindFailsTheOpenAndClosesTheWindow) {
  // The port is taken by another socket.
  const test_support::PortOccupant blocker(port_);
  ASSERT_TRUE(blocker.listening());
  HttpResponse reply =
      api_phone_pair_open(*state_, desk_request("POST", "/api/sorvik/phone/pair/open"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("tls_listener_failed"), std::string::npos);
  EXPECT_FALSE(state_->phone_bridge->pairing_status());
  EXPECT_FALSE(lan_pairing_listener_running(*state_));
}

TEST_F(PairingListenerTest, WorkersTheSystemWithholdsFailTheOpenAndCloseTheWindow) {
  {
    const testing::ThreadShortage shortage(1);
    HttpResponse reply =
        api_phone_pair_open(*state_, desk_request("POST", "/api/sorvik/phone/pair/open"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("tls_listener_failed"), std::string::npos) << reply.body;
    EXPECT_FALSE(state_->phone_bridge->pairing_status());
    EXPECT_FALSE(lan_pairing_listener_running(*state_));
    EXPECT_EQ(shortage.ended(), shortage.started());
  }
  // The engine goes on: with threads to be had, the next open serves.
  HttpResponse reply =
      api_phone_pair_open(*state_, desk_request("POST", "/api/sorvik/phone/pair/open"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(lan_pairing_listener_running(*state_));
}

TEST(PairingEndToEnd, PhoneTrustingTheDownloadedRootStreamsToALoopbackViewer) {
  // The pairing listener binds a port the system picks and names it.
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();

  auto opened =
      testing::http_post_json(port, "/api/sorvik/phone/pair/open", R"({"host":"127.0.0.1"})");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  const Json payload = Json::parse(opened->body);
  EXPECT_EQ(testing::decode_qr_svg(payload["qrSvg"]), payload["url"]);
  const std::string room = payload["room"];
  const std::string token = payload["pairToken"];
  const std::optional<std::uint16_t> announced = (*engine)->announced_pairing_port();
  ASSERT_TRUE(announced) << (*engine)->stdout_text();
  const std::uint16_t https_port = *announced;
  // The link names the machine's LAN address, with the port the listener got.
  const std::string url = payload["url"];
  const std::string port_then_path = ":" + std::to_string(https_port) + "/";
  const std::size_t path_at = url.find('/', url.find("://") + 3);
  ASSERT_NE(path_at, std::string::npos) << url;
  ASSERT_EQ(url.rfind(port_then_path, path_at), path_at + 1 - port_then_path.size()) << url;

  auto root = testing::http_get(port, "/sorvik/ca.cer");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->status, 200);

  // The payload's link leads to the listener, whose guard takes its token.
  {
    auto follower = TlsClient::connect(https_port, root->body);
    ASSERT_TRUE(follower) << follower.error().chain();
    auto page = follower->request({"GET", url.substr(path_at)});
    ASSERT_TRUE(page) << page.error().chain();
    EXPECT_TRUE(page->header("set-cookie")) << page->status << " " << page->body;
  }

  auto viewer = testing::WsClient::connect(port, "/ws/sorvik/phone-bridge?room=" + room);
  ASSERT_TRUE(viewer) << viewer.error().chain();
  ASSERT_TRUE(viewer->read_message());  // the room's status on joining

  auto phone = TlsClient::connect(https_port, root->body);
  ASSERT_TRUE(phone) << phone.error().chain();
  auto upgraded =
      phone->upgrade("/ws/sorvik/phone-bridge?room=" + room + "&token=" + token + "&role=phone");
  ASSERT_TRUE(upgraded);
  ASSERT_EQ(upgraded->status, 101);
  ASSERT_TRUE(phone->send_ws(false, R"({"type":"meta","deviceName":"Test Phone"})"));
  const std::string frame = "\xff\xd8 frame bytes \xff\xd9";
  ASSERT_TRUE(phone->send_ws(true, frame));
  bool got_frame = false;
  for (int i = 0; i < 10 && !got_frame; ++i) {
    auto message = viewer->read_message();
    ASSERT_TRUE(message) << message.error().chain();
    got_frame = message->binary && message->payload == frame;
  }
  EXPECT_TRUE(got_frame);

  auto api = TlsClient::connect(https_port, root->body);
  ASSERT_TRUE(api);
  auto live = api->request({"GET", "/api/sorvik/side-cam/live?room=" + room + "&token=" + token});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200) << live->body;
  auto calibrate = api->request({"POST",
                                 "/api/sorvik/side-cam/calibrate?token=" + token,
                                 {{"Content-Type", "application/json"}},
                                 R"({"room":")" + room + R"(","action":"reset"})"});
  ASSERT_TRUE(calibrate);
  EXPECT_EQ(calibrate->status, 200) << calibrate->body;

  auto closed = testing::http_post_json(port, "/api/sorvik/phone/pair/close", "");
  ASSERT_TRUE(closed);
  EXPECT_EQ(Json::parse(closed->body)["listenerClosed"], true);
  EXPECT_FALSE(TlsClient::connect(https_port, root->body, 2s));
  EXPECT_NE((*engine)->stdout_text().find(":" + std::to_string(https_port) + " closed"),
            std::string::npos)
      << (*engine)->stdout_text();
  EXPECT_NE((*engine)->stdout_text().find("random pairing token in use"), std::string::npos);
  EXPECT_EQ((*engine)->stdout_text().find(token), std::string::npos);
}

}  // namespace
}  // namespace sorvik::lab
