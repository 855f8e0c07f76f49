/*
 * Feeds heartbeats, viewport pictures, configurations and self-test reports into a fleet hub held
 * in memory, then reads the results back through its node list, viewport getter and status
 * document. Most tests share a fixture whose hub runs on a manual clock, so time moves only when a
 * test moves it, and eviction and sort order can be worked out by hand. The hub treats the node
 * with its own install id differently from remote ones, and many cases turn on that. The remaining
 * tests build their own objects to check install ids, host choice, the fleet token, report JSON
 * and the listener controller.
 */
#include "lan_test_fleet/lan_fleet_hub.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lan_test_fleet/listener_controller.hpp"
#include "lan_test_fleet/self_test_report.hpp"

namespace sorvik::lab {
namespace {

using lan_test_fleet::is_valid_lan_install_id;

// The id the hub is built with. The node that carries it is exempt from eviction, may store
// pictures with LAN mode off, and receives published self-test reports.
constexpr const char* kLocalId = "inst_local";

// Only the two leading SOI bytes, 0xFF 0xD8, are real JPEG; the rest is filler, which is enough
// because the hub accepts it. The size must be at least 1, since the first byte is written without
// a check.
std::vector<std::uint8_t> jpeg_of(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x11);
  bytes[0] = 0xFF;
  if (size > 1) bytes[1] = 0xD8;
  return bytes;
}

// Turns both sharing permissions on and leaves the LAN mode at its default. Tests that store a
// remote picture with this configuration count on that default being on. The token mixes letter
// cases on purpose to stay valid hex either way.
LanFleetConfig sharing_config() {
  LanFleetConfig config;
  config.allow_viewport_share = true;
  config.allow_native_screen_capture = true;
  config.fleet_token = "0123456789abcdef0123456789ABCDEF";
  return config;
}

class FleetHubTest : public ::testing::Test {
 protected:
  // Must stay above hub_, because members are initialised in the order they are declared and the
  // hub is given this clock. The start value is the 1'000 that tests expect as a timestamp when
  // they haven't moved the clock.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'000);
  LanTestFleetHub hub_{"/unused/lan-fleet-config.json", sharing_config(), kLocalId, clock_};

