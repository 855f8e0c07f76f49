// The miner's cloud sync against a local TLS service, and the miner mode's
// printed report with and without it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corpus_miner/corpus_miner.hpp"
#include "entry/process_modes.hpp"
#include "env_guard.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "offline_sync/cloud_client.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/tls_test_server.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
namespace li = lesson_intelligence;
using http::IpAddress;
using testing::TlsTestReply;
using testing::TlsTestRequest;
using testing::TlsTestServer;

class MinedSampleSync : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = LessonIntelligenceHub::create(state_->runtime_paths.data_dir);
    fs::create_directories(state_->runtime_paths.lab_sessions_dir);
    state_->cloud_transport.trust_anchor_pem = server_.ca_pem();
    state_->cloud_transport.resolver = [](const std::string&, std::uint16_t, http::Deadline) {
      return Result<std::vector<IpAddress>>(std::vector{IpAddress::parse("8.8.8.8").value()});
    };
    state_->cloud_transport.connector = [this](const IpAddress&, std::uint16_t,
                                               http::Deadline deadline) {
      // Port 1 on loopback refuses: the service is unreachable.
      return http::system_connect(IpAddress::v4(127, 0, 0, 1),
                                  refuse_connections_ ? 1 : server_.port(), deadline);
    };
    server_.set_handler([this](const TlsTestRequest& r) {
      if (!r.head.starts_with("POST /api/v1/beta/presence/samples/ingest "))
        return TlsTestReply{pull_reply_};
      return TlsTestReply{push_reply_ ? push_reply_(Json::parse(r.body))
                                      : TlsTestServer::reply(200, "{}")};
    });
  }

  void add_samples(int n) {
    std::vector<li::PresenceKinematicSampleRecord> records(static_cast<std::size_t>(n));
    for (auto& r : records) {
      r.sample_id = "id" + std::to_string(next_++);
      r.sample_kind = "reaction";
      r.ground_truth_label = "focused";
      r.features.assign(21, 0.1);
    }
    ASSERT_TRUE(hub_->append_lab_samples(records));
  }
  Json sync(std::optional<std::string> key = "beta-key") {
    return corpus_miner::run_cli_corpus_miner(*hub_, "https://cloud.test", key,
                                              state_->cloud_transport);
  }
  std::vector<std::size_t> batch_sizes() {
    std::vector<std::size_t> sizes;
    for (const auto& r : server_.requests())
      if (r.head.starts_with("POST ")) sizes.push_back(Json::parse(r.body)["samples"].size());
    return sizes;
  }
  std::size_t unsynced_count() {
    std::size_t n = 0;
    for (const auto& s : hub_->load_all_lab_samples()) n += s.synced_to_cloud ? 0 : 1;
    return n;
  }

  testing::TempDir dir_{"miner-sync"};
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
  std::shared_ptr<LessonIntelligenceHub> hub_;
  TlsTestServer server_{{"cloud.test"}, {}};
  std::function<std::string(const Json& upload)> push_reply_;
  std::string pull_reply_ = TlsTestServer::reply(404, "{}");
  bool refuse_connections_ = false;
  int next_ = 0;
};

TEST_F(MinedSampleSync, BatchesOf64UpToSixteenUploads) {
  add_samples(150);
  Json summary = sync();
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{64, 64, 22}));
  EXPECT_EQ(summary, (Json{{"cloudBaseUrl", "https://cloud.test"},
                           {"cloudReachable", true},
                           {"errors", Json::array()},
                           {"pulledCloudModel", false},
                           {"uploadedCount", 150}}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests.back().head.starts_with("GET /api/v1/beta/presence/model/latest "));
  for (const auto& r : requests)
    EXPECT_NE((r.head + "\r\n").find("\r\nX-Sorvik-Beta-Key: beta-key\r\n"), std::string::npos)
        << r.head;
  Json upload = Json::parse(requests[0].body);
  EXPECT_EQ(upload["adultTesterConsent"], true);
  EXPECT_EQ(upload["appVersion"], "2.29.0-r81");
  EXPECT_EQ(upload["installId"], "cli-corpus-miner");
  EXPECT_EQ(upload["kidsSafeMode"], false);
  EXPECT_EQ(upload["samples"][0]["sampleId"], "id0");
  EXPECT_TRUE(requests[0].body.starts_with(R"({"adultTesterConsent":true,"appVersion")"));

  add_samples(2000 - 150);
  Json capped = sync(std::nullopt);
  EXPECT_EQ(batch_sizes().size(), 3u + 16u);
  EXPECT_EQ(capped["uploadedCount"], 1024);
  EXPECT_EQ(unsynced_count(), 2000u - 150u - 1024u);
  EXPECT_EQ(server_.requests().back().head.find("X-Sorvik-Beta-Key"), std::string::npos);
}

