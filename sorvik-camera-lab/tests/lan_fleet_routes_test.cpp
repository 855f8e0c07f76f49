/*
 * Exercises the LAN fleet endpoints in two ways: handlers called directly with hand-built
 * requests, then the same routes over HTTP on a running engine process. In the direct tests the
 * peer address in the request and the stored fleet config decide the outcome, so a test sets both
 * and checks the status, the error code and what the hub holds afterwards. The fixture gives each
 * test its own state on a temporary folder and a manual clock. Setting a config replaces it whole,
 * so tests read it, change a field and write it back.
 */
#include <gtest/gtest.h>

#include "lan_test_fleet/fleet_routes.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "lan_test_fleet/listener_controller.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_platform/screen_capture.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {

using testing::TempDir;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
// Compared byte for byte after a round trip. Its 8 bytes become 12 base64 characters, and the
// upload reply must count the 8 decoded ones.
const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9};

// The two peers share a port number, so the address is the only difference a handler can act on.
PeerAddress loopback() {
  return {"127.0.0.1", 50000};
}
PeerAddress lan_peer() {
  return {"192.168.1.50", 50000};
}

// Takes the body as raw text, not as Json, so that broken or duplicate-key documents can be sent
// too. The content type matters: the heartbeat handler answers 415 when it is text/plain.
HttpRequest json_request(std::string path, std::string body, PeerAddress peer) {
  HttpRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  r.peer = std::move(peer);
  return r;
}

HttpRequest get_request(std::string path, PeerAddress peer) {
  HttpRequest r;
  r.method = "GET";
  r.path = std::move(path);
  r.peer = std::move(peer);
  return r;
}

// Throws when the body is not JSON, which fails the test. The plain-text 404 of a viewport fetch
// is therefore compared through r.body instead.
Json body_of(const HttpResponse& r) {
  return Json::parse(r.body);
}

class FleetRoutesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // The initializers run in declaration order and this one uses dir_ and clock_, so it has to stay
  // below them.
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path(), clock_);

  void SetUp() override {
    // Built from the defaults, not from the stored config. Sharing is switched on because the
    // upload and fetch tests need it; the refusal tests switch it off again.
    LanFleetConfig config;
    config.fleet_token = kToken;
    config.allow_viewport_share = true;
    configure(config);
  }
  void configure(const LanFleetConfig& config) { state_->lan_fleet->set_config(config); }
  LanFleetConfig config() const { return state_->lan_fleet->config(); }
  const std::string& local_id() const { return state_->lan_fleet->local_install_id(); }

  HttpResponse heartbeat(const Json& body, PeerAddress peer) {
    return api_lan_fleet_heartbeat(
        *state_, json_request("/api/sorvik/lan-fleet/heartbeat", body.dump(), peer));
  }
  HttpResponse upload(const Json& body, PeerAddress peer) {
    return api_lan_fleet_viewport_upload(
        *state_, json_request("/api/sorvik/lan-fleet/viewport", body.dump(), peer));
  }
  // No router runs in front of the handler, so the install_id it would take out of the path is
  // filled in by hand.
  HttpResponse fetch(const std::string& id, PeerAddress peer) {
    HttpRequest r = get_request("/api/sorvik/lan-fleet/viewport/" + id, peer);
    r.path_params["install_id"] = id;
    return api_lan_fleet_viewport_get(*state_, r);
  }
};

