// Session verification: the cached session checked against the service,
// refreshed, kept under the offline grace, or ended.

#include <algorithm>

#include "auth_hub/auth_cloud.hpp"
#include "auth_hub/desktop_auth_hub.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {
namespace crypto = sorvik_cv::auth_crypto;
namespace {

constexpr const char* kSimulatedOfflineReason =
    "Simulated offline mode enabled; using cached offline grace session.";
constexpr const char* kMalformedMeReason =
    "Derad Oro returned malformed /me payload; using cached session.";

std::string unavailable_reason(std::uint16_t status) {
  return "Derad Oro verification unavailable (HTTP " + std::to_string(status) +
         "); using offline grace cache.";
}

}  // namespace

AuthStatusPayload DesktopAuthHub::mark_verify_offline_grace() {
  Gate::Hold gate = cloud_mutation_gate_.enter();
  return apply_offline_verify_fallback_for_token(std::nullopt, now_ms(), kSimulatedOfflineReason);
}

AuthStatusPayload DesktopAuthHub::verify_remote_session(const CloudTransport& transport) {
  StoredAuthSession cached;
  std::uint64_t revision = 0;
  {
    Gate::Hold gate = cloud_mutation_gate_.enter();
    std::lock_guard lock(inner_mutex_);
    if (!inner_.auth.active_session) return build_status_from_inner(inner_, now_ms());
    cached = *inner_.auth.active_session;
    revision = inner_.revision;
  }

  auto reply = send_cloud_json("GET", "/api/v1/auth/me", cached.session_token, std::nullopt,
                               kAuthRequestTimeoutSec, transport);
  const std::uint64_t now = now_ms();
  auto fallback = [&](std::string_view reason) {
    Gate::Hold gate = cloud_mutation_gate_.enter();
    return apply_offline_verify_fallback_for_token(cached.session_token, now, reason);
  };
  if (!reply) return fallback("Offline verify fallback: " + reply.error().message());

  if (reply->status == 401) {
    Gate::Hold gate = cloud_mutation_gate_.enter();
    std::lock_guard lock(inner_mutex_);
    const auto& session = inner_.auth.active_session;
    if (session && constant_time_equal(session->session_token, cached.session_token)) {
      StoredAuthState next = inner_.auth;
      next.active_session.reset();
      next.pending_locale_sync.reset();
      next.last_error = "Session expired or revoked";
      next.updated_at_ms = now;
      // The service has refused the token: signed out here even when the
      // file keeps the session until a later write.
      (void)persist_auth_state_locked(next);
      inner_.auth = std::move(next);
    }
    return build_status_from_inner(inner_, now);
  }
  if (reply->status < 200 || reply->status > 299)
    return fallback(unavailable_reason(reply->status));
  auto refreshed = reply->json ? auth_hub::parse_verify_me_response(*reply->json, cached, now)
                               : Result<StoredAuthSession>(fail("no JSON"));
  if (!refreshed) return fallback(kMalformedMeReason);

  bool push = false;
  AuthStatusPayload answer;
  {
    Gate::Hold gate = cloud_mutation_gate_.enter();
    std::lock_guard lock(inner_mutex_);
    const auto& current = inner_.auth.active_session;
    if (current && constant_time_equal(current->session_token, cached.session_token) &&
        current->user.user_id == cached.user.user_id) {
      // A choice stored during the request wins over the service's locale.
      if (inner_.revision != revision)
        refreshed->user.preferred_locale =
            crypto::resolve_supported_ui_locale(current->user.preferred_locale);
      const auto& pending = inner_.auth.pending_locale_sync;
      const bool had_pending = pending && pending->user_id == refreshed->user.user_id;
      StoredAuthState next = inner_.auth;
      next.active_session = *refreshed;
      next.active_session->session_token = cached.session_token;
      next.active_session->last_verified_at_ms = now;
      next.active_session->last_verify_failed_offline = false;
      next.sanitize_pending_locale_sync();
      next.last_error.reset();
      next.updated_at_ms = now;
      if (commit_auth_locked(next) && !had_pending && inner_.revision == revision) {
        const std::string account_locale =
            crypto::resolve_supported_ui_locale(refreshed->user.preferred_locale);
        if (!(inner_.ui.locale == account_locale && inner_.ui.explicit_preference)) {
          StoredUiPreferences ui = inner_.ui;
          ui.locale = account_locale;
          ui.source = "account_verify";
          ui.learner_complexity = auth_hub::learner_complexity_or_default(ui.learner_complexity);
          ui.speech_overlap_policy =
              auth_hub::speech_overlap_policy_or_default(ui.speech_overlap_policy);
          ui.updated_at_ms = std::max(now, saturating_add(ui.updated_at_ms, 1));
          ui.explicit_preference = true;
          if (persist_ui_prefs_locked(ui)) {
            inner_.ui = std::move(ui);
            inner_.revision = saturating_add(inner_.revision, 1);
          }
        }
      }
    }
    const auto& auth = inner_.auth;
    push = auth.active_session && auth.pending_locale_sync &&
           auth.pending_locale_sync->user_id == auth.active_session->user.user_id;
    answer = build_status_from_inner(inner_, now);
  }
  if (!push) return answer;
  (void)sync_latest_pending_locale_to_cloud(transport);
  return status();
}

void DesktopAuthHub::verify_remote_session_if_due(const CloudTransport& transport) {
  auto upkeep = upkeep_gate_.try_enter();
  if (!upkeep || cloud_base_url_.empty()) return;
  const AuthStatusPayload current = status();
  if (current.has_stored_session && current.needs_remote_verify)
    (void)verify_remote_session(transport);
}

}  // namespace sorvik::lab
