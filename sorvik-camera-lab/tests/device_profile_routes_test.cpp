// The device profiler's routes, its heartbeat upload against a local TLS
// server, and its first native probe at engine start-up.
#include "device_profiler/device_profile_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "camera_lease/live_camera_status.hpp"
#include "device_profiler/device_profile_upload.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "machine_telemetry/machine_probe.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/tls_test_server.hpp"

namespace sorvik::lab {
namespace {
using namespace std::chrono_literals;
using http::IpAddress;
using sorvik_apple_vision::NativeCameraHardwareInfo;
using testing::TlsTestReply;
using testing::TlsTestRequest;
using testing::TlsTestServer;

class DeviceProfileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->device_profiler = std::make_shared<DeviceProfilerHub>(
        state_->runtime_paths.data_dir, "test", StaticHardwareInfo{}, clock_);
    state_->offline_sync = std::make_shared<OfflineSyncHub>(state_->runtime_paths.lab_sessions_dir);
    state_->cloud_beta = std::make_shared<CloudBetaConfigCell>(CloudBetaConfig{});
    // No probe has run yet: the first refresh probes.
    state_->last_native_camera_refresh_ms->store(0);
    set_native_camera_probe_for_test([this]() -> Result<std::vector<NativeCameraHardwareInfo>> {
      NativeCameraHardwareInfo c;
      c.unique_id = "desk";
      c.localized_name = "Desk Cam";
      c.is_connected = true;
      return std::vector{c};
    });
  }
  void TearDown() override { set_native_camera_probe_for_test({}); }

  HttpResponse register_cameras(std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.body = std::move(body);
    return api_desktop_cameras_register_browser(*state_, r);
  }
  Json device_profile() {
    HttpResponse reply = api_desktop_device_profile(*state_, HttpRequest{});
    EXPECT_EQ(reply.status, 200);
    return parse_json_strict(reply.body).value_or(Json());
  }
  void configure_cloud(std::string base, std::string key) {
    CloudBetaConfig c;
    c.cloud_base_url = std::move(base);
    c.beta_ingest_key = std::move(key);
    state_->cloud_beta->set(c);
  }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
};

TEST_F(DeviceProfileRoutes, RegisterBrowserCameras) {
  state_->device_profiler->set_phone_bridge_presence(true, "Vare Phone");
  clock_->advance(1s);
  HttpResponse reply = register_cameras(
      R"j({"cameras":[{"label":"Logitech BRIO (046d:085e)","maxWidth":1920,"facingMode":null,)j"
      R"j("focusModes":["continuous"],"extra":1},{"label":"Browser Camera 1"}]})j");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json doc = parse_json_strict(reply.body).value();
  // Every record counts, the phone's too.
  EXPECT_EQ(doc["cameraCount"], 2);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["cameras"][0]["cameraKey"], "usb:046d:085e");
  EXPECT_EQ(doc["cameras"][0]["maxWidth"], 1920);
  EXPECT_EQ(doc["cameras"][0]["focusCapability"], "continuous_autofocus");
  EXPECT_EQ(register_cameras("{}").status, 200);

  struct Refused {
    std::string body;
    int status;
  };
  const Refused refused[] = {
      {R"({"cameras":[{"label":5}]})", 422},
      {R"({"cameras":[{"label":null}]})", 422},
      {R"({"cameras":[{"maxWidth":3000000000}]})", 422},
      {R"({"cameras":[],"cameras":[]})", 422},
      {"{", 400},
  };
  for (const Refused& r : refused) EXPECT_EQ(register_cameras(r.body).status, r.status) << r.body;
  HttpRequest plain;
  plain.method = "POST";
  plain.body = "{}";
  EXPECT_EQ(api_desktop_cameras_register_browser(*state_, plain).status, 415);
  EXPECT_EQ(state_->device_profiler->cameras().size(), 2u);
}

TEST_F(DeviceProfileRoutes, DeviceProfileDocument) {
  Json doc = device_profile();
  EXPECT_EQ(doc["networkMode"], "local_lan");
  EXPECT_EQ(doc["cloudBeta"]["configured"], false);
  EXPECT_EQ(doc["ok"], true);
  // The route refreshes the native listing first.
  EXPECT_EQ(doc["nativeProbeAvailable"], true);
  EXPECT_EQ(doc["cameras"][0]["cameraKey"], "native:desk_cam");
  EXPECT_EQ(doc["activeCameraCount"], 1);

  configure_cloud("https://cloud.test/", "k-0123456789abcdef");
  doc = device_profile();
  EXPECT_EQ(doc["networkMode"], "cloud_lightsail");
  EXPECT_EQ(doc["cloudBeta"]["configured"], true);
  EXPECT_EQ(doc.dump().find("k-0123456789abcdef"), std::string::npos);
}

class DeviceHeartbeatUpload : public DeviceProfileRoutes {
 protected:
  void SetUp() override {
    DeviceProfileRoutes::SetUp();
    state_->cloud_transport.trust_anchor_pem = server_.ca_pem();
    state_->cloud_transport.resolver = [](const std::string&, std::uint16_t, http::Deadline) {
      return Result<std::vector<IpAddress>>(std::vector{IpAddress::parse("8.8.8.8").value()});
    };
    state_->cloud_transport.connector = [this](const IpAddress&, std::uint16_t,
                                               http::Deadline deadline) {
      return http::system_connect(IpAddress::v4(127, 0, 0, 1), port_ ? port_ : server_.port(),
                                  deadline);
    };
    server_.set_handler([this](const TlsTestRequest&) {
      return TlsTestReply{TlsTestServer::reply(status_, "{}")};
    });
    configure_cloud("https://cloud.test/", "beta-key");
  }
  void sync(std::optional<bool> to_cloud, std::optional<bool> offline) {
    OfflineSyncConfigPatch patch;
    patch.sync_to_cloud_hub = to_cloud;
    patch.simulate_offline = offline;
    ASSERT_TRUE(state_->offline_sync->update_config(patch));
  }

