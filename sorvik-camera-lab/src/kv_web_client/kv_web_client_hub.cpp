/*
 * Starts browser sign-ins by the PKCE flow and reports the client's state as JSON. A start draws a
 * random verifier and state, hashes the verifier into a challenge, builds the authorize URL from
 * state and challenge, and remembers the session in memory; the caller gets everything but the
 * verifier. Both the start and the status report prune the pending sessions under the mutex before
 * using them. Free helpers beside the hub settle the version text and the base URL.
 */
#include "kv_web_client/kv_web_client_hub.hpp"

#include <algorithm>

#include "desktop_hub/desktop_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/versioning.hpp"

namespace sorvik::lab {
namespace {

// Unpadded base64url gives 4 characters for 3 bytes: 48 bytes make a 64-character verifier and 24
// bytes a 32-character state. The 32-byte SHA-256 digest makes the 43 characters of a challenge.
constexpr std::size_t kVerifierBytes = 48;
constexpr std::size_t kStateBytes = 24;
constexpr std::size_t kChallengeChars = 43;

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Both bounds are inclusive and leading zeros pass: with 1 to 2 digits allowed, "07" is accepted,
// "" and "100" are not.
bool all_digits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> random_base64url(const RandomFill& random, std::size_t n_bytes) {
  std::vector<std::uint8_t> bytes(n_bytes);
  SORVIK_TRY_STATUS(random(bytes));
  return encode_base64url_unpadded(bytes);
}

}  // namespace

Status fill_csprng_bytes(std::span<std::uint8_t> out) {
  if (!runtime_paths::random_bytes(out)) return fail("csprng_failed");
  return {};
}

std::string percent_encode_query_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_unreserved(c)) {
      out += c;
      continue;
    }
    // Plain char may be signed, so a byte such as 0xC3 could be negative and index kHex out of
    // range; as unsigned it gives "%C3". A space becomes "%20", not "+".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

namespace kv_web_client {

bool is_valid_app_version(std::string_view text) {
  std::string_view base = text;
  if (const auto r = text.find("-r"); r != std::string_view::npos) {
    base = text.substr(0, r);
    if (!all_digits(text.substr(r + 2), 1, 4)) return false;
  }
  const auto first = base.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = base.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return all_digits(base.substr(0, first), 1, 4) &&
         all_digits(base.substr(first + 1, second - first - 1), 1, 2) &&
         all_digits(base.substr(second + 1), 1, 2);
}

// Falls back step by step: the whole tag, then head plus revision, then the head alone, then the
// fixed version. "v12.3.4-r7-g1a" gives "12.3.4-r7"; "v12.3.4-5-g1a" has no revision after its
// first dash and gives "12.3.4".
std::string normalize_app_version_from_build(std::string_view build_tag) {
  std::string_view v = trim_unicode(build_tag);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (is_valid_app_version(v)) return std::string(v);
  std::string_view head = v;
  if (const auto dash = v.find('-'); dash != std::string_view::npos) {
    head = v.substr(0, dash);
    std::string_view rest = v.substr(dash + 1);
    const std::string_view revision = rest.substr(0, rest.find('-'));
    if (revision.starts_with('r')) {
      const std::string candidate = std::string(head) + "-" + std::string(revision);
      if (is_valid_app_version(candidate)) return candidate;
    }
  }
  if (is_valid_app_version(head)) return std::string(head);
  return kFallbackAppVersion;
}

std::string resolve_web_base_url(std::optional<std::string_view> env_value) {
  if (env_value && is_valid_utf8(*env_value)) {
    const std::string once = without_trailing_slashes(trim_unicode(*env_value));
    // Trimmed twice because removing a slash can uncover a space: a value ending in "/ /" still
    // ends in a slash after the first pass. A bare scheme loses its slashes here, fails the prefix
    // test and yields the built-in URL.
    const std::string url = without_trailing_slashes(trim_unicode(once));
    if (url.size() >= 8 && url.starts_with("https://")) return url;
  }
  return SORVIK_BUILTIN_WEB_PLATFORM_URL;
}

std::string pkce_code_challenge_s256(std::string_view code_verifier) {
  sorvik_cv::Sha256Hasher hasher;
  hasher.update(code_verifier);
  const sorvik_cv::Sha256Digest digest = std::move(hasher).finalize_bytes();
  // The raw digest bytes are encoded, not their hex text, as S256 requires.
  return encode_base64url_unpadded(digest);
}

Result<std::string> build_authorize_url(std::string_view base_url, std::string_view state,
                                        std::string_view code_challenge) {
  const std::string base = without_trailing_slashes(trim_unicode(base_url));
  bool usable = !base.empty() && base.starts_with("https://");
  // The base goes into the URL unescaped, so spaces, control characters and backslashes are
  // refused here. A path after the host is allowed.
  for (const char c : base)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') usable = false;
  if (!usable) return fail("authorize base URL must be a valid https:// origin");
  if (code_challenge.size() != kChallengeChars || state.empty())
    return fail("invalid state or S256 code_challenge");
  std::string url = base;
  // A base that already ends in the authorize path is taken as it is, so the path is not doubled.
  if (!base.ends_with(kKvWebAuthorizePath)) url += kKvWebAuthorizePath;
  url += "?response_type=code&client_id=" + percent_encode_query_component(kKvWebClientId);
  url += "&redirect_uri=" + percent_encode_query_component(kKvWebRedirectUri);
  url += "&scope=" + percent_encode_query_component(kKvWebScope);
  url += "&state=" + percent_encode_query_component(state);
  url += "&code_challenge=" + percent_encode_query_component(code_challenge);
  url += "&code_challenge_method=S256";
  return url;
}

}  // namespace kv_web_client

