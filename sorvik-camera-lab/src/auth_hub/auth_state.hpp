#pragma once
// The account hub's stored records: the session cache in cloud/auth-session.json
// and the learner's UI preferences in lab-sessions/ui-preferences.json, with
// their readers, clean-ups and the small helpers that write them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr const char* kAuthSessionFileName = "auth-session.json";
inline constexpr const char* kUiPreferencesFileName = "ui-preferences.json";

inline constexpr std::size_t kMaxPendingRevocations = 100;
inline constexpr std::uint64_t kRevocationMaxAgeMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kLastErrorMaxChars = 240;
inline constexpr std::size_t kAuthWriteErrorMaxChars = 180;
// Both state files are small; anything larger is not ours.
inline constexpr std::size_t kAuthStateFileMaxBytes = 4'194'304;

struct PublicAuthUser {
  std::string user_id;
  std::string email;
  std::string display_name;
  std::string preferred_locale;
  std::string role;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> last_login_at_ms;

  bool operator==(const PublicAuthUser&) const = default;
  static constexpr const char* json_name = "PublicAuthUser";
  static constexpr auto json_fields() {
    using U = PublicAuthUser;
    return std::tuple{json_field("userId", &U::user_id),
                      json_field("email", &U::email),
                      json_field("displayName", &U::display_name),
                      json_field("preferredLocale", &U::preferred_locale),
                      json_field("role", &U::role),
                      json_field("createdAtMs", &U::created_at_ms),
                      json_field("lastLoginAtMs", &U::last_login_at_ms)};
  }
};

struct StoredAuthSession {
  std::string session_token;
  std::string session_id;
  std::uint64_t expires_at_ms = 0;  // 0: never
  std::uint64_t last_verified_at_ms = 0;
  bool last_verify_failed_offline = false;
  PublicAuthUser user;

  bool operator==(const StoredAuthSession&) const = default;
  static constexpr const char* json_name = "StoredAuthSession";
  static constexpr auto json_fields() {
    using S = StoredAuthSession;
    return std::tuple{json_field("sessionToken", &S::session_token),
                      json_field("sessionId", &S::session_id),
                      json_field("expiresAtMs", &S::expires_at_ms),
                      json_field("lastVerifiedAtMs", &S::last_verified_at_ms),
                      json_field_default_alias("lastVerifyFailedOffline", "lastCheckOffline",
                                               &S::last_verify_failed_offline),
                      json_field("user", &S::user)};
  }
};

struct PendingRevocation {
  std::string revocation_id;
  std::string token_for_revoke;
  bool all_devices = false;
  std::uint64_t queued_at_ms = 0;
  std::uint32_t attempts = 0;

  bool operator==(const PendingRevocation&) const = default;
  static constexpr const char* json_name = "PendingRevocation";
  static constexpr auto json_fields() {
    using P = PendingRevocation;
    return std::tuple{json_field_default("revocationId", &P::revocation_id),
                      json_field("tokenForRevoke", &P::token_for_revoke),
                      json_field_default("allDevices", &P::all_devices),
                      json_field("queuedAtMs", &P::queued_at_ms),
                      json_field_default("attempts", &P::attempts)};
  }
};

struct PendingLocaleSync {
  std::string user_id;
  std::string locale;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const PendingLocaleSync&) const = default;
  static constexpr const char* json_name = "PendingLocaleSync";
  static constexpr auto json_fields() {
    using P = PendingLocaleSync;
    return std::tuple{json_field("userId", &P::user_id), json_field("locale", &P::locale),
                      json_field("updatedAtMs", &P::updated_at_ms)};
  }
};

struct StoredAuthState {
  std::optional<StoredAuthSession> active_session;
  std::vector<PendingRevocation> pending_revocations;  // in queue order
  std::optional<PendingLocaleSync> pending_locale_sync;
  std::optional<std::string> last_error;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const StoredAuthState&) const = default;
  static constexpr const char* json_name = "StoredAuthState";
  static constexpr auto json_fields() {
    using S = StoredAuthState;
    return std::tuple{json_field("activeSession", &S::active_session),
                      json_field_default("pendingRevocations", &S::pending_revocations),
                      json_field("pendingLocaleSync", &S::pending_locale_sync),
                      json_field("lastError", &S::last_error),
                      json_field_default("updatedAtMs", &S::updated_at_ms)};
  }

  // Drops blank and expired entries (older than 30 days), keeps the last
  // 100, and gives every entry without an id a new one.
  void prune_pending_revocations(std::uint64_t now_ms);
  // A pending locale sync survives only for the stored session's user.
  void sanitize_pending_locale_sync();
  // Queues the revocation of `token` (trimmed, not blank) or reuses the
  // entry that already holds it; returns the entry's index.
  std::size_t queue_revocation(std::string_view token, bool all_devices, std::uint64_t now_ms);
};

struct StoredUiPreferences {
  std::string locale = "en";
  std::uint64_t updated_at_ms = 0;
  std::string source = "default";
  bool explicit_preference = false;
  std::string learner_complexity = "simple";
  std::string speech_overlap_policy = "smart_coalesce";

  bool operator==(const StoredUiPreferences&) const = default;
  static constexpr auto json_fields() {
    using P = StoredUiPreferences;
    return std::tuple{json_field("locale", &P::locale),
                      json_field("updatedAtMs", &P::updated_at_ms),
                      json_field("source", &P::source),
                      json_field("explicitPreference", &P::explicit_preference),
                      json_field("learnerComplexity", &P::learner_complexity),
                      json_field("speechOverlapPolicy", &P::speech_overlap_policy)};
  }
};

// Two-space pretty JSON in declared key order, no trailing newline.
std::string serialize_auth_state(const StoredAuthState& state);
std::string serialize_ui_preferences(const StoredUiPreferences& prefs);

// The file's record, or why it is unreadable (a repeated key, a wrong type,
// a missing required key, trailing text).
Result<StoredAuthState> read_auth_state(std::string_view text);
// The file's record normalised (supported locale, clean source, valid
// complexity and policy, the explicit flag derived when absent).
Result<StoredUiPreferences> read_ui_preferences(std::string_view text);

namespace auth_hub {

// "simple" or "advanced" after trimming and ASCII lower-casing; otherwise
// the message naming the given text.
Result<std::string> normalize_learner_complexity(std::string_view text);
// "smart_coalesce", "let_finish" or "instant_switch", likewise.
Result<std::string> normalize_speech_overlap_policy(std::string_view text);
// The value normalised, or its fallback when refused.
std::string learner_complexity_or_default(std::string_view text);
std::string speech_overlap_policy_or_default(std::string_view text);

// "rev_" + 16 hex digits from the secure random source.
std::string new_revocation_id();

// Owner-only atomic replacement: the folder made 0700, an exclusive
// ".<name>.tmp.<pid>.<12 hex>" beside the target, data and rename synced.
// The error is one line of at most 180 characters.
Status write_atomic_0600(const std::filesystem::path& path, std::string_view bytes);

}  // namespace auth_hub
}  // namespace sorvik::lab