TEST_F(FleetRoutesTest, StatusShowsTheTokenToLoopbackOnlyAndSeedsTheLocalNodeOnce) {
  // No heartbeat has been sent, so the single node counted here was added by the status call
  // itself. It starts with a self-test summary of 0 passed out of 21.
  const Json local = body_of(api_lan_fleet_status(*state_, get_request("/s", loopback())));
  EXPECT_EQ(local["config"]["fleetToken"], kToken);
  EXPECT_EQ(local["nodeCount"], 1);
  EXPECT_EQ(local["nodes"][0]["installId"], local_id());
  EXPECT_EQ(local["nodes"][0]["selfTestSummary"],
            (Json{{"ok", false}, {"passedCount", 0}, {"totalCount", 21}}));
  EXPECT_EQ(local["listenersActive"], false);

  // Moves the time so that a node rebuilt by the second status call would show a later lastSeenMs
  // than the first.
  clock_->advance(std::chrono::seconds(5));
  // A placeholder handle that only has to be non-null, with a deleter that does nothing. It must
  // never be dereferenced, so call nothing here that would use the server. The collector's handle
  // stays unset: one of the two is enough for listenersActive.
  state_->lan_fleet_listeners->update([](auto& handles) {
    handles.https_server =
        std::shared_ptr<HttpServer>(reinterpret_cast<HttpServer*>(0x1), [](HttpServer*) {});
  });
  const Json remote = body_of(api_lan_fleet_status(*state_, get_request("/s", lan_peer())));
  // A LAN peer gets an empty token next to fleetTokenConfigured true: it learns that a token is
  // set, but not its value.
  EXPECT_EQ(remote["config"]["fleetToken"], "");
  EXPECT_EQ(remote["fleetTokenConfigured"], true);
  EXPECT_EQ(remote["nodes"][0]["lastSeenMs"], local["nodes"][0]["lastSeenMs"]);  // not rebuilt
  EXPECT_EQ(remote["listenersActive"], true);
}

TEST_F(FleetRoutesTest, RemoteHeartbeatsAreChecked) {
  struct Case {
    std::string id;
    bool lan_mode;
    int status;
    std::string code;
  };
  // Ids are trimmed before they are judged: three spaces count as missing, and the local id with a
  // space on either side is still recognised as the local one. The first id would be acceptable,
  // so its refusal comes from the mode switch alone.
  const std::vector<Case> cases = {
      {"inst_peer", false, 403, "lan_mode_disabled"},
      {"   ", true, 400, "missing_install_id"},
      {"..", true, 400, "missing_install_id"},
      {" " + local_id() + " ", true, 403, "cannot_impersonate_local_node"},
  };
  for (const Case& c : cases) {
    LanFleetConfig cfg = config();
    cfg.lan_test_mode_enabled = c.lan_mode;
    configure(cfg);
    const HttpResponse r = heartbeat(Json{{"installId", c.id}}, lan_peer());
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(body_of(r)["code"], c.code) << c.id;
  }
  // Refused heartbeats store nothing, and they do not seed the local node as a status call does,
  // so the count is a true zero.
  EXPECT_EQ(state_->lan_fleet->node_count(), 0u);

  // The same refused body from loopback is stored.
  EXPECT_EQ(heartbeat(Json{{"installId", "inst_peer"}}, loopback()).status, 200);
  LanFleetConfig cfg = config();
  cfg.lan_test_mode_enabled = true;
  configure(cfg);
  // The id is stored trimmed, the tab included. The count of 2 is inst_peer and inst_other.
  const HttpResponse stored =
      heartbeat(Json{{"installId", "  inst_other\t"}, {"recentActionsCount", 4}}, lan_peer());
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(body_of(stored), (Json{{"nodeCount", 2}, {"ok", true}}));
  EXPECT_EQ(
      body_of(api_lan_fleet_nodes(*state_, get_request("/n", lan_peer())))["nodes"][0]["installId"],
      "inst_other");
}

TEST_F(FleetRoutesTest, LoopbackHeartbeatWithAnInvalidIdOverwritesTheLocalNode) {
  // An id with a slash is not usable. A LAN peer with an unusable id is refused, but from loopback
  // the heartbeat falls back to the local id, so the label lands on the local node and the count
  // stays 1.
  EXPECT_EQ(heartbeat(Json{{"installId", "a/b"}, {"nodeLabel", "Desk"}}, loopback()).status, 200);
  const Json nodes = body_of(api_lan_fleet_nodes(*state_, get_request("/n", loopback())));
  EXPECT_EQ(nodes["nodeCount"], 1);
  EXPECT_EQ(nodes["nodes"][0]["installId"], local_id());
  EXPECT_EQ(nodes["nodes"][0]["nodeLabel"], "Desk");
}

