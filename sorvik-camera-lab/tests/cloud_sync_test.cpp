// The cloud sync route against a local TLS cloud reached through the
// transport seam, and its anomaly queue across a killed process.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "behavioral_learning/behavioral_learning_hub.hpp"
#include "camera_lease/live_camera_status.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "machine_telemetry/machine_probe.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_sync_route.hpp"
#include "server/rate_limiter.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/process.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/tls_test_server.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::IpAddress;
using sorvik_apple_vision::NativeCameraHardwareInfo;
using testing::TlsTestReply;
using testing::TlsTestRequest;
using testing::TlsTestServer;

std::string request_path(const TlsTestRequest& r) {
  const auto start = r.head.find(' ') + 1;
  return r.head.substr(start, r.head.find(' ', start) - start);
}

CloudAnomalyRecord anomaly(int n) {
  CloudAnomalyRecord r;
  r.anomaly_id = "anom_" + std::to_string(n);
  r.kind = "multi_cell_burst";
  r.created_at = static_cast<std::uint64_t>(n);
  return r;
}

void queue_anomalies(BehavioralLearningHub& hub, int n) {
  hub.with_inner([&](BehavioralHubInner& inner) {
    for (int i = 0; i < n; ++i) inner.queue_for_cloud(anomaly(i));
    hub.persist_state_locked(inner.state);
  });
}

void use_local_cloud(CloudTransport& transport, const TlsTestServer& server) {
  transport.trust_anchor_pem = server.ca_pem();
  transport.resolver = [](const std::string&, std::uint16_t, http::Deadline) {
    return Result<std::vector<IpAddress>>(std::vector{IpAddress::parse("8.8.8.8").value()});
  };
  transport.connector = [port = server.port()](const IpAddress&, std::uint16_t,
                                               http::Deadline deadline) {
    return http::system_connect(IpAddress::v4(127, 0, 0, 1), port, deadline);
  };
}

class CloudSync : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->device_profiler = std::make_shared<DeviceProfilerHub>(
        state_->runtime_paths.data_dir, "test", StaticHardwareInfo{}, clock_);
    state_->desktop = std::make_shared<DesktopHub>(
        dir_.path() / "print", state_->runtime_paths.data_dir, 8788, 8789, false);
    state_->cloud_beta = std::make_shared<CloudBetaConfigCell>(CloudBetaConfig{});
    state_->last_native_camera_refresh_ms->store(0);
    set_native_camera_probe_for_test([]() -> Result<std::vector<NativeCameraHardwareInfo>> {
      NativeCameraHardwareInfo c;
      c.unique_id = "desk";
      c.localized_name = "Desk Cam";
      c.is_connected = true;
      return std::vector{c};
    });
    use_local_cloud(state_->cloud_transport, server_);
    server_.set_handler([this](const TlsTestRequest& r) {
      const std::string path = request_path(r);
      std::lock_guard lock(mutex_);
      const auto it = replies_.find(path);
      return TlsTestReply{it == replies_.end()
                              ? TlsTestServer::reply(404, "{}")
                              : TlsTestServer::reply(it->second.first, it->second.second)};
    });
    answer("/api/v1/beta/devices/heartbeat", 200, R"({"accepted":true})");
    answer("/api/v1/beta/telemetry/ingest", 200, R"({"acceptedCount":1,"ok":true})");
    answer("/api/v1/beta/anomalies/ingest", 200, R"({"stored":3})");
  }
  void TearDown() override { set_native_camera_probe_for_test({}); }

  void configure(std::string base, std::string key) {
    CloudBetaConfig c;
    c.cloud_base_url = std::move(base);
    c.beta_ingest_key = std::move(key);
    state_->cloud_beta->set(c);
  }
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[path] = {status, std::move(body)};
  }
  HttpResponse sync(std::string body = "") {
    HttpRequest r;
    r.method = "POST";
    r.peer = PeerAddress{"127.0.0.1", 50000};
    r.headers.set("Host", "127.0.0.1:8788");
    r.body = std::move(body);
    return api_desktop_cloud_sync(*state_, r);
  }
  void record_telemetry(int n) {
    for (int i = 0; i < n; ++i) {
      TelemetryEventRequest e;
      e.event = "evt" + std::to_string(i);
      ASSERT_TRUE(state_->desktop->record_telemetry_event(e));
    }
  }
  std::size_t telemetry_queued() {
    return state_->desktop->apply_telemetry_settings(std::nullopt, std::nullopt).outbox_count;
  }
  std::size_t anomalies_saved() {
    return BehavioralLearningHub::create(state_->runtime_paths.lab_sessions_dir)
        ->take_cloud_outbox()
        .records.size();
  }
  std::vector<std::string> paths_sent() {
    std::vector<std::string> out;
    for (const TlsTestRequest& r : server_.requests()) out.push_back(request_path(r));
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);
  TlsTestServer server_{{"cloud.test"}, {}};
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
};

