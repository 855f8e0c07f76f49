// The LAN fleet listener pair on reserved loopback ports: all-or-nothing binds,
// the banner, half-running pairs and generation fencing of the serve tasks,
// then the guarded HTTPS application and the collector over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "http/local_ca.hpp"
#include "lan_test_fleet/fleet_listeners.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/listener_controller.hpp"
#include "lan_test_fleet/self_test_report.hpp"
#include "lan_test_fleet/self_test_runner.hpp"
#include "server/static_pages.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/tls_client.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {

using namespace std::chrono_literals;
using test_support::no_listener_on;
using testing::HttpCall;
using testing::TempDir;
using testing::TlsClient;

// set_ports writes this token into the fleet config and the collector test sends it back as
// X-Sorvik-Fleet-Token; the same heartbeat without that header is answered 401.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// A file that cannot be opened gives an empty string instead of an error, so a missing certificate
// shows up only where the caller uses the text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FleetListenersTest : public ::testing::Test {
 protected:
  // The seams are set before any start, so no test binds beyond loopback. The certificate folder
  // has to exist as well: the start keeps the leaf and the root there, and the wire tests read the
  // root back from it.
  void SetUp() override {
    state_ = testing::make_test_app_state(dir_.path());
    std::filesystem::create_directories(state_->runtime_paths.certs_dir);
    LanFleetListenerController::Seams seams;
    seams.bind_address = "127.0.0.1";
    // An empty endpoint list keeps the results independent of the machine's own network: with
    // these seams the banner and the collector's fallback redirect both name 127.0.0.1.
    seams.discover = [](std::uint16_t) { return std::vector<LanEndpoint>{}; };
    state_->lan_fleet_listeners->set_seams(seams);
    set_ports(reserve_port(), reserve_port());
  }
  // Runs before the fixture's members are destroyed, so the servers are shut down while state_ and
  // dir_ still exist. It also runs after a test that has called stop() itself; that second
  // shutdown finds nothing running and only raises the generation.
  void TearDown() override {
    Gate::Hold hold = state_->lan_listener_gate->enter();
    shutdown_lan_fleet_listeners_locked(*state_);
  }
  // A port held until the test ends, also after the test has moved on from it.
  std::uint16_t reserve_port() { return reserved_.emplace_back().port(); }
  // Starts from the current config so that the LAN mode and the other switches keep their values.
  // The members are assigned along with the config because the tests probe https_port_ and
  // http_port_. A running pair has to be stopped before its ports are changed here.
  void set_ports(std::uint16_t https, std::uint16_t http) {
    LanFleetConfig config = state_->lan_fleet->config();
    config.lan_https_port = https_port_ = https;
    config.lan_http_port = http_port_ = http;
    config.fleet_token = kToken;
    state_->lan_fleet->set_config(config);
  }
  // Changes a copy and writes it back whole, so a test that sets one seam keeps the loopback bind
  // and the empty discovery from SetUp. Call it before the start whose serve or peer_ip it should
  // affect; stop_wait matters at the next stop.
  void set_seams(const std::function<void(LanFleetListenerController::Seams&)>& change) {
    auto seams = state_->lan_fleet_listeners->seams();
    change(seams);
    state_->lan_fleet_listeners->set_seams(seams);
  }
  // The gate hold is a local, so it lasts until the shutdown has returned and a start cannot slip
  // in between. TearDown follows the same order.
  void stop() {
    Gate::Hold hold = state_->lan_listener_gate->enter();
    shutdown_lan_fleet_listeners_locked(*state_);
  }
  // The counter goes up by one for a stop and by one for a new pair. A start that finds the pair
  // running leaves it alone, which lets the tests tell a restart from a call that did nothing.
  std::uint64_t generation() {
    return state_->lan_fleet_listeners->update([](auto& h) { return h.generation; });
  }
  // The raw pointer does not keep the server alive. Use it only to compare identity or to test for
  // null, never to call the server, because a serve task may clear the handle at any moment.
  HttpServer* https_server() {
    return state_->lan_fleet_listeners->update([](auto& h) { return h.https_server.get(); });
  }

  // Declared before state_ and therefore destroyed after it, since members go in reverse order:
  // the folder outlives the state whose paths lie in it.
  TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::vector<test_support::ReservedPort> reserved_;
  std::uint16_t https_port_ = 0;
  std::uint16_t http_port_ = 0;
};

