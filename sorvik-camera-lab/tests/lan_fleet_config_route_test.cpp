// POST /api/sorvik/lan-fleet/config called directly: the patch and token
// rules, the save, pruning by the new switches, the listeners' start and
// stop, and the loopback-only refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http/http_server.hpp"
#include "lan_test_fleet/fleet_config_route.hpp"
#include "lan_test_fleet/fleet_listeners.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/listener_controller.hpp"
#include "sorvik_common/cpus.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/thread_shortage.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {

using testing::TempDir;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9};

class FleetConfigRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::make_test_app_state(dir_.path());
    std::filesystem::create_directories(state_->runtime_paths.certs_dir);
    LanFleetListenerController::Seams seams;
    seams.bind_address = "127.0.0.1";
    seams.discover = [](std::uint16_t) { return std::vector<LanEndpoint>{}; };
    state_->lan_fleet_listeners->set_seams(seams);
    LanFleetConfig config;
    config.lan_test_mode_enabled = false;
    config.lan_https_port = https_port_ = https_reserved_.port();
    config.lan_http_port = http_reserved_.port();
    config.fleet_token = kToken;
    state_->lan_fleet->set_config(config);
  }
  void TearDown() override {
    Gate::Hold hold = state_->lan_listener_gate->enter();
    shutdown_lan_fleet_listeners_locked(*state_);
  }
  HttpResponse post(std::string body, std::string peer = "127.0.0.1",
                    testing::HeaderList headers = {{"Host", "127.0.0.1:8788"}}) {
    HttpRequest request;
    request.method = "POST";
    request.raw_path = request.path = "/api/sorvik/lan-fleet/config";
    request.headers.add("Content-Type", "application/json");
    for (auto& [name, value] : headers) request.headers.add(name, value);
    request.peer = PeerAddress{std::move(peer), 40000};
    request.body = std::move(body);
    return api_lan_fleet_config(*state_, request);
  }
  static nlohmann::json body_of(const HttpResponse& reply) {
    return nlohmann::json::parse(reply.body);
  }
  std::filesystem::path config_path() { return state_->lan_fleet->config_path(); }
  nlohmann::json saved() {
    std::ifstream in(config_path());
    return nlohmann::json::parse(in);
  }

  TempDir dir_;
  std::shared_ptr<AppState> state_;
  test_support::ReservedPort https_reserved_;
  test_support::ReservedPort http_reserved_;
  std::uint16_t https_port_ = 0;
};

