// Self-test checks 16 and 19: password hashing, the session-token digest,
// the UI-locale catalogue and the account hub's private files, sign-out and
// reloads; then the learner tier on private hubs and its web contracts.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "auth_hub/desktop_auth_hub.hpp"
#include "lan_test_fleet/self_test_checks.hpp"
#include "learner_workflow/self_test_probe.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_companion_ffi/companion.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace crypto = sorvik_cv::auth_crypto;
namespace {

constexpr std::string_view kProbePassword = "MossyLanterns#7351!";
constexpr std::string_view kWrongPassword = "FalseEntryKey#8462!";
constexpr std::string_view kProbeSalt = "SorvikProbeSalt!";
constexpr std::uint32_t kProbeIterations = 210'000;
constexpr std::string_view kProbeLocale = "ja-JP";
// Never resolves (reserved top-level name); none of the probe's calls sends.
constexpr std::string_view kUnreachableCloud = "https://selftest.invalid";
constexpr std::string_view kDeviceLabel = "SelfTest-Mac";
constexpr const char* kPrefsDirName = "lab-sessions";
constexpr const char* kAccountDirName = "cloud";

constexpr const char* kAccountPassText =
    "Verified PBKDF2-HMAC-SHA256 (210k iters), SHA-256 session token hash, EN/VI + ja-JP BCP-47 "
    "catalog, 0600 ui-preferences.json/auth-session.json, zero raw token leaks, and offline "
    "logout revocation queue";
constexpr const char* kLearnerTierPassText =
    "Verified DesktopAuthHub learnerComplexity default='simple', invalid 'pro' rejection, 0600 "
    "advanced<->simple reload round-trip, learner & tester workflow transitions, companion "
    "pairing-link library probe, and Vizu Riride/Leafmark/i18n v2.9 tier web-UI contracts";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool json_is_flag(const Json& doc, const char* key, bool value) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>() == value;
}

bool json_is_text(const Json& doc, const char* key, std::string_view value) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool json_is_count(const Json& doc, const char* key, std::uint64_t value) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == value;
}

