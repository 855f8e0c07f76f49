#pragma once
// The in-memory privacy gate: kids-safe mode, cloud-AI consent and the two
// fixed image rules. Every start begins kids-safe and without consent.

#include <mutex>
#include <optional>

#include "server/http_types.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct AppState;

struct PrivacyPolicyState {
  bool kids_safe_mode = true;
  bool cloud_ai_consent = false;
  bool front_camera_cloud_blocked = true;
  bool cropped_region_only = true;

  // Cloud AI may be used only with kids-safe mode off and consent given.
  bool cloud_ai_allowed() const { return !kids_safe_mode && cloud_ai_consent; }
};

struct PrivacyPolicyUpdateRequest {
  std::optional<bool> kids_safe_mode;
  std::optional<bool> cloud_ai_consent;
};

// The four flags as
// {"cloudAiConsent","croppedRegionOnly","frontCameraCloudBlocked","kidsSafeMode"}.
Json privacy_policy_json(const PrivacyPolicyState& state);

class PrivacyPolicy {
 public:
  PrivacyPolicyState snapshot() const;
  // Applies kids-safe mode first, then consent, which is granted only while
  // kids-safe mode is off; returns the state after the change.
  PrivacyPolicyState apply(const PrivacyPolicyUpdateRequest& update);

 private:
  mutable std::mutex mutex_;
  PrivacyPolicyState state_;
};

HttpResponse api_privacy_policy_get(AppState& state, const HttpRequest& request);
HttpResponse api_privacy_policy_post(AppState& state, const HttpRequest& request);
// The POST route's loopback guard (peer, Host, Origin); the refusal, or nothing.
std::optional<HttpResponse> privacy_policy_post_guard(const HttpRequest& head);

}  // namespace sorvik::lab
