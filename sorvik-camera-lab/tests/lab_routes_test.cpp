// The presence-lab routes: guards and kids-safe gate, the lab-sample body,
// and the cloud sample push and model pull against a local TLS server.
#include "lesson_intelligence/lab_routes.hpp"

#include <gtest/gtest.h>

#include "device_profiler/device_profiler_hub.hpp"
#include "env_guard.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/tls_test_server.hpp"

namespace sorvik::lab {
namespace {
namespace li = lesson_intelligence;
using http::IpAddress;
using testing::TlsTestReply;
using testing::TlsTestRequest;
using testing::TlsTestServer;

// Each test drives the route handlers directly, while the cloud side is a real TLS exchange with a
// server on loopback. Tests steer that server through the reply strings and the refuse flag, then
// judge the outcome from the JSON reply, the requests the server recorded and the samples still
// unsynced.
class LabRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The push test expects the configured "beta-key", so a key in the environment of whoever runs
    // the tests must not be able to interfere.
    env_.unset("SORVIK_BETA_INGEST_KEY");
    state_->lesson_intelligence = LessonIntelligenceHub::create(state_->runtime_paths.data_dir);
    state_->offline_sync = std::make_shared<OfflineSyncHub>(state_->runtime_paths.lab_sessions_dir);
    state_->cloud_beta = std::make_shared<CloudBetaConfigCell>(CloudBetaConfig{});
    state_->privacy_policy->apply(PrivacyPolicyUpdateRequest{.kids_safe_mode = false});
    state_->cloud_transport.trust_anchor_pem = server_.ca_pem();
    // The resolver gives a public address for any name without asking DNS, and the connector below
    // ignores that address and dials loopback. The client therefore still works with the name
    // cloud.test while no traffic leaves the machine.
    state_->cloud_transport.resolver = [](const std::string&, std::uint16_t, http::Deadline) {
      return Result<std::vector<IpAddress>>(std::vector{IpAddress::parse("8.8.8.8").value()});
    };
    state_->cloud_transport.connector = [this](const IpAddress&, std::uint16_t,
                                               http::Deadline deadline) {
      // Port 1 on loopback refuses: the service is unreachable.
      return http::system_connect(IpAddress::v4(127, 0, 0, 1),
                                  refuse_connections_ ? 1 : server_.port(), deadline);
    };
    // The handler reads the reply members when a request arrives, so a test can assign a new reply
    // between two syncs without installing another handler.
    server_.set_handler([this](const TlsTestRequest& r) {
      const bool push = r.head.starts_with("POST /api/v1/beta/presence/samples/ingest ");
      return TlsTestReply{push ? push_reply_ : pull_reply_};
    });
    CloudBetaConfig c;
    c.cloud_base_url = "  https://cloud.test//  ";
    c.beta_ingest_key = "beta-key";
    state_->cloud_beta->set(c);
  }

  // The loopback peer and Host let the request through the local-only guard. Tests of the guard
  // start from this and change the peer or add an Origin.
  HttpRequest request(std::string method, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.peer = PeerAddress{"127.0.0.1", 50000};
    r.headers.set("host", "127.0.0.1:8787");
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    return r;
  }
  // The status is 200 even when the cloud fails, because such failures are reported in the body as
  // `cloudError`. Calls that the guard or the kids-safe gate refuses must go to the handler
  // directly.
  Json sync() {
    HttpResponse reply = api_intelligence_lab_sync(*state_, request("POST"));
    EXPECT_EQ(reply.status, 200);
    return Json::parse(reply.body);
  }
  // Ids run on across calls (id0, id1, ...) through `next_`, so a second call in the same test
  // adds new samples instead of repeating ids.
  void add_samples(int n) {
    std::vector<li::PresenceKinematicSampleRecord> records(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      records[i].sample_id = "id" + std::to_string(next_++);
      records[i].sample_kind = "reaction";
      records[i].ground_truth_label = "focused";
      records[i].features.assign(21, 0.1);
    }
    ASSERT_TRUE(state_->lesson_intelligence->append_lab_samples(records));
  }
  std::size_t unsynced() { return state_->lesson_intelligence->unsynced_lab_samples().size(); }
  std::vector<TlsTestRequest> pushes() {
    std::vector<TlsTestRequest> out;
    for (auto& r : server_.requests())
      if (r.head.starts_with("POST ")) out.push_back(r);
    return out;
  }

  testing::EnvGuard env_;
  // This must stay above `state_`, whose initialiser uses its path; members are initialised in
  // order of declaration.
  testing::TempDir dir_{"lab-routes"};
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
  TlsTestServer server_{{"cloud.test"}, {}};
  std::string push_reply_ = TlsTestServer::reply(200, "{}");
  std::string pull_reply_ = TlsTestServer::reply(200, "{}");
  bool refuse_connections_ = false;
  int next_ = 0;
};

