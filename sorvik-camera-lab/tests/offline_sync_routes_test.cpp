/*
 * The offline-sync handlers are tested at two levels. Fixture tests call them directly with
 * hand-built requests and an AppState whose hub they fill and inspect, so the effect of a request
 * can be checked without a socket. The last test starts an engine process and goes over HTTP,
 * which shows that the routes are mounted. Throughout the fixture tests the hub is the shared
 * state: its settings and envelopes decide the answers, and refused requests must leave it
 * unchanged.
 */
#include "offline_sync/offline_sync_routes.hpp"

#include <gtest/gtest.h>

#include "lan_test_fleet/lan_fleet_config.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "offline_sync_flush_collector.hpp"
#include "server/app_state.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// Puts an outbox hub, a default cloud configuration and a LAN fleet hub into the state, all under
// a temporary directory. Tests change these objects directly and then call a handler on the same
// state.
class OfflineSyncRoutes : public ::testing::Test {
 protected:
  OfflineSyncRoutes() {
    state_ = testing::make_test_app_state(dir_.path());
    const fs::path lab = state_->runtime_paths.lab_sessions_dir;
    state_->offline_sync = std::make_shared<OfflineSyncHub>(lab);
    state_->cloud_beta = std::make_shared<CloudBetaConfigCell>(CloudBetaConfig{});
    state_->lan_fleet = std::make_shared<LanTestFleetHub>(lab / kLanFleetConfigFileName,
                                                          LanFleetConfig{}, "inst_test");
  }

  // Only the raw query is set, since the limit is parsed from that text and not from a decoded
  // map.
  static HttpRequest get(std::string raw_query = {}) {
    HttpRequest r;
    r.method = "GET";
    r.raw_query = std::move(raw_query);
    return r;
  }
  static HttpRequest post_json(std::string body, std::string content_type = "application/json") {
    HttpRequest r;
    r.method = "POST";
    // An empty content type leaves the header out altogether, which the first 415 case depends on.
    if (!content_type.empty()) r.headers.set("Content-Type", content_type);
    r.body = std::move(body);
    return r;
  }
  // Suitable for JSON replies only; the refusal of a bad limit is plain text and is compared as
  // such.
  static Json json(const HttpResponse& r) { return parse_json_strict(r.body).value(); }

  // Declared before state_, so on destruction the state is released first, while the directory
  // object still exists.
  testing::TempDir dir_{"sorvik-sync-routes"};
  std::shared_ptr<AppState> state_;
};

