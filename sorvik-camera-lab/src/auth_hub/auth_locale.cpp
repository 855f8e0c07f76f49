// The UI language and the learner preferences of the account hub: storing a
// choice, queueing it for the account and pushing it to the service.

#include <algorithm>

#include "auth_hub/desktop_auth_hub.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {
namespace crypto = sorvik_cv::auth_crypto;
namespace {

// Upper bound on requests in one call; a choice still queued after the last pass waits for a later
// call.
constexpr std::size_t kMaxLocalePushPasses = 4;
constexpr const char* kUnverifiedAckError = "Unverified preferences acknowledgement from cloud hub";
constexpr const char* kSessionEndedError = "Session expired or revoked";

AuthHubHttpError persistence_error(std::string_view what, const Error& error) {
  return AuthHubHttpError(500, "persistence_error", std::string(what) + error.message());
}

// Copy of the queued choice and its session, taken under the lock so the request can run without
// it. The time tells two choices of the same locale apart.
struct LocaleAttempt {
  std::string token;
  std::string user_id;
  std::string locale;
  std::uint64_t updated_at_ms = 0;
};

// The session can end or be replaced while a request is out, so a reply may only change the state
// if both token and user still match.
bool same_session(const StoredAuthState& auth, const LocaleAttempt& attempt) {
  return auth.active_session &&
         constant_time_equal(auth.active_session->session_token, attempt.token) &&
         auth.active_session->user.user_id == attempt.user_id;
}

// The service confirms exactly the pushed choice for the pushed user.
bool acknowledges(const Json& body, const LocaleAttempt& attempt) {
  if (!body.is_object() || json_bool(body, "ok") != true) return false;
  const Json* user = json_member(body, "user");
  if (user == nullptr || !user->is_object()) return false;
  const auto user_id = json_string(*user, "userId");
  const auto locale = json_string(*user, "preferredLocale");
  // Both locales are resolved before comparing, so two spellings of one supported locale count as
  // a match. A reply without userId never matches.
  return user_id == attempt.user_id && locale &&
         crypto::resolve_supported_ui_locale(*locale) ==
             crypto::resolve_supported_ui_locale(attempt.locale);
}

}  // namespace

// Takes no lock itself: callers pass inner_ while they hold inner_mutex_.
I18nStatusPayload DesktopAuthHub::build_i18n_from_inner(const AuthHubInner& inner,
                                                        std::uint64_t now) const {
  return build_i18n_status(inner.auth, inner.ui, now);
}

I18nStatusPayload DesktopAuthHub::i18n_status() const {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(inner_mutex_);
  return build_i18n_from_inner(inner_, now);
}

// Stores the choice on this device and, with a live session, also queues it for the account; it
// sends nothing. The queued flag in the result tells the caller whether a push is worthwhile.
// Given complexity and policy values are stored as they come, so callers normalize them first.
std::expected<LocaleStoreOutcome, AuthHubHttpError> DesktopAuthHub::persist_ui_locale_local_sync(
    std::string_view locale, const std::optional<std::string>& learner_complexity,
    const std::optional<std::string>& speech_overlap_policy) {
  auto tag = crypto::validate_bcp47_locale(locale);
  if (!tag) return std::unexpected(AuthHubHttpError(400, "invalid_locale", tag.error().message()));
  const std::string chosen = crypto::resolve_supported_ui_locale(*tag);

  std::lock_guard lock(inner_mutex_);
  const std::uint64_t now = now_ms();
  StoredAuthState& auth = inner_.auth;
  // Later choices always carry later times, whatever the clock does.
  const std::uint64_t before =
      std::max(inner_.ui.updated_at_ms,
               auth.pending_locale_sync ? auth.pending_locale_sync->updated_at_ms : 0);
  // With a stored time of 1500 and the clock at 1000 this gives 1501; with the clock at 2000 it
  // gives 2000.
  const std::uint64_t at = std::max(now, saturating_add(before, 1));

  StoredUiPreferences ui = inner_.ui;
  ui.locale = chosen;
  ui.source = "user_picker";
  ui.explicit_preference = true;
  ui.updated_at_ms = at;
  // A preference that was not given keeps its stored value, or falls back to the default if the
  // stored text is not a known one.
  ui.learner_complexity =
      learner_complexity.value_or(auth_hub::learner_complexity_or_default(ui.learner_complexity));
  ui.speech_overlap_policy = speech_overlap_policy.value_or(
      auth_hub::speech_overlap_policy_or_default(ui.speech_overlap_policy));

  // An expiry of 0 means the session has no known end. A session expiring exactly at this time
  // already counts as over, so the choice stays local.
  const bool queue = auth.active_session && (auth.active_session->expires_at_ms == 0 ||
                                             auth.active_session->expires_at_ms > at);
  // Only the preferences file changes here, and memory follows after the write succeeds, so a
  // failed write leaves the old choice in force.
  if (!queue) {
    if (auto written = persist_ui_prefs_locked(ui); !written)
      return std::unexpected(
          persistence_error("Failed to persist UI locale preferences: ", written.error()));
    inner_.ui = std::move(ui);
    inner_.revision = saturating_add(inner_.revision, 1);
    return LocaleStoreOutcome{build_i18n_from_inner(inner_, at), false};
  }

  // The account file is written first, from a copy. If that fails, neither the preferences file
  // nor memory has changed.
  StoredAuthState next = auth;
  // Replaces any earlier queued choice, so only the latest one is sent.
  next.pending_locale_sync = PendingLocaleSync{auth.active_session->user.user_id, chosen, at};
  next.updated_at_ms = at;
  if (auto written = persist_auth_state_locked(next); !written)
    return std::unexpected(
        persistence_error("Failed to persist pending locale sync state: ", written.error()));
  // From here the account file already holds the new queue entry while memory still holds the old
  // state, so a failure has to be undone.
  if (auto written = persist_ui_prefs_locked(ui); !written) {
    // Put the account file back; should that fail too, memory follows the
    // file so the two never disagree.
    if (!persist_auth_state_locked(auth)) auth = std::move(next);
    return std::unexpected(
        persistence_error("Failed to persist UI locale preferences: ", written.error()));
  }
  // Both files are written, so memory can take over the two copies together.
  auth = std::move(next);
  inner_.ui = std::move(ui);
  inner_.revision = saturating_add(inner_.revision, 1);
  return LocaleStoreOutcome{build_i18n_from_inner(inner_, at), true};
}

