#pragma once
// The language status: the active UI language, the supported ones, whether
// the choice has reached the signed-in learner's account, and the learner
// preferences reported beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth_hub/auth_state.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {

inline constexpr const char* kDefaultUiLocale = "en";

struct I18nStatusPayload {
  bool ok = true;
  std::string active_locale = kDefaultUiLocale;
  std::string default_locale = kDefaultUiLocale;
  std::vector<sorvik_cv::auth_crypto::UiLocaleDescriptor> supported_locales;
  std::uint64_t updated_at_ms = 0;
  bool synced_with_account = false;
  bool locale_sync_pending = false;
  std::optional<std::string> acknowledged_account_locale;
  bool is_explicit_preference = false;
  std::string learner_complexity = "simple";
  std::string speech_overlap_policy = "smart_coalesce";

  bool operator==(const I18nStatusPayload&) const = default;
  static constexpr auto json_fields() {
    using P = I18nStatusPayload;
    return std::tuple{json_field("ok", &P::ok),
                      json_field("activeLocale", &P::active_locale),
                      json_field("defaultLocale", &P::default_locale),
                      json_field("supportedLocales", &P::supported_locales),
                      json_field("updatedAtMs", &P::updated_at_ms),
                      json_field("syncedWithAccount", &P::synced_with_account),
                      json_field("localeSyncPending", &P::locale_sync_pending),
                      json_field("acknowledgedAccountLocale", &P::acknowledged_account_locale),
                      json_field("isExplicitPreference", &P::is_explicit_preference),
                      json_field("learnerComplexity", &P::learner_complexity),
                      json_field("speechOverlapPolicy", &P::speech_overlap_policy)};
  }
};

// The status of this state and these preferences at `now_ms`.
I18nStatusPayload build_i18n_status(const StoredAuthState& auth, const StoredUiPreferences& ui,
                                    std::uint64_t now_ms);

// Both preference routes' reply: the status plus "locale" and
// "preferredLocale", every key in ascending order.
Json ui_preferences_response_json(const I18nStatusPayload& payload);

}  // namespace sorvik::lab