TEST_F(FleetRoutesTest, HeartbeatBodiesThatDoNotFitAreRefused) {
  // Text that breaks off inside the JSON gives 400; JSON that parses but does not fit gives 422,
  // which covers a missing id, a negative count, null for a string and a repeated key. An array is
  // accepted too, its elements taken as fields in order.
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"nodeLabel":"x"})", 422},
      {R"({"installId":"a","recentActionsCount":-1})", 422},
      {R"({"installId":"a","lanIp":null})", 422},
      {R"({"installId":"a","installId":"b"})", 422},
      {R"({"installId":)", 400},
      {R"(["inst_array","Label"])", 200},
  };
  for (const auto& [body, status] : cases)
    EXPECT_EQ(api_lan_fleet_heartbeat(*state_, json_request("/h", body, loopback())).status, status)
        << body;
  HttpRequest plain = json_request("/h", R"({"installId":"a"})", loopback());
  // The body would be accepted as it stands, so only the changed header can cause the refusal.
  plain.headers.set("content-type", "text/plain");
  EXPECT_EQ(api_lan_fleet_heartbeat(*state_, plain).status, 415);
}

TEST_F(FleetRoutesTest, UploadsAreChecked) {
  const std::string b64 = encode_base64(kJpeg);
  struct Case {
    Json body;
    PeerAddress peer;
    int status;
    std::string code;
  };
  // The last three cases omit installId, which loopback may do, so they get as far as the image. A
  // line break inside the base64 is refused. Four bytes encode to 8 characters, and cutting them
  // to 7 leaves broken padding. A single byte decodes well but is not accepted as a picture.
  const std::vector<Case> cases = {
      {Json{{"installId", ""}, {"imageBase64", b64}}, lan_peer(), 400, "missing_install_id"},
      {Json{{"installId", " " + local_id() + " "}, {"imageBase64", b64}}, lan_peer(), 403,
       "cannot_impersonate_local_node"},
      {Json{{"imageBase64", b64.substr(0, 4) + "\n" + b64.substr(4)}}, loopback(), 400,
       "invalid_base64"},
      {Json{{"imageBase64",
             encode_base64(std::vector<std::uint8_t>{0xFF, 0xD8, 0x01, 0x02}).substr(0, 7)}},
       loopback(), 400, "invalid_base64"},
      {Json{{"imageBase64", encode_base64(std::vector<std::uint8_t>{0xFF})}}, loopback(), 400,
       "invalid_viewport_jpeg"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = upload(c.body, c.peer);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(body_of(r)["code"], c.code) << c.body.dump();
  }
  // None of the refused uploads may leave a preview behind, under the local id or any other.
  EXPECT_EQ(
      body_of(api_lan_fleet_status(*state_, get_request("/s", loopback())))["viewportPreviews"],
      Json::object());

  // Shows how loose fields are settled: a blank id becomes the local one, the data URL prefix and
  // the space after it are skipped, a blank reason becomes periodic_heartbeat, and viewMode keeps
  // its spaces. The claimed source native_screen is not taken over; the picture is stored as
  // stage_canvas.
  const HttpResponse ok = upload(Json{{"installId", " "},
                                      {"source", "native_screen"},
                                      {"imageBase64", "data:image/jpeg;base64, " + b64},
                                      {"viewMode", " tester "},
                                      {"reason", "  "}},
                                 loopback());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_of(ok), (Json{{"bytes", kJpeg.size()},
                               {"installId", local_id()},
                               {"ok", true},
                               {"source", "stage_canvas"},
                               {"viewMode", " tester "}}));
  const Json preview =
      body_of(api_lan_fleet_status(*state_, get_request("/s", loopback())))["viewportPreviews"];
  EXPECT_EQ(preview[local_id()]["reason"], "periodic_heartbeat");
  EXPECT_EQ(preview[local_id()]["source"], "stage_canvas");

  // The array form: installId, source, imageBase64 at least.
  EXPECT_EQ(upload(Json::array({"inst_peer", "", b64}), lan_peer()).status, 200);
  // One element short: without the image the array does not fit and gives 422, like an object with
  // a missing field.
  EXPECT_EQ(upload(Json::array({"inst_peer", ""}), lan_peer()).status, 422);
}

