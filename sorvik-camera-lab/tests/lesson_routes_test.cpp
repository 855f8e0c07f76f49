// The live-lesson routes: body reader before the guard, guard messages,
// no-store replies, 422 paths, kids-safe storage, and a lesson on a real
// engine with page landmarks and fake-helper images.
#include "lesson_intelligence/lesson_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "env_guard.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "server/app_state.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/base64.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

using Handler = HttpResponse (*)(AppState&, const HttpRequest&);

class LessonRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("SORVIK_APPLE_VISION_BIN");
    sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
    state_->lesson_intelligence = LessonIntelligenceHub::create(state_->runtime_paths.data_dir);
  }

  HttpResponse call(Handler handler, std::string body, std::string peer = "127.0.0.1",
                    std::optional<std::string> origin = std::nullopt) {
    HttpRequest request;
    request.method = "POST";
    request.peer = PeerAddress{std::move(peer), 50000};
    request.headers.set("host", "127.0.0.1:8787");
    request.headers.set("content-type", "application/json");
    if (origin) request.headers.set("origin", *origin);
    request.body = std::move(body);
    return handler(*state_, request);
  }
  Json json_of(const HttpResponse& r) { return Json::parse(r.body); }

  testing::EnvGuard env_;
  testing::TempDir dir_{"lesson-routes"};
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