  // Hands the heartbeat straight to the sanitizing insert, without the id check that
  // upsert_heartbeat makes, so pass a valid id.
  void beat(const std::string& id) {
    LanNodeHeartbeat h;
    h.install_id = id;
    hub_.sanitize_and_insert_heartbeat(std::move(h));
  }
  // Takes an absolute time, while the clock moves only by a difference. From 1'000, a beat at
  // 2'000 advances by 1'000; a beat at 200 advances by -800, so the clock can also go backwards,
  // as the sorting test needs.
  void beat_at(const std::string& id, std::int64_t unix_ms) {
    clock_->advance(std::chrono::milliseconds(unix_ms - clock_->unix_ms()));
    beat(id);
  }
  // Returns a copy from a fresh listing, so a result that is kept doesn't follow later changes in
  // the hub. Call it again after each change.
  std::optional<LanNodeHeartbeat> node(const std::string& id) const {
    for (auto& n : hub_.list_nodes())
      if (n.install_id == id) return n;
    return std::nullopt;
  }
};

// The limit is 96 bytes: 96 pass and 97 fail. A dot is allowed inside an id, but not as the whole
// id and not twice in a row. The last id ends in a UTF-8 letter, whose two bytes both lie outside
// ASCII.
TEST(FleetInstallId, AcceptsAsciiIdsWithoutDotDot) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"inst_0123abcdef", true},
      {"Lab.Mac_2-b", true},
      {std::string(96, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {std::string(97, 'a'), false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_lan_install_id(id), ok) << id;
}

// Spaces and line breaks at the ends are trimmed before the id is judged, so "  inst_a \n" is kept
// as "inst_a", while "a/b" is still invalid after trimming and is replaced.
TEST(FleetHubBuild, UnusableHostIdBecomesLocalNode) {
  EXPECT_EQ(LanTestFleetHub("/x", {}, "  inst_a \n").local_install_id(), "inst_a");
  EXPECT_EQ(LanTestFleetHub("/x", {}, "a/b").local_install_id(), "local-node");
  EXPECT_EQ(LanTestFleetHub("/x", {}, "").local_install_id(), "local-node");
}

// The limit applies to the value's JSON text. 8190 letters and two quotes make 8192 bytes and are
// kept; one letter more and the whole value is replaced by a marker, not cut. Each field is judged
// alone, so the self-test summary survives next to a machine value that is too large.
TEST_F(FleetHubTest, FreeFormValuesAreCappedAt8192Bytes) {
  for (auto [size, kept] : {std::pair{8192u, true}, std::pair{8193u, false}}) {
    LanNodeHeartbeat h;
    h.install_id = "inst_peer";
    h.machine = std::string(size - 2, 'm');  // the quotes make up the rest
    h.self_test_summary = Json{{"ok", true}};
    hub_.sanitize_and_insert_heartbeat(h);
    const Json expected = kept ? h.machine : Json{{"truncated", true}};
    EXPECT_EQ(node("inst_peer")->machine, expected) << size;
    EXPECT_EQ(node("inst_peer")->self_test_summary, h.self_test_summary);
  }
}

// The stored summary is built anew from known keys with fixed types. A count that is negative or
// fractional becomes 0, an ok that isn't a boolean becomes true, and causes that aren't an object
// become an empty one. Input that isn't an object at all gives the same defaults.
TEST_F(FleetHubTest, AudioSummaryIsRebuilt) {
  Json causes = Json::object();
  for (int i = 0; i < 20; ++i) causes["cause_" + std::string(1, static_cast<char>('a' + i))] = i;
  // These three entries are invalid and sort ahead of the "cause_" names. If they used up places
  // in the limit of 16, only cause_a to cause_m would be left; the expected result runs to
  // cause_p, so they have to be dropped before counting.
  causes["a.dotted"] = 1;
  causes["a_negative"] = -1;
  causes["a_fraction"] = 2.5;
  struct Case {
    Json received;
    Json expected;
  };
  Json first16 = Json::object();
  // Of the twenty valid names, a to t, the first sixteen in key order stay: cause_a to cause_p,
  // with the values 0 to 15.
  for (int i = 0; i < 16; ++i) first16["cause_" + std::string(1, static_cast<char>('a' + i))] = i;
  const Json zeros{{"actionTimelineCount", 0},
                   {"countsByRootCause", Json::object()},
                   {"glitchCount", 0},
                   {"ok", true},
                   {"totalAudioEvents", 0}};
  const std::vector<Case> cases = {
      {Json{{"ok", false},
            {"glitchCount", 3},
            {"totalAudioEvents", -2},
            {"actionTimelineCount", 1.5},
            {"countsByRootCause", causes}},
       Json{{"actionTimelineCount", 0},
            {"countsByRootCause", first16},
            {"glitchCount", 3},
            {"ok", false},
            {"totalAudioEvents", 0}}},
      {Json("a string"), zeros},
      {Json(nullptr), zeros},
      {Json{{"ok", "yes"}, {"countsByRootCause", "no"}}, zeros},
  };
  for (const Case& c : cases) {
    LanNodeHeartbeat h;
    h.install_id = "inst_peer";
    h.audio_summary = c.received;
    hub_.sanitize_and_insert_heartbeat(h);
    EXPECT_EQ(node("inst_peer")->audio_summary, c.expected) << c.received.dump();
  }
}

// A sender can't set its own time or claim a preview. The 99 is replaced by the hub's clock, and
// the preview flag is cleared because no picture is stored for this node. A label of blanks gets
// the default name, and a mode of 40 characters is cut to 32.
TEST_F(FleetHubTest, ReceiverDecidesTimesPreviewFlagAndTexts) {
  LanNodeHeartbeat h;
  h.install_id = "inst_peer";
  h.last_seen_ms = 99;
  h.has_viewport_preview = true;
  h.node_label = " \t ";
  h.experience_mode = std::string(40, 'x');
  hub_.sanitize_and_insert_heartbeat(h);
  auto stored = node("inst_peer");
  EXPECT_EQ(stored->last_seen_ms, 1'000u);
  EXPECT_FALSE(stored->has_viewport_preview);
  EXPECT_EQ(stored->node_label, "Kavrano-Mac-Node");
  EXPECT_EQ(stored->experience_mode, std::string(32, 'x'));
}

// Ids are trimmed first and then checked: " .. " becomes "..", which is invalid and lands on the
// local node, while "  inst_peer " becomes a normal remote id.
TEST_F(FleetHubTest, UpsertPutsInvalidIdsOnTheLocalNode) {
  LanNodeHeartbeat h;
  h.install_id = " .. ";
  hub_.upsert_heartbeat(h);
  h.install_id = "  inst_peer ";
  hub_.upsert_heartbeat(h);
  ASSERT_EQ(hub_.node_count(), 2u);
  EXPECT_TRUE(node(kLocalId));
  EXPECT_TRUE(node("inst_peer"));
}

TEST_F(FleetHubTest, FullTableEvictsTheOldestRemoteNeverTheLocal) {
  beat_at(kLocalId, 1'000);  // the oldest of all
  // Fills the table: the local node plus r100 to r130 make 32. The first two remotes share 2'000;
  // the rest follow at 2'002 to 2'030.
  for (int i = 0; i < 31; ++i) beat_at("inst_r" + std::to_string(100 + i), 2'000 + (i < 2 ? 0 : i));
  ASSERT_EQ(hub_.node_count(), 32u);
  beat_at("inst_new", 5'000);  // r100 and r101 tie as the oldest remote: the first id goes
  EXPECT_EQ(hub_.node_count(), 32u);
  EXPECT_TRUE(node(kLocalId));
  EXPECT_FALSE(node("inst_r100"));
  EXPECT_TRUE(node("inst_r101"));
  beat_at("inst_r101", 6'000);  // a known id pushes nobody out
  EXPECT_EQ(hub_.node_count(), 32u);
  EXPECT_TRUE(node("inst_r102"));
  // The beat at 6'000 made r101 recent, so r102, last seen at 2'002, is now the oldest remote and
  // has to go.
  beat_at("inst_new2", 7'000);
  EXPECT_FALSE(node("inst_r102"));
  EXPECT_TRUE(node(kLocalId));
}

// The two nodes seen at 200 come out as a before b although b arrived first, so ties are settled
// by id and not by arrival.
TEST_F(FleetHubTest, ListNodesNewestFirstThenById) {
  beat_at("inst_b", 200);
  beat_at("inst_a", 200);
  beat_at("inst_c", 300);
  std::vector<std::string> order;
  for (auto& n : hub_.list_nodes()) order.push_back(n.install_id);
  EXPECT_EQ(order, (std::vector<std::string>{"inst_c", "inst_a", "inst_b"}));
}

// The bad pictures are all sent with the invalid id "a/b" and still report the picture's fault, so
// size and magic bytes are checked before the id. Only a picture that passes gets the id error.
// The upper limit is inclusive: 524'288 bytes are stored and 524'289 refused.
TEST_F(FleetHubTest, ViewportChecksComeInOrder) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{0xFF}, "Viewport JPEG payload is empty or truncated."},
      {jpeg_of(524'289), "Viewport JPEG exceeds 512 KB limit (524289 bytes)."},
      {{0xFF, 0xD9, 0x00}, "Invalid JPEG payload: missing JPEG SOI magic bytes (0xFF, 0xD8)."},
  };
  for (const auto& [bytes, error] : cases)
    EXPECT_EQ(hub_.store_viewport_jpeg("a/b", bytes, "", "").error(), error);
  EXPECT_EQ(hub_.store_viewport_jpeg("a/b", jpeg_of(2), "", "").error(),
            "Invalid install_id for viewport upload.");
  EXPECT_EQ(hub_.store_viewport_jpeg("", jpeg_of(524'288), "", "").value(), 524'288u);
}

TEST_F(FleetHubTest, ViewportPermissionsFollowTheConfiguration) {
  LanFleetConfig config = sharing_config();
  config.lan_test_mode_enabled = false;
  hub_.set_config(config);
  EXPECT_EQ(hub_.store_viewport_jpeg("inst_peer", jpeg_of(4), "", "").error(),
            "LAN test mode is disabled.");
  // Switching LAN mode off shuts out remote nodes only. The host can still store its own picture,
  // and a blank id counts as the host.
  EXPECT_TRUE(hub_.store_viewport_jpeg(kLocalId, jpeg_of(4), "", ""));
  EXPECT_TRUE(hub_.store_viewport_jpeg(" ", jpeg_of(4), "", ""));
  EXPECT_EQ(hub_.get_viewport_jpeg_if_permitted("inst_peer").error(), "lan_mode_disabled");

  // The source of a picture decides which switch applies. A canvas picture needs viewport sharing;
  // a native_screen one reports the capture switch even though sharing is off here too.
  config.lan_test_mode_enabled = true;
  config.allow_viewport_share = false;
  hub_.set_config(config);
  EXPECT_EQ(hub_.store_viewport_jpeg("inst_peer", jpeg_of(4), "stage_canvas", "").error(),
            "Viewport sharing is disabled in LAN Fleet config.");
  config.allow_native_screen_capture = false;
  hub_.set_config(config);
  EXPECT_EQ(hub_.store_viewport_jpeg("inst_peer", jpeg_of(4), "native_screen", "").error(),
            "Native macOS screen capture is disabled in LAN Fleet config.");
  EXPECT_EQ(hub_.get_viewport_jpeg_if_permitted("").error(), "viewport_share_disabled");
}

// The capture switch counts when pictures are read as well as when they are stored: one accepted
// earlier disappears from the status document and the getter once the switch goes off, while the
// canvas picture stays available.
TEST_F(FleetHubTest, NativeScreenPreviewsHideWhenTheirSwitchIsOff) {
  ASSERT_TRUE(
      hub_.store_viewport_jpeg("inst_screen", jpeg_of(8), "native_screen", "macos_screencapture"));
  ASSERT_TRUE(hub_.store_viewport_jpeg("inst_canvas", jpeg_of(6), "", "periodic_heartbeat"));
  // Takes a new snapshot on each call, so it reflects the configuration of that moment. The auto
  // return type copies the value out; a reference would point into a snapshot that is already
  // destroyed.
  auto shown = [&] { return hub_.status_snapshot_inner({}, false)["viewportPreviews"]; };
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown()["inst_canvas"], (Json{{"bytes", 6},
                                          {"reason", "periodic_heartbeat"},
                                          {"source", "stage_canvas"},
                                          {"updatedAtMs", 1'000}}));
  EXPECT_EQ(hub_.get_viewport_jpeg_if_permitted("inst_screen").value()->source, "native_screen");

  LanFleetConfig config = sharing_config();
  config.allow_native_screen_capture = false;
  hub_.set_config(config);
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_TRUE(shown().contains("inst_canvas"));
  // The getter has three outcomes that callers must tell apart: an error when reading isn't
  // permitted, a success holding a picture, and, for an id without one, a success that holds
  // nothing.
  EXPECT_EQ(hub_.get_viewport_jpeg_if_permitted("inst_screen").error(), "viewport_share_disabled");
  EXPECT_EQ(hub_.get_viewport_jpeg_if_permitted("inst_canvas").value()->jpeg.size(), 6u);
  EXPECT_FALSE(hub_.get_viewport_jpeg_if_permitted("inst_none").value().has_value());
}

TEST_F(FleetHubTest, SeventeenthViewportEvictsTheOldestAndClearsItsFlag) {
  for (int i = 0; i < 16; ++i) {
    // The heartbeat comes first so that a node exists to carry the preview flag. Pictures are
    // stored at 1'000 to 1'015, which makes inst_v10 the single oldest when inst_v99 arrives as
    // the seventeenth. inst_v99 never sends a heartbeat, so a picture doesn't need a node.
    beat("inst_v" + std::to_string(10 + i));
    clock_->advance(std::chrono::milliseconds(i == 0 ? 0 : 1));
    ASSERT_TRUE(hub_.store_viewport_jpeg("inst_v" + std::to_string(10 + i), jpeg_of(4), "", ""));
  }
  EXPECT_TRUE(node("inst_v10")->has_viewport_preview);
  ASSERT_TRUE(hub_.store_viewport_jpeg("inst_v99", jpeg_of(4), "", ""));
  EXPECT_EQ(hub_.status_snapshot_inner({}, false)["viewportPreviews"].size(), 16u);
  EXPECT_FALSE(node("inst_v10")->has_viewport_preview);
  EXPECT_FALSE(hub_.get_viewport_jpeg_if_permitted("inst_v10").value().has_value());
  EXPECT_TRUE(node("inst_v11")->has_viewport_preview);
}

TEST(FleetHostChoice, PrefersPrivateRangesThenLocalOnes) {
  using lan_test_fleet::choose_primary_host;
  EXPECT_EQ(choose_primary_host({"100.64.1.2", " 192.168.1.5 "}), "192.168.1.5");
  EXPECT_EQ(choose_primary_host({"fe80::1"}), "fe80::1");
  EXPECT_EQ(choose_primary_host({}), "127.0.0.1");
  EXPECT_EQ(choose_primary_host({" ", "8.8.8.8"}), "8.8.8.8");
  EXPECT_EQ(choose_primary_host({"8.8.8.8", "127.0.0.1", "10.0.0.010", "172.20.0.1"}),
            "172.20.0.1");
  EXPECT_EQ(choose_primary_host({"8.8.8.8", "169.254.3.3"}), "169.254.3.3");

  LanTestFleetHub hub("/x", {}, kLocalId);
  // An IPv6 host needs brackets inside a URL, or its colons would run into the port; primaryHost
  // carries the bare address.
  const Json urls = hub.status_snapshot_inner({"fe80::1"}, false)["lanUrls"];
  EXPECT_EQ(urls, (Json{{"caCertHttps", "https://[fe80::1]:8792/sorvik/ca.cer"},
                        {"collectorHttp", "http://[fe80::1]:8793"},
                        {"learnerHttps", "https://[fe80::1]:8792/sorvik/vizu-riride?mode=learner"},
                        {"primaryHost", "fe80::1"},
                        {"testerHttps", "https://[fe80::1]:8792/sorvik/vizu-riride?mode=tester"}}));
}

TEST(FleetToken, ConstantTimeCaseSensitiveAndNeverWithAShortOne) {
  LanFleetConfig config;
  config.fleet_token = "0123456789abcdef0123456789abcdef";
  LanTestFleetHub hub("/x", config, kLocalId);
  EXPECT_TRUE(hub.verify_fleet_token(" \t0123456789abcdef0123456789abcdef  "));
  EXPECT_FALSE(hub.verify_fleet_token("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(hub.verify_fleet_token("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(hub.verify_fleet_token(""));
  // A configured token that is too short or not hex never matches, not even itself: 31 letters
  // fail on length, and 32 characters ending in "g" fail on the last one.
  for (std::string configured :
       {std::string(31, 'a'), std::string(""), std::string(31, 'a') + "g"}) {
    config.fleet_token = configured;
    hub.set_config(config);
    EXPECT_FALSE(hub.verify_fleet_token(configured)) << configured;
  }
}

// Comparing the keys as a list also pins their sorted order. The second argument decides whether
// the token itself appears; fleetTokenConfigured reports that one is set even when the token is
// hidden.
TEST(FleetStatus, DocumentKeysAndTokenShownOnlyWhenAsked) {
  LanTestFleetHub hub("/x", sharing_config(), kLocalId);
  const Json shown = hub.status_snapshot_inner({}, true);
  std::vector<std::string> keys;
  for (auto& [k, v] : shown.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"buildVersion", "config", "fleetTokenConfigured",
                                            "lanUrls", "latestSelfTest", "localInstallId",
                                            "nodeCount", "nodes", "ok", "viewportPreviews"}));
  EXPECT_EQ(shown["config"]["fleetToken"], sharing_config().fleet_token);
  EXPECT_EQ(shown["latestSelfTest"], nullptr);
  const Json hidden = hub.status_snapshot_inner({}, false);
  EXPECT_EQ(hidden["config"]["fleetToken"], "");
  EXPECT_EQ(hidden["fleetTokenConfigured"], true);
  EXPECT_EQ(hidden["buildVersion"], "v2.29.0-r81-org-dev-tier-whisper-fusion-and-corpus-miner");
}

// JSON has no way to write infinity or NaN, so both become null. Object keys are sorted, but the
// checks keep the order they were given, b_check before a_check. totalCount is 21 although only
// two checks are listed, so it isn't the length of that list.
TEST(SelfTestReportJson, SortedKeysChecksInOrderAndNonFiniteAsNull) {
  SelfTestReport report;
  report.ok = false;
  report.run_at_ms = 77;
  report.build_version = "v";
  report.passed_count = 1;
  report.total_duration_ms = std::numeric_limits<double>::infinity();
  report.checks = {{"b_check", "B", true, 1.25, "fine"},
                   {"a_check", "A", false, std::nan(""), "broken"}};
  EXPECT_EQ(
      dump_json(self_test_report_json(report)),
      R"({"buildVersion":"v","checks":[{"detail":"fine","durationMs":1.25,"id":"b_check","name":"B",)"
      R"("passed":true},{"detail":"broken","durationMs":null,"id":"a_check","name":"A","passed":false}],)"
      R"("ok":false,"passedCount":1,"runAtMs":77,"totalCount":21,"totalDurationMs":null})");
  EXPECT_EQ(dump_json(self_test_summary_json(report)),
            R"({"ok":false,"passedCount":1,"runAtMs":77,"totalCount":21,"totalDurationMs":null})");
  EXPECT_EQ(dump_json(missing_self_test_summary_json()),
            R"({"ok":false,"passedCount":0,"totalCount":21})");
}

// Publishing never creates a node: with none present, the hub keeps the report and the count stays
// 0. The report has to be published again after the first local heartbeat for its summary to show
// on the node.
TEST_F(FleetHubTest, PublishedReportReachesTheLocalNodeOnly) {
  SelfTestReport report;
  report.ok = true;
  report.passed_count = 21;
  hub_.publish_self_test_report(report);  // no local node yet: only the report
  EXPECT_TRUE(hub_.latest_self_test_report());
  EXPECT_EQ(hub_.node_count(), 0u);
  beat(kLocalId);
  hub_.publish_self_test_report(report);
  EXPECT_EQ(node(kLocalId)->self_test_summary["passedCount"], 21);
}

TEST(FleetListenerController, ActiveWithEitherRunningOnlyWithBoth) {
  LanFleetListenerController controller;
  EXPECT_FALSE(controller.listeners_active());
  EXPECT_FALSE(controller.pair_running());
  controller.update([](auto& handles) {
    handles.http_server =
        std::shared_ptr<HttpServer>(reinterpret_cast<HttpServer*>(0x1), [](HttpServer*) {});
  });
  EXPECT_TRUE(controller.listeners_active());
  EXPECT_FALSE(controller.pair_running());
}

}  // namespace
}  // namespace sorvik::lab
