// The three workflow routes and the live guide over the hubs' state.
#include "learner_workflow/workflow_routes.hpp"

#include <gtest/gtest.h>

#include "auth_hub/desktop_auth_hub.hpp"
#include "computer_study/computer_study_hub.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "server/app_state.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {
using learner_workflow::build_live_workflow_guide;

// Each test gets its own fixture object, so a preference stored in one test cannot reach the next.
// Handlers are called directly with a hand-built request, without a server in between.
class WorkflowRoutes : public ::testing::Test {
 protected:
  // Sets neither path nor query, since the handler is picked by the caller. The content type is a
  // parameter so that a refusal for the wrong one can be provoked.
  HttpRequest post(std::string body, std::string content_type = "application/json") {
    HttpRequest r;
    r.method = "POST";
    r.headers.set("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
  }
  // The ASSERT here returns from this helper alone: the calling test is marked failed but runs on.
  void store_preferences(const char* complexity, const char* policy) {
    ASSERT_TRUE(state_->auth->persist_local_ui_flags_sync(complexity, policy));
  }
  // Uses EXPECT because ASSERT needs a function returning void. A body that does not parse comes
  // back as a default Json, so the caller's field checks fail after it.
  static Json body_of(const HttpResponse& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(reply.headers.get("Cache-Control"));
    return parse_json_strict(reply.body).value_or(Json());
  }

  // Declared before the state built on its path: members are destroyed in reverse, so the fixture
  // lets go of the state before the directory object ends.
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

// The stored choices differ from what an empty body yields, so a handler that consulted them would
// return "advanced" and "let_finish" here.
TEST_F(WorkflowRoutes, EvaluateReadsTheBodyAloneInBothForms) {
  store_preferences("advanced", "let_finish");
  const HttpResponse reply = api_workflow_evaluate(*state_, post("{}"));
  // Sorted keys at every depth, a missing auto-advance as null.
  EXPECT_TRUE(reply.body.starts_with(R"({"autoAdvanceToStage":null,"ctaLabelEn":)")) << reply.body;
  // Searched in the raw text, because the match also requires coalesceSettleMs to come first
  // inside its object, which parsing would not show.
  EXPECT_NE(reply.body.find(R"("layoutStability":{"coalesceSettleMs":170,)"), std::string::npos);
  const Json plain = body_of(reply);
  EXPECT_EQ(plain["learnerComplexity"], "simple");
  EXPECT_EQ(plain["speechOverlapPolicy"], "smart_coalesce");

  // Fields given by position: the first element picks the tester stage and the last is the speech
  // policy.
  const char* array_form =
      R"(["tester","simple","paper_direct",0,true,false,true,null,1,0,0,false,false,false,
          "flashcards",0,0,0,0,false,0,0,0,false,3,"let_finish"])";
  const Json lab = body_of(api_workflow_evaluate(*state_, post(array_form)));
  EXPECT_EQ(lab["stageId"], "tester_run_guided_hitl");
  // The store holds this value too, but the empty object above gave smart_coalesce with the same
  // store, so it comes from the array.
  EXPECT_EQ(lab["speechOverlapPolicy"], "let_finish");
}