TEST_F(MinedSampleSync, AcceptedIdsAreIntersectedAndAnEmptyMarkEndsTheUploads) {
  struct Case {
    std::string label;
    std::function<std::string(const Json&)> reply;
    std::size_t marked;
    std::size_t uploads;
  };
  auto listing = [](const char* key, std::function<bool(const std::string&)> keep) {
    return [key, keep](const Json& upload) {
      Json ids = Json::array();
      for (const auto& s : upload["samples"])
        if (keep(s["sampleId"])) ids.push_back(s["sampleId"]);
      ids.push_back("never-sent");
      ids.push_back(7);
      return TlsTestServer::reply(200, Json{{key, ids}}.dump());
    };
  };
  auto fixed = [](std::string body) {
    return [body](const Json&) { return TlsTestServer::reply(200, body); };
  };
  const std::vector<Case> cases = {
      {"neither member: all", fixed(R"({"stored":3})"), 3, 1},
      {"even ids only: the rest offered again until nothing new is marked",
       listing("acceptedSampleIds",
               [](const std::string& id) { return (id.back() - '0') % 2 == 0; }),
       2, 2},
      {"acceptedIds", listing("acceptedIds", [](const std::string&) { return true; }), 3, 1},
      {"acceptedSampleIds wins over acceptedIds",
       fixed(R"({"acceptedSampleIds":[],"acceptedIds":["id0"]})"), 0, 1},
      {"empty list", fixed(R"({"acceptedSampleIds":[]})"), 0, 1},
      {"wrong type", fixed(R"({"acceptedIds":"id0"})"), 0, 1},
      {"not an object", fixed("[]"), 0, 1},
      {"not JSON", fixed("<html>ok</html>"), 0, 1},
      {"empty body", fixed(""), 0, 1},
  };
  for (const auto& c : cases) {
    next_ = 0;
    hub_ = LessonIntelligenceHub::create(state_->runtime_paths.data_dir);
    fs::remove(hub_->kinematic_samples_path());
    add_samples(3);
    push_reply_ = c.reply;
    const std::size_t before = batch_sizes().size();
    Json summary = sync();
    EXPECT_EQ(summary["uploadedCount"], c.marked) << c.label;
    EXPECT_EQ(unsynced_count(), 3 - c.marked) << c.label;
    EXPECT_EQ(batch_sizes().size() - before, c.uploads) << c.label;
    EXPECT_EQ(summary["errors"], Json::array()) << c.label;
  }
}

TEST_F(MinedSampleSync, FailuresAreRecordedAndThePullStillRuns) {
  Json model{{"modelVersion", "r9"},
             {"reactionClasses",
              {{"nodding", {{"sampleCount", 5}, {"mean", std::vector<double>(21, 0.2)}}}}}};
  add_samples(3);
  push_reply_ = [](const Json&) { return TlsTestServer::reply(503, "{}"); };
  pull_reply_ = TlsTestServer::reply(200, Json{{"model", model}}.dump());
  Json refused = sync();
  EXPECT_EQ(refused["errors"], Json::array({"ingest HTTP 503"}));
  EXPECT_EQ(refused["cloudReachable"], true);
  EXPECT_EQ(refused["uploadedCount"], 0);
  EXPECT_EQ(refused["pulledCloudModel"], true);
  EXPECT_EQ(hub_->stored_learned_model(), model);
  EXPECT_EQ(batch_sizes().size(), 1u);

  pull_reply_ = TlsTestServer::reply(200, "[1]");
  push_reply_ = nullptr;
  Json bad_model = sync();
  EXPECT_EQ(bad_model["pulledCloudModel"], false);
  EXPECT_EQ(bad_model["errors"], Json::array());

  add_samples(1);
  refuse_connections_ = true;
  Json down = sync();
  EXPECT_EQ(down["cloudReachable"], false);
  EXPECT_EQ(down["pulledCloudModel"], false);
  ASSERT_EQ(down["errors"].size(), 1u);
  EXPECT_FALSE(down["errors"][0].get<std::string>().empty());
  EXPECT_EQ(unsynced_count(), 1u);
}

