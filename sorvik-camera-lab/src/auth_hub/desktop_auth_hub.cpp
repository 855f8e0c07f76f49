#include "auth_hub/desktop_auth_hub.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "auth_hub/auth_cloud.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace crypto = sorvik_cv::auth_crypto;
namespace {

constexpr std::uint64_t kProbeSessionLifetimeMs = 3'600'000;

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Only a regular file holds data worth keeping aside; a folder or a link in
// its place simply makes the writes fail.
bool is_regular_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file's record; nothing when missing; `unreadable` set when present
// but not readable as the record.
template <typename T, typename Reader>
std::optional<T> load_state_file(const fs::path& path, Reader reader, bool& unreadable) {
  unreadable = false;
  if (!entry_exists(path)) return std::nullopt;
  auto text = read_file_bounded(path, kAuthStateFileMaxBytes);
  auto record = text ? reader(*text) : Result<T>(std::unexpected(text.error()));
  if (!record) {
    unreadable = is_regular_entry(path);
    return std::nullopt;
  }
  return std::move(*record);
}

// Moves an unreadable file found at loading out of the way of the first
// write, so what it held is never replaced unseen.
Status set_aside_once(bool& pending, const fs::path& path) {
  if (!pending) return {};
  if (!is_regular_entry(path)) {
    pending = false;
    return {};
  }
  auto aside = set_aside_file(path);
  if (!aside) return fail(sanitize_single_line(aside.error().chain(), kAuthWriteErrorMaxChars));
  (void)::chmod(aside->c_str(), 0600);
  pending = false;
  return {};
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The identity of a queue entry outside the file: its id and token digest.
bool same_identity(const PendingRevocation& entry, std::string_view revocation_id,
                   std::string_view token_hash) {
  return entry.revocation_id == revocation_id &&
         constant_time_equal(crypto::hash_session_token(entry.token_for_revoke), token_hash);
}

AuthHubHttpError offline_refusal(std::string_view action) {
  return AuthHubHttpError(
      503, "offline_simulated",
      "Simulated offline mode is enabled; disable it to " + std::string(action) + " online.");
}

AuthHubHttpError not_configured() {
  return AuthHubHttpError(503, "cloud_not_configured", "Derad Oro URL is not configured.");
}

}  // namespace

std::string resolve_auth_hub_base_url(std::optional<std::string_view> env_value,
                                      std::optional<std::string_view> cloud_config_url) {
  for (const auto& candidate : {env_value, cloud_config_url}) {
    if (!candidate) continue;
    std::string url = without_trailing_slashes(trim_unicode(*candidate));
    if (!url.empty()) return url;
  }
  return kBuiltInCloudHubBaseUrl;
}

std::string auth_device_label(std::string_view node_label, std::string_view cpu_model) {
  const std::string_view model = trim_unicode(cpu_model);
  if (model.empty()) return std::string(node_label);
  return std::string(node_label) + " (" + std::string(model) + ")";
}

DesktopAuthHub::DesktopAuthHub(const fs::path& prefs_dir, const fs::path& account_dir,
                               std::string_view cloud_base_url, std::string_view install_id,
                               std::string_view device_label, std::shared_ptr<const Clock> clock)
    : ui_prefs_path_(prefs_dir / kUiPreferencesFileName),
      auth_state_path_(account_dir / kAuthSessionFileName),
      cloud_base_url_(without_trailing_slashes(trim_unicode(cloud_base_url))),
      install_id_(sanitize_single_line(install_id, 96)),
      device_label_(sanitize_single_line(device_label, 96)),
      clock_(std::move(clock)) {
  // A writer killed mid-write leaves its temporary behind, tokens and all.
  for (const fs::path* target : {&ui_prefs_path_, &auth_state_path_})
    remove_stale_named_temps(target->parent_path(), "." + target->filename().string() + ".tmp.",
                             kStaleAtomicTempAge);
  if (install_id_.empty()) install_id_ = kDefaultInstallId;
  if (device_label_.empty()) device_label_ = kDefaultDeviceLabel;
  const std::uint64_t now = now_ms();

  inner_.ui = load_state_file<StoredUiPreferences>(ui_prefs_path_, read_ui_preferences,
                                                   ui_file_to_set_aside_)
                  .value_or(StoredUiPreferences{});
  StoredAuthState& auth = inner_.auth;
  auth =
      load_state_file<StoredAuthState>(auth_state_path_, read_auth_state, auth_file_to_set_aside_)
          .value_or(StoredAuthState{});
  if (auth.active_session && trim_unicode(auth.active_session->session_token).empty())
    auth.active_session.reset();
  else if (auth.active_session)
    auth.active_session->user.preferred_locale =
        crypto::resolve_supported_ui_locale(auth.active_session->user.preferred_locale);
  auth.prune_pending_revocations(now);
  auth.sanitize_pending_locale_sync();
  if (auth.last_error) {
    auth.last_error = sanitize_single_line(*auth.last_error, kLastErrorMaxChars);
    if (auth.last_error->empty()) auth.last_error.reset();
  }

  // A language choice still waiting for the account wins over an older local one.
  const auto& pending = auth.pending_locale_sync;
  if (auth.active_session && pending && pending->user_id == auth.active_session->user.user_id &&
      inner_.ui.updated_at_ms < pending->updated_at_ms) {
    StoredUiPreferences recovered = inner_.ui;
    recovered.locale = crypto::resolve_supported_ui_locale(pending->locale);
    recovered.source = "pending_locale_recovery";
    recovered.explicit_preference = true;
    recovered.updated_at_ms = pending->updated_at_ms;
    recovered.learner_complexity =
        auth_hub::learner_complexity_or_default(recovered.learner_complexity);
    recovered.speech_overlap_policy =
        auth_hub::speech_overlap_policy_or_default(recovered.speech_overlap_policy);
    (void)persist_ui_prefs_locked(recovered);
    inner_.ui = std::move(recovered);
  }
}

AuthHubInner DesktopAuthHub::snapshot() const {
  std::lock_guard lock(inner_mutex_);
  return inner_;
}

Status DesktopAuthHub::persist_auth_state_locked(const StoredAuthState& state) {
  SORVIK_TRY_STATUS(set_aside_once(auth_file_to_set_aside_, auth_state_path_));
  return writer_(auth_state_path_, serialize_auth_state(state));
}

Status DesktopAuthHub::persist_ui_prefs_locked(const StoredUiPreferences& prefs) {
  SORVIK_TRY_STATUS(set_aside_once(ui_file_to_set_aside_, ui_prefs_path_));
  return writer_(ui_prefs_path_, serialize_ui_preferences(prefs));
}

Status DesktopAuthHub::commit_auth_locked(const StoredAuthState& next) {
  SORVIK_TRY_STATUS(persist_auth_state_locked(next));
  inner_.auth = next;
  return {};
}

AuthStatusPayload DesktopAuthHub::build_status_from_inner(const AuthHubInner& inner,
                                                          std::uint64_t now) const {
  return build_auth_status(inner.auth, inner.ui, cloud_base_url_, now);
}

AuthStatusPayload DesktopAuthHub::status() const {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(inner_mutex_);
  return build_status_from_inner(inner_, now);
}

std::expected<DetachOutcome, AuthHubHttpError>
DesktopAuthHub::detach_session_and_queue_revocation_sync(bool all_devices) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(inner_mutex_);
  StoredAuthState next = inner_.auth;
  std::optional<StoredAuthSession> session = std::exchange(next.active_session, std::nullopt);
  next.pending_locale_sync.reset();
  std::optional<DetachedRevocation> detached;
  const std::string_view token =
      session ? trim_unicode(session->session_token) : std::string_view();
  if (!token.empty()) {
    const PendingRevocation entry =
        next.pending_revocations[next.queue_revocation(token, all_devices, now)];
    detached = DetachedRevocation{.revocation_id = entry.revocation_id,
                                  .token_hash = crypto::hash_session_token(token),
                                  .token = std::string(token),
                                  .all_devices = entry.all_devices};
  } else if (!session) {
    next.prune_pending_revocations(now);
  }
  next.last_error.reset();
  next.updated_at_ms = now;
  if (auto committed = commit_auth_locked(next); !committed)
    return std::unexpected(
        AuthHubHttpError(500, "persistence_error",
                         "Failed to persist logout state: " + committed.error().message()));
  return DetachOutcome{std::move(detached), build_status_from_inner(inner_, now)};
}