TEST_F(FleetListenersTest, StartBindsBothOnceAndPrintsTheBannerOnce) {
  ::testing::internal::CaptureStdout();
  // The capture spans both start calls. The second must find the pair running and return success
  // without a new server, a new generation or a second banner.
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  HttpServer* first = https_server();
  const std::uint64_t started = generation();
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string banner =
      "  LAN Fleet Hub: ACTIVE (Private-LAN guarded HTTPS https://127.0.0.1:" +
      std::to_string(https_port_) +
      "/sorvik/learner + Collector http://127.0.0.1:" + std::to_string(http_port_) + ")\n";
  // Compared for equality, not searched for, because a banner printed twice would still contain
  // the expected text.
  EXPECT_EQ(out, banner);
  EXPECT_EQ(https_server(), first);
  EXPECT_EQ(generation(), started);
  EXPECT_FALSE(no_listener_on(https_port_));
  EXPECT_FALSE(no_listener_on(http_port_));
  // A bound port alone would not prove that requests are answered. This read carries no fleet
  // token although one is configured.
  auto nodes = testing::http_get(http_port_, "/api/sorvik/lan-fleet/nodes");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->status, 200);

  stop();
  EXPECT_FALSE(state_->lan_fleet_listeners->listeners_active());
  EXPECT_TRUE(no_listener_on(https_port_));
  EXPECT_TRUE(no_listener_on(http_port_));
  // A stop with nothing running only moves the generation on.
  const std::uint64_t before = generation();
  stop();
  EXPECT_EQ(generation(), before + 1);
}

TEST_F(FleetListenersTest, LanModeOffBindsNothingAndLeavesARunningPair) {
  LanFleetConfig config = state_->lan_fleet->config();
  config.lan_test_mode_enabled = false;
  state_->lan_fleet->set_config(config);
  ::testing::internal::CaptureStdout();
  // With LAN mode off the start reports success, so callers cannot take a true result as proof
  // that a pair is running; pair_running() tells them that.
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(no_listener_on(https_port_));

  config.lan_test_mode_enabled = true;
  state_->lan_fleet->set_config(config);
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  config.lan_test_mode_enabled = false;
  state_->lan_fleet->set_config(config);
  // A start call is not a stop: with the mode switched off again it returns early and leaves the
  // running pair as it is. Taking the pair down needs the shutdown call.
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  EXPECT_TRUE(state_->lan_fleet_listeners->pair_running());
}

TEST_F(FleetListenersTest, ATakenPortFailsTheStartAndLeavesTheOtherFree) {
  {
    // The inner scope frees the HTTPS port before the second case. Were it still taken there, the
    // start would fail on HTTPS again and never show the collector's error.
    const test_support::PortOccupant taken(https_port_);
    ASSERT_TRUE(taken.listening());
    auto started = ensure_lan_fleet_listeners_started(*state_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "bind LAN Fleet HTTPS listener on 127.0.0.1:" + std::to_string(https_port_));
    // message() holds only the step and the address; the system's reason for the failed bind is
    // found in chain().
    EXPECT_NE(started.error().chain().find("in use"), std::string::npos);
    EXPECT_TRUE(no_listener_on(http_port_));
  }
  {
    const test_support::PortOccupant taken(http_port_);
    ASSERT_TRUE(taken.listening());
    auto started = ensure_lan_fleet_listeners_started(*state_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "bind LAN Fleet HTTP collector listener on 127.0.0.1:" + std::to_string(http_port_));
    // The mirror case: here the HTTPS side could have been bound, yet nothing listens on it once
    // the collector's bind has failed.
    EXPECT_TRUE(no_listener_on(https_port_));
  }
  EXPECT_FALSE(state_->lan_fleet_listeners->listeners_active());
}