I18nStatusResult DesktopAuthHub::set_ui_locale(std::string_view locale,
                                               const CloudTransport& transport) {
  return set_ui_preferences_with_speech_policy(std::string(locale), std::nullopt, std::nullopt,
                                               true, transport);
}

// Stores "vi" as an explicit user choice. With a live session it is queued as well, but no push is
// started here.
I18nStatusResult DesktopAuthHub::set_ui_locale_local_only() {
  auto stored = persist_ui_locale_local_sync("vi", std::nullopt, std::nullopt);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->payload);
}

// Sends the queued choice and returns true once at least one was acknowledged and saved, even if a
// later pass fails. Locks are taken in the order locale_sync_gate_, cloud_mutation_gate_,
// inner_mutex_; the last two are released during each request. A caller must let go of
// cloud_mutation_gate_ first, because every pass enters it again.
bool DesktopAuthHub::sync_latest_pending_locale_to_cloud(const CloudTransport& transport) {
  if (cloud_base_url_.empty()) return false;
  Gate::Hold pushing = locale_sync_gate_.enter();
  bool synced = false;
  for (std::size_t pass = 0; pass < kMaxLocalePushPasses; ++pass) {
    LocaleAttempt attempt;
    {
      Gate::Hold gate = cloud_mutation_gate_.enter();
      std::lock_guard lock(inner_mutex_);
      const std::uint64_t now = now_ms();
      // Works on a copy, so that an entry queued for another user is dropped and the state is
      // saved only if the cleanup changed something.
      StoredAuthState next = inner_.auth;
      next.sanitize_pending_locale_sync();
      if (next.pending_locale_sync != inner_.auth.pending_locale_sync) {
        next.updated_at_ms = now;
        (void)commit_auth_locked(next);
      }
      // Reads the held state rather than the copy, since the result of the commit above is
      // ignored; the user check below therefore repeats what the cleanup did.
      const StoredAuthState& auth = inner_.auth;
      if (!auth.active_session || !auth.pending_locale_sync ||
          auth.pending_locale_sync->user_id != auth.active_session->user.user_id ||
          (auth.active_session->expires_at_ms != 0 && auth.active_session->expires_at_ms <= now))
        break;
      attempt =
          LocaleAttempt{auth.active_session->session_token, auth.pending_locale_sync->user_id,
                        auth.pending_locale_sync->locale, auth.pending_locale_sync->updated_at_ms};
    }

    // No gate of the account state and no mutex is held here, so a slow service does not block
    // status reads or new choices. Everything read before must be checked again afterwards.
    auto reply = send_cloud_json(
        "POST", "/api/v1/auth/preferences", attempt.token,
        Json{{"preferredLocale", crypto::resolve_supported_ui_locale(attempt.locale)}},
        kAuthShortRequestTimeoutSec, transport);
    const std::uint64_t answered = now_ms();
    // Without a reply, or with a status such as 503, the entry stays queued untouched for a later
    // call.
    if (!reply) break;
    const bool success = reply->status >= 200 && reply->status <= 299;
    if (!success && reply->status != 401) break;

    Gate::Hold gate = cloud_mutation_gate_.enter();
    std::lock_guard lock(inner_mutex_);
    StoredAuthState next = inner_.auth;
    if (success && reply->json && acknowledges(*reply->json, attempt)) {
      // The reply belongs to a session that is no longer active, so it must not alter the current
      // one.
      if (!same_session(next, attempt)) break;
      next.active_session->user.preferred_locale =
          crypto::resolve_supported_ui_locale(attempt.locale);
      // Clears the entry only if it is still the one that was sent. If "vi" queued at 1000 was
      // sent and a new choice arrived at 1500, the newer entry stays and the next pass sends it.
      if (next.pending_locale_sync ==
          PendingLocaleSync{attempt.user_id, attempt.locale, attempt.updated_at_ms})
        next.pending_locale_sync.reset();
      next.last_error.reset();
      next.updated_at_ms = answered;
      // If saving fails the loop stops; the result still reports any earlier pass that succeeded.
      if (!commit_auth_locked(next)) break;
      inner_.revision = saturating_add(inner_.revision, 1);
      synced = true;
      // A newer choice made during the request gets its own pass.
      if (!next.pending_locale_sync || next.pending_locale_sync->user_id != attempt.user_id) break;
    } else if (success) {
      // A success status without a matching confirmation is recorded as an error, and the choice
      // stays queued.
      if (same_session(next, attempt)) {
        next.last_error = kUnverifiedAckError;
        next.updated_at_ms = answered;
        (void)commit_auth_locked(next);
      }
      break;
    } else {
      // A 401 ends the local session and drops its queued choice, but only if the refused token is
      // still the active one; a sign-in made during the request is left alone.
      if (next.active_session &&
          constant_time_equal(next.active_session->session_token, attempt.token)) {
        next.active_session.reset();
        next.pending_locale_sync.reset();
        next.last_error = kSessionEndedError;
        next.updated_at_ms = answered;
        (void)commit_auth_locked(next);
      }
      break;
    }
  }
  return synced;
}

