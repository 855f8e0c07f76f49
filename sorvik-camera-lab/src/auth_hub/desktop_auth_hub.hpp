#pragma once
// The account hub: the local cache of the learner's session with the
// cloud-account service, the queue of sign-outs still to reach it, and the
// learner's UI preferences, all under one mutex.
//
// Lock order: upkeep_gate, locale_sync_gate, cloud_mutation_gate, then the
// mutex. No cloud request is made while cloud_mutation_gate or the mutex is
// held. Every state change copies the state, writes the copy and installs it
// only when the write succeeded. Operations block (files, network): call them
// from the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "auth_hub/auth_errors.hpp"
#include "auth_hub/auth_state.hpp"
#include "auth_hub/auth_status.hpp"
#include "auth_hub/i18n_status.hpp"
#include "offline_sync/cloud_client.hpp"
#include "server/gate.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

inline constexpr const char* kDefaultInstallId = "inst_unknown";
inline constexpr const char* kDefaultDeviceLabel = "Kavrano Sorvik Vare";
inline constexpr std::uint64_t kAuthRequestTimeoutSec = 12;
inline constexpr std::uint64_t kAuthShortRequestTimeoutSec = 5;
inline constexpr std::size_t kRevocationBatchSize = 8;
inline constexpr std::size_t kDisplayNameMaxChars = 80;
// The self-tests' probe session: never issued by the service.
inline constexpr const char* kProbeSessionToken = "tkn_dryprobe_big_hidden_e91c0a4d7b35f628";
inline constexpr const char* kProbeSessionId = "abdj_rxgykuig_48";

// Opens seed_local_session_for_probe. Only the account self-test (which seeds
// hubs it built itself over scratch folders) and the hub's own tests can make
// one, so no route and no path of the live hub can store the probe session.
class ProbeSessionKey {
  ProbeSessionKey() = default;
  friend class AccountSelfTestProbe;
  friend struct ProbeSessionKeyForTests;
};

struct AuthHubInner {
  StoredAuthState auth;
  StoredUiPreferences ui;
  std::uint64_t revision = 0;
};

// A sign-out's revocation while it is being delivered; in memory only.
struct DetachedRevocation {
  std::string revocation_id;
  std::string token_hash;  // lowercase SHA-256 hex of the token
  std::string token;
  bool all_devices = false;
};

struct DetachOutcome {
  std::optional<DetachedRevocation> revocation;
  AuthStatusPayload status;
};

struct AuthRegisterRequest {
  std::string email;
  std::string password;
  std::optional<std::string> display_name;
  std::optional<std::string> preferred_locale;

  static constexpr const char* json_name = "AuthRegisterRequest";
  static constexpr auto json_fields() {
    using R = AuthRegisterRequest;
    return std::tuple{json_field_default("email", &R::email),
                      json_field_default("password", &R::password),
                      json_field("displayName", &R::display_name),
                      json_field_alias("preferredLocale", "locale", &R::preferred_locale)};
  }
};

struct AuthLoginRequest {
  std::string email;
  std::string password;

  static constexpr const char* json_name = "AuthLoginRequest";
  static constexpr auto json_fields() {
    using R = AuthLoginRequest;
    return std::tuple{json_field_default("email", &R::email),
                      json_field_default("password", &R::password)};
  }
};

struct AuthLogoutRequest {
  bool all_devices = false;

  static constexpr const char* json_name = "AuthLogoutRequest";
  static constexpr auto json_fields() {
    return std::tuple{json_field_default("allDevices", &AuthLogoutRequest::all_devices)};
  }
};

// The service's base address at start-up: the environment's when it leaves
// text after trimming blanks and trailing "/", else the cloud configuration's,
// else the built-in one.
std::string resolve_auth_hub_base_url(std::optional<std::string_view> env_value,
                                      std::optional<std::string_view> cloud_config_url);
// "<node label> (<processor model>)", or the node label alone without a model.
std::string auth_device_label(std::string_view node_label, std::string_view cpu_model);

struct I18nSetLocaleRequest {
  std::string locale;

  static constexpr const char* json_name = "I18nSetLocaleRequest";
  static constexpr auto json_fields() {
    return std::tuple{
        json_field_default_alias("locale", "preferredLocale", &I18nSetLocaleRequest::locale)};
  }
};

using AuthStatusResult = std::expected<AuthStatusPayload, AuthHubHttpError>;
using I18nStatusResult = std::expected<I18nStatusPayload, AuthHubHttpError>;

struct LocaleStoreOutcome {
  I18nStatusPayload payload;
  bool queued = false;  // a pending locale sync was stored with the choice
};

// Replaces one state file; a test may set a failing one.
using AuthStateWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;

class DesktopAuthHub {
 public:
  // Loads and sanitises both files; never fails and creates nothing. An
  // unreadable file is left in place and kept aside before the first write
  // replaces it.
  DesktopAuthHub(const std::filesystem::path& prefs_dir, const std::filesystem::path& account_dir,
                 std::string_view cloud_base_url, std::string_view install_id,
                 std::string_view device_label,
                 std::shared_ptr<const Clock> clock = system_clock());

  DesktopAuthHub(const DesktopAuthHub&) = delete;
  DesktopAuthHub& operator=(const DesktopAuthHub&) = delete;

  const std::filesystem::path& ui_prefs_path() const { return ui_prefs_path_; }
  const std::filesystem::path& auth_state_path() const { return auth_state_path_; }
  const std::string& cloud_base_url() const { return cloud_base_url_; }
  const std::string& install_id() const { return install_id_; }
  const std::string& device_label() const { return device_label_; }

  Gate& upkeep_gate() { return upkeep_gate_; }
  Gate& locale_sync_gate() { return locale_sync_gate_; }
  Gate& cloud_mutation_gate() { return cloud_mutation_gate_; }