TEST_F(FleetListenersTest, UnloadablePemFilesFailBeforeAnyBind) {
  // A folder where the leaf should be makes the certificate step fail.
  std::filesystem::create_directories(state_->runtime_paths.certs_dir / kLanCertFile);
  auto started = ensure_lan_fleet_listeners_started(*state_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(no_listener_on(https_port_));
  EXPECT_TRUE(no_listener_on(http_port_));
}

TEST_F(FleetListenersTest, AServeTaskEndingInErrorLeavesTheOtherUntilTheNextStart) {
  // The serve seam stands in for the body of both serve tasks. HTTPS fails at once, while the
  // collector starts and then blocks in wait() until it is stopped, which leaves exactly one half
  // of the pair alive.
  set_seams([](auto& seams) {
    seams.serve = [](HttpServer& server, bool https) -> Status {
      if (https) return fail("accept loop failed");
      server.start();
      server.wait();
      return {};
    };
  });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  // The task ends on its own thread, after the start has already returned success, so the cleared
  // handle has to be polled for. From then on listeners_active() is true for the one remaining
  // half, while pair_running() is false.
  ASSERT_TRUE(testing::wait_until([&] { return https_server() == nullptr; }));
  EXPECT_TRUE(state_->lan_fleet_listeners->listeners_active());
  EXPECT_FALSE(state_->lan_fleet_listeners->pair_running());
  // Waited for separately, because the task looks at the controller first and closes its port
  // afterwards; the handle can be gone while the port still accepts.
  EXPECT_TRUE(testing::wait_until([&] { return no_listener_on(https_port_); }));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "LAN Fleet HTTPS listener exited on :" + std::to_string(https_port_) +
                ": accept loop failed"),
            std::string::npos);

  // Without a serve seam the controller runs its own serving again. This must come before the
  // restart, or the new HTTPS task would fail like the first one.
  set_seams([](auto& seams) { seams.serve = nullptr; });
  // Read before the restart, since a half-running pair costs two steps: with a generation of 5 the
  // stop of the collector makes it 6 and the new pair 7.
  const std::uint64_t before = generation();
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  EXPECT_TRUE(state_->lan_fleet_listeners->pair_running());
  EXPECT_EQ(generation(), before + 2);  // the stop of the collector, then the new pair
  EXPECT_FALSE(no_listener_on(https_port_));
}

TEST_F(FleetListenersTest, AStaleServeTaskNeverClearsANewerPair) {
  // Shared with the serve tasks, which a loaded machine may start after the
  // test body has ended.
  auto release = std::make_shared<std::latch>(1);
  // Counts the serve tasks as they begin. fetch_add returns the value before the addition, so the
  // first pair's tasks see 0 and 1 and count as stale, while the second pair's see 2 and 3 and do
  // not.
  auto serving = std::make_shared<std::atomic<int>>(0);
  // The outer lambda may capture by reference because set_seams runs it at once. The inner one
  // copies both shared pointers, since it is kept and called from the serve tasks.
  set_seams([&](auto& seams) {
    // Short, so that stop() gives up quickly on the task that the latch holds back. With a long
    // wait the stop would sit there until the limit, because the latch opens only later in this
    // same test.
    seams.stop_wait = 20ms;
    seams.serve = [release, serving](HttpServer& server, bool https) -> Status {
      const bool stale = serving->fetch_add(1) < 2;
      server.start();
      server.wait();
      // The first pair's HTTPS task outlives its stop wait.
      if (stale && https) {
        release->wait();
        return fail("late end");
      }
      return {};
    };
  });
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  // Saved now because set_ports overwrites https_port_, and the end of the old task is recognised
  // by this port closing.
  const std::uint16_t old_https = https_port_;
  stop();  // abandons the HTTPS task after 20 ms
  // The abandoned task may still hold its old HTTPS port, so the second pair needs fresh ports to
  // be able to bind.
  set_ports(reserve_port(), reserve_port());
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  // Opened only once the newer pair is up, so the late error reaches a controller that already
  // holds the newer handles. Opened earlier, the task could end before there was anything newer to
  // clear.
  release->count_down();
  // The stale task closes its port as it ends, after its look at the controller.
  ASSERT_TRUE(testing::wait_until([&] { return no_listener_on(old_https); }));
  // The late task belongs to an older generation, so its end must not touch the handles. Without
  // that check its error would clear the new HTTPS server, as a failing task of the current pair
  // does.
  EXPECT_TRUE(state_->lan_fleet_listeners->pair_running());
  EXPECT_FALSE(no_listener_on(https_port_));
  // The newer pair's tasks end with the fixture, not abandoned after 20 ms.
  set_seams([](auto& seams) { seams.stop_wait = testing::kSettleLimit; });
}

