/*
 * Runs LAN push cycles against a collector server on loopback and checks what arrives there. The
 * fixture builds an app state with a hand-driven clock, replaces the address and machine probes
 * with fixed answers, and points the fleet hub at that server. Each fixture test then edits the
 * hub's configuration, runs one or more cycles, and compares the returned outcome with the
 * requests the server recorded. Two plain tests cover the steps around a cycle: turning a
 * collector URL into a pinned address, and the timing of the repeating task.
 */
#include <gtest/gtest.h>

#include "lan_test_fleet/heartbeat_push.hpp"
#include "offline_sync_flush_collector.hpp"
#include "sorvik_common/base64.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {

using testing::CollectorReply;
using testing::CollectorTestServer;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
// The hub accepts these five bytes as a viewport, and the first test decodes them back out of
// imageBase64.
const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0x01, 0xFF, 0xD9};

// A head without a line break is returned whole, because find then gives npos.
std::string request_line(const testing::CollectorRequest& r) {
  return r.head.substr(0, r.head.find("\r\n"));
}
// The line must be bounded by CRLF on both sides, so a Host value ending in :80 does not match one
// ending in :8080. The ends_with branch covers a last header with no CRLF after it. The comparison
// is case-sensitive.
bool has_header(const testing::CollectorRequest& r, const std::string& line) {
  return r.head.find("\r\n" + line + "\r\n") != std::string::npos ||
         r.head.ends_with("\r\n" + line);
}

class PushCycleTest : public ::testing::Test {
 protected:
  // Declared before state_, whose initializer reads both dir_.path() and clock_.
  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
  CollectorTestServer collector_;
  LanPushSeams seams_;

  void SetUp() override {
    // A fixed address keeps the expected lanIp independent of the network interfaces of the
    // machine running the test.
    seams_.discover_lan_addresses = [](std::uint16_t) {
      return std::vector<std::string>{"192.168.1.9"};
    };
    seams_.machine_json = [] { return Json{{"cpuPct", 3}}; };
    configure([&](LanFleetConfig& c) {
      // The trailing slash is deliberate: the expected request path has a single slash after the
      // port, so joining must not double it.
      c.collector_hub_url = collector_.url() + "/";
      c.fleet_token = kToken;
      c.allow_viewport_share = true;
    });
  }
  // Edits a copy of the current configuration and puts it back whole, so fields that fn leaves
  // alone keep what SetUp or an earlier call gave them.
  template <class Fn>
  void configure(Fn fn) {
    LanFleetConfig c = state_->lan_fleet->config();
    fn(c);
    state_->lan_fleet->set_config(c);
  }
  LanTestFleetHub& hub() { return *state_->lan_fleet; }
  LanPushCycleOutcome cycle() { return run_lan_push_cycle(*state_, seams_); }
};

