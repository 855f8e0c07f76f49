#include "sorvik_common/numbers.hpp"
#include "auth_hub/auth_cloud.hpp"

#include <initializer_list>
#include <limits>
#include <string_view>

#include "sorvik_common/text.hpp"
#include "sorvik_cv/auth_crypto.hpp"

namespace sorvik::lab::auth_hub {
namespace {

// The first of `keys` that `object` holds; null when none or not an object.
const Json* first_present(const Json* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr || !object->is_object()) return nullptr;
  for (std::string_view key : keys)
    if (const Json* value = json_member(*object, key)) return value;
  return nullptr;
}

const Json* first_present(const Json& top, const Json* inner,
                          std::initializer_list<std::string_view> top_keys,
                          std::initializer_list<std::string_view> inner_keys) {
  if (const Json* value = first_present(&top, top_keys)) return value;
  return first_present(inner, inner_keys);
}

const Json* inner_session(const Json& reply) {
  const Json* inner = json_member(reply, "session");
  return inner != nullptr && inner->is_object() ? inner : nullptr;
}

std::optional<std::string> clean_text(const Json* value, std::size_t limit) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text = sanitize_single_line(value->get_ref<const std::string&>(), limit);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::string> reply_session_id(const Json& reply, const Json* inner) {
  return clean_text(
      first_present(reply, inner, {"sessionId", "session_id"}, {"sessionId", "session_id", "id"}),
      128);
}

std::optional<std::uint64_t> reply_expiry(const Json& reply, const Json* inner) {
  auto value = non_negative_integer(first_present(reply, inner, {"expiresAtMs", "expires_at_ms"},
                                                  {"expiresAtMs", "expires_at_ms"}));
  if (!value || *value == 0) return std::nullopt;
  return value;
}

struct StatusDefault {
  std::uint16_t status;
  const char* code;
  const char* message;
};

StatusDefault status_default(std::uint16_t status) {
  switch (status) {
    case 400:
      return {400, "validation_error", "Please check your account details and try again."};
    case 401:
      return {401, "invalid_credentials", "Invalid email or password."};
    case 403:
      return {403, "forbidden", "Access denied."};
    case 409:
      return {409, "conflict", "An account with this email already exists."};
    case 429:
      return {429, "rate_limited", "Too many attempts. Please wait before trying again."};
    default:
      return {503, "auth_service_unavailable",
              "Authentication service is temporarily unavailable."};
  }
}

std::optional<std::uint64_t> json_retry_seconds(const Json& object) {
  const Json* value = first_present(&object, {"retryAfterSec", "retry_after_sec"});
  auto seconds = non_negative_integer(value);
  if (!seconds || *seconds == 0) return std::nullopt;
  // The same ceiling as a Retry-After header: a service cannot park the desk for years.
  return std::min(*seconds, kRetryAfterMaxSec);
}

}  // namespace

std::optional<PublicAuthUser> parse_public_user_from_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  PublicAuthUser user;
  auto id = clean_text(first_present(&value, {"userId", "user_id", "id"}), 128);
  auto email = clean_text(first_present(&value, {"email"}), 254);
  if (!id || !email) return std::nullopt;
  user.user_id = std::move(*id);
  user.email = std::move(*email);
  user.display_name =
      clean_text(first_present(&value, {"displayName", "display_name"}), 96).value_or(user.email);
  const Json* locale = first_present(&value, {"preferredLocale", "preferred_locale"});
  user.preferred_locale =
      locale != nullptr && locale->is_string()
          ? sorvik_cv::auth_crypto::resolve_supported_ui_locale(locale->get<std::string>())
          : "en";
  user.role = clean_text(first_present(&value, {"role"}), 48).value_or("learner");
  user.created_at_ms =
      non_negative_integer(first_present(&value, {"createdAtMs", "created_at_ms"})).value_or(0);
  user.last_login_at_ms =
      non_negative_integer(first_present(&value, {"lastLoginAtMs", "last_login_at_ms"}));
  return user;
}

Result<StoredAuthSession> parse_auth_session_response(const Json& reply, std::uint64_t now_ms) {
  constexpr const char* kBadToken = "Derad Oro auth response missing valid session token";
  if (!reply.is_object()) return fail(kBadToken);
  const Json* inner = inner_session(reply);
  const Json* token_value = first_present(reply, inner, {"sessionToken", "session_token", "token"},
                                          {"sessionToken", "session_token", "token"});
  if (token_value == nullptr || !token_value->is_string()) return fail(kBadToken);
  const std::string_view token = trim_unicode(token_value->get_ref<const std::string&>());
  if (token.empty() || token.size() > kSessionTokenMaxBytes) return fail(kBadToken);
  for (char c : token)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
      return fail(kBadToken);

  StoredAuthSession session;
  session.session_token = std::string(token);
  session.session_id = reply_session_id(reply, inner).value_or("sess_" + std::to_string(now_ms));
  session.expires_at_ms =
      reply_expiry(reply, inner).value_or(saturating_add(now_ms, kSessionDefaultLifetimeMs));
  const Json* user = json_member(reply, "user");
  if (user == nullptr) return fail("Derad Oro auth response missing user profile");
  auto parsed_user = parse_public_user_from_value(*user);
  if (!parsed_user) return fail("Derad Oro auth response contained invalid user profile");
  session.last_verified_at_ms = now_ms;
  session.last_verify_failed_offline = false;
  session.user = std::move(*parsed_user);
  return session;
}

Result<StoredAuthSession> parse_verify_me_response(const Json& reply,
                                                   const StoredAuthSession& cached,
                                                   std::uint64_t now_ms) {
  const Json* user = reply.is_object() ? json_member(reply, "user") : nullptr;
  if (user == nullptr) return fail("Derad Oro /me response missing user profile");
  auto parsed_user = parse_public_user_from_value(*user);
  if (!parsed_user) return fail("Derad Oro /me response contained invalid user profile");
  const Json* inner = inner_session(reply);
  StoredAuthSession session = cached;
  if (auto id = reply_session_id(reply, inner)) session.session_id = std::move(*id);
  if (auto expiry = reply_expiry(reply, inner)) session.expires_at_ms = *expiry;
  session.last_verified_at_ms = now_ms;
  session.last_verify_failed_offline = false;
  session.user = std::move(*parsed_user);
  return session;
}

AuthHubHttpError map_cloud_http_error(const CloudHttpJsonResponse& reply) {
  const StatusDefault fallback = status_default(reply.status);
  std::string code = fallback.code;
  std::string message;
  const Json* object = reply.json && reply.json->is_object() ? &*reply.json : nullptr;
  if (object != nullptr) {
    if (auto given = clean_text(json_member(*object, "code"), 64)) code = std::move(*given);
    if (auto given = clean_text(first_present(object, {"error", "message"}), 240))
      message = std::move(*given);
  }
  if (message.empty()) {
    std::string body = sanitize_single_line(reply.body_text, 160);
    // An HTML error page or a JSON body we could not read says nothing useful.
    if (!body.empty() && body.find('<') == std::string::npos && !body.starts_with('{'))
      message = std::move(body);
  }
  if (message.empty()) message = fallback.message;
  AuthHubHttpError error(fallback.status, code, message);
  if (reply.retry_after_sec)
    error.retry_after_secs = std::min(*reply.retry_after_sec, kRetryAfterMaxSec);
  else if (object != nullptr)
    error.retry_after_secs = json_retry_seconds(*object);
  return error;
}

}  // namespace sorvik::lab::auth_hub