TEST_F(LabRoutes, GuardsKidsSafeAndSimulatedOfflineSendNothing) {
  auto foreign = request("POST");
  foreign.headers.set("origin", "https://evil.example");
  auto refused = api_intelligence_lab_sync(*state_, foreign);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("require a local loopback Origin"), std::string::npos);
  add_samples(2);
  OfflineSyncConfigPatch patch;
  patch.simulate_offline = true;
  ASSERT_TRUE(state_->offline_sync->update_config(patch));
  // Offline simulation is already on at this point, so the 403 shows that the kids-safe gate is
  // decided first. With the gate lifted, the same setup gives a 200 whose body explains the
  // offline mode.
  state_->privacy_policy->apply(PrivacyPolicyUpdateRequest{.kids_safe_mode = true});
  auto blocked = api_intelligence_lab_sync(*state_, request("POST"));
  EXPECT_EQ(blocked.status, 403);
  EXPECT_NE(blocked.body.find("KIDS_SAFE_MODE_BLOCKS_PERSISTENCE"), std::string::npos);
  state_->privacy_policy->apply(PrivacyPolicyUpdateRequest{.kids_safe_mode = false});
  Json offline = sync();
  EXPECT_EQ(offline["cloudError"],
            "Simulated offline mode enabled; retaining local 0600 samples and model.");
  EXPECT_EQ(offline["cloudBaseUrl"], "https://cloud.test");
  EXPECT_EQ(offline["status"]["localSampleCount"], 2);
  // Zero connections, not just zero requests: the client must not even open a socket while offline
  // is simulated.
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_EQ(unsynced(), 2u);

  // The lab-sample body is read before the guard.
  auto bad_body = request("POST", R"({"label":"focused","groundTruthLabel":"focused"})");
  // This request is wrong in two ways, with a body naming the label under two keys and a peer that
  // isn't local. Getting 422 instead of 403 is what proves the order.
  bad_body.peer = PeerAddress{"10.0.0.5", 1};
  EXPECT_EQ(api_intelligence_lab_sample(*state_, bad_body).status, 422);
  for (auto handler : {api_intelligence_lab_status, api_intelligence_corpus_status}) {
    auto r = request("GET");
    r.peer = PeerAddress{"10.0.0.5", 1};
    EXPECT_EQ(handler(*state_, r).status, 403);
    EXPECT_EQ(handler(*state_, request("GET")).status, 200);
  }
}