TEST_F(LessonRoutes, BodyReaderThenGuardThenNoStoreHubReplies) {
  struct Case {
    Handler handler;
    std::string body;
    std::string peer;
    std::optional<std::string> origin;
    int status;
    std::string start;  // of the body
  };
  const std::string start = R"({"lessonId":"l1","ephemeralConsent":true})";
  const std::vector<Case> cases = {
      {api_intelligence_lesson_start, "{", "10.0.0.5", {}, 400, "Failed to parse"},
      {api_intelligence_lesson_start,
       start,
       "10.0.0.5",
       {},
       403,
       R"({"code":"loopback_admin_only")"},
      {api_intelligence_frame, "{}", "127.0.0.1", "https://evil.example", 403,
       R"({"code":"csrf_origin_blocked","error":"Lesson Intelligence endpoints require a local loopback Origin.")"},
      {api_intelligence_lesson_start,
       R"({"lessonId":"a","lesson_id":"b"})",
       "127.0.0.1",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `lessonId`"},
      {api_intelligence_lesson_start,
       R"({"lessonId":"a","targetPhrases":["x","y",3]})",
       "127.0.0.1",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: invalid type for field "
       "`targetPhrases`"},
      {api_intelligence_frame,
       R"({"faces":[{"bbox":[0,0,1,1],"confidence":1},{"bbox":[0,0,1,1]}]})",
       "127.0.0.1",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: faces[1]: missing field "
       "`confidence`"},
      {api_intelligence_frame,
       R"({"hands":[{"chirality":"left","confidence":"x"}]})",
       "127.0.0.1",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: hands[0].confidence: "},
      {api_intelligence_viseme_align,
       R"({"phrase":"hi","text":"ho"})",
       "127.0.0.1",
       {},
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `targetPhrase`"},
      {api_intelligence_viseme_align,
       R"({"targetPhrase":"  "})",
       "127.0.0.1",
       {},
       400,
       R"({"code":"INVALID_TARGET_PHRASE")"},
      {api_intelligence_viseme_align, R"(["en","hello"])", "127.0.0.1", {}, 200, R"({"alignment")"},
      {api_intelligence_frame,
       R"({"lessonId":"nobody"})",
       "127.0.0.1",
       {},
       404,
       R"({"code":"LESSON_NOT_FOUND")"},
      {api_intelligence_lesson_start,
       R"(["l2","kavrano-sorvik","en",null,null,null,null,null,null,false,false,true,false,[]])",
       "127.0.0.1",
       {},
       200,
       R"({"activeSessionCount":1)"},
  };
  for (const auto& c : cases) {
    HttpResponse r = call(c.handler, c.body, c.peer, c.origin);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.start)) << c.body << ": " << r.body;
    const bool body_reader = !c.start.starts_with("{");
    EXPECT_EQ(r.headers.get("cache-control") == std::optional<std::string>("no-store"),
              !body_reader)
        << c.body;
  }
  // Refusals before the lookup started nothing; only the array form started l2.
  Json activity = json_of(call(api_intelligence_activity, ""));
  EXPECT_EQ(activity["activeLessonIds"], Json::array({"l2"}));
  EXPECT_TRUE(activity["latestSnapshot"].is_null());
  EXPECT_FALSE(
      fs::exists(state_->runtime_paths.lab_sessions_dir / "lesson-intelligence-segments.jsonl"));
}

TEST_F(LessonRoutes, APresenceFrameWithNoAnswerChangesNothingAndIsNoServerError) {
  state_->privacy_policy->apply({false, std::nullopt});
  ASSERT_EQ(call(api_intelligence_lesson_start,
                 R"({"lessonId":"l1","persistSegments":true,"adultAnalyticsConsent":true})")
                .status,
            200);
  const std::string superseded =
      "Presence frame superseded by a newer frame of its stream. Wait briefly and retry.";
  const std::string busy = "Presence tracking is busy. Wait briefly and retry.";
  Result<sorvik_apple_vision::FastPresenceResult> next = fail_superseded(superseded);
  std::optional<std::string> seen_stream;
  state_->lesson_intelligence->set_presence_tracker_for_test(
      [&](std::span<const std::uint8_t>, const std::optional<std::string>& stream) {
        seen_stream = stream;
        return next;
      });
  // A frame that flushes its segment: an answered one would store it.
  const std::string frame =
      R"({"lessonId":"l1","imageBase64":"aGVsbG8=","flushSegment":true,"blockId":"b2"})";
  const fs::path journal =
      state_->runtime_paths.lab_sessions_dir / "lesson-intelligence-segments.jsonl";
  const struct {
    Result<sorvik_apple_vision::FastPresenceResult> outcome;
    int status;
    const char* code;
    std::string message;
  } cases[] = {{fail_superseded(superseded), 409, "frame_superseded", superseded},
               {fail_busy(busy), 429, "rate_limited", busy}};
  for (const auto& c : cases) {
    next = c.outcome;
    HttpResponse r = call(api_intelligence_frame, frame);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json_of(r), (Json{{"code", c.code}, {"error", c.message}, {"ok", false}}));
    EXPECT_EQ(r.headers.get("cache-control"), std::optional<std::string>("no-store"));
    const auto session = state_->lesson_intelligence->session_copy("l1");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->accumulator.frame_count, 0u);
    EXPECT_NE(session->block_id, "b2");
    EXPECT_TRUE(json_of(call(api_intelligence_activity, ""))["latestSnapshot"].is_null());
    EXPECT_FALSE(fs::exists(journal));
  }
  ASSERT_TRUE(seen_stream);
  EXPECT_TRUE(seen_stream->starts_with("lesson:l1#")) << *seen_stream;
  // Another helper failure is still the route's own 500.
  next = fail("helper exited");
  EXPECT_EQ(json_of(call(api_intelligence_frame, frame))["code"], "APPLE_VISION_PRESENCE_FAILED");
  next =
      sorvik_apple_vision::FastPresenceResult{.ok = true, .image_width = 640, .image_height = 480};
  HttpResponse answered = call(api_intelligence_frame, frame);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(json_of(answered)["visionSource"], "apple_vision_ane");
  EXPECT_TRUE(fs::exists(journal));
}

TEST_F(LessonRoutes, KidsSafeStartStateKeepsEverythingOffTheDisk) {
  HttpResponse started =
      call(api_intelligence_lesson_start,
           R"({"lessonId":"l1","persistSegments":true,"adultAnalyticsConsent":true})");
  EXPECT_EQ(started.status, 403);
  EXPECT_EQ(json_of(started)["code"], "KIDS_SAFE_MODE_BLOCKS_PERSISTENCE");
  ASSERT_EQ(call(api_intelligence_lesson_start,
                 R"({"lesson_id":"l1","ephemeral_consent":true,"adultAnalyticsConsent":true})")
                .status,
            200);
  for (const char* body : {R"({"lessonId":"l1","blockId":"b1"})",
                           R"({"lessonId":"l1","blockId":"b2","flushSegment":true})"})
    ASSERT_EQ(call(api_intelligence_frame, body).status, 200);
  Json activity = json_of(call(api_intelligence_activity, ""));
  EXPECT_EQ(activity["kidsSafeMode"], true);
  EXPECT_EQ(activity["activeSessions"][0]["segmentsPersisted"], 0);
  EXPECT_EQ(activity["latestSnapshot"]["lessonId"], "l1");
  const fs::path lab = state_->runtime_paths.lab_sessions_dir;
  for (const char* name : {"lesson-intelligence-segments.jsonl", ".lesson-intelligence.lock"})
    EXPECT_FALSE(fs::exists(lab / name)) << name;
}