// The whole mode: a fake ffmpeg that yields no frame, the report printed.
class FramelessFfmpeg final : public CommandRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec&) override { return ProcessResult{.exit_code = 0}; }
};

TEST_F(MinedSampleSync, MinerModePrintsTheSyncAndTheModelAfterIt) {
  testing::EnvGuard env;
  env.set("SORVIK_APP_DATA_DIR", state_->runtime_paths.data_dir.string());
  env.set("SORVIK_FFMPEG_BIN", "/bin/true");
  env.set("SORVIK_CLOUD_BETA_URL", "https://cloud.test");
  env.set("SORVIK_BETA_INGEST_KEY", "  env-key ");
  env.set("SORVIK_CLOUD_BETA_CONFIG", (dir_.path() / "no-config.json").string());
  fs::create_directories(dir_.path() / "corpus");
  std::ofstream(dir_.path() / "corpus" / "a.mp4") << "x";
  corpus_miner::MinerServices services;
  services.runner = std::make_shared<FramelessFfmpeg>();
  services.temp_dir = dir_.path();
  services.cloud_transport = &state_->cloud_transport;
  Json model{{"modelVersion", "r9"},
             {"reactionClasses",
              {{"nodding", {{"sampleCount", 5}, {"mean", std::vector<double>(21, 0.2)}}}}}};
  pull_reply_ = TlsTestServer::reply(200, Json{{"model", model}}.dump());
  const std::vector<std::string> base = {"sorvik-camera-lab", "--mine-video-corpus",
                                         (dir_.path() / "corpus").string(),
                                         "--adult-consented-corpus"};

  std::ostringstream plain;
  ASSERT_EQ(run_corpus_miner_mode(base, plain, services), 0);
  Json report = Json::parse(plain.str());
  EXPECT_FALSE(report.contains("cloudSync"));
  EXPECT_FALSE(report.contains("videoErrors"));
  EXPECT_EQ(report["videosProcessed"], 1);
  EXPECT_TRUE(plain.str().starts_with("{\n  \"ok\": true,\n  \"videosDiscovered\": 1,"));

  std::vector<std::string> with_sync = base;
  with_sync.push_back("--sync-cloud");
  std::ostringstream synced;
  ASSERT_EQ(run_corpus_miner_mode(with_sync, synced, services), 0);
  report = Json::parse(synced.str());
  ASSERT_TRUE(report.contains("cloudSync")) << synced.str();
  EXPECT_EQ(report["cloudSync"]["cloudBaseUrl"], "https://cloud.test");
  EXPECT_EQ(report["cloudSync"]["pulledCloudModel"], true);
  EXPECT_EQ(report["modelVersion"], LessonIntelligenceHub::create(state_->runtime_paths.data_dir)
                                        ->current_cv_model()
                                        .model_version);
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_NE((server_.requests().back().head + "\r\n").find("\r\nX-Sorvik-Beta-Key: env-key\r\n"),
            std::string::npos);

  // A file where the data directory should be: the error line, status 1.
  std::ofstream(dir_.path() / "blocked") << "file";
  env.set("SORVIK_APP_DATA_DIR", (dir_.path() / "blocked").string());
  std::ostringstream blocked;
  ASSERT_EQ(run_corpus_miner_mode(base, blocked, services), 1);
  Json line = Json::parse(blocked.str());
  EXPECT_EQ(line["ok"], false);
  EXPECT_TRUE(line["error"].get<std::string>().starts_with("create private dir ")) << line;
}

}  // namespace
}  // namespace sorvik::lab