// The pair over real sockets, with the local CA the phone pages trust.
class FleetListenersWireTest : public FleetListenersTest {
 protected:
  // The base SetUp comes first because it creates state_, which the paths here are taken from.
  // Each ofstream is a temporary, closed at the end of its statement, so the files are complete on
  // disk before any server reads them.
  void SetUp() override {
    FleetListenersTest::SetUp();
    const std::filesystem::path web = state_->engine_root / kWebPagesRelDir;
    std::filesystem::create_directories(web);
    std::ofstream(web / "vizu-riride.html") << "<html>learner</html>";
    std::filesystem::create_directories(state_->engine_root / "assets");
    std::ofstream(state_->engine_root / "assets" / "logo.txt") << "logo";
  }
  // SetUp creates only the folder; the root file appears with the first start. Call this after
  // ensure_lan_fleet_listeners_started, otherwise the text is empty.
  std::string root_pem() { return read_text(state_->runtime_paths.certs_dir / kRootCaPemFile); }
  // Opens a new TLS connection for each call and checks the server against the root read at that
  // moment. EXPECT is used because ASSERT needs a function returning void; after a failed connect
  // the caller gets a default reply and its own checks fail too.
  testing::HttpReply tls_call(HttpCall call) {
    auto client = TlsClient::connect(https_port_, root_pem());
    EXPECT_TRUE(client) << (client ? "" : client.error().chain());
    if (!client) return {};
    auto reply = client->request(call);
    EXPECT_TRUE(reply);
    return reply ? *reply : testing::HttpReply{};
  }
  // A JSON reply without a code gives an empty string, so comparing with an expected code fails
  // plainly instead of throwing.
  static std::string code_of(const testing::HttpReply& reply) {
    return nlohmann::json::parse(reply.body, nullptr, false).value("code", "");
  }
};