std::string base64_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  return encode_base64(bytes);
}

TEST(LessonOverHttp, PageLandmarksAndFakeHelperImagesWithARespawn) {
  testing::TempDir scripts("lesson-fake");
  const fs::path script = scripts.path() / "script.json";
  const fs::path log = scripts.path() / "helper.log";
  Json face = {{"bbox", {{"x", 0.3}, {"y", 0.2}, {"w", 0.4}, {"h", 0.5}}}, {"confidence", 0.9}};
  Json presence = {{"ok", true},         {"elapsedMs", 4.5},   {"imageWidth", 640},
                   {"imageHeight", 480}, {"rawFaces", {face}}, {"rawHands", Json::array()}};
  // Each daemon answers one frame and ends at its second: the second image
  // fails once, and the bridge starts a fresh daemon and retries.
  std::ofstream(script) << dump_json(
      Json{{"presenceDaemon", {{{"reply", presence}}}}, {"afterLast", "exit"}});
  auto engine =
      testing::EngineProcess::start({.env = {{"SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY},
                                             {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()},
                                             {"KAVRANO_FAKE_HELPER_LOG", log.string()}}});
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();
  auto post = [&](const std::string& target, Json body) {
    auto reply = testing::http_post_json(port, target, dump_json(body));
    EXPECT_TRUE(reply) << reply.error().chain();
    if (target.starts_with("/api/sorvik/intelligence/")) {
      EXPECT_EQ(reply->header("cache-control"), "no-store");
    }
    return std::pair(reply->status, Json::parse(reply->body));
  };
  ASSERT_EQ(post("/api/sorvik/privacy-policy", {{"kidsSafeMode", false}}).first, 200);
  ASSERT_EQ(
      post("/api/sorvik/intelligence/lesson/start",
           {{"lessonId", "http-1"}, {"persistSegments", true}, {"adultAnalyticsConsent", true}})
          .first,
      200);
  const std::string image =
      "data:image/jpeg;base64," +
      base64_of(fs::path(SORVIK_FIXTURE_DIR) / "kavrano-apple-vision" / "astronaut_640x480.jpg");
  auto [status, helped] = post("/api/sorvik/intelligence/frame", {{"lessonId", "http-1"},
                                                                  {"imageBase64", image},
                                                                  {"faces", {face, face}},
                                                                  {"includeOverlayLandmarks", true},
                                                                  {"dtMs", 5000}});
  ASSERT_EQ(status, 200) << helped;
  EXPECT_EQ(helped["visionSource"], "apple_vision_ane");
  EXPECT_TRUE(helped["visionElapsedMs"].is_number()) << helped["visionElapsedMs"];
  EXPECT_EQ(helped["overlayLandmarks"]["imageWidth"], 640);
  EXPECT_EQ(helped["overlayLandmarks"]["faces"].size(), 1u);
  auto [again_status, again] = post("/api/sorvik/intelligence/frame",
                                    {{"lessonId", "http-1"}, {"imageBase64", image}, {"dtMs", 1}});
  ASSERT_EQ(again_status, 200) << again;
  EXPECT_EQ(again["visionSource"], "apple_vision_ane");
  std::ifstream log_in(log);
  std::string log_text{std::istreambuf_iterator<char>(log_in), {}};
  std::size_t starts = 0;
  for (std::size_t at = 0; (at = log_text.find("start presenceDaemon", at)) != std::string::npos;
       ++at)
    ++starts;
  EXPECT_EQ(starts, 2u) << log_text;
  // The lesson's frames are one stream: its second frame met the first one's track.
  EXPECT_NE(log_text.find(" stream 1 track 1\n"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find(" stream 0 "), std::string::npos) << "no frame went as a still";
  // The same lesson started again is a new session: a stream of its own.
  ASSERT_EQ(
      post("/api/sorvik/intelligence/lesson/start",
           {{"lessonId", "http-1"}, {"persistSegments", true}, {"adultAnalyticsConsent", true}})
          .first,
      200);
  ASSERT_EQ(post("/api/sorvik/intelligence/frame",
                 {{"lessonId", "http-1"}, {"imageBase64", image}, {"dtMs", 1}})
                .first,
            200);
  std::ifstream restarted_in(log);
  const std::string restarted{std::istreambuf_iterator<char>(restarted_in), {}};
  EXPECT_NE(restarted.find(" stream 2 track 0\n"), std::string::npos) << restarted;

  auto [block_status, block] =
      post("/api/sorvik/intelligence/frame",
           {{"lessonId", "http-1"}, {"blockId", "b2"}, {"faces", {face}}, {"dtMs", 5000}});
  ASSERT_EQ(block_status, 200) << block;
  EXPECT_EQ(block["visionSource"], "client_landmarks");
  EXPECT_EQ(block["flushedBlockSegment"]["blockId"], "block-01");
  EXPECT_EQ(block["persistedSegment"]["blockId"], "block-01");
  auto [purge_status, purged] = [&] {
    auto reply = testing::http_call(
        port, {.method = "DELETE", .target = "/api/sorvik/intelligence/lesson/http-1"});
    return std::pair(reply->status, Json::parse(reply->body));
  }();
  EXPECT_EQ(purge_status, 200);
  EXPECT_EQ(purged["removedSegments"], 1);
  EXPECT_EQ(purged["removedActiveSession"], true);
}

// The helper's answer to a body it cannot read as a picture (no size, not
// ok) refuses the frame, and the lesson reads on as if it had not come.
TEST(LessonOverHttp, ABodyTheHelperCannotReadIsRefusedAndCountedNowhere) {
  testing::TempDir scripts("lesson-unreadable");
  const fs::path script = scripts.path() / "script.json";
  Json face = {{"bbox", {{"x", 0.3}, {"y", 0.2}, {"w", 0.4}, {"h", 0.5}}}, {"confidence", 0.9}};
  Json seen = {{"ok", true},         {"elapsedMs", 4.5},   {"imageWidth", 640},
               {"imageHeight", 480}, {"rawFaces", {face}}, {"rawHands", Json::array()}};
  Json unread = {{"ok", false},      {"elapsedMs", 0.5},          {"imageWidth", 0},
                 {"imageHeight", 0}, {"rawFaces", Json::array()}, {"rawHands", Json::array()}};
  std::ofstream(script) << dump_json(
      Json{{"presenceDaemon", {{{"reply", seen}}, {{"reply", unread}}, {{"reply", seen}}}}});
  auto engine =
      testing::EngineProcess::start({.env = {{"SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY},
                                             {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()}}});
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();
  auto post = [&](const std::string& target, const Json& body) {
    auto reply = testing::http_post_json(port, target, dump_json(body));
    EXPECT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->header("cache-control"), "no-store") << target;
    return std::pair(reply->status, Json::parse(reply->body));
  };
  auto activity = [&] {
    auto reply =
        testing::http_call(port, {.method = "GET", .target = "/api/sorvik/intelligence/activity"});
    EXPECT_TRUE(reply) << reply.error().chain();
    return Json::parse(reply->body);
  };
  for (const char* lesson : {"bad", "plain"})
    ASSERT_EQ(post("/api/sorvik/intelligence/lesson/start",
                   {{"lessonId", lesson}, {"ephemeralConsent", true}})
                  .first,
              200);
  const std::string image =
      base64_of(fs::path(SORVIK_FIXTURE_DIR) / "kavrano-apple-vision" / "astronaut_640x480.jpg");
  const std::string text = "hello, not a picture";
  const std::string not_a_picture =
      encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto image_frame = [&](const char* lesson, const std::string& bytes) {
    return post("/api/sorvik/intelligence/frame", {{"lessonId", lesson}, {"imageBase64", bytes}});
  };
  ASSERT_EQ(image_frame("bad", image).first, 200);
  const Json before = activity();
  auto [status, refused] = image_frame("bad", not_a_picture);
  EXPECT_EQ(status, 400) << refused;
  EXPECT_EQ(refused["code"], "INVALID_IMAGE_BASE64");
  EXPECT_TRUE(refused.value("error", "").starts_with("invalid base64 image payload: ")) << refused;
  EXPECT_EQ(activity(), before);
  auto [next_status, next] = image_frame("bad", image);
  ASSERT_EQ(next_status, 200) << next;
  ASSERT_EQ(image_frame("plain", image).first, 200);
  auto [plain_status, plain] = image_frame("plain", image);
  ASSERT_EQ(plain_status, 200) << plain;
  EXPECT_EQ(next["analysis"], plain["analysis"]);
}

}  // namespace
}  // namespace sorvik::lab