  TlsTestServer server_{{"cloud.test"}, {}};
  int status_ = 200;
  std::uint16_t port_ = 0;
};

TEST_F(DeviceHeartbeatUpload, SendsNothingUnlessSyncIsOnAndTheCloudIsHttps) {
  struct Case {
    bool to_cloud, offline;
    std::string base, key;
  };
  const Case cases[] = {
      {false, false, "https://cloud.test", "beta-key"},
      {true, true, "https://cloud.test", "beta-key"},
      {true, false, "https://cloud.test", ""},
      {true, false, "http://cloud.test", "beta-key"},
      {true, false, "", "beta-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.key);
    sync(c.to_cloud, c.offline);
    configure_cloud(c.base, c.key);
    run_device_profile_upload_cycle(*state_);
  }
  EXPECT_EQ(server_.connections(), 0);
  // Skipped before the native refresh: nothing was probed or stored.
  EXPECT_TRUE(state_->device_profiler->cameras().empty());
}

TEST_F(DeviceHeartbeatUpload, PostsThePayloadOnce) {
  run_device_profile_upload_cycle(*state_);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /api/v1/beta/devices/heartbeat HTTP/1.1\r\n"))
      << requests[0].head;
  EXPECT_NE(requests[0].head.find("X-Sorvik-Beta-Key: beta-key\r\n"), std::string::npos);
  Json body = parse_json_strict(requests[0].body).value();
  EXPECT_EQ(body, state_->device_profiler->snapshot_payload("cloud_lightsail"));
  EXPECT_EQ(body["updatedAt"], 1'700'000'000'000u);
  EXPECT_EQ(body["cameras"][0]["cameraKey"], "native:desk_cam");
}

TEST_F(DeviceHeartbeatUpload, AFailedPostChangesNothing) {
  run_device_profile_upload_cycle(*state_);
  const auto before = state_->device_profiler->cameras();
  const auto files = testing::snapshot_tree(state_->runtime_paths.data_dir);
  // Within the refresh interval the cycle only posts, so whatever changes
  // would come from the reply.
  status_ = 500;
  run_device_profile_upload_cycle(*state_);
  EXPECT_EQ(server_.requests().size(), 2u);
  // An unreachable service: nothing listens on the port dialled.
  port_ = 1;
  run_device_profile_upload_cycle(*state_);
  EXPECT_EQ(server_.requests().size(), 2u);
  const auto after = state_->device_profiler->cameras();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(Json(after[0]).dump(), Json(before[0]).dump());
  EXPECT_EQ(testing::snapshot_tree(state_->runtime_paths.data_dir), files);
}

TEST(DeviceProfilerStartup, AStallingHelperDoesNotDelayTheBind) {
  testing::TempDir scripts;
  const auto script = scripts.path() / "script.json";
  const auto log = scripts.path() / "log.txt";
  const Json camera = {{"uniqueId", "u1"},
                       {"localizedName", "Slow Cam"},
                       {"manufacturer", ""},
                       {"modelId", ""},
                       {"deviceType", ""},
                       {"position", "front"},
                       {"supportsContinuousAutoFocus", false},
                       {"supportsAutoFocus", true},
                       {"supportsLockedFocus", false},
                       {"hasTorch", false},
                       {"isConnected", true},
                       {"maxWidth", 1280},
                       {"maxHeight", 720},
                       {"maxFps", 30.0}};
  // The probe answers only once the test lets it.
  const auto release = scripts.path() / "release";
  testing::write_test_file(
      script, dump_json(Json{{"cameras",
                              {{"waitForFile", release.string()},
                               {"reply", {{"ok", true}, {"cameras", Json::array({camera})}}}}}}));
  testing::EngineOptions options;
  options.env = {{"SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY},
                 {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()},
                 {"KAVRANO_FAKE_HELPER_LOG", log.string()}};
  options.settle_first_camera_probe = false;
  auto engine = testing::EngineProcess::start(options);
  ASSERT_TRUE(engine) << engine.error().chain();
  // Released only once the engine is up: a start that waited for the probe
  // would have had it killed at its limit first.
  testing::write_test_file(release, "");
  auto reply = testing::http_get((*engine)->port(), "/api/sorvik/desktop/device-profile");
  ASSERT_TRUE(reply) << reply.error().chain();
  Json doc = parse_json_strict(reply->body).value_or(Json());
  // The route waited for the probe that start-up began.
  EXPECT_EQ(doc["nativeProbeAvailable"], true);
  EXPECT_EQ(doc["cameras"][0]["cameraName"], "Slow Cam");
  EXPECT_EQ(doc["cameras"][0]["connectionState"], "connected");
  // ...and that probe was the one start-up began, not a later one.
  std::ifstream lines(log);
  std::size_t probes = 0;
  for (std::string line; std::getline(lines, line);) probes += line == "start cameras";
  EXPECT_EQ(probes, 1u);
}

}  // namespace
}  // namespace sorvik::lab