AuthStatusResult DesktopAuthHub::logout_queued_offline(bool all_devices) {
  auto outcome = detach_session_and_queue_revocation_sync(all_devices);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->status);
}

AuthStatusPayload DesktopAuthHub::apply_offline_verify_fallback_for_token(
    std::optional<std::string_view> token, std::uint64_t now, std::string_view reason) {
  std::lock_guard lock(inner_mutex_);
  const auto& session = inner_.auth.active_session;
  if (session && (!token || constant_time_equal(*token, session->session_token))) {
    const std::string message = sanitize_single_line(reason, kLastErrorMaxChars);
    if (!session->last_verify_failed_offline || inner_.auth.last_error != message) {
      StoredAuthState next = inner_.auth;
      next.active_session->last_verify_failed_offline = true;
      next.last_error = message;
      next.updated_at_ms = now;
      (void)commit_auth_locked(next);
    }
  }
  return build_status_from_inner(inner_, now);
}

void DesktopAuthHub::drain_pending_revocations(const CloudTransport& transport) {
  auto upkeep = upkeep_gate_.try_enter();
  if (!upkeep) return;
  std::vector<PendingRevocation> batch;
  {
    Gate::Hold gate = cloud_mutation_gate_.enter();
    std::lock_guard lock(inner_mutex_);
    const std::uint64_t now = now_ms();
    StoredAuthState next = inner_.auth;
    const bool blank_id = std::ranges::any_of(
        next.pending_revocations,
        [](const PendingRevocation& r) { return trim_unicode(r.revocation_id).empty(); });
    const std::size_t before = next.pending_revocations.size();
    next.prune_pending_revocations(now);
    if (blank_id || next.pending_revocations.size() != before) {
      next.updated_at_ms = now;
      (void)commit_auth_locked(next);
    }
    batch = inner_.auth.pending_revocations;
    std::ranges::stable_sort(batch, [](const PendingRevocation& a, const PendingRevocation& b) {
      return std::tie(a.attempts, a.queued_at_ms) < std::tie(b.attempts, b.queued_at_ms);
    });
    if (batch.size() > kRevocationBatchSize) batch.resize(kRevocationBatchSize);
  }
  if (batch.empty() || cloud_base_url_.empty()) return;

  struct Identity {
    std::string revocation_id;
    std::string token_hash;
  };
  std::vector<Identity> completed, failed;
  for (const PendingRevocation& entry : batch) {
    Identity id{entry.revocation_id, crypto::hash_session_token(entry.token_for_revoke)};
    auto reply = send_cloud_json("POST", "/api/v1/auth/logout", entry.token_for_revoke,
                                 Json{{"allDevices", entry.all_devices}},
                                 kAuthShortRequestTimeoutSec, transport);
    const bool done = reply && (is_success(reply->status) || reply->status == 401);
    (done ? completed : failed).push_back(std::move(id));
  }

  Gate::Hold gate = cloud_mutation_gate_.enter();
  std::lock_guard lock(inner_mutex_);
  const std::uint64_t now = now_ms();
  StoredAuthState next = inner_.auth;
  auto& queue = next.pending_revocations;
  for (const Identity& id : completed)
    std::erase_if(queue, [&](const PendingRevocation& r) {
      return same_identity(r, id.revocation_id, id.token_hash);
    });
  for (const Identity& id : failed) {
    auto it = std::ranges::find_if(queue, [&](const PendingRevocation& r) {
      return same_identity(r, id.revocation_id, id.token_hash);
    });
    if (it != queue.end()) it->attempts = saturating_add(it->attempts, 1u);
  }
  next.prune_pending_revocations(now);
  if (queue.empty() && !next.active_session) next.last_error.reset();
  next.updated_at_ms = now;
  (void)commit_auth_locked(next);
}