// Checks for a matching entry before trying the gate, so the usual idle call costs little. If
// other upkeep holds the gate it returns at once instead of waiting, and the entry stays queued.
// Session expiry is checked later, in the push itself.
void DesktopAuthHub::drain_pending_locale_sync(const CloudTransport& transport) {
  const bool waiting = with_inner([](const AuthHubInner& inner) {
    const auto& auth = inner.auth;
    return auth.active_session && auth.pending_locale_sync &&
           auth.pending_locale_sync->user_id == auth.active_session->user.user_id;
  });
  if (!waiting) return;
  auto upkeep = upkeep_gate_.try_enter();
  if (!upkeep) return;
  (void)sync_latest_pending_locale_to_cloud(transport);
}

// Passes the stored text through the default, so callers get a known value whatever was stored.
std::string DesktopAuthHub::learner_complexity() const {
  std::lock_guard lock(inner_mutex_);
  return auth_hub::learner_complexity_or_default(inner_.ui.learner_complexity);
}

std::string DesktopAuthHub::speech_overlap_policy() const {
  std::lock_guard lock(inner_mutex_);
  return auth_hub::speech_overlap_policy_or_default(inner_.ui.speech_overlap_policy);
}

I18nStatusResult DesktopAuthHub::set_learner_complexity(std::string_view text) {
  auto value = auth_hub::normalize_learner_complexity(text);
  if (!value)
    return std::unexpected(
        AuthHubHttpError(400, "invalid_learner_complexity", value.error().message()));
  return persist_local_ui_flags_sync(*value, std::nullopt);
}

// Changes only the given flags. The locale, its time and source and the revision stay as they are,
// and nothing is queued for the account.
I18nStatusResult DesktopAuthHub::persist_local_ui_flags_sync(
    const std::optional<std::string>& learner_complexity,
    const std::optional<std::string>& speech_overlap_policy) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(inner_mutex_);
  StoredUiPreferences ui = inner_.ui;
  if (learner_complexity) ui.learner_complexity = *learner_complexity;
  if (speech_overlap_policy) ui.speech_overlap_policy = *speech_overlap_policy;
  if (auto written = persist_ui_prefs_locked(ui); !written)
    return std::unexpected(
        persistence_error("Failed to persist UI preferences: ", written.error()));
  inner_.ui = std::move(ui);
  return build_i18n_from_inner(inner_, now);
}

// Stores locally first, then pushes if a locale was queued and pushing is allowed. Without a
// locale only the flags are written.
I18nStatusResult DesktopAuthHub::set_ui_preferences_with_speech_policy(
    const std::optional<std::string>& locale, const std::optional<std::string>& learner_complexity,
    const std::optional<std::string>& speech_overlap_policy, bool allow_push,
    const CloudTransport& transport) {
  bool queued = false;
  {
    // Held for the store alone; the closing brace releases it before the push, which enters the
    // same gate.
    Gate::Hold gate = cloud_mutation_gate_.enter();
    if (locale) {
      auto stored =
          persist_ui_locale_local_sync(*locale, learner_complexity, speech_overlap_policy);
      if (!stored) return std::unexpected(std::move(stored.error()));
      queued = stored->queued;
    } else {
      auto stored = persist_local_ui_flags_sync(learner_complexity, speech_overlap_policy);
      if (!stored) return std::unexpected(std::move(stored.error()));
    }
  }
  // A failed push does not fail the call, because the choice is already stored and remains queued
  // unless the service ended the session.
  if (queued && allow_push) (void)sync_latest_pending_locale_to_cloud(transport);
  // Builds the status afresh so that it shows what the push changed, such as a cleared queue entry
  // or an ended session.
  return i18n_status();
}

}  // namespace sorvik::lab