TEST_F(LabRoutes, PushesAtMostSixtyFourWithTheBearerKeyAndPullsAlways) {
  add_samples(70);
  Json first = sync();
  EXPECT_EQ(first["uploadedCount"], 64);
  EXPECT_EQ(first["cloudError"], nullptr);
  EXPECT_EQ(first["cloudReachable"], true);
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].head.find("Bearer beta-key"), std::string::npos);
  EXPECT_EQ(sent[0].head.find("X-Sorvik-Beta-Key"), std::string::npos);
  Json body = Json::parse(sent[0].body);
  // One sync sends one batch of up to 64, so 70 samples need two: 64, then 6. The reply `{}` names
  // no ids, which counts as accepting the whole batch.
  EXPECT_EQ(body["samples"].size(), 64u);
  EXPECT_EQ(body["appVersion"], "2.29.0-r81");
  EXPECT_EQ(sync()["uploadedCount"], 6);
  EXPECT_EQ(Json::parse(pushes()[1].body)["samples"].size(), 6u);
  EXPECT_EQ(unsynced(), 0u);
  Json none = sync();
  EXPECT_EQ(none["uploadedCount"], 0);
  EXPECT_EQ(pushes().size(), 2u);
  // Two syncs with a push and a pull each, plus a third with nothing to push, make 2 + 2 + 1 = 5
  // requests.
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(LabRoutes, MarksOnlyTheIdsAnAcceptingReplyLists) {
  struct Case {
    std::string reply;
    std::size_t left_unsynced;  // of 3 sent: id-a, id-b, id-c
    std::optional<std::string> error;
  };
  const std::string unlisted = "Derad Oro sample ingest reply did not list accepted ids";
  // Listed ids are trimmed and must match exactly, so " ID2 " marks ID2 while "id0" marks nothing.
  // Blank and non-string items are ignored. An empty list is a valid answer that accepts none, but
  // an empty body or an object without either key accepts all three. If "acceptedSampleIds" is
  // there but isn't a list, "acceptedIds" isn't consulted and an error is reported, as for a body
  // that isn't JSON.
  const std::vector<Case> cases = {
      {TlsTestServer::reply(200, R"({"acceptedSampleIds":["ID0","  "," ID2 "]})"), 1, {}},
      {TlsTestServer::reply(200, R"({"acceptedSampleIds":[]})"), 3, {}},
      {TlsTestServer::reply(200, R"({"acceptedSampleIds":[5,""]})"), 3, {}},
      {TlsTestServer::reply(200, R"({"acceptedSampleIds":"x","acceptedIds":["ID0"]})"), 3,
       unlisted},
      {TlsTestServer::reply(200, "<html>ok</html>"), 3, unlisted},
      {TlsTestServer::reply(200, ""), 0, {}},
      {TlsTestServer::reply(200, R"({"other":1})"), 0, {}},
      {TlsTestServer::reply(200, R"({"acceptedIds":["ID1"]})"), 2, {}},
      {TlsTestServer::reply(200, R"({"acceptedIds":["ID7","id0"]})"), 3, {}},
      {TlsTestServer::reply(500, "{}"), 3, "Derad Oro sample ingest returned HTTP 500"},
  };
  for (const auto& c : cases) {
    // A new hub on a new folder per case, because samples left unsynced by one case would
    // otherwise join the next case's batch.
    testing::TempDir fresh{"lab-accept"};
    state_->lesson_intelligence = LessonIntelligenceHub::create(fresh.path());
    std::vector<li::PresenceKinematicSampleRecord> records(3);
    for (int i = 0; i < 3; ++i) {
      records[i].sample_id = "ID" + std::to_string(i);
      records[i].sample_kind = "reaction";
      records[i].ground_truth_label = "focused";
      records[i].features.assign(21, 0.1);
    }
    ASSERT_TRUE(state_->lesson_intelligence->append_lab_samples(records));
    push_reply_ = c.reply;
    // The server's request list grows over all cases, so each one checks the difference: one push
    // and one pull, even after the HTTP 500.
    const auto before = server_.requests().size();
    Json reply = sync();
    EXPECT_EQ(unsynced(), c.left_unsynced) << c.reply;
    EXPECT_EQ(reply["uploadedCount"], 3 - c.left_unsynced) << c.reply;
    EXPECT_EQ(reply["cloudError"], c.error ? Json(*c.error) : Json(nullptr)) << c.reply;
    EXPECT_EQ(server_.requests().size(), before + 2) << "the pull still runs";
    EXPECT_EQ(reply["cloudReachable"], true);
  }
}

TEST_F(LabRoutes, PullMergesAnObjectRefusesAnArrayAndUnreachableCollectsBoth) {
  Json model{{"modelVersion", "r9"},
             {"reactionClasses",
              {{"nodding", {{"sampleCount", 5}, {"mean", std::vector<double>(21, 0.2)}}}}}};
  pull_reply_ = TlsTestServer::reply(200, Json{{"model", model}}.dump());
  Json merged = sync();
  EXPECT_EQ(merged["pulledCloudModel"], true);
  // What is stored is the inner object, without the "model" wrapper of the reply. With no local
  // samples the version counts the cloud's 5 alone.
  EXPECT_EQ(state_->lesson_intelligence->stored_learned_model(), model);
  EXPECT_EQ(merged["status"]["modelVersion"], "r9+local-5");

  pull_reply_ = TlsTestServer::reply(200, "[1]");
  Json array = sync();
  EXPECT_EQ(array["pulledCloudModel"], false);
  EXPECT_EQ(array["cloudError"],
            "apply cloud model failed: Cloud learned model payload must be a JSON object.");

  // With nothing to upload the push would be skipped and the pull would be the single failure.
  // This sample makes both fail, and "; " joins their two messages.
  add_samples(1);
  refuse_connections_ = true;
  Json down = sync();
  EXPECT_EQ(down["cloudReachable"], false);
  std::string error = down["cloudError"].get<std::string>();
  EXPECT_NE(error.find("; "), std::string::npos) << error;
  EXPECT_EQ(unsynced(), 1u);
}

TEST_F(LabRoutes, ReplyListingMoreThanTheBatchMarksOnlyTheBatch) {
  add_samples(70);
  std::string ids;
  for (int i = 0; i < 70; ++i) ids += (i ? ",\"id" : "\"id") + std::to_string(i) + "\"";
  push_reply_ = TlsTestServer::reply(200, "{\"acceptedSampleIds\":[" + ids + "]}");
  Json reply = sync();
  EXPECT_EQ(pushes().size(), 1u);
  // The reply names all 70 ids though 64 were sent. The six that never left the machine must stay
  // unsynced, or no later sync would upload them.
  EXPECT_EQ(unsynced(), 6u) << "uploadedCount " << reply["uploadedCount"];
}

}  // namespace
}  // namespace sorvik::lab