Result<AuthStatusPayload> DesktopAuthHub::seed_local_session_for_probe(ProbeSessionKey /*key*/,
                                                                       const PublicAuthUser& user) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(inner_mutex_);
  StoredAuthState next = inner_.auth;
  next.active_session = StoredAuthSession{.session_token = kProbeSessionToken,
                                          .session_id = kProbeSessionId,
                                          .expires_at_ms = now + kProbeSessionLifetimeMs,
                                          .last_verified_at_ms = now,
                                          .last_verify_failed_offline = false,
                                          .user = user};
  next.pending_locale_sync.reset();
  next.last_error.reset();
  next.updated_at_ms = now;
  SORVIK_TRY_STATUS(commit_auth_locked(next));
  inner_.revision = saturating_add(inner_.revision, std::uint64_t{1});
  return build_status_from_inner(inner_, now);
}

Result<CloudHttpJsonResponse> DesktopAuthHub::send_cloud_json(
    std::string_view method, std::string_view path, std::optional<std::string_view> bearer_token,
    const std::optional<Json>& body, std::uint64_t timeout_sec,
    const CloudTransport& transport) const {
  const std::string base = without_trailing_slashes(trim_unicode(cloud_base_url_));
  if (base.empty()) return fail("Derad Oro URL is not configured");
  return request_cloud_hub_json(method, base + std::string(path), bearer_token, body, timeout_sec,
                                transport);
}

