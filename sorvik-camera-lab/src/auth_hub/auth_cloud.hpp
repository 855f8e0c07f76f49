#pragma once
// Reading the cloud-account service's replies: the session reply of register
// and sign-in, the profile reply of "/api/v1/auth/me", the user profile they
// share, and the error form of an unsuccessful reply. Each key list is tried
// in order and the first key present decides, usable or not.

#include <cstdint>
#include <optional>

#include "auth_hub/auth_errors.hpp"
#include "auth_hub/auth_state.hpp"
#include "offline_sync/cloud_client.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::uint64_t kSessionDefaultLifetimeMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kSessionTokenMaxBytes = 512;

namespace auth_hub {

// A profile with a user id and an e-mail value, or nothing.
std::optional<PublicAuthUser> parse_public_user_from_value(const Json& value);

// The session of a register or sign-in reply, verified now.
Result<StoredAuthSession> parse_auth_session_response(const Json& reply, std::uint64_t now_ms);

// The cached session refreshed from a "/me" reply: its token always kept,
// id and expiry kept unless the reply gives usable ones.
Result<StoredAuthSession> parse_verify_me_response(const Json& reply,
                                                   const StoredAuthSession& cached,
                                                   std::uint64_t now_ms);

// The route error for a reply whose status is not 2xx.
AuthHubHttpError map_cloud_http_error(const CloudHttpJsonResponse& reply);

}  // namespace auth_hub
}  // namespace sorvik::lab
