#pragma once
// The account status: what the pages and the other hubs read about the
// stored session, decided from the stored times alone. It never holds a raw
// token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "auth_hub/auth_state.hpp"

namespace sorvik::lab {

inline constexpr std::uint64_t kOfflineGraceMs = 259'200'000;      // 72 h
inline constexpr std::uint64_t kRemoteVerifyAfterMs = 21'600'000;  // 6 h

struct AuthStatusPayload {
  bool ok = true;
  bool signed_in = false;
  bool has_stored_session = false;
  bool needs_remote_verify = false;
  std::string auth_state = "signed_out";
  std::optional<std::uint64_t> offline_grace_remaining_secs;
  std::uint64_t pending_revocations_count = 0;
  bool locale_sync_pending = false;
  std::string cloud_hub_url;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> expires_at_ms;
  std::optional<std::uint64_t> last_verified_at_ms;
  std::optional<PublicAuthUser> user;
  std::string preferred_locale = "en";
  std::string learner_complexity = "simple";
  std::string speech_overlap_policy = "smart_coalesce";
  std::optional<std::string> last_error;

  bool operator==(const AuthStatusPayload&) const = default;
  static constexpr auto json_fields() {
    using P = AuthStatusPayload;
    return std::tuple{json_field("ok", &P::ok),
                      json_field("signedIn", &P::signed_in),
                      json_field("hasStoredSession", &P::has_stored_session),
                      json_field("needsRemoteVerify", &P::needs_remote_verify),
                      json_field("authState", &P::auth_state),
                      json_field("offlineGraceRemainingSecs", &P::offline_grace_remaining_secs),
                      json_field("pendingRevocationsCount", &P::pending_revocations_count),
                      json_field("localeSyncPending", &P::locale_sync_pending),
                      json_field("cloudHubUrl", &P::cloud_hub_url),
                      json_field("sessionId", &P::session_id),
                      json_field("expiresAtMs", &P::expires_at_ms),
                      json_field("lastVerifiedAtMs", &P::last_verified_at_ms),
                      json_field("user", &P::user),
                      json_field("preferredLocale", &P::preferred_locale),
                      json_field("learnerComplexity", &P::learner_complexity),
                      json_field("speechOverlapPolicy", &P::speech_overlap_policy),
                      json_field("lastError", &P::last_error)};
  }
};

// The status of this state and these preferences at `now_ms`.
AuthStatusPayload build_auth_status(const StoredAuthState& auth, const StoredUiPreferences& ui,
                                    std::string_view cloud_base_url, std::uint64_t now_ms);

}  // namespace sorvik::lab