  // Runs `f` on the locked state.
  template <typename F>
  decltype(auto) with_inner(F&& f) {
    std::lock_guard lock(inner_mutex_);
    return f(inner_);
  }
  AuthHubInner snapshot() const;

  // Tests only: the writer behind both persist functions.
  void set_writer_for_testing(AuthStateWriter writer) { writer_ = std::move(writer); }

  // Write one file; called with the mutex held (through with_inner).
  Status persist_auth_state_locked(const StoredAuthState& state);
  Status persist_ui_prefs_locked(const StoredUiPreferences& prefs);

  std::uint64_t now_ms() const { return unix_ms_or_zero(*clock_); }

  AuthStatusPayload build_status_from_inner(const AuthHubInner& inner, std::uint64_t now_ms) const;
  AuthStatusPayload status() const;

  // Signs out here at once and queues the revocation of the session's token.
  std::expected<DetachOutcome, AuthHubHttpError> detach_session_and_queue_revocation_sync(
      bool all_devices);
  // The same, leaving the delivery to the upkeep.
  AuthStatusResult logout_queued_offline(bool all_devices);
  // Marks the cached session as verified offline with `reason` as its error,
  // unless a given token no longer is the stored one.
  AuthStatusPayload apply_offline_verify_fallback_for_token(std::optional<std::string_view> token,
                                                            std::uint64_t now_ms,
                                                            std::string_view reason);
  // One pass over the revocation queue: at most 8 entries sent, fewest
  // attempts first. Skipped while another upkeep step runs.
  void drain_pending_revocations(const CloudTransport& transport);
  // Self-tests only: a local probe session for `user`.
  Result<AuthStatusPayload> seed_local_session_for_probe(ProbeSessionKey key,
                                                         const PublicAuthUser& user);

  // One request below the base address; any HTTP status is a result.
  Result<CloudHttpJsonResponse> send_cloud_json(std::string_view method, std::string_view path,
                                                std::optional<std::string_view> bearer_token,
                                                const std::optional<Json>& body,
                                                std::uint64_t timeout_sec,
                                                const CloudTransport& transport) const;

  AuthStatusResult register_account(const AuthRegisterRequest& request, bool simulate_offline,
                                    const CloudTransport& transport);
  AuthStatusResult login(const AuthLoginRequest& request, bool simulate_offline,
                         const CloudTransport& transport);
  AuthStatusResult logout(bool all_devices, bool simulate_offline, const CloudTransport& transport);

  // ---- session verification ----
  // Checks the stored session with the service; the request runs without
  // any lock, and a session changed meanwhile makes its outcome a no-op.
  AuthStatusPayload verify_remote_session(const CloudTransport& transport);
  // The simulated-offline answer of a check: the cached session kept.
  AuthStatusPayload mark_verify_offline_grace();
  // Upkeep step: a check when the status says one is due.
  void verify_remote_session_if_due(const CloudTransport& transport);

  // ---- UI language ----
  I18nStatusPayload build_i18n_from_inner(const AuthHubInner& inner, std::uint64_t now_ms) const;
  I18nStatusPayload i18n_status() const;
  // Stores a language choice (and the given, already normalised,
  // preferences in the same record), queueing its sync to the account
  // while a session is stored.
  std::expected<LocaleStoreOutcome, AuthHubHttpError> persist_ui_locale_local_sync(
      std::string_view locale, const std::optional<std::string>& learner_complexity,
      const std::optional<std::string>& speech_overlap_policy);
  I18nStatusResult set_ui_locale(std::string_view locale, const CloudTransport& transport);
  // Self-tests only: "vi" stored locally, no push.
  I18nStatusResult set_ui_locale_local_only();
  // Pushes the latest pending choice; true when an acknowledgement was stored.
  bool sync_latest_pending_locale_to_cloud(const CloudTransport& transport);
  // Upkeep step: the push, when a choice for the session's user waits.
  void drain_pending_locale_sync(const CloudTransport& transport);

  // ---- learner preferences ----
  std::string learner_complexity() const;
  std::string speech_overlap_policy() const;
  I18nStatusResult set_learner_complexity(std::string_view text);
  I18nStatusResult persist_local_ui_flags_sync(
      const std::optional<std::string>& learner_complexity,
      const std::optional<std::string>& speech_overlap_policy);
  I18nStatusResult set_ui_preferences_with_speech_policy(
      const std::optional<std::string>& locale,
      const std::optional<std::string>& learner_complexity,
      const std::optional<std::string>& speech_overlap_policy, bool allow_push,
      const CloudTransport& transport);

 private:
  // Writes `next` and installs it; on failure nothing changes.
  Status commit_auth_locked(const StoredAuthState& next);
  std::expected<std::pair<StoredAuthSession, std::uint64_t>, AuthHubHttpError> request_session(
      std::string_view path, const Json& body, std::string_view non_json_message,
      const CloudTransport& transport);
  AuthStatusResult store_new_session(const StoredAuthSession& session, std::uint64_t now_ms,
                                     std::string_view source);

  std::filesystem::path ui_prefs_path_;
  std::filesystem::path auth_state_path_;
  std::string cloud_base_url_;
  std::string install_id_;
  std::string device_label_;
  std::shared_ptr<const Clock> clock_;
  AuthStateWriter writer_ = auth_hub::write_atomic_0600;

  mutable std::mutex inner_mutex_;
  AuthHubInner inner_;
  // An unreadable file found at loading, still to be kept aside.
  bool auth_file_to_set_aside_ = false;
  bool ui_file_to_set_aside_ = false;

  Gate cloud_mutation_gate_;
  Gate upkeep_gate_;
  Gate locale_sync_gate_;
};

}  // namespace sorvik::lab