TEST_F(FleetListenersWireTest, LoopbackClientsGetTheWholeRouterUnderALoopbackHost) {
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  const std::filesystem::path certs = state_->runtime_paths.certs_dir;
  // A second opinion from the openssl tool, independent of the test's TLS client. No intermediate
  // certificates are passed, so the leaf has to chain directly to the root.
  auto verified =
      system_command_runner()->run({.program = "/usr/bin/openssl",
                                    .args = {"verify", "-CAfile", (certs / kRootCaPemFile).string(),
                                             (certs / kLanCertFile).string()},
                                    .env = minimal_environment()});
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->succeeded()) << verified->stdout_text << verified->stderr_text;

  EXPECT_EQ(tls_call({.target = "/api/sorvik/privacy-policy"}).status, 200);
  // The socket still comes from loopback and the path is the one that just answered 200, so the
  // foreign Host header alone causes the refusal.
  const auto foreign = tls_call(
      {.target = "/api/sorvik/privacy-policy", .headers = {{"Host", "evil.example:8792"}}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(code_of(foreign), "loopback_host_blocked");
}

// The fleet configuration changes only through the desk's own port: turned
// off through the listener it would stop the server answering it.
TEST_F(FleetListenersWireTest, TheConfigurationIsNotChangedThroughAFleetListener) {
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  // The peer is loopback here, with no peer_ip seam set, so the refusal rests on the listener the
  // request came through and not on who sent it.
  const auto refused = tls_call({.method = "POST",
                                 .target = "/api/sorvik/lan-fleet/config",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = R"({"lanTestModeEnabled":false})"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(code_of(refused), "loopback_admin_only");
  // The status alone would not prove that the write was stopped in time. The unchanged switch
  // shows it, and the next request shows that the listener still answers.
  EXPECT_TRUE(state_->lan_fleet->config().lan_test_mode_enabled);
  EXPECT_EQ(tls_call({.target = "/api/sorvik/privacy-policy"}).status, 200);
}

TEST_F(FleetListenersWireTest, APrivatePeerReachesOnlyTheFlaggedRoutes) {
  // The guards take this address for the client's, although the socket really comes from loopback.
  // It has to be set before the start.
  set_seams([](auto& seams) { seams.peer_ip = "192.168.1.50"; });
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  const testing::HeaderList lan_host = {{"Host", "192.168.1.20:8792"}};
  const auto page = tls_call({.target = "/sorvik/learner", .headers = lan_host});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>learner</html>");
  EXPECT_EQ(tls_call({.target = "/assets/logo.txt", .headers = lan_host}).body, "logo");
  EXPECT_EQ(tls_call({.target = "/api/sorvik/capabilities", .headers = lan_host}).status, 200);
  // The catalog is refused to a private peer with the same code as the config change below, while
  // the learner page, the assets and the capabilities above are open to it.
  const auto hitl = tls_call({.target = "/api/sorvik/hitl/catalog", .headers = lan_host});
  EXPECT_EQ(hitl.status, 403);
  EXPECT_EQ(code_of(hitl), "loopback_admin_only");
  const auto config =
      tls_call({.method = "POST",
                .target = "/api/sorvik/lan-fleet/config",
                .headers = {{"Host", "192.168.1.20:8792"}, {"Content-Type", "application/json"}},
                .body = "{}"});
  EXPECT_EQ(code_of(config), "loopback_admin_only");
}

TEST_F(FleetListenersWireTest, TheCollectorRedirectsGuardsAndLimitsBodies) {
  set_seams([](auto& seams) { seams.peer_ip = "10.0.0.2"; });
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  // Without a Host header the redirect has no name to reuse and falls back to 127.0.0.1.
  auto no_host = testing::http_call(http_port_, {.target = "/", .add_host = false});
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->status, 307);
  EXPECT_EQ(no_host->header("location").value_or(""),
            "https://127.0.0.1:" + std::to_string(https_port_) + "/sorvik/learner");
  auto query = testing::http_call(
      http_port_, {.target = "/sorvik/leafmark?lesson=3", .headers = {{"Host", "10.0.0.9:1"}}});
  ASSERT_TRUE(query);
  EXPECT_EQ(query->header("location").value_or(""),
            "https://10.0.0.9:" + std::to_string(https_port_) + "/sorvik/leafmark");

  auto hitl = testing::http_get(http_port_, "/api/sorvik/hitl/catalog");
  ASSERT_TRUE(hitl);
  EXPECT_EQ(hitl->status, 403);
  // The same body is sent twice and only the token header differs: 401 without it, 200 with it.
  auto untokened = testing::http_post_json(http_port_, "/api/sorvik/lan-fleet/heartbeat",
                                           R"({"installId":"peer-a"})");
  ASSERT_TRUE(untokened);
  EXPECT_EQ(untokened->status, 401);
  auto accepted =
      testing::http_post_json(http_port_, "/api/sorvik/lan-fleet/heartbeat",
                              R"({"installId":"peer-a"})", {{"X-Sorvik-Fleet-Token", kToken}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;
  // Taken after peer-a was stored, so it is the baseline for peer-b: a refused body must not add a
  // node.
  const std::size_t nodes = state_->lan_fleet->node_count();
  // The label alone has 32,769 characters, one more than 32 × 1024, so the whole body is over that
  // size whatever the JSON around it adds.
  std::string big = R"({"installId":"peer-b","nodeLabel":")" + std::string(32'769, 'x') + "\"}";
  auto oversized = testing::http_post_json(http_port_, "/api/sorvik/lan-fleet/heartbeat", big,
                                           {{"X-Sorvik-Fleet-Token", kToken}});
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->status, 413);
  EXPECT_EQ(state_->lan_fleet->node_count(), nodes);
}

// Both listeners close a peer's connection past its share as it comes;
// another peer is still served. The held connections are served, so they
// keep their slots however long opening them takes.
TEST_F(FleetListenersWireTest, OnePeerCannotTakeEverySlot) {
  // The guards see a private peer; the slots count the sockets' own addresses.
  set_seams([](auto& seams) { seams.peer_ip = "10.0.0.2"; });
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  {
    const HttpCall capabilities{.target = "/api/sorvik/capabilities",
                                .headers = {{"Host", "192.168.1.20:8792"}}};
    auto held = testing::open_served_tls_connections(
        https_port_, root_pem(), kLanConnectionsPerPeer, "127.0.0.2", capabilities);
    ASSERT_TRUE(held) << held.error().chain();
    // A kept ninth finishes its handshake; a refused one sees the stream end.
    auto extra = TlsClient::connect(https_port_, root_pem(), testing::kSettleLimit, "127.0.0.2");
    EXPECT_FALSE(extra) << "a ninth connection from one peer was kept on the HTTPS port";
  }
  {
    const HttpCall redirect{.target = "/", .add_host = false};
    // Keeps each connection open past its loop turn. Left to the loop's scope, each would close
    // and free its slot before the next one opened, and the share would never fill up.
    std::vector<testing::HttpConnection> held;
    for (std::size_t i = 0; i < kLanConnectionsPerPeer; ++i) {
      auto connection = testing::HttpConnection::open(http_port_, 10s, "127.0.0.2");
      ASSERT_TRUE(connection) << connection.error().chain();
      auto reply = connection->send(redirect);
      ASSERT_TRUE(reply) << reply.error().chain();
      held.push_back(std::move(*connection));
    }
    // A kept ninth is answered; a refused one sees the stream end.
    auto extra = testing::HttpConnection::open(http_port_, testing::kSettleLimit, "127.0.0.2");
    // Opening succeeds even for a connection about to be refused, because the TCP handshake
    // completes before the server can close it. Only the missing reply shows the refusal, unlike
    // HTTPS, where the TLS handshake already fails.
    ASSERT_TRUE(extra) << extra.error().chain();
    auto reply = extra->send(redirect);
    EXPECT_FALSE(reply) << "a ninth connection from one peer was kept on the HTTP port: "
                        << reply->status;
  }
  EXPECT_EQ(
      tls_call({.target = "/api/sorvik/capabilities", .headers = {{"Host", "192.168.1.20:8792"}}})
          .status,
      200);
  auto collector = testing::http_call(http_port_, {.target = "/", .add_host = false});
  ASSERT_TRUE(collector) << collector.error().chain();
  EXPECT_EQ(collector->status, 307);
}

// A TLS client that closes cleanly sends close_notify just before its FIN:
// the run it waits for is still given up, and never published.
TEST_F(FleetListenersWireTest, AWaitingRunIsGivenUpWhenItsClientClosesCleanly) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  // Replaces the real self-test with a counter. The increment comes first, so the first run
  // reports 1, and the last check can tell whether the abandoned run ever started.
  state_->self_test_body = [runs](const SelfTestRunInputs&) {
    SelfTestReport report;
    report.run_at_ms = static_cast<std::uint64_t>(++*runs);
    return report;
  };
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  // The test itself occupies the gate, so the run posted below has to queue; waiting() going to 1
  // shows that the server has read the request and is in line.
  Gate::Hold running = state_->self_test_gate->enter();
  auto client = TlsClient::connect(https_port_, root_pem());
  ASSERT_TRUE(client) << client.error().chain();
  ASSERT_TRUE(
      client->write_all("POST /api/sorvik/desktop/self-tests/run HTTP/1.1\r\n"
                        "Host: 127.0.0.1:" +
                        std::to_string(https_port_) + "\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(testing::wait_until([&] { return state_->self_test_gate->waiting() == 1; }));
  std::this_thread::sleep_for(150ms);  // only so that the line end comes on its own
  // The request above is already complete, so these bytes stay unread in front of the close. The
  // server must notice the client's end in spite of them.
  ASSERT_TRUE(client->write_all("\r\n"));
  client->close_cleanly();
  // The gate is still held by the test, so the count can fall only because the waiter left, not
  // because its turn came.
  ASSERT_TRUE(testing::wait_until([&] { return state_->self_test_gate->waiting() == 0; }))
      << "the place was kept";

  // Released only after the waiter has gone. It must happen before the next request too, which
  // would otherwise queue behind this hold.
  running.release();
  EXPECT_FALSE(state_->lan_fleet->latest_self_test_report());
  const auto next = tls_call({.method = "POST", .target = "/api/sorvik/desktop/self-tests/run"});
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(runs->load(), 1) << "the run given up ran";
}

}  // namespace
}  // namespace sorvik::lab
