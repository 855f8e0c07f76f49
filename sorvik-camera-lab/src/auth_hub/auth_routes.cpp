/*
 * Translates HTTP requests into calls on the account hub and renders its results as JSON. Handlers
 * that change something pass the loopback and confirmation guard before they reach the hub, though
 * some decode the body first, which decides the reply when both are bad. The simulated offline
 * setting is read on each request and either passed to the hub or used to pick a local operation.
 * Hub failures become replies through the shared error form, and state.auth must be set before any
 * of these handlers runs.
 */
#include "auth_hub/auth_routes.hpp"

#include "auth_hub/desktop_auth_hub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab {
namespace {

HttpResponse status_reply(const AuthStatusPayload& payload) {
  return with_no_store(json_response(200, OrderedJson(payload)));
}

HttpResponse render(const AuthStatusResult& result) {
  return result ? status_reply(*result) : auth_http_error_response(result.error());
}

// Without an offline sync hub the application counts as online.
bool simulate_offline(const AppState& state) {
  return state.offline_sync && state.offline_sync->config().simulate_offline;
}

// Body refusals come first, then the guard, then the operation.
template <typename Body, typename Operation>
HttpResponse guarded(AppState& state, const HttpRequest& request, Operation operation) {
  auto body = decode_json_body<Body>(request);
  if (!body) return std::move(body.error());
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  // The operation receives the hub, the decoded body, the offline flag and the transport, and must
  // return an AuthStatusResult.
  return render(operation(*state.auth, *body, simulate_offline(state), state.cloud_transport));
}

// The flag picks between the Json and OrderedJson forms of a successful body; errors look the same
// either way.
HttpResponse render(const I18nStatusResult& result, bool sorted) {
  if (!result) return auth_http_error_response(result.error());
  return sorted ? json_response(200, Json(*result)) : json_response(200, OrderedJson(*result));
}

// Both outcomes are no-store: the error form sets it itself, and the success reply gets it here.
HttpResponse preferences_reply(const I18nStatusResult& result) {
  if (!result) return auth_http_error_response(result.error());
  return with_no_store(json_response(200, ui_preferences_response_json(*result)));
}

// Counted in bytes of the raw body: 16384 is still accepted, 16385 is not.
constexpr std::size_t kUiPreferencesBodyMaxBytes = 16'384;

// An empty field means "leave the stored value alone", which is why all three are optional.
struct UiPreferencesUpdateRequest {
  std::optional<std::string> locale;
  std::optional<std::string> learner_complexity;
  std::optional<std::string> speech_overlap_policy;

  static constexpr const char* json_name = "UiPreferencesUpdateRequest";
  static constexpr auto json_fields() {
    using R = UiPreferencesUpdateRequest;
    // Each field is accepted under two names. The order also gives the positions in the array
    // form, so moving an entry changes what such a request means.
    return std::tuple{
        json_field_alias("locale", "preferredLocale", &R::locale),
        json_field_alias("learnerComplexity", "learner_complexity", &R::learner_complexity),
        json_field_alias("speechOverlapPolicy", "speech_overlap_policy",
                         &R::speech_overlap_policy)};
  }
};

// Visible ASCII and tabs only, and "application/json" before any parameter.
bool is_exact_json_content_type(std::optional<std::string_view> value) {
  // A missing header is refused like a wrong one.
  if (!value) return false;
  for (const char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  // Without a semicolon find gives npos and the whole value is taken. "Application/JSON;
  // charset=utf-8" passes, while "application/problem+json" does not.
  const std::string_view type = trim_unicode(value->substr(0, value->find(';')));
  return to_ascii_lower(type) == "application/json";
}

}  // namespace

// This read checks the peer address only and asks for no Origin or confirmation header.
HttpResponse api_auth_status(AppState& state, const HttpRequest& request) {
  if (!is_loopback_peer(request.peer))
    return with_no_store(api_error(403, "loopback_admin_only",
                                   "Account auth status is restricted to local loopback."));
  return status_reply(state.auth->status());
}

HttpResponse api_auth_register(AppState& state, const HttpRequest& request) {
  return guarded<AuthRegisterRequest>(state, request,
                                      [](DesktopAuthHub& hub, const AuthRegisterRequest& body,
                                         bool offline, const CloudTransport& transport) {
                                        return hub.register_account(body, offline, transport);
                                      });
}

HttpResponse api_auth_login(AppState& state, const HttpRequest& request) {
  return guarded<AuthLoginRequest>(
      state, request,
      [](DesktopAuthHub& hub, const AuthLoginRequest& body, bool offline,
         const CloudTransport& transport) { return hub.login(body, offline, transport); });
}

HttpResponse api_auth_logout(AppState& state, const HttpRequest& request) {
  // Without a Content-Type there is no body: this device only.
  AuthLogoutRequest body;
  // The header alone decides whether the body is looked at; bytes sent without it are ignored.
  if (request.headers.get("content-type")) {
    auto decoded = decode_json_body<AuthLogoutRequest>(request);
    if (!decoded) return std::move(decoded.error());
    body = *decoded;
  }
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  return render(
      state.auth->logout(body.all_devices, simulate_offline(state), state.cloud_transport));
}

}  // namespace sorvik::lab