// A text field as shown in a failure text; anything else shows empty.
std::string json_text(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string json_flag(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() ? (it->get<bool>() ? "true" : "false") : "null";
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string status_text(const Json& status) {
  return dump_json(status);
}

struct AccountDirs {
  fs::path prefs;
  fs::path account;
};

std::expected<AccountDirs, std::string> create_account_dirs(const fs::path& dir) {
  AccountDirs dirs{dir / kPrefsDirName, dir / kAccountDirName};
  std::error_code ec;
  fs::create_directories(dirs.prefs, ec);
  if (ec)
    return std::unexpected(
        account_probe_failure_text(AccountProbeStep::create_sessions_dir, ec.message()));
  fs::create_directories(dirs.account, ec);
  if (ec)
    return std::unexpected(
        account_probe_failure_text(AccountProbeStep::create_cloud_dir, ec.message()));
  return dirs;
}

std::unique_ptr<DesktopAuthHub> private_hub(const AccountDirs& dirs, std::string_view install_id) {
  return std::make_unique<DesktopAuthHub>(dirs.prefs, dirs.account, kUnreachableCloud, install_id,
                                          kDeviceLabel);
}

PublicAuthUser probe_user(std::uint64_t now_ms) {
  return PublicAuthUser{.user_id = "usr_selftest_16",
                        .email = "selftest.learner@example.invalid",
                        .display_name = "SelfTest Learner",
                        .preferred_locale = "vi",
                        .role = "learner",
                        .created_at_ms = now_ms,
                        .last_login_at_ms = now_ms};
}

std::optional<std::string> password_and_token_fault() {
  if (auto valid = crypto::validate_password(kProbePassword); !valid)
    return valid.error().message();
  const auto key =
      crypto::pbkdf2_hmac_sha256(bytes_of(kProbePassword), bytes_of(kProbeSalt), kProbeIterations);
  const std::string stored =
      fmt::format("$pbkdf2-sha256$i={}${}${}", kProbeIterations,
                  crypto::hex_encode(bytes_of(kProbeSalt)), crypto::hex_encode(key));
  if (!crypto::verify_password_pbkdf2(kProbePassword, stored))
    return "verify_password_pbkdf2 rejected matching password";
  if (crypto::verify_password_pbkdf2(kWrongPassword, stored))
    return "verify_password_pbkdf2 accepted wrong password";

  const std::string hash = crypto::hash_session_token(kProbeSessionToken);
  const bool lower_hex = hash.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (hash.size() != 64 || !lower_hex || contains(hash, kProbeSessionToken))
    return fmt::format("invalid session token hash format: len={}", hash.size());
  return std::nullopt;
}

std::optional<std::string> locale_catalog_fault() {
  bool has_default_en = false;
  bool has_vi = false;
  for (const crypto::UiLocaleDescriptor& locale : crypto::supported_ui_locales_catalog()) {
    if (locale.code == "en" && locale.is_default) has_default_en = true;
    if (locale.code == "vi") has_vi = true;
  }
  if (!has_default_en || !has_vi)
    return "supported_ui_locales_catalog missing required 'en' or 'vi'";
  auto canonical = crypto::validate_bcp47_locale(kProbeLocale);
  if (!canonical) return canonical.error().message();
  if (canonical->empty()) return "validate_bcp47_locale('ja-JP') returned empty string";
  return locale_fallback_fault(crypto::resolve_supported_ui_locale(kProbeLocale));
}

}  // namespace

std::optional<std::string> locale_fallback_fault(std::string_view resolved_ja_jp) {
  if (resolved_ja_jp == "en") return std::nullopt;
  return "resolve_supported_ui_locale('ja-JP') should fall back to default 'en'";
}

std::optional<std::string> seeded_status_fault(const Json& status) {
  const std::string text = status_text(status);
  const bool signed_in = json_is_flag(status, "signedIn", true) &&
                         json_is_flag(status, "hasStoredSession", true) &&
                         json_is_text(status, "authState", "online_verified");
  if (signed_in && !contains(text, kProbeSessionToken) && !contains(text, "sessionToken") &&
      !contains(text, "tokenForRevoke"))
    return std::nullopt;
  return "AuthStatusPayload signed-in check failed or leaked raw token";
}

std::optional<std::string> post_logout_status_fault(const Json& status) {
  const std::string text = status_text(status);
  const bool signed_out = json_is_flag(status, "signedIn", false) &&
                          json_is_flag(status, "hasStoredSession", false) &&
                          json_is_text(status, "authState", "signed_out") &&
                          json_is_count(status, "pendingRevocationsCount", 1);
  if (signed_out && !contains(text, kProbeSessionToken) && !contains(text, "tokenForRevoke"))
    return std::nullopt;
  return "offline logout revocation queue check failed or leaked raw token";
}

std::optional<std::string> reloaded_account_fault(const Json& status, const Json& i18n) {
  if (json_is_text(i18n, "activeLocale", "vi") &&
      json_is_flag(i18n, "isExplicitPreference", true) &&
      json_is_count(status, "pendingRevocationsCount", 1) &&
      json_is_flag(status, "signedIn", false) && json_is_flag(status, "hasStoredSession", false))
    return std::nullopt;
  return "reloaded DesktopAuthHub state did not persist locale and pending revocation";
}

std::optional<std::string> private_file_fault(const fs::path& file,
                                              std::optional<std::string_view> missing_text) {
  const std::string name = file.filename().string();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const int error = errno;
    if (missing_text && error == ENOENT) return std::string(*missing_text);
    return fmt::format("stat {}: {}", name, std::strerror(error));
  }
  if (missing_text && !S_ISREG(st.st_mode)) return std::string(*missing_text);
  const unsigned bits = st.st_mode & 0777;
  if (bits != 0600) return fmt::format("expected 0600 permissions on {}, got {:04o}", name, bits);
  return std::nullopt;
}

ProbeOutcome AccountSelfTestProbe::run(const fs::path& dir) {
  if (auto fault = password_and_token_fault()) return std::unexpected(std::move(*fault));
  if (auto fault = locale_catalog_fault()) return std::unexpected(std::move(*fault));
  auto dirs = create_account_dirs(dir);
  if (!dirs) return std::unexpected(std::move(dirs.error()));

  constexpr std::string_view kInstallId = "inst_selftest_auth_16";
  auto hub = private_hub(*dirs, kInstallId);
  const I18nStatusPayload fresh = hub->i18n_status();
  if (fresh.active_locale != "en" || fresh.is_explicit_preference)
    return std::unexpected(
        "expected default active_locale == 'en' and is_explicit_preference == false");

  auto local = hub->set_ui_locale_local_only();
  if (!local)
    return std::unexpected(
        account_probe_failure_text(AccountProbeStep::set_locale_vi, local.error().message));
  if (local->active_locale != "vi" || !local->is_explicit_preference)
    return std::unexpected(
        fmt::format("expected active_locale 'vi' and is_explicit_preference == true, got '{}' ({})",
                    local->active_locale, local->is_explicit_preference));
  if (auto fault = private_file_fault(hub->ui_prefs_path(),
                                      "ui-preferences.json missing after locale update"))
    return std::unexpected(std::move(*fault));

  auto seeded = hub->seed_local_session_for_probe(ProbeSessionKey(), probe_user(hub->now_ms()));
  if (!seeded) return std::unexpected(seeded.error().message());
  if (auto fault = private_file_fault(hub->auth_state_path(), std::nullopt))
    return std::unexpected(std::move(*fault));
  if (auto fault = seeded_status_fault(Json(*seeded))) return std::unexpected(std::move(*fault));

  auto signed_out = hub->logout_queued_offline(false);
  if (!signed_out)
    return std::unexpected(
        account_probe_failure_text(AccountProbeStep::logout_offline, signed_out.error().message));
  if (auto fault = post_logout_status_fault(Json(*signed_out)))
    return std::unexpected(std::move(*fault));
  hub.reset();

  auto reloaded = private_hub(*dirs, kInstallId);
  if (auto fault = reloaded_account_fault(Json(reloaded->status()), Json(reloaded->i18n_status())))
    return std::unexpected(std::move(*fault));
  return kAccountPassText;
}