TEST_F(WorkflowRoutes, RefusedBodies) {
  // For a 422, `starts` is what follows the shared prefix; for other statuses it is the start of
  // the whole body.
  struct Case {
    const char* body;
    const char* content_type;
    int status;
    const char* starts;
  };
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // Values are not coerced: a string is no boolean, a null is no boolean, and 256 is one more than
  // eight bits hold. The repeated key has an empty `starts`, so there only the status and the
  // shared prefix are checked.
  const Case cases[] = {
      {"{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON"},
      {R"({"cam1Active":"yes"})", "application/json", 422, "invalid type for field `cam1Active`"},
      {R"({"connectedCameraCount":-1})", "application/json", 422,
       "invalid type for field `connectedCameraCount`"},
      {R"({"activePaperStep":256})", "application/json", 422,
       "invalid type for field `activePaperStep`"},
      {R"({"bookLocked":null})", "application/json", 422, "invalid type for field `bookLocked`"},
      {R"({"edition":"a","edition":"b"})", "application/json", 422, ""},
      {R"("tester")", "application/json", 422, "invalid type: string"},
      {"[1]", "application/json", 422, "invalid length 1"},
  };
  for (const Case& c : cases) {
    const HttpResponse reply = api_workflow_evaluate(*state_, post(c.body, c.content_type));
    EXPECT_EQ(reply.status, c.status) << c.body;
    // "[1]" must begin with the prefix followed by "invalid length 1", while "{" is compared with
    // its own text alone.
    const std::string expected = c.status == 422 ? shape + c.starts : std::string(c.starts);
    EXPECT_TRUE(reply.body.starts_with(expected)) << c.body << " → " << reply.body;
  }
  // A fraction, a negative, a null and a quoted boolean; only the shared prefix is checked, not
  // which field is named.
  for (const char* body : {R"({"activeSpokenElapsedMs":1.5})", R"({"sinceLastSfxMs":-1})",
                           R"({"isCurrentlySpeaking":null})", R"({"coalescePending":"true"})"}) {
    const HttpResponse reply = api_workflow_speech_arbitrate(*state_, post(body));
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_TRUE(reply.body.starts_with(shape)) << reply.body;
  }
}

// The order matters: the default can only be seen before the first store_preferences call.
TEST_F(WorkflowRoutes, BlankSpeechPolicyTakesTheStoredPreference) {
  // Nothing stored yet: the default policy; nothing plays, no click gap.
  const Json first = body_of(api_workflow_speech_arbitrate(*state_, post("{}")));
  // Comparing the whole object also catches a field added or dropped.
  EXPECT_EQ(first, parse_json_strict(R"({"action":"speak_immediate","allowSfx":false,
      "cancelActive":false,"delayMs":0,"interruptReason":null,"ok":true,
      "policy":"smart_coalesce","updateVisualImmediately":true})")
                       .value());
  store_preferences("simple", "let_finish");
  // Begins with a comma and closes the object: it completes a body whose opening part holds just
  // the policy.
  const char* speaking =
      R"(,"isCurrentlySpeaking":true,"activeTargetId":"hs_1","nextTargetId":"hs_2"})";
  // One space and an empty string both count as no policy.
  for (const char* policy : {R"({"policy":" ")", R"({"policy":"")"}) {
    const Json reply =
        body_of(api_workflow_speech_arbitrate(*state_, post(std::string(policy) + speaking)));
    EXPECT_EQ(reply["policy"], "let_finish");
    EXPECT_EQ(reply["action"], "let_current_finish_policy");
  }
  EXPECT_EQ(body_of(api_workflow_speech_arbitrate(*state_, post("{}")))["policy"], "let_finish");
  // A policy in the request beats the stored let_finish: the same overlapping speech is now
  // interrupted.
  const Json given = body_of(api_workflow_speech_arbitrate(
      *state_, post(std::string(R"({"policy":"instant_switch")") + speaking)));
  EXPECT_EQ(given["policy"], "instant_switch");
  EXPECT_EQ(given["interruptReason"], "next_zone_switch");
}

