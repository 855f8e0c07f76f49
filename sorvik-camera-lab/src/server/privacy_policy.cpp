#include "server/privacy_policy.hpp"

#include "server/app_state.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {

constexpr const char* kPeerMessage = "Privacy policy changes are restricted to local loopback.";
constexpr const char* kOriginMessage = "Privacy policy changes require a local loopback Origin.";

HttpResponse policy_reply(const AppState& state, const PrivacyPolicyState& policy) {
  return json_response(200, Json{{"cloudAiAllowed", policy.cloud_ai_allowed()},
                                 {"ok", true},
                                 {"policy", privacy_policy_json(policy)},
                                 {"recorderEnabled", state.recorder.enabled()}});
}

// An absent key or null means no change; anything but a boolean is refused.
std::expected<std::optional<bool>, HttpResponse> optional_flag(const Json& body, const char* key) {
  const Json* value = json_member(body, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_boolean())
    return std::unexpected(json_shape_rejection(std::string(key) + ": invalid type: expected a boolean"));
  return value->get<bool>();
}

}  // namespace

Json privacy_policy_json(const PrivacyPolicyState& state) {
  return Json{{"cloudAiConsent", state.cloud_ai_consent},
              {"croppedRegionOnly", state.cropped_region_only},
              {"frontCameraCloudBlocked", state.front_camera_cloud_blocked},
              {"kidsSafeMode", state.kids_safe_mode}};
}

PrivacyPolicyState PrivacyPolicy::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

PrivacyPolicyState PrivacyPolicy::apply(const PrivacyPolicyUpdateRequest& update) {
  std::lock_guard lock(mutex_);
  if (update.kids_safe_mode) {
    state_.kids_safe_mode = *update.kids_safe_mode;
    if (state_.kids_safe_mode) state_.cloud_ai_consent = false;
  }
  if (update.cloud_ai_consent) state_.cloud_ai_consent = *update.cloud_ai_consent && !state_.kids_safe_mode;
  return state_;
}

HttpResponse api_privacy_policy_get(AppState& state, const HttpRequest&) {
  return policy_reply(state, state.privacy_policy->snapshot());
}

std::optional<HttpResponse> privacy_policy_post_guard(const HttpRequest& head) {
  // Switching kids-safe mode off or granting consent is for the local user
  // only, not for another machine or a page from elsewhere.
  auto checked = verify_loopback_request_origin_and_host(head.peer, head.headers, kPeerMessage, kOriginMessage);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

HttpResponse api_privacy_policy_post(AppState& state, const HttpRequest& request) {
  if (auto refused = privacy_policy_post_guard(request)) return std::move(*refused);
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  if (!body->is_object())
    return json_shape_rejection("invalid type: expected struct PrivacyPolicyUpdateRequest");
  PrivacyPolicyUpdateRequest update;
  auto kids = optional_flag(*body, "kidsSafeMode");
  if (!kids) return std::move(kids.error());
  auto consent = optional_flag(*body, "cloudAiConsent");
  if (!consent) return std::move(consent.error());
  update.kids_safe_mode = *kids;
  update.cloud_ai_consent = *consent;
  return policy_reply(state, state.privacy_policy->apply(update));
}

}  // namespace sorvik::lab
