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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "auth_hub/auth_errors.hpp"
#include "auth_hub/auth_state.hpp"
#include "auth_hub/auth_status.hpp"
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
inline constexpr const char* kProbeSessionToken = "sorvik_probe_session_token_0000000000000";
inline constexpr const char* kProbeSessionId = "sess_local_probe";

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

using AuthStatusResult = std::expected<AuthStatusPayload, AuthHubHttpError>;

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
  Result<AuthStatusPayload> seed_local_session_for_probe(const PublicAuthUser& user);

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