TEST_F(FleetRoutesTest, SharingOffRefusesUploadsBeforeDecoding) {
  LanFleetConfig cfg = config();
  cfg.allow_viewport_share = false;
  configure(cfg);
  // The second image cannot be decoded. Were decoding done first it would give 400 invalid_base64,
  // so the equal 403 for both proves the order of the checks.
  for (const Json& image : {Json(encode_base64(kJpeg)), Json("not base64!")}) {
    const HttpResponse r = upload(Json{{"imageBase64", image}}, loopback());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body_of(r),
              (Json{{"code", "viewport_share_disabled"},
                    {"disabled", true},
                    {"error", "Stage viewport sharing is disabled in LAN Fleet config."},
                    {"ok", false}}));
  }
}

TEST_F(FleetRoutesTest, FetchesFollowPeerAndSwitches) {
  LanFleetConfig cfg = config();
  cfg.lan_test_mode_enabled = false;
  configure(cfg);
  // Loopback sees its own station's empty slot; another id would meet the mode check.
  const HttpResponse missing = fetch(local_id(), loopback());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "No viewport snapshot available yet");
  EXPECT_EQ(missing.headers.get("content-type"), "text/plain; charset=utf-8");
  // With the mode off, a LAN peer is stopped before the lookup: it gets the mode error, not the
  // 404 for an empty slot.
  EXPECT_EQ(body_of(fetch("inst_peer", lan_peer()))["code"], "lan_mode_disabled");

  cfg.lan_test_mode_enabled = true;
  configure(cfg);
  // Stored straight in the hub, past the upload handler, so that what follows tests the fetch
  // alone.
  ASSERT_TRUE(state_->lan_fleet->store_viewport_jpeg("inst_peer", kJpeg, "", ""));
  const HttpResponse got = fetch("inst_peer", lan_peer());  // no token needed
  EXPECT_EQ(got.status, 200);
  // Built from the iterator range because the picture contains a zero byte; a C string would end
  // there and the comparison would miss the rest.
  EXPECT_EQ(got.body, std::string(kJpeg.begin(), kJpeg.end()));
  EXPECT_EQ(got.headers.get("content-type"), "image/jpeg");
  EXPECT_EQ(got.headers.get("cache-control"), "no-store");
  EXPECT_EQ(got.headers.get("x-viewport-source"), "stage_canvas");
  // The manual clock has not moved since the picture was stored, so the capture time can be
  // compared exactly.
  EXPECT_EQ(got.headers.get("x-viewport-captured-ms"), std::to_string(clock_->unix_ms()));

  cfg.allow_viewport_share = false;
  configure(cfg);
  // The picture is still in the hub, so the 403 comes from the switch and not from an empty slot.
  const HttpResponse off = fetch("inst_peer", lan_peer());
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(body_of(off), (Json{{"code", "viewport_share_disabled"},
                                {"error", "Viewport or screen sharing is disabled."},
                                {"ok", false}}));
}

// Counts the calls and reports failure without writing a file, so no real screen is touched and a
// test can tell whether the handler got as far as capturing.
class CountingGrabber final : public platform::ScreenGrabber {
 public:
  bool capture_jpeg(const std::filesystem::path&) override {
    ++calls;
    return false;
  }
  int calls = 0;
};

