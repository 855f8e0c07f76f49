/*
 * Refuses account changes that do not come from a confirmed loopback page, and turns hub failures
 * into JSON replies. The guard hands back a finished 403 that a route returns as it stands, while
 * operation failures travel as AuthHubHttpError until a route renders them.
 */
#include "auth_hub/auth_errors.hpp"

#include "server/guards.hpp"
#include "server/responses.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr const char* kPeerMessage =
    "Account, locale, and UI preference mutations are restricted to local loopback.";
constexpr const char* kOriginMessage =
    "Account, locale, and UI preference mutations require a local loopback Origin.";
constexpr const char* kConfirmMessage =
    "Auth, i18n, and UI preference mutations require the X-Sorvik-Auth-Confirm: 1 header.";

// The cast makes bytes from 0x80 up compare as large values, so they are refused whether or not
// char is signed. "01" and an empty value fail the final comparison.
bool is_confirm_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return trim(value) == "1";
}

}  // namespace

AuthHubHttpError::AuthHubHttpError(std::uint16_t status_code, std::string_view error_code,
                                   std::string_view error_message)
    : code(sanitize_single_line(error_code, 64)),
      message(sanitize_single_line(error_message, 240)),
      status(status_code) {}

std::string AuthHubHttpError::text() const {
  return "HTTP " + std::to_string(status) + " " + code + ": " + message;
}

std::expected<void, HttpResponse> verify_auth_loopback_csrf(const std::optional<PeerAddress>& peer,
                                                            const HttpHeaders& headers) {
  if (auto origin =
          verify_loopback_request_origin_and_host(peer, headers, kPeerMessage, kOriginMessage);
      !origin)
    return origin;
  std::optional<std::string_view> value;
  std::size_t seen = 0;
  // Counts every match instead of stopping at the first, so two headers are refused even when both
  // say "1".
  for (const auto& [name, v] : headers.entries()) {
    if (!iequals_ascii(name, kAuthConfirmHeader)) continue;
    ++seen;
    value = v;
  }
  // The count is tested first because value is empty when no header matched, and reading it then
  // would be undefined.
  if (seen != 1 || !is_confirm_value(*value))
    return std::unexpected(with_no_store(api_error(403, "csrf_confirm_required", kConfirmMessage)));
  return {};
}

// The body leaves out the status; a stored status of 101 or 700 goes out as 503.
HttpResponse auth_http_error_response(const AuthHubHttpError& error) {
  OrderedJson body = OrderedJson::object();
  body["code"] = error.code;
  body["error"] = error.message;
  body["ok"] = false;
  if (error.retry_after_secs) body["retryAfterSec"] = *error.retry_after_secs;
  // 1xx is never final and 6xx and above mean nothing to a client.
  const int status = error.status >= 200 && error.status <= 599 ? error.status : 503;
  HttpResponse response = json_response(status, body);
  if (error.retry_after_secs)
    response.headers.set("retry-after", std::to_string(*error.retry_after_secs));
  return with_no_store(std::move(response));
}

}  // namespace sorvik::lab