// The base URL is kept as given and contract_status() appends paths straight to it, so pass it
// without a trailing slash. The clock must not be null: now_s() dereferences it.
KvWebClientHub::KvWebClientHub(std::string base_url, std::string app_version,
                               std::shared_ptr<const Clock> clock, RandomFill random)
    : base_url_(std::move(base_url)), clock_(std::move(clock)), random_(std::move(random)) {
  inner_.app_version = std::move(app_version);
}

std::string KvWebClientHub::app_version() const {
  std::lock_guard lock(mutex_);
  return inner_.app_version;
}

std::uint64_t KvWebClientHub::now_s() const {
  return unix_ms_or_zero(*clock_) / 1000;
}

// Call with mutex_ held. A session whose age equals the lifetime is already expired. One dated
// after `now`, as when the clock was set back, goes too; testing that first keeps the unsigned
// subtraction from wrapping.
void KvWebClientHub::prune_locked(std::uint64_t now) {
  std::erase_if(inner_.pending_sessions, [now](const PkceAuthSession& s) {
    return s.created_at_s > now || now - s.created_at_s >= kPkceSessionLifetimeS;
  });
}

Result<PkceStartPublicResponse> KvWebClientHub::start_pkce() {
  const std::uint64_t now = now_s();
  auto verifier = random_base64url(random_, kVerifierBytes);
  if (!verifier) return fail(std::move(verifier.error()));
  // The 64 characters from kVerifierBytes fit; the check matters when that constant changes, as
  // fewer than 32 bytes or more than 96 would leave the range.
  if (verifier->size() < 43 || verifier->size() > 128 ||
      !std::ranges::all_of(*verifier, is_unreserved))
    return fail("invalid code_verifier: must be 43..=128 RFC 7636 unreserved characters");
  const std::string challenge = kv_web_client::pkce_code_challenge_s256(*verifier);
  auto state = random_base64url(random_, kStateBytes);
  if (!state) return fail(std::move(state.error()));
  auto authorize_url = kv_web_client::build_authorize_url(base_url_, *state, challenge);
  if (!authorize_url) return fail(std::move(authorize_url.error()));

  // Filled before the session is stored, since storing it moves state and verifier away. The
  // verifier stays in the pending session and is not in the reply.
  PkceStartPublicResponse reply;
  reply.state = *state;
  reply.code_challenge = challenge;
  reply.authorize_url = *authorize_url;
  {
    std::lock_guard lock(mutex_);
    // Expired sessions go first, so the cap pushes out a live one, from the front of the list,
    // only when live ones alone fill it.
    prune_locked(now);
    while (inner_.pending_sessions.size() >= kPkcePendingMax) inner_.pending_sessions.pop_front();
    inner_.pending_sessions.push_back(
        PkceAuthSession{std::move(*state), std::move(*verifier), challenge, *authorize_url, now});
  }
  return reply;
}

// Not const: asking for the status also drops expired sessions, so the count it reports holds only
// live ones. The lock is held until the reply is built, which keeps its figures consistent with
// each other.
Json KvWebClientHub::contract_status() {
  const std::uint64_t now = now_s();
  std::lock_guard lock(mutex_);
  prune_locked(now);
  const AccessTokenHolder& token = inner_.access_token;
  // A token expiring exactly at `now` no longer counts. Only this yes or no enters the reply, not
  // the token.
  const bool authenticated = token.token && token.valid && token.expires_at_s > now;
  const std::size_t depth = inner_.telemetry_queue.size();
  // The queue depth, session count and cache size are read live, while the 900 s lifetime, 50
  // events and 16384 bytes are literals here, to be changed by hand if the limits they report
  // change.
  return Json{
      {"ok", true},
      {"contract", "kavrano.sorvik.desk"},
      {"contract_version", kKvWebContractVersion},
      {"base_url", base_url_},
      {"api_base_url", base_url_ + "/api/v1"},
      {"hub_base_url", kBuiltInCloudHubBaseUrl},
      {"pkce_client_id", kKvWebClientId},
      {"telemetry_enabled", inner_.telemetry_enabled},
      {"telemetry_queue_depth", depth},
      {"pkce",
       {{"client_id", kKvWebClientId},
        {"redirect_uri", kKvWebRedirectUri},
        {"scope", kKvWebScope},
        {"code_challenge_method", "S256"},
        {"authorize_endpoint", base_url_ + kKvWebAuthorizePath},
        {"pending_sessions", inner_.pending_sessions.size()},
        {"authenticated", authenticated},
        {"access_token_lifetime_s", 900},
        {"refresh_token_storage", "os_keychain_only"}}},
      {"telemetry",
       {{"telemetry_enabled", inner_.telemetry_enabled},
        {"in_memory_queue_depth", depth},
        {"ring_capacity", kKvWebTelemetryCapacity},
        {"max_events_per_batch", 50},
        {"max_body_bytes", 16384},
        {"disk_upload_queue", false},
        {"zero_pii_allowlist", true}}},
      {"sheet_cache", {{"entries", inner_.sheet_cache.size()}, {"etag_header", "If-None-Match"}}}};
}

}  // namespace sorvik::lab