std::expected<std::pair<StoredAuthSession, std::uint64_t>, AuthHubHttpError>
DesktopAuthHub::request_session(std::string_view path, const Json& body,
                                std::string_view non_json_message,
                                const CloudTransport& transport) {
  auto reply = send_cloud_json("POST", path, std::nullopt, body, kAuthRequestTimeoutSec, transport);
  const std::uint64_t now = now_ms();
  if (!reply)
    return std::unexpected(AuthHubHttpError(503, "cloud_unreachable", reply.error().message()));
  if (!is_success(reply->status)) return std::unexpected(auth_hub::map_cloud_http_error(*reply));
  if (!reply->json)
    return std::unexpected(AuthHubHttpError(503, "invalid_cloud_response", non_json_message));
  auto session = auth_hub::parse_auth_session_response(*reply->json, now);
  if (!session)
    return std::unexpected(
        AuthHubHttpError(503, "invalid_cloud_response", session.error().message()));
  return std::pair{std::move(*session), now};
}

AuthStatusResult DesktopAuthHub::register_account(const AuthRegisterRequest& request,
                                                  bool simulate_offline,
                                                  const CloudTransport& transport) {
  if (simulate_offline) return std::unexpected(offline_refusal("register"));
  auto email = crypto::normalize_and_validate_email(request.email);
  if (!email)
    return std::unexpected(AuthHubHttpError(400, "invalid_email", email.error().message()));
  if (auto password = crypto::validate_password(request.password); !password)
    return std::unexpected(AuthHubHttpError(400, "invalid_password", password.error().message()));
  std::string display_name = crypto::collapse_clean_name(request.display_name.value_or(""));
  if (display_name.empty())
    display_name = crypto::collapse_clean_name(email->substr(0, email->find('@')));
  if (utf8_length(display_name) > kDisplayNameMaxChars)
    return std::unexpected(AuthHubHttpError(
        400, "invalid_display_name",
        "display name must be at most " + std::to_string(kDisplayNameMaxChars) + " characters"));
  std::string locale;
  if (request.preferred_locale && !trim_unicode(*request.preferred_locale).empty()) {
    auto tag = crypto::validate_bcp47_locale(*request.preferred_locale);
    if (!tag)
      return std::unexpected(AuthHubHttpError(400, "invalid_locale", tag.error().message()));
    locale = crypto::resolve_supported_ui_locale(*tag);
  } else {
    locale = crypto::resolve_supported_ui_locale(
        with_inner([](const AuthHubInner& i) { return i.ui.locale; }));
  }
  if (cloud_base_url_.empty()) return std::unexpected(not_configured());

  const Json body = {{"deviceId", install_id_},      {"deviceLabel", device_label_},
                     {"displayName", display_name},  {"email", *email},
                     {"password", request.password}, {"preferredLocale", locale}};
  auto session = request_session("/api/v1/auth/register", body,
                                 "Derad Oro returned non-JSON register response.", transport);
  if (!session) return std::unexpected(std::move(session.error()));
  return store_new_session(session->first, session->second, "account_register");
}

AuthStatusResult DesktopAuthHub::login(const AuthLoginRequest& request, bool simulate_offline,
                                       const CloudTransport& transport) {
  if (simulate_offline) return std::unexpected(offline_refusal("sign in"));
  auto email = crypto::normalize_and_validate_email(request.email);
  if (!email)
    return std::unexpected(AuthHubHttpError(400, "invalid_email", email.error().message()));
  if (request.password.empty() || request.password.size() > 256)
    return std::unexpected(AuthHubHttpError(400, "invalid_password", "Password is required."));
  if (cloud_base_url_.empty()) return std::unexpected(not_configured());

  const Json body = {{"deviceId", install_id_},
                     {"deviceLabel", device_label_},
                     {"email", *email},
                     {"password", request.password}};
  auto session = request_session("/api/v1/auth/login", body,
                                 "Derad Oro returned non-JSON login response.", transport);
  if (!session) return std::unexpected(std::move(session.error()));
  return store_new_session(session->first, session->second, "account_login");
}

