#pragma once
// The account routes' guard and error form: a state-changing account, locale,
// preference or speech request must come from a loopback page and confirm
// itself with "X-Sorvik-Auth-Confirm: 1"; failures answer as AuthHubHttpError.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace sorvik::lab {

inline constexpr const char* kAuthConfirmHeader = "X-Sorvik-Auth-Confirm";

struct AuthHubHttpError {
  std::optional<std::uint64_t> retry_after_secs;
  std::string code;     // one line, at most 64 characters
  std::string message;  // one line, at most 240 characters
  std::uint16_t status = 500;

  AuthHubHttpError(std::uint16_t status, std::string_view code, std::string_view message);
  // "HTTP <status> <code>: <message>".
  std::string text() const;
};

// Loopback peer, Host and Origin, then exactly one confirmation header whose
// trimmed value is "1". The error is the finished 403 reply.
std::expected<void, HttpResponse> verify_auth_loopback_csrf(const std::optional<PeerAddress>& peer,
                                                            const HttpHeaders& headers);

// {"code","error","ok":false[,"retryAfterSec"]} with Retry-After when the
// service asked for a delay, no-store; a status that cannot be a final reply
// is answered as 503.
HttpResponse auth_http_error_response(const AuthHubHttpError& error);

}  // namespace sorvik::lab