TEST_F(PushCycleTest, PostsHeartbeatThenViewportToThePinnedCollector) {
  // The empty install id stands for the local node: the viewport goes out as local-node and the
  // hub still counts one node. The stored reason is not forwarded, since the request carries
  // lan_peer_sync, while the source passes through unchanged.
  ASSERT_TRUE(hub().store_viewport_jpeg("", kJpeg, "stage_canvas", "periodic_heartbeat"));
  const LanPushCycleOutcome outcome = cycle();
  EXPECT_TRUE(outcome.heartbeat_sent);
  EXPECT_TRUE(outcome.viewport_sent);
  const auto requests = collector_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(collector_.port());
  EXPECT_EQ(request_line(requests[0]), "POST /api/sorvik/lan-fleet/heartbeat HTTP/1.1");
  EXPECT_EQ(request_line(requests[1]), "POST /api/sorvik/lan-fleet/viewport HTTP/1.1");
  for (const auto& r : requests) {
    EXPECT_TRUE(has_header(r, host)) << r.head;
    EXPECT_TRUE(has_header(r, std::string("x-sorvik-fleet-token: ") + kToken)) << r.head;
    EXPECT_TRUE(has_header(r, "Content-Type: application/json")) << r.head;
  }
  // Declared order on the wire.
  EXPECT_EQ(requests[0].body.rfind(
                R"({"installId":"local-node","nodeLabel":"Kavrano-Mac-Node","buildVersion":)", 0),
            0u)
      << requests[0].body;
  const Json heartbeat = Json::parse(requests[0].body);
  EXPECT_EQ(heartbeat["lanIp"], "192.168.1.9");
  EXPECT_EQ(heartbeat["machine"], (Json{{"cpuPct", 3}}));
  EXPECT_EQ(heartbeat["hasViewportPreview"], true);
  EXPECT_EQ(heartbeat["selfTestSummary"],
            (Json{{"ok", false}, {"passedCount", 0}, {"totalCount", 21}}));
  EXPECT_EQ(heartbeat["audioSummary"], (Json{{"actionTimelineCount", 0},
                                             {"countsByRootCause", Json::object()},
                                             {"glitchCount", 0},
                                             {"ok", true},
                                             {"totalAudioEvents", 0}}));
  const Json viewport = Json::parse(requests[1].body);
  EXPECT_EQ(decode_base64_strict(viewport["imageBase64"].get<std::string>()).value(), kJpeg);
  EXPECT_EQ(viewport["installId"], "local-node");
  EXPECT_EQ(viewport["reason"], "lan_peer_sync");
  EXPECT_EQ(viewport["source"], "stage_canvas");
  EXPECT_EQ(hub().node_count(), 1u);
}