TEST_F(CloudSync, UnconfiguredAndOverrides) {
  struct Case {
    std::string base, key, body;
    std::string stored_base;  // the configuration's address afterwards
  };
  const Case cases[] = {
      // A usable override is kept even though the key is missing.
      {"", "", R"({"cloudBaseUrl":"  https://cloud.test/hub//  "})", "https://cloud.test/hub"},
      {"https://cloud.test", "", R"({"cloudBaseUrl":"http://plain.test"})", "https://cloud.test"},
      {"https://cloud.test", "", R"({"cloudBaseUrl":"https://user@evil.test"})",
       "https://cloud.test"},
      {"https://cloud.test", "", R"({"cloudBaseUrl":"https://evil.test/a?b"})",
       "https://cloud.test"},
      {"https://cloud.test", "", "not json", "https://cloud.test"},
      {"", "key", R"({"cloudBaseUrl":5})", ""},
  };
  for (const Case& c : cases) {
    configure(c.base, c.key);
    HttpResponse reply = sync(c.body);
    EXPECT_EQ(reply.status, 503) << c.body;
    EXPECT_EQ(parse_json_strict(reply.body).value(),
              (Json{{"code", "cloud_beta_unconfigured"},
                    {"error",
                     "Davod Ized Odi URL or beta ingest key is not configured on this "
                     "workstation."},
                    {"ok", false}}));
    EXPECT_EQ(state_->cloud_beta->get().cloud_base_url, c.stored_base) << c.body;
    EXPECT_EQ(state_->cloud_beta->get().beta_ingest_key, c.key);
  }
  EXPECT_TRUE(server_.requests().empty());

  // Sixty syncs a minute share the disk-write budget.
  for (std::size_t i = std::size(cases); i < 60; ++i)
    ASSERT_TRUE(state_->rate_limiter->check(kDiskWriteBucket, 60));
  HttpResponse limited = sync();
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(parse_json_strict(limited.body).value()["error"],
            "Cloud sync rate limit exceeded. Wait briefly and retry.");
}

TEST_F(CloudSync, OnlyTheDeskItselfMayStartIt) {
  HttpRequest head;
  head.method = "POST";
  head.peer = PeerAddress{"127.0.0.1", 50000};
  head.headers.set("Host", "127.0.0.1:8788");
  EXPECT_FALSE(cloud_sync_guard(head));
  HttpRequest foreign = head;
  foreign.headers.set("Origin", "https://evil.example");
  auto refused = cloud_sync_guard(foreign);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  HttpRequest lan = head;
  lan.peer = PeerAddress{"192.168.1.9", 50000};
  ASSERT_TRUE(cloud_sync_guard(lan));
  EXPECT_EQ(cloud_sync_guard(lan)->status, 403);
}

TEST_F(CloudSync, HeartbeatFailuresTouchNeitherOutbox) {
  configure("https://cloud.test", "beta-key");
  record_telemetry(2);
  queue_anomalies(*state_->behavioral_learning, 3);
  answer("/api/v1/beta/devices/heartbeat", 401, R"({"error":"bad key"})");
  HttpResponse rejected = sync();
  EXPECT_EQ(rejected.status, 502);
  EXPECT_EQ(parse_json_strict(rejected.body).value(),
            (Json{{"code", "cloud_heartbeat_rejected"},
                  {"error", "Davod Ized Odi returned HTTP 401."},
                  {"ok", false}}));
  EXPECT_EQ(paths_sent(), std::vector<std::string>{"/api/v1/beta/devices/heartbeat"});
  EXPECT_EQ(telemetry_queued(), 2u);
  EXPECT_EQ(anomalies_saved(), 3u);

  // A cloud that resolves to a private address is never contacted.
  state_->cloud_transport.resolver = [](const std::string&, std::uint16_t, http::Deadline) {
    return Result<std::vector<IpAddress>>(std::vector{IpAddress::v4(10, 0, 0, 1)});
  };
  HttpResponse unreachable = sync();
  EXPECT_EQ(unreachable.status, 502);
  const Json doc = parse_json_strict(unreachable.body).value();
  EXPECT_EQ(doc["code"], "cloud_heartbeat_unreachable");
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("Could not reach Davod Ized Odi: "));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(telemetry_queued(), 2u);
  EXPECT_EQ(anomalies_saved(), 3u);
}

TEST_F(CloudSync, DeliversHeartbeatTelemetryAndAnomalies) {
  configure("https://cloud.test", "beta-key");
  record_telemetry(2);
  queue_anomalies(*state_->behavioral_learning, 3);
  answer("/api/v1/beta/telemetry/ingest", 202, "accepted, thanks");
  HttpResponse reply = sync(R"({"flushTelemetry":null})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json doc = parse_json_strict(reply.body).value();
  EXPECT_EQ(doc, (Json{{"anomaliesFlushed", 3},
                       {"anomaliesReceipt", {{"stored", 3}}},
                       {"cameraCount", 1},
                       {"cloudBaseUrl", "https://cloud.test"},
                       {"heartbeat", {{"accepted", true}}},
                       {"ok", true},
                       {"telemetryFlushed", 2},
                       {"telemetryReceipt", {{"acceptedCount", 2}, {"ok", true}}}}));
  EXPECT_EQ(telemetry_queued(), 0u);
  EXPECT_EQ(anomalies_saved(), 0u);

  const std::vector<TlsTestRequest> sent = server_.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const TlsTestRequest& r : sent)
    EXPECT_NE(r.head.find("X-Sorvik-Beta-Key: beta-key"), std::string::npos) << r.head;
  const Json heartbeat = parse_json_strict(sent[0].body).value();
  EXPECT_EQ(heartbeat["networkMode"], "cloud_lightsail");
  const Json telemetry = parse_json_strict(sent[1].body).value();
  EXPECT_EQ(telemetry["events"].size(), 2u);
  EXPECT_EQ(telemetry["installId"], state_->device_profiler->host_device().install_id);
  const Json anomalies = parse_json_strict(sent[2].body).value();
  EXPECT_EQ(anomalies["cameraKey"], "native:desk_cam");
  ASSERT_EQ(anomalies["anomalies"].size(), 3u);
  EXPECT_EQ(anomalies["anomalies"][0], Json(anomaly(0)));
  EXPECT_TRUE(anomalies.contains("appVersion"));
}

TEST_F(CloudSync, FailedPostsPutTheBatchesBack) {
  configure("https://cloud.test", "beta-key");
  record_telemetry(2);
  queue_anomalies(*state_->behavioral_learning, 3);
  answer("/api/v1/beta/telemetry/ingest", 503, "{}");
  answer("/api/v1/beta/anomalies/ingest", 500, "{}");
  HttpResponse reply = sync();
  ASSERT_EQ(reply.status, 200);
  Json doc = parse_json_strict(reply.body).value();
  EXPECT_EQ(doc["anomaliesFlushed"], 0);
  EXPECT_EQ(doc["anomaliesReceipt"], nullptr);
  EXPECT_EQ(doc["telemetryFlushed"], 0);
  EXPECT_EQ(doc["telemetryReceipt"], nullptr);
  EXPECT_EQ(telemetry_queued(), 2u);
  EXPECT_EQ(anomalies_saved(), 3u);

  // Put back, the records go with the next sync; telemetry may be skipped.
  answer("/api/v1/beta/anomalies/ingest", 200, "not json");
  doc = parse_json_strict(sync(R"({"flushTelemetry":false})").body).value();
  EXPECT_EQ(doc["anomaliesFlushed"], 3);
  EXPECT_EQ(doc["anomaliesReceipt"], nullptr);
  EXPECT_EQ(doc["telemetryFlushed"], 0);
  EXPECT_EQ(telemetry_queued(), 2u);
  EXPECT_EQ(anomalies_saved(), 0u);
  const std::vector<std::string> paths = paths_sent();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/v1/beta/telemetry/ingest"), 1);
}

TEST(CloudSyncKill, RecordsSurviveAKillDuringTheAnomalyUpload) {
  testing::TempDir dir;
  const fs::path lab = dir.path() / "data" / "lab-sessions";
  queue_anomalies(*BehavioralLearningHub::create(lab), 3);

  TlsTestServer server({"cloud.test"}, {});
  server.set_handler([](const TlsTestRequest& r) {
    TlsTestReply reply{TlsTestServer::reply(200, "{}")};
    // Held open until the probe is killed.
    if (request_path(r) == "/api/v1/beta/anomalies/ingest") reply.delay = 20s;
    return reply;
  });
  const fs::path ca = dir.path() / "ca.pem";
  std::ofstream(ca) << server.ca_pem();
  {
    ChildLaunch launch;
    launch.program = SORVIK_CLOUD_SYNC_PROBE_BINARY;
    launch.args = {dir.path().string(), std::to_string(server.port()), ca.string()};
    launch.env = minimal_environment();
    auto probe = ChildProcess::spawn(launch);
    ASSERT_TRUE(probe) << probe.error().message();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool open = false;
    while (!open && std::chrono::steady_clock::now() < deadline) {
      for (const TlsTestRequest& r : server.requests())
        open = open || request_path(r) == "/api/v1/beta/anomalies/ingest";
      if (!open) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(open);
    probe->kill_and_reap();
  }
  auto fresh = BehavioralLearningHub::create(lab);
  const CloudAnomalyBatch kept = fresh->take_cloud_outbox();
  ASSERT_EQ(kept.records.size(), 3u);
  EXPECT_EQ(kept.records[0], anomaly(0));
}

}  // namespace
}  // namespace sorvik::lab