std::optional<std::string> default_tier_fault(const Json& status, const Json& i18n) {
  if (json_is_text(status, "learnerComplexity", "simple") &&
      json_is_text(i18n, "learnerComplexity", "simple") &&
      json_is_flag(i18n, "isExplicitPreference", false))
    return std::nullopt;
  return fmt::format(
      "expected default learner_complexity == 'simple' and is_explicit_preference == false, got "
      "status='{}' i18n='{}' explicit={}",
      json_text(status, "learnerComplexity"), json_text(i18n, "learnerComplexity"),
      json_flag(i18n, "isExplicitPreference"));
}

std::optional<std::string> pro_rejection_fault(bool accepted, std::string_view complexity_after) {
  if (accepted) return "set_learner_complexity('pro') must be rejected";
  if (complexity_after != "simple") return "invalid learner_complexity mutated in-memory state";
  return std::nullopt;
}

std::optional<std::string> advanced_tier_fault(const Json& i18n) {
  if (json_is_text(i18n, "learnerComplexity", "advanced") &&
      json_is_text(i18n, "activeLocale", "en") && json_is_flag(i18n, "isExplicitPreference", false))
    return std::nullopt;
  return fmt::format(
      "set_learner_complexity('advanced') unexpected state: complexity='{}' locale='{}' "
      "explicit={}",
      json_text(i18n, "learnerComplexity"), json_text(i18n, "activeLocale"),
      json_flag(i18n, "isExplicitPreference"));
}

ProbeOutcome run_learner_tier_probe(const fs::path& dir, const fs::path& engine_root) {
  auto dirs = create_account_dirs(dir);
  if (!dirs) return std::unexpected(std::move(dirs.error()));
  constexpr std::string_view kInstallId = "inst_selftest_tier_19";

  auto hub = private_hub(*dirs, kInstallId);
  if (auto fault = default_tier_fault(Json(hub->status()), Json(hub->i18n_status())))
    return std::unexpected(std::move(*fault));
  const bool pro_accepted = hub->set_learner_complexity("pro").has_value();
  if (auto fault = pro_rejection_fault(pro_accepted, hub->learner_complexity()))
    return std::unexpected(std::move(*fault));
  auto advanced = hub->set_learner_complexity("advanced");
  if (!advanced)
    return std::unexpected(learner_complexity_failure_text(true, advanced.error().message));
  if (auto fault = advanced_tier_fault(Json(*advanced))) return std::unexpected(std::move(*fault));
  if (auto fault = private_file_fault(hub->ui_prefs_path(),
                                      "ui-preferences.json missing after learnerComplexity update"))
    return std::unexpected(std::move(*fault));
  hub.reset();

  hub = private_hub(*dirs, kInstallId);
  if (hub->learner_complexity() != "advanced" || hub->status().learner_complexity != "advanced" ||
      hub->i18n_status().is_explicit_preference)
    return std::unexpected(
        "reloaded DesktopAuthHub did not preserve learnerComplexity='advanced' without "
        "disturbing locale");
  auto simple = hub->set_learner_complexity("simple");
  if (!simple)
    return std::unexpected(learner_complexity_failure_text(false, simple.error().message));
  if (simple->learner_complexity != "simple")
    return std::unexpected(
        fmt::format("expected learner_complexity='simple' after toggle back, got '{}'",
                    simple->learner_complexity));
  hub.reset();

  hub = private_hub(*dirs, kInstallId);
  if (hub->learner_complexity() != "simple" || hub->status().learner_complexity != "simple")
    return std::unexpected("reloaded DesktopAuthHub did not preserve learnerComplexity='simple'");
  hub.reset();

  if (auto fault =
          check_web_asset_set(web_asset_folder(engine_root), learner_tier_web_markers(), "v2.9"))
    return std::unexpected(std::move(*fault));
  if (auto workflow = learner_workflow::run_self_test_probe(); !workflow)
    return std::unexpected(workflow.error().message());
  if (!companion::run_self_test_probe())
    return std::unexpected("sorvik_companion_ffi::run_self_test_probe returned false");
  return kLearnerTierPassText;
}

}  // namespace sorvik::lab