TEST_F(FleetRoutesTest, CaptureIsLoopbackOnly) {
  auto grabber = std::make_shared<CountingGrabber>();
  state_->screen_grabber = grabber;
  LanFleetConfig cfg = config();
  // Must be on for the loopback half of the test: only then does the handler reach the grabber.
  cfg.allow_native_screen_capture = true;
  configure(cfg);
  HttpRequest r = json_request("/api/sorvik/lan-fleet/capture-screen", "", lan_peer());
  const HttpResponse refused = api_lan_fleet_capture_screen(*state_, r);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["code"], "loopback_admin_only");
  EXPECT_EQ(body_of(refused)["error"],
            "Native macOS screen capture can only be triggered from local loopback.");
  // The refusal has to come before the capture; a grab whose result is then withheld would count
  // as 1 here.
  EXPECT_EQ(grabber->calls, 0);

  // The same request is sent again with only the peer changed, so the address alone makes the
  // difference.
  r.peer = loopback();
  const HttpResponse ran = api_lan_fleet_capture_screen(*state_, r);
  // A failed grab is not an HTTP error: the reply is 200 and the flag tells the page that the
  // permission is needed.
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(body_of(ran)["screenCapturePermissionNeeded"], true);
  EXPECT_EQ(grabber->calls, 1);
}

TEST(FleetRoutesOverHttp, EngineServesTheFleetRoutes) {
  testing::EngineOptions options;
  // Writes the config file into the engine's root folder before the process starts; the token in
  // the status reply below shows that it was read.
  options.prepare = [](const std::filesystem::path& root) {
    testing::write_test_file(
        root / "data/lab-sessions/lan-fleet-config.json",
        std::string(R"({"allowViewportShare":true,"fleetToken":")") + kToken + "\"}");
  };
  auto engine = testing::EngineProcess::start(options);
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();

  auto status = testing::http_get(port, "/api/sorvik/lan-fleet/status");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  const Json doc = Json::parse(status->body);
  EXPECT_EQ(doc["config"]["fleetToken"], kToken);
  EXPECT_EQ(doc["listenersActive"], false);
  // Only a lower bound, because the running engine may know more nodes than the local one.
  EXPECT_GE(doc["nodeCount"].get<int>(), 1);

  const std::string head = R"({"installId":"a","lanIp":")";
  // The head has 26 characters and the closing quote and brace are 2, so 32,741 fillers bring the
  // total to 32,769. The document is valid JSON, so the 413 can come only from its size.
  const std::string over = head + std::string(32'769 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(over.size(), 32'769u);
  auto big = testing::http_post_json(port, "/api/sorvik/lan-fleet/heartbeat", over);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto no_id =
      testing::http_post_json(port, "/api/sorvik/lan-fleet/heartbeat", R"({"nodeLabel":"x"})");
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->status, 422);
  // rfind with position 0 matches only at the very start, so this is a prefix test; the detail
  // after the prefix is left open.
  EXPECT_EQ(no_id->body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u)
      << no_id->body;
  auto beat = testing::http_post_json(port, "/api/sorvik/lan-fleet/heartbeat",
                                      R"({"installId":"inst_peer"})");
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->status, 200);

  // The heartbeat has made the node known, but it has no picture yet, so the fetch gives the same
  // plain-text 404 as an empty slot in the direct tests.
  auto missing = testing::http_get(port, "/api/sorvik/lan-fleet/viewport/inst_peer");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "No viewport snapshot available yet");
  // Sent from loopback with another station's id: the picture is kept under inst_peer, and the
  // fetch below finds it there.
  auto up = testing::http_post_json(
      port, "/api/sorvik/lan-fleet/viewport",
      Json{{"installId", "inst_peer"}, {"imageBase64", encode_base64(kJpeg)}}.dump());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  auto got = testing::http_get(port, "/api/sorvik/lan-fleet/viewport/inst_peer");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->header("content-type"), "image/jpeg");
  EXPECT_EQ(got->header("cache-control"), "no-store");
  EXPECT_EQ(got->header("x-viewport-source"), "stage_canvas");
  // The engine runs on its own clock, so only the presence of the header can be checked, not its
  // value.
  EXPECT_TRUE(got->header("x-viewport-captured-ms"));
  EXPECT_EQ(got->body, std::string(kJpeg.begin(), kJpeg.end()));

  auto capture = testing::http_post_json(port, "/api/sorvik/lan-fleet/capture-screen", "");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->status, 200);
  // The config written for this engine does not turn native capture on, so even a loopback caller
  // gets 200 with disabled set.
  EXPECT_EQ(Json::parse(capture->body)["disabled"], true);
}

}  // namespace
}  // namespace sorvik::lab