// A missing limit means 25, and numbers are clamped to 1 through 100, so 0 becomes 1 and 500
// becomes 100. The largest 64-bit value still parses and is clamped, while one more overflows and
// is refused. The name is case-sensitive: Limit=3 is ignored and gives 25.
TEST_F(OfflineSyncRoutes, StatusPreviewLimit) {
  struct Case {
    std::string query;
    // No value means that the request is refused, as with a repeated limit even when both values
    // agree.
    std::optional<std::size_t> expected;
  };
  // "+" is a blank in a query, so a plus sign arrives as %2B.
  const std::vector<Case> cases = {{"", 25},
                                   {"limit=0", 1},
                                   {"limit=7", 7},
                                   {"limit=%2B7", 7},
                                   {"limit=100", 100},
                                   {"limit=500", 100},
                                   {"limit=18446744073709551615", 100},
                                   {"Limit=3", 25},
                                   {"limit=", std::nullopt},
                                   {"limit=-1", std::nullopt},
                                   {"limit=+7", std::nullopt},
                                   {"limit=1.5", std::nullopt},
                                   {"limit=abc", std::nullopt},
                                   {"limit=18446744073709551616", std::nullopt},
                                   {"limit=5&limit=5", std::nullopt}};
  for (const auto& c : cases) {
    auto limit = outbox_status_preview_limit(get(c.query));
    // Turns the parser's result into an optional so that refusals and numbers compare alike; the
    // error text is checked through the handler further down.
    EXPECT_EQ(limit ? std::optional<std::size_t>(*limit) : std::nullopt, c.expected) << c.query;
  }

  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(state_->offline_sync->enqueue("hitl_guided_sample", std::nullopt, "s", {}));
  HttpResponse ok = api_desktop_offline_sync_status(*state_, get("limit=2"));
  EXPECT_EQ(ok.status, 200);
  // The count covers the whole queue of three, while the limit shortens only the preview.
  EXPECT_EQ(json(ok)["pendingCount"], 3);
  EXPECT_EQ(json(ok)["pendingPreview"].size(), 2u);
  HttpResponse refused = api_desktop_offline_sync_status(*state_, get("limit=x"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_EQ(refused.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST_F(OfflineSyncRoutes, ConfigPatchesAndRefusals) {
  // An empty object is a valid patch that changes nothing, and the reply still lists the full
  // settings.
  HttpResponse unchanged = api_desktop_offline_sync_config(*state_, post_json("{}"));
  EXPECT_EQ(unchanged.status, 200);
  EXPECT_EQ(json(unchanged)["config"], (Json{{"autoSyncEnabled", true},
                                             {"simulateOffline", false},
                                             {"syncToCloudHub", true},
                                             {"syncToLanCollector", true}}));

  // The unknown field is ignored and null counts as absent, so syncToCloudHub stays true. The
  // reply already reflects the new network state.
  HttpResponse simulated = api_desktop_offline_sync_config(
      *state_, post_json(R"({"simulateOffline":true,"other":1,"syncToCloudHub":null})"));
  EXPECT_EQ(simulated.status, 200);
  EXPECT_EQ(json(simulated)["networkState"], "offline_simulated");
  EXPECT_EQ(json(simulated)["config"]["syncToCloudHub"], true);
  EXPECT_TRUE(state_->offline_sync->config().simulate_offline);

  struct Refusal {
    HttpRequest request;
    int status;
  };
  // The status tells the stages apart: 415 for a missing or different content type, 400 for text
  // that is not JSON, and 422 for valid JSON of the wrong shape, meaning a wrong type, a repeated
  // field or an array.
  const std::vector<Refusal> refusals = {
      {post_json(R"({"autoSyncEnabled":false})", ""), 415},
      {post_json(R"({"autoSyncEnabled":false})", "text/plain"), 415},
      {post_json(R"({"autoSyncEnabled":fal)"), 400},
      {post_json(R"({"autoSyncEnabled":"no"})"), 422},
      {post_json(R"({"autoSyncEnabled":false,"autoSyncEnabled":false})"), 422},
      {post_json(R"([false])"), 422},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(api_desktop_offline_sync_config(*state_, r.request).status, r.status)
        << r.request.body;
  }
  // Several refused bodies ask for false, so a request that was refused but partly applied would
  // show here.
  EXPECT_TRUE(state_->offline_sync->config().auto_sync_enabled);

  // The settings file cannot be replaced: the error reaches the page.
  fs::remove(state_->offline_sync->config_path());
  // The earlier patches left a regular file at this path, which is why it is removed first. A
  // directory with an entry in it cannot be overwritten by the new file.
  fs::create_directories(state_->offline_sync->config_path() / "blocked");
  HttpResponse failed =
      api_desktop_offline_sync_config(*state_, post_json(R"({"autoSyncEnabled":false})"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json(failed)["code"], "offline_sync_config_error");
  // The setting that could not be saved is not in force either, so memory and disk do not drift
  // apart.
  EXPECT_TRUE(state_->offline_sync->config().auto_sync_enabled);
}

TEST_F(OfflineSyncRoutes, FlushIsManualAndAnswersTheFlushResult) {
  testing::CollectorTestServer collector;
  LanFleetConfig fleet;
  fleet.collector_hub_url = collector.url();
  fleet.fleet_token = std::string(32, 'c');
  state_->lan_fleet->set_config(fleet);
  // With automatic sync off, a flush that still sends shows that the manual route does not depend
  // on that setting. Cloud sync is off so that the collector is the only destination.
  ASSERT_TRUE(state_->offline_sync->update_config(
      {.auto_sync_enabled = false, .sync_to_cloud_hub = false}));
  ASSERT_TRUE(
      state_->offline_sync->enqueue("computer_study_grade", "g", "grade", Json{{"score", 3}}));

  // The request has neither body nor content type; unlike the config route, flush asks for
  // neither.
  HttpRequest request;
  request.method = "POST";
  HttpResponse reply = api_desktop_offline_sync_flush(*state_, request);
  EXPECT_EQ(reply.status, 200);
  Json result = json(reply);
  EXPECT_EQ(result["lanSynced"], true);
  // The collector accepted the envelope, yet it stays queued: with cloud sync off, LAN delivery
  // alone gives flushedCount 0 and remainingCount 1.
  EXPECT_EQ(result["remainingCount"], 1);
  ASSERT_EQ(collector.requests().size(), 1u);
  // The upload carries anonymous and not the inst_test that the fixture gave to the fleet hub.
  EXPECT_EQ(parse_json_strict(collector.requests()[0].body).value()["installId"], "anonymous");
  // Keys in ascending order, as every assembled reply.
  EXPECT_TRUE(reply.body.starts_with(R"({"cloudSynced":false,"flushedCount":0,"lanSynced":true,)"))
      << reply.body;
}

TEST(OfflineSyncRoutesOverHttp, AreMountedOnTheLoopbackServer) {
  // This engine is a separate process with its own state, so everything is observed through
  // replies and nothing from the fixture applies.
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();
  auto status = testing::http_get(port, "/api/sorvik/desktop/offline-sync/status?limit=0");
  ASSERT_TRUE(status);
  // A limit of 0 is raised to 1 here as well, so the request succeeds.
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(parse_json_strict(status->body).value()["networkState"], "standby");
  // The server's decoded map keeps only the last value; the route still sees both.
  auto repeated =
      testing::http_get(port, "/api/sorvik/desktop/offline-sync/status?limit=1&limit=2");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 400);
  EXPECT_EQ(repeated->body, "Failed to deserialize query string: duplicate field `limit`");
  // Switches the LAN collector off before the flush that follows.
  auto config = testing::http_post_json(port, "/api/sorvik/desktop/offline-sync/config",
                                        R"({"syncToLanCollector":false})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  auto flushed = testing::http_post_json(port, "/api/sorvik/desktop/offline-sync/flush", "");
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->status, 200);
  // This test has queued nothing, so the flush succeeds with no envelopes to send and the state
  // remains standby.
  EXPECT_EQ(parse_json_strict(flushed->body).value()["networkState"], "standby");
  // Mounted behind its loopback guard; this engine has no cloud configured.
  auto cloud = testing::http_post_json(port, "/api/sorvik/desktop/cloud/sync", "{}");
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->status, 503);
  EXPECT_EQ(parse_json_strict(cloud->body).value()["code"], "cloud_beta_unconfigured");
}

}  // namespace
}  // namespace sorvik::lab
