#pragma once
// The web platform's sign-in client: browser sign-ins prepared with the
// authorization-code flow and PKCE (S256), remembered for five minutes, and
// the contract document that describes the client to the pages.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr const char* kKvWebBaseUrlEnv = "KAVRANO_WEB_BASE_URL";
inline constexpr const char* kKvWebContractVersion = "1.0.0";
inline constexpr const char* kKvWebClientId = "kavrano-sorvik-desk";
inline constexpr const char* kKvWebRedirectUri = "kavrano-sorvik://auth/callback";
inline constexpr const char* kKvWebScope = "sorvik_desk";
inline constexpr const char* kKvWebAuthorizePath = "/auth/mobile.php";
inline constexpr std::size_t kPkcePendingMax = 16;
inline constexpr std::uint64_t kPkceSessionLifetimeS = 300;
inline constexpr std::size_t kKvWebTelemetryCapacity = 200;
inline constexpr const char* kFallbackAppVersion = "2.29.0-r81";

// Fills `out` from the secure random source; fails with "csprng_failed".
Status fill_csprng_bytes(std::span<std::uint8_t> out);
using RandomFill = std::function<Status(std::span<std::uint8_t>)>;

// Letters, digits and "-._~" kept; every other byte as "%XX" (upper-case hex).
std::string percent_encode_query_component(std::string_view text);

namespace kv_web_client {

// "MAJOR.MINOR.PATCH" (1-4, 1-2 and 1-2 digits), optionally "-r" and 1-4 digits.
bool is_valid_app_version(std::string_view text);
// The build tag's app version (see the tests for its forms); never fails.
std::string normalize_app_version_from_build(std::string_view build_tag);
// The environment's https origin when usable, else the built-in one.
std::string resolve_web_base_url(std::optional<std::string_view> env_value);
// Unpadded base64url of the SHA-256 of the verifier's text.
std::string pkce_code_challenge_s256(std::string_view code_verifier);
// The authorize address for one sign-in, or why `base_url` cannot carry one.
Result<std::string> build_authorize_url(std::string_view base_url, std::string_view state,
                                        std::string_view code_challenge);

}  // namespace kv_web_client

struct PkceAuthSession {
  std::string state;
  std::string code_verifier;
  std::string code_challenge;
  std::string authorize_url;
  std::uint64_t created_at_s = 0;
};

struct PkceStartPublicResponse {
  bool ok = true;
  std::string contract_version = kKvWebContractVersion;
  std::string client_id = kKvWebClientId;
  std::string redirect_uri = kKvWebRedirectUri;
  std::string scope = kKvWebScope;
  std::string code_challenge_method = "S256";
  std::string state;
  std::string code_challenge;
  std::string authorize_url;
  std::uint64_t expires_in_s = kPkceSessionLifetimeS;

  static constexpr auto json_fields() {
    using R = PkceStartPublicResponse;
    return std::tuple{json_field("ok", &R::ok),
                      json_field("contract_version", &R::contract_version),
                      json_field("client_id", &R::client_id),
                      json_field("redirect_uri", &R::redirect_uri),
                      json_field("scope", &R::scope),
                      json_field("code_challenge_method", &R::code_challenge_method),
                      json_field("state", &R::state),
                      json_field("code_challenge", &R::code_challenge),
                      json_field("authorize_url", &R::authorize_url),
                      json_field("expires_in_s", &R::expires_in_s)};
  }
};

// A web access token; nothing in the engine stores one yet.
struct AccessTokenHolder {
  std::optional<std::string> token;
  std::uint64_t expires_at_s = 0;
  bool valid = false;
  std::string scope = kKvWebScope;
};

struct KvWebClientHubInner {
  std::deque<PkceAuthSession> pending_sessions;  // oldest first
  AccessTokenHolder access_token;
  std::string app_version;
  std::vector<Json> telemetry_queue;
  bool telemetry_enabled = true;
  std::map<std::string, std::string> sheet_cache;  // sheet id -> ETag
};

class KvWebClientHub {
 public:
  KvWebClientHub(std::string base_url, std::string app_version,
                 std::shared_ptr<const Clock> clock = system_clock(),
                 RandomFill random = fill_csprng_bytes);
  KvWebClientHub(const KvWebClientHub&) = delete;
  KvWebClientHub& operator=(const KvWebClientHub&) = delete;

  const std::string& base_url() const { return base_url_; }
  std::string app_version() const;

  // A new pending sign-in; the verifier stays here.
  Result<PkceStartPublicResponse> start_pkce();
  // The contract document, keys in ascending order.
  Json contract_status();

 private:
  std::uint64_t now_s() const;
  void prune_locked(std::uint64_t now_s);

  std::string base_url_;
  std::shared_ptr<const Clock> clock_;
  RandomFill random_;
  mutable std::mutex mutex_;
  KvWebClientHubInner inner_;
};

}  // namespace sorvik::lab