AuthStatusResult DesktopAuthHub::store_new_session(const StoredAuthSession& session,
                                                   std::uint64_t now, std::string_view source) {
  const std::string account_locale =
      crypto::resolve_supported_ui_locale(session.user.preferred_locale);
  Gate::Hold gate = cloud_mutation_gate_.enter();
  std::lock_guard lock(inner_mutex_);
  StoredAuthState next = inner_.auth;
  std::optional<StoredAuthSession> previous = std::exchange(next.active_session, session);
  next.pending_locale_sync.reset();
  next.last_error.reset();
  next.updated_at_ms = now;
  // The replaced session is still valid at the service: queue its sign-out
  // rather than forget the token.
  const std::string_view old_token =
      previous ? trim_unicode(previous->session_token) : std::string_view();
  const std::string_view new_token = trim_unicode(session.session_token);
  if (!old_token.empty() && !constant_time_equal(old_token, new_token))
    next.queue_revocation(old_token, false, now);
  // A queued sign-out of the token just handed back would end the live session.
  std::erase_if(next.pending_revocations, [&](const PendingRevocation& p) {
    return constant_time_equal(trim_unicode(p.token_for_revoke), new_token);
  });
  next.prune_pending_revocations(now);
  if (auto written = persist_auth_state_locked(next); !written)
    return std::unexpected(
        AuthHubHttpError(500, "session_persist_failed",
                         "Failed to persist auth session: " + written.error().message()));

  StoredUiPreferences ui = inner_.ui;
  ui.locale = account_locale;
  ui.source = std::string(source);
  ui.learner_complexity = auth_hub::learner_complexity_or_default(ui.learner_complexity);
  ui.speech_overlap_policy = auth_hub::speech_overlap_policy_or_default(ui.speech_overlap_policy);
  ui.updated_at_ms = std::max(now, saturating_add(ui.updated_at_ms, std::uint64_t{1}));
  ui.explicit_preference = true;
  if (persist_ui_prefs_locked(ui)) inner_.ui = std::move(ui);

  inner_.auth = std::move(next);
  inner_.revision = saturating_add(inner_.revision, std::uint64_t{1});
  return build_status_from_inner(inner_, now);
}

AuthStatusResult DesktopAuthHub::logout(bool all_devices, bool simulate_offline,
                                        const CloudTransport& transport) {
  if (simulate_offline) return logout_queued_offline(all_devices);
  std::optional<DetachedRevocation> detached;
  {
    Gate::Hold gate = cloud_mutation_gate_.enter();
    auto outcome = detach_session_and_queue_revocation_sync(all_devices);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    detached = std::move(outcome->revocation);
  }
  if (!detached || cloud_base_url_.empty()) return status();

  auto reply = send_cloud_json("POST", "/api/v1/auth/logout", detached->token,
                               Json{{"allDevices", detached->all_devices}},
                               kAuthShortRequestTimeoutSec, transport);
  const std::uint64_t now = now_ms();
  {
    Gate::Hold gate = cloud_mutation_gate_.enter();
    std::lock_guard lock(inner_mutex_);
    StoredAuthState next = inner_.auth;
    auto& queue = next.pending_revocations;
    auto matches = [&](const PendingRevocation& r) {
      return same_identity(r, detached->revocation_id, detached->token_hash);
    };
    auto first = std::ranges::find_if(queue, matches);
    if (first != queue.end()) {
      const bool signed_out = !next.active_session;
      if (reply && (is_success(reply->status) || reply->status == 401)) {
        std::erase_if(queue, matches);
        if (signed_out) next.last_error.reset();
      } else {
        first->attempts = saturating_add(first->attempts, 1u);
        if (signed_out)
          next.last_error =
              reply ? "Signed out locally; remote revoke queued (HTTP " +
                          std::to_string(reply->status) + ")."
                    : "Signed out locally; remote session revocation queued for next online sync.";
      }
      next.updated_at_ms = now;
      (void)commit_auth_locked(next);
    }
  }
  return status();
}

}  // namespace sorvik::lab