TEST_F(WorkflowRoutes, LiveGuideFromTheHubs) {
  // Without a desktop hub or stored choices: the learner's first paper stage.
  HttpRequest get;
  get.method = "GET";
  const Json status = body_of(api_workflow_status(*state_, get));
  EXPECT_EQ(status["stageId"], "camera_off");
  EXPECT_EQ(status["primaryAction"], "start_1cam");

  state_->desktop =
      std::make_shared<DesktopHub>(dir_.path() / "print", dir_.path() / "data", 8788, 8789, false);
  state_->desktop->apply_modes(std::nullopt, "tester", std::nullopt);
  store_preferences("simple", "let_finish");
  // Reads the state anew at each call, so mode and preference changes between calls show in the
  // next guide.
  const auto guide = [&](const char* cameras) {
    return Json(build_live_workflow_guide(*state_, parse_json_strict(cameras).value()));
  };
  const Json lab = guide(R"({"connectedCount":2,"sideCamStreaming":true})");
  EXPECT_EQ(lab["stageId"], "tester_power_cameras");
  EXPECT_EQ(lab["primaryAction"], "start_2cam_3d");
  // "simple" was stored just above, yet the tester edition yields "advanced"; the stored speech
  // policy still holds.
  EXPECT_EQ(lab["learnerComplexity"], "advanced");
  EXPECT_EQ(lab["speechOverlapPolicy"], "let_finish");
  // Cameras of the wrong shape, type or sign do not fail the guide: it asks for the first camera,
  // as with none connected.
  for (const char* odd : {"[2]", R"({"connectedCount":"2"})", R"({"connectedCount":-2})", "null"})
    EXPECT_EQ(guide(odd)["primaryAction"], "start_1cam") << odd;

  state_->desktop->apply_modes(std::nullopt, "learner", std::nullopt);
  // Two connected cameras without a streaming flag still leave the learner at camera_off.
  EXPECT_EQ(guide(R"({"connectedCount":2})")["stageId"], "camera_off");
  ComputerPreferencesRequest way;
  way.active_learning_way = "computer_key";
  ASSERT_TRUE(state_->computer_study->update_preferences(way));
  const Json deck = guide(R"({"connectedCount":1})");
  EXPECT_EQ(deck["stageId"], "cs_flashcards");
  EXPECT_EQ(deck["autoAdvanceToStage"], nullptr);
  EXPECT_EQ(deck["learningWay"], "computer_key");
}

// Only a boolean true in promptDue asks for samples. The count is then the array's length, so an
// empty array gives 0, while a missing or non-array list gives 3.
TEST(WorkflowLiveGuide, SamplesWantedFromTheActiveLearningSnapshot) {
  struct Case {
    const char* snapshot;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"null", 0},
      {"{}", 0},
      {R"({"promptDue":false,"recommendedPackScenarioIds":["a","b"]})", 0},
      {R"({"promptDue":"true","recommendedPackScenarioIds":["a"]})", 0},
      {R"({"promptDue":true,"recommendedPackScenarioIds":["a","b"]})", 2},
      {R"({"promptDue":true,"recommendedPackScenarioIds":[]})", 0},
      {R"({"promptDue":true})", 3},
      {R"({"promptDue":true,"recommendedPackScenarioIds":"a,b"})", 3},
      // Keys the snapshot does not have count for nothing.
      {R"({"promptNow":true,"recommendedPack":["a"]})", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(learner_workflow::active_learning_needed_count(parse_json_strict(c.snapshot).value()),
              c.count)
        << c.snapshot;
}

// Runs the routes in a started engine, which covers the path lookup that direct handler calls
// skip.
TEST(WorkflowOverHttp, RoutesAreServed) {
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();
  auto status = testing::http_get(port, "/api/sorvik/workflow/status");
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(parse_json_strict(status->body).value()["stageId"], "camera_off");
  auto evaluated =
      testing::http_post_json(port, "/api/sorvik/workflow/evaluate", R"({"learningWay":"way2"})");
  ASSERT_TRUE(evaluated) << evaluated.error().chain();
  EXPECT_EQ(parse_json_strict(evaluated->body).value()["stageId"], "cs_flashcards");
  // An unknown policy name is not refused: the reply carries smart_coalesce.
  auto arbitrated =
      testing::http_post_json(port, "/api/sorvik/workflow/speech-arbitrate", R"({"policy":"x"})");
  ASSERT_TRUE(arbitrated) << arbitrated.error().chain();
  EXPECT_EQ(parse_json_strict(arbitrated->body).value()["policy"], "smart_coalesce");
}

}  // namespace
}  // namespace sorvik::lab
