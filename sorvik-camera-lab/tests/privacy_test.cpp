// The privacy gate and its two routes, called directly.
#include <gtest/gtest.h>

#include "server/privacy_policy.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {

// Each row builds on the state the rows before it left. Consent granted at index 2 is cleared at
// index 3 when kids-safe returns, and index 4 shows that switching kids-safe off again does not
// bring it back. A row inserted midway can change what later rows must expect.
TEST(PrivacyPolicy, ConsentOnlyWhileKidsSafeModeIsOff) {
  struct Step {
    // nullopt stands for a field left out of the update, which keeps its stored value; false is a
    // real change.
    std::optional<bool> kids, consent;
    bool expect_kids, expect_consent;
  };
  // One policy carried through the steps in order.
  const std::vector<Step> steps = {
      {std::nullopt, std::nullopt, true, false},  // empty update changes nothing
      {std::nullopt, true, true, false},          // consent refused while kids-safe
      {false, true, false, true},                 // both in one request
      {true, std::nullopt, true, false},          // kids-safe back on clears consent
      {false, std::nullopt, false, false},        // and consent stays off
      {true, true, true, false},                  // kids-safe on wins over consent
      {false, true, false, true},
      {std::nullopt, false, false, false},
  };
  PrivacyPolicy policy;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    PrivacyPolicyState s = policy.apply({steps[i].kids, steps[i].consent});
    EXPECT_EQ(s.kids_safe_mode, steps[i].expect_kids);
    EXPECT_EQ(s.cloud_ai_consent, steps[i].expect_consent);
    EXPECT_EQ(s.cloud_ai_allowed(), !s.kids_safe_mode && s.cloud_ai_consent);
    // The update has no input for these two, so they must hold after each step.
    EXPECT_TRUE(s.front_camera_cloud_blocked);
    EXPECT_TRUE(s.cropped_region_only);
  }
}

// Each test gets its own state. dir_ is declared before state_ because members are built in
// declaration order and state_ needs the path.
class PrivacyRoutes : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());

  // The defaults pass the gate: loopback peer, loopback Host, no Origin. A test then changes one
  // of them, so a refusal can be tied to that change.
  HttpRequest post(std::string body, std::string peer = "127.0.0.1") {
    HttpRequest r;
    r.method = "POST";
    r.path = r.raw_path = "/api/sorvik/privacy-policy";
    r.peer = PeerAddress{std::move(peer), 40000};
    r.headers.add("Host", "127.0.0.1:8788");
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
};

TEST_F(PrivacyRoutes, ReplyDocumentAndUpdates) {
  HttpResponse fresh = api_privacy_policy_get(*state_, HttpRequest{});
  EXPECT_EQ(fresh.body,
            R"({"cloudAiAllowed":false,"ok":true,"policy":{"cloudAiConsent":false,"croppedRegionOnly":true,)"
            R"("frontCameraCloudBlocked":true,"kidsSafeMode":true},"recorderEnabled":false})");
  EXPECT_EQ(fresh.headers.count("cache-control"), 0u);

  // The attempt to unblock the front camera is ignored rather than refused: status 200, yet the
  // reply still says true.
  HttpResponse granted = api_privacy_policy_post(
      *state_, post(R"({"kidsSafeMode":false,"cloudAiConsent":true,"frontCameraCloudBlocked":false})"));
  EXPECT_EQ(granted.status, 200);
  EXPECT_TRUE(granted.body.starts_with(R"({"cloudAiAllowed":true)")) << granted.body;
  EXPECT_NE(granted.body.find(R"("frontCameraCloudBlocked":true)"), std::string::npos);

  // A null counts as absent, so kids-safe stays off and the earlier grant survives.
  EXPECT_EQ(api_privacy_policy_post(*state_, post(R"({"kidsSafeMode":null})")).status, 200);
  EXPECT_TRUE(state_->privacy_policy->snapshot().cloud_ai_allowed());
}

TEST_F(PrivacyRoutes, OnlyTheLocalUserMayChangeIt) {
  HttpResponse remote = api_privacy_policy_post(*state_, post(R"({"kidsSafeMode":false})", "192.168.1.9"));
  EXPECT_EQ(remote.status, 403);
  EXPECT_NE(remote.body.find("loopback_admin_only"), std::string::npos);

  HttpRequest foreign = post(R"({"kidsSafeMode":false})");
  foreign.headers.add("Origin", "https://evil.example");
  EXPECT_NE(api_privacy_policy_post(*state_, foreign).body.find("csrf_origin_blocked"), std::string::npos);

  HttpRequest rebound = post(R"({"kidsSafeMode":false})");
  rebound.headers.set("Host", "evil.example");
  EXPECT_NE(api_privacy_policy_post(*state_, rebound).body.find("loopback_host_blocked"), std::string::npos);

  // Kids-safe starts on and the three requests asked for false, so true here proves that none took
  // effect.
  EXPECT_TRUE(state_->privacy_policy->snapshot().kids_safe_mode);
}

}  // namespace
}  // namespace sorvik::lab
