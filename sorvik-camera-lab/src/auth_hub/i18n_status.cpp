#include "auth_hub/i18n_status.hpp"

#include "auth_hub/auth_status.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {

I18nStatusPayload build_i18n_status(const StoredAuthState& auth, const StoredUiPreferences& ui,
                                    std::uint64_t now_ms) {
  using sorvik_cv::auth_crypto::resolve_supported_ui_locale;
  I18nStatusPayload p;
  p.active_locale = resolve_supported_ui_locale(ui.locale);
  p.supported_locales = sorvik_cv::auth_crypto::supported_ui_locales_catalog();
  p.updated_at_ms = ui.updated_at_ms;
  p.learner_complexity = auth_hub::learner_complexity_or_default(ui.learner_complexity);
  p.speech_overlap_policy = auth_hub::speech_overlap_policy_or_default(ui.speech_overlap_policy);
  p.is_explicit_preference = ui.explicit_preference;
  if (!auth.active_session) return p;

  // Signed in exactly as the account status decides it.
  const bool signed_in = build_auth_status(auth, ui, "", now_ms).signed_in;
  const PublicAuthUser& user = auth.active_session->user;
  const std::string account_locale = resolve_supported_ui_locale(user.preferred_locale);
  const bool differs = account_locale != p.active_locale;
  const bool matching_pending =
      auth.pending_locale_sync && auth.pending_locale_sync->user_id == user.user_id;
  if (signed_in) p.acknowledged_account_locale = account_locale;
  p.locale_sync_pending = matching_pending || (signed_in && differs);
  p.synced_with_account = signed_in && !matching_pending && !differs;
  p.is_explicit_preference = p.is_explicit_preference || signed_in;
  return p;
}

Json ui_preferences_response_json(const I18nStatusPayload& payload) {
  Json j = Json(payload);
  j["locale"] = payload.active_locale;
  j["preferredLocale"] = payload.active_locale;
  j["learnerComplexity"] = payload.learner_complexity;
  j["speechOverlapPolicy"] = payload.speech_overlap_policy;
  return j;
}

}  // namespace sorvik::lab
