#include "auth_hub/auth_status.hpp"

#include "sorvik_common/clock.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {

AuthStatusPayload build_auth_status(const StoredAuthState& auth, const StoredUiPreferences& ui,
                                    std::string_view cloud_base_url, std::uint64_t now_ms) {
  using sorvik_cv::auth_crypto::resolve_supported_ui_locale;
  AuthStatusPayload p;
  p.pending_revocations_count = auth.pending_revocations.size();
  p.cloud_hub_url = std::string(cloud_base_url);
  p.preferred_locale = resolve_supported_ui_locale(ui.locale);
  p.learner_complexity = auth_hub::learner_complexity_or_default(ui.learner_complexity);
  p.speech_overlap_policy = auth_hub::speech_overlap_policy_or_default(ui.speech_overlap_policy);
  p.last_error = auth.last_error;
  if (!auth.active_session) return p;

  const StoredAuthSession& s = *auth.active_session;
  p.has_stored_session = true;
  p.session_id = s.session_id;
  p.expires_at_ms = s.expires_at_ms;
  p.last_verified_at_ms = s.last_verified_at_ms;
  p.user = s.user;
  const std::uint64_t age = ms_since(now_ms, s.last_verified_at_ms);
  if (s.expires_at_ms != 0 && s.expires_at_ms <= now_ms) {
    p.auth_state = "session_expired";
  } else if (s.last_verify_failed_offline) {
    p.needs_remote_verify = true;
    if (age <= kOfflineGraceMs) {
      p.auth_state = "offline_cached_grace";
      p.signed_in = true;
      p.offline_grace_remaining_secs = (kOfflineGraceMs + 999 - age) / 1000;
    } else {
      p.auth_state = "session_expired";
      p.offline_grace_remaining_secs = 0;
    }
  } else {
    p.signed_in = true;
    if (age <= kOfflineGraceMs) {
      p.auth_state = "online_verified";
      p.needs_remote_verify = age >= kRemoteVerifyAfterMs;
    } else {
      p.auth_state = "reverify_due";
      p.needs_remote_verify = true;
    }
  }
  const bool pending_for_user =
      auth.pending_locale_sync && auth.pending_locale_sync->user_id == s.user.user_id;
  p.locale_sync_pending =
      pending_for_user ||
      (p.signed_in && resolve_supported_ui_locale(s.user.preferred_locale) != p.preferred_locale);
  return p;
}

}  // namespace sorvik::lab