TEST_F(FleetConfigRouteTest, AnEmptyPatchDrawsATokenOnlyWhenTheStoredOneIsInvalid) {
  LanFleetConfig config = state_->lan_fleet->config();
  config.fleet_token = "short";
  config.lan_test_mode_enabled = true;
  state_->lan_fleet->set_config(config);
  const HttpResponse first = post("{}");
  ASSERT_EQ(first.status, 200) << first.body;
  const nlohmann::json doc = body_of(first);
  const std::string drawn = doc["config"]["fleetToken"];
  EXPECT_EQ(drawn.size(), 32u);
  EXPECT_EQ(drawn.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(doc["listenersActive"], true);
  EXPECT_EQ(saved()["fleetToken"], drawn);
  EXPECT_EQ(saved()["lanTestModeEnabled"], true);

  const nlohmann::json again = body_of(post("{}"));
  EXPECT_EQ(again["config"]["fleetToken"], drawn);
  EXPECT_EQ(again["listenersActive"], true);
}

TEST_F(FleetConfigRouteTest, PatchRulesKeepThePreviousValueForRefusedInput) {
  struct Case {
    std::string body;
    const char* collector;  // expected afterwards
    const char* token;
    const char* label;
  };
  const std::string t128 = std::string(128, 'A');
  const std::vector<Case> cases = {
      {R"({"collectorHubUrl":"  http://192.168.1.9:8793///  "})", "http://192.168.1.9:8793", kToken,
       "Kavrano-Mac-Node"},
      {R"({"collectorHubUrl":"http://8.8.8.8:8793"})", "http://192.168.1.9:8793", kToken,
       "Kavrano-Mac-Node"},
      {R"({"collectorHubUrl":null,"nodeLabel":"  Desk\nB  "})", "http://192.168.1.9:8793", kToken,
       "DeskB"},
      {R"({"collectorHubUrl":"/","nodeLabel":"   "})", "", kToken, "DeskB"},
      {R"({"collectorHubUrl":"http://desk-a.local:8793"})", "http://desk-a.local:8793", kToken,
       "DeskB"},
      {R"({"collectorHubUrl":"   "})", "", kToken, "DeskB"},
      {R"({"fleetToken":"0011223344556677889900112233445"})", "", kToken, "DeskB"},
      {R"({"fleetToken":"00112233445566778899aabbccddeefg"})", "", kToken, "DeskB"},
      {R"({"fleetToken":" ffeeddccbbaa99887766554433221100 "})", "",
       "ffeeddccbbaa99887766554433221100", "DeskB"},
      {R"({"fleetToken":")" + t128 + R"("})", "", nullptr, "DeskB"},
      {R"({"fleetToken":")" + t128 + R"(A"})", "", nullptr, "DeskB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse reply = post(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const LanFleetConfig now = state_->lan_fleet->config();
    EXPECT_EQ(now.collector_hub_url, c.collector);
    EXPECT_EQ(now.fleet_token, c.token != nullptr ? std::string(c.token) : t128);
    EXPECT_EQ(now.node_label, c.label);
    EXPECT_EQ(saved()["collectorHubUrl"], c.collector);
  }
  EXPECT_EQ(post(R"({"nodeLabel":"a","nodeLabel":"b"})").status, 422);
  EXPECT_EQ(post(R"({"lanTestModeEnabled":"yes"})").status, 422);
}

TEST_F(FleetConfigRouteTest, ModeOffStopsTheListenersAndKeepsOnlyTheLocalNode) {
  LanFleetConfig config = state_->lan_fleet->config();
  config.lan_test_mode_enabled = true;
  config.allow_viewport_share = true;
  state_->lan_fleet->set_config(config);
  ASSERT_TRUE(ensure_lan_fleet_listeners_started(*state_));
  LanTestFleetHub& hub = *state_->lan_fleet;
  const std::string local = hub.local_install_id();
  hub.upsert_heartbeat(LanNodeHeartbeat{.install_id = local});
  hub.sanitize_and_insert_heartbeat(LanNodeHeartbeat{.install_id = "peer-a"});
  ASSERT_TRUE(hub.store_viewport_jpeg(local, kJpeg, "stage_canvas", ""));
  ASSERT_TRUE(hub.store_viewport_jpeg("peer-a", kJpeg, "stage_canvas", ""));

  const HttpResponse reply = post(R"({"lanTestModeEnabled":false})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const nlohmann::json doc = body_of(reply);
  EXPECT_EQ(doc["listenersActive"], false);
  EXPECT_FALSE(state_->lan_fleet_listeners->listeners_active());
  const std::vector<LanNodeHeartbeat> nodes = hub.list_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].install_id, local);
  EXPECT_FALSE(nodes[0].has_viewport_preview);
  auto viewport = hub.get_viewport_jpeg_if_permitted(local);
  ASSERT_TRUE(viewport);
  EXPECT_FALSE(*viewport);
}

TEST_F(FleetConfigRouteTest, SharingSwitchesPruneBySource) {
  LanFleetConfig config = state_->lan_fleet->config();
  config.allow_viewport_share = true;
  config.allow_native_screen_capture = true;
  config.lan_test_mode_enabled = true;
  state_->lan_fleet->set_config(config);
  LanTestFleetHub& hub = *state_->lan_fleet;
  for (const char* id : {"peer-a", "peer-b"})
    hub.sanitize_and_insert_heartbeat(LanNodeHeartbeat{.install_id = id});
  ASSERT_TRUE(hub.store_viewport_jpeg("peer-a", kJpeg, "stage_canvas", ""));
  ASSERT_TRUE(hub.store_viewport_jpeg("peer-b", kJpeg, "native_screen", ""));

  ASSERT_EQ(post(R"({"allowViewportShare":false})").status, 200);
  for (const LanNodeHeartbeat& node : hub.list_nodes())
    EXPECT_EQ(node.has_viewport_preview, node.install_id == "peer-b") << node.install_id;
  auto native = hub.get_viewport_jpeg_if_permitted("peer-b");
  ASSERT_TRUE(native);
  EXPECT_TRUE(*native);

  ASSERT_EQ(post(R"({"allowViewportShare":true,"allowNativeScreenCapture":false})").status, 200);
  EXPECT_EQ(hub.list_nodes().size(), 2u);
  for (const LanNodeHeartbeat& node : hub.list_nodes()) EXPECT_FALSE(node.has_viewport_preview);
}

TEST_F(FleetConfigRouteTest, WorkersTheSystemWithholdsAnswer500AndLeaveNeitherListener) {
  // The HTTPS listener: its workers, its frame pool and the pool's slot
  // watch, accept and I/O threads; the collector's likewise; then a serve
  // task each. Every one may fail.
  const std::size_t frames = frame_threads_for(usable_cpu_count());
  const std::size_t threads = (4 + frames + 4 + 1 + 1 + 2) + (2 + 1 + 1) + 2;
  for (std::size_t given = 0; given < threads; ++given) {
    SCOPED_TRACE(given);
    const testing::ThreadShortage shortage(given);
    const HttpResponse reply = post(R"({"lanTestModeEnabled":true})");
    EXPECT_EQ(reply.status, 500);
    const nlohmann::json doc = body_of(reply);
    EXPECT_EQ(doc["code"], "lan_listener_bind_failed");
    EXPECT_TRUE(
        doc["error"].get<std::string>().starts_with("Failed to start LAN fleet listeners: "))
        << doc["error"];
    EXPECT_FALSE(state_->lan_fleet_listeners->listeners_active());
    EXPECT_TRUE(test_support::no_listener_on(https_port_));
    EXPECT_TRUE(test_support::no_listener_on(http_reserved_.port()));
    EXPECT_TRUE(testing::wait_until([&] { return shortage.ended() == shortage.started(); }));
  }
  {
    // As many as counted: the start takes no thread the table missed.
    const testing::ThreadShortage shortage(threads);
    EXPECT_EQ(post(R"({"lanTestModeEnabled":true})").status, 200);
    EXPECT_TRUE(state_->lan_fleet_listeners->listeners_active());
    EXPECT_EQ(shortage.started(), threads);
    EXPECT_EQ(post(R"({"lanTestModeEnabled":false})").status, 200);
    EXPECT_TRUE(testing::wait_until([&] { return shortage.ended() == shortage.started(); }));
  }
  EXPECT_EQ(post(R"({"lanTestModeEnabled":true})").status, 200);
  EXPECT_TRUE(state_->lan_fleet_listeners->listeners_active());
}

TEST_F(FleetConfigRouteTest, ATakenHttpsPortAnswers500AndTheFileKeepsModeOn) {
  const test_support::PortOccupant taken(https_port_);
  ASSERT_TRUE(taken.listening());
  const HttpResponse reply = post(R"({"lanTestModeEnabled":true})");
  EXPECT_EQ(reply.status, 500);
  const nlohmann::json doc = body_of(reply);
  EXPECT_EQ(doc["code"], "lan_listener_bind_failed");
  EXPECT_EQ(doc["error"],
            "Failed to start LAN fleet listeners: bind LAN Fleet HTTPS listener on "
            "127.0.0.1:" +
                std::to_string(https_port_));
  EXPECT_EQ(saved()["lanTestModeEnabled"], true);
  EXPECT_TRUE(state_->lan_fleet->config().lan_test_mode_enabled);
  EXPECT_FALSE(state_->lan_fleet_listeners->listeners_active());
}

TEST_F(FleetConfigRouteTest, ASaveFailureChangesNothing) {
  // A folder where the file should be.
  std::filesystem::create_directories(config_path());
  const HttpResponse reply = post(R"({"nodeLabel":"Other","lanTestModeEnabled":true})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(body_of(reply)["code"], "config_persist_failed");
  EXPECT_EQ(state_->lan_fleet->config().node_label, "Kavrano-Mac-Node");
  EXPECT_FALSE(state_->lan_fleet->config().lan_test_mode_enabled);
  EXPECT_FALSE(state_->lan_fleet_listeners->listeners_active());
}

TEST_F(FleetConfigRouteTest, OnlyALoopbackPeerHostAndOriginMayChangeIt) {
  const std::string patch = R"({"nodeLabel":"Intruder"})";
  const HttpResponse lan = post(patch, "192.168.1.50");
  EXPECT_EQ(lan.status, 403);
  EXPECT_EQ(body_of(lan)["code"], "loopback_admin_only");
  EXPECT_EQ(body_of(lan)["error"],
            "LAN Fleet configuration can only be changed from local loopback.");
  EXPECT_EQ(post(patch, "127.0.0.1", {{"Host", "evil.example:8788"}}).status, 403);
  const HttpResponse origin =
      post(patch, "127.0.0.1", {{"Host", "127.0.0.1:8788"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(body_of(origin)["error"], "LAN Fleet configuration requires a local loopback Origin.");
  EXPECT_EQ(state_->lan_fleet->config().node_label, "Kavrano-Mac-Node");
  EXPECT_FALSE(std::filesystem::exists(config_path()));

  const HttpResponse local =
      post(patch, "127.0.0.1", {{"Host", "localhost:8788"}, {"Origin", "http://localhost:8788"}});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(body_of(local)["config"]["nodeLabel"], "Intruder");
}

}  // namespace
}  // namespace sorvik::lab