namespace sorvik::lab {

// Reads no body. Both branches yield a status payload rather than an error, so after the guard the
// reply is 200 and the outcome has to be read from the payload.
HttpResponse api_auth_verify(AppState& state, const HttpRequest& request) {
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  DesktopAuthHub& hub = *state.auth;
  return status_reply(simulate_offline(state) ? hub.mark_verify_offline_grace()
                                              : hub.verify_remote_session(state.cloud_transport));
}

HttpResponse api_i18n_status(AppState& state, const HttpRequest&) {
  return json_response(200, Json(state.auth->i18n_status()));
}

HttpResponse api_i18n_locale(AppState& state, const HttpRequest& request) {
  // An object or a one-element array.
  auto json = read_json_body(request);
  if (!json) return std::move(json.error());
  // Scalars such as a bare string are refused here, before the record decoder sees them.
  if (!json->is_object() && !json->is_array())
    return json_shape_rejection("expected a JSON object or array");
  auto body = decode_record<I18nSetLocaleRequest>(*json);
  if (!body) return json_shape_rejection(body.error().chain());
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  DesktopAuthHub& hub = *state.auth;
  // Offline, the choice is stored and, with a live session, queued, but no request is made; a
  // later push can send it.
  if (simulate_offline(state)) {
    auto stored = hub.persist_ui_locale_local_sync(body->locale, std::nullopt, std::nullopt);
    if (!stored) return auth_http_error_response(stored.error());
    return json_response(200, OrderedJson(stored->payload));
  }
  // Uses the ordered form, the same as the offline reply above.
  return render(hub.set_ui_locale(body->locale, state.cloud_transport), false);
}

HttpResponse api_ui_preferences_get(AppState& state, const HttpRequest& request) {
  // Reading the preferences needs a loopback peer, Host and Origin, but not the confirmation
  // header that the update requires.
  if (auto guard = verify_loopback_request_origin_and_host(
          request.peer, request.headers, "UI preferences are restricted to local loopback.",
          "UI preferences require a local loopback Origin.");
      !guard)
    return std::move(guard.error());
  return preferences_reply(state.auth->i18n_status());
}

// Checks run from cheap to costly: guard, content type, size, then parsing. Every given field is
// validated before the single hub call at the end, so one bad value leaves all stored preferences
// unchanged.
HttpResponse api_ui_preferences_post(AppState& state, const HttpRequest& request) {
  if (auto guard = verify_auth_loopback_csrf(request.peer, request.headers); !guard)
    return std::move(guard.error());
  if (!is_exact_json_content_type(request.headers.get("content-type")))
    return with_no_store(
        api_error(400, "invalid_json_content_type",
                  "UI preference updates require Content-Type: application/json."));
  if (request.body.size() > kUiPreferencesBodyMaxBytes)
    return with_no_store(
        api_error(413, "payload_too_large", "UI preference payload exceeds maximum allowed size."));
  // For example ["vi"] becomes ["vi", null, null], which sets the locale and leaves the other two
  // alone.
  auto json = parse_json_strict(request.body);
  // The array form may stop early: missing trailing values are not given.
  if (json && json->is_array())
    while (json->size() < 3) json->push_back(nullptr);
  // Text that does not parse, scalars and undecodable records all end in the same failed result,
  // and so in one invalid_json reply.
  auto body = json && (json->is_object() || json->is_array())
                  ? decode_record<UiPreferencesUpdateRequest>(*json)
                  : Result<UiPreferencesUpdateRequest>(fail("not a preferences update"));
  if (!body)
    return with_no_store(
        api_error(400, "invalid_json", "Invalid JSON payload for UI preferences."));
  const bool allow_push = !simulate_offline(state);

  std::optional<std::string> locale, complexity, policy;
  // The hub validates the locale again when storing it; checking here lets a bad one be refused
  // before the other fields are looked at.
  if (body->locale) {
    auto tag = sorvik_cv::auth_crypto::validate_bcp47_locale(*body->locale);
    if (!tag)
      return auth_http_error_response(
          AuthHubHttpError(400, "invalid_locale", tag.error().message()));
    locale = *tag;
  } else if (!body->learner_complexity && !body->speech_overlap_policy) {
    return auth_http_error_response(AuthHubHttpError(
        400, "empty_preferences_update",
        "Provide at least one of 'locale', 'learnerComplexity', or 'speechOverlapPolicy'."));
  }
  // The normalized value is passed on, since the hub stores what it is given.
  if (body->learner_complexity) {
    auto value = auth_hub::normalize_learner_complexity(*body->learner_complexity);
    if (!value)
      return auth_http_error_response(
          AuthHubHttpError(400, "invalid_learner_complexity", value.error().message()));
    complexity = *value;
  }
  if (body->speech_overlap_policy) {
    auto value = auth_hub::normalize_speech_overlap_policy(*body->speech_overlap_policy);
    if (!value)
      return auth_http_error_response(
          AuthHubHttpError(400, "invalid_speech_overlap_policy", value.error().message()));
    policy = *value;
  }
  // Fields that were not given go on as empty optionals, which the hub takes as "keep".
  return preferences_reply(state.auth->set_ui_preferences_with_speech_policy(
      locale, complexity, policy, allow_push, state.cloud_transport));
}

}  // namespace sorvik::lab