TEST_F(PushCycleTest, NothingLeavesWithTheModeOffOrNoCollectorButTheLocalNodeIsFresh) {
  configure([](LanFleetConfig& c) { c.lan_test_mode_enabled = false; });
  cycle();
  const std::uint64_t first = hub().list_nodes().at(0).last_seen_ms;
  configure([](LanFleetConfig& c) {
    c.lan_test_mode_enabled = true;
    // A blank URL counts as no collector, even with the mode switched back on.
    c.collector_hub_url = " ";
  });
  // Only this call moves the clock, so the local node's last-seen time must differ by exactly
  // 10,000 ms.
  clock_->advance(std::chrono::seconds(10));
  cycle();
  EXPECT_TRUE(collector_.requests().empty());
  EXPECT_EQ(hub().list_nodes().at(0).last_seen_ms, first + 10'000);
  EXPECT_EQ(hub().node_count(), 1u);
}

TEST_F(PushCycleTest, RefusedHeartbeatStillSendsTheViewportButNeverANativeCapture) {
  // Only the heartbeat path gets a 403, which shows that the viewport post does not depend on the
  // heartbeat's status.
  collector_.set_handler([](const testing::CollectorRequest& r) {
    return CollectorReply{
        CollectorTestServer::reply(r.head.find("/heartbeat") != std::string::npos ? 403 : 200)};
  });
  ASSERT_TRUE(hub().store_viewport_jpeg("", kJpeg, "", ""));
  EXPECT_TRUE(cycle().viewport_sent);
  ASSERT_EQ(collector_.requests().size(), 2u);

  // Allowing native capture lets the hub store such an image, yet the cycle still keeps it back.
  // Two earlier requests plus this heartbeat make three. heartbeat_sent is true although the
  // handler still answers 403, so it does not mean the collector accepted the heartbeat.
  configure([](LanFleetConfig& c) { c.allow_native_screen_capture = true; });
  ASSERT_TRUE(hub().store_viewport_jpeg("", kJpeg, "native_screen", "macos_screencapture"));
  const LanPushCycleOutcome outcome = cycle();
  EXPECT_TRUE(outcome.heartbeat_sent);
  EXPECT_FALSE(outcome.viewport_sent);
  EXPECT_EQ(collector_.requests().size(), 3u);
}

TEST_F(PushCycleTest, NamesArePinnedAndAChangeDuringTheLookupCancels) {
  const std::string named = "http://lab-mac.local:" + std::to_string(collector_.port()) + "/fleet";
  configure([&](LanFleetConfig& c) { c.collector_hub_url = named; });
  std::chrono::steady_clock::duration lookup_limit{};
  // Captured by reference, so the address added and removed further down changes what the same
  // resolver returns.
  std::vector<http::IpAddress> answer = {http::IpAddress::v4(127, 0, 0, 1)};
  seams_.resolver = [&](const std::string& host, std::uint16_t,
                        http::Deadline deadline) -> Result<std::vector<http::IpAddress>> {
    EXPECT_EQ(host, "lab-mac.local");
    lookup_limit = deadline - std::chrono::steady_clock::now();
    return answer;
  };
  EXPECT_TRUE(cycle().heartbeat_sent);
  ASSERT_EQ(collector_.requests().size(), 1u);  // sharing on but no preview stored
  EXPECT_EQ(request_line(collector_.requests()[0]),
            "POST /fleet/api/sorvik/lan-fleet/heartbeat HTTP/1.1");
  EXPECT_TRUE(has_header(collector_.requests()[0],
                         "Host: lab-mac.local:" + std::to_string(collector_.port())));
  // A stuck resolver cannot hold the cycle past the flush's lookup limit.
  EXPECT_GT(lookup_limit, std::chrono::seconds(3));
  EXPECT_LE(lookup_limit, std::chrono::seconds(4));

  answer.push_back(http::IpAddress::v4(8, 8, 8, 8));  // one public address refuses them all
  EXPECT_FALSE(cycle().heartbeat_sent);
  answer.pop_back();

  // Changes the collector URL while the lookup is running. Both the old and the new URL lead to
  // the live server, so a cycle that carried on with either would raise the request count above
  // one.
  seams_.resolver = [&](const std::string&, std::uint16_t,
                        http::Deadline) -> Result<std::vector<http::IpAddress>> {
    configure([&](LanFleetConfig& c) { c.collector_hub_url = collector_.url(); });
    return answer;
  };
  EXPECT_FALSE(cycle().heartbeat_sent);
  EXPECT_EQ(collector_.requests().size(), 1u);
}

TEST(PinnedCollectorBase, BaseUrlAndHostValue) {
  auto ip = resolve_pinned_lan_collector_base("http://192.168.1.20:8793");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->base_url, "http://192.168.1.20:8793");
  EXPECT_EQ(ip->host_value, "192.168.1.20:8793");
  // An address literal may use https, and the default port 443 is written out in both results.
  auto v6 = resolve_pinned_lan_collector_base("https://[fd00::5]/hub");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->base_url, "https://[fd00::5]:443/hub");
  EXPECT_EQ(v6->host_value, "[fd00::5]:443");
  int lookups = 0;
  auto resolver = [&](const std::string&, std::uint16_t,
                      http::Deadline) -> Result<std::vector<http::IpAddress>> {
    ++lookups;
    return std::vector<http::IpAddress>{http::IpAddress::v4(10, 0, 0, 5)};
  };
  // A named https collector is refused without a lookup.
  EXPECT_FALSE(resolve_pinned_lan_collector_base("https://lab-mac.local", resolver));
  EXPECT_EQ(lookups, 0);
  EXPECT_FALSE(resolve_pinned_lan_collector_base("http://8.8.8.8", resolver));
  // The connection goes to the address that was checked, while the Host value keeps the name and
  // port from the configured URL.
  auto named = resolve_pinned_lan_collector_base("http://lab-mac.local:8793", resolver);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->base_url, "http://10.0.0.5:8793");
  EXPECT_EQ(named->host_value, "lab-mac.local:8793");
}

TEST(PushTask, RunsOnTheCommonTimerWhichSkipsMissedTicks) {
  testing::TempDir dir;
  auto task = lan_fleet_push_task(testing::make_test_app_state(dir.path()));
  EXPECT_EQ(task.timing.first_delay, std::chrono::milliseconds(0));
  EXPECT_EQ(task.timing.period, std::chrono::seconds(10));
  // A 25 s cycle started at 0 is followed at 30 s, not by catch-up runs at 10 and 20.
  const auto start = std::chrono::steady_clock::time_point{};
  // Ticks stay on multiples of the period counted from the start.
  EXPECT_EQ(next_tick_after(start, std::chrono::seconds(10), start + std::chrono::seconds(25)),
            start + std::chrono::seconds(30));
}

}  // namespace
}  // namespace sorvik::lab
