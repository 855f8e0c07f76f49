#pragma once
// The guarded cloud JSON client of the Derad Oro and its building blocks:
// https-only address parsing, the public-address classifier, Retry-After
// reading, and the lookup that every cloud sender pins its connection to.
//
// request_cloud_hub_json blocks the calling thread until the exchange ends
// (at most about twice its clamped time limit): call it from the blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/https_client.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kCloudReplyMaxBytes = 262'144;
inline constexpr std::uint64_t kCloudMinTimeoutSec = 1;
inline constexpr std::uint64_t kCloudMaxTimeoutSec = 60;
inline constexpr std::uint64_t kRetryAfterMaxSec = 86'400;

// A parsed base address: lower-case host (IPv6 without brackets), port, and
// a path prefix that is empty or "/" + the path without outer slashes.
struct CloudHubAddress {
  std::string host;
  std::uint16_t port = 443;
  std::string path_prefix;

  bool operator==(const CloudHubAddress&) const = default;
};

std::optional<CloudHubAddress> parse_cloud_hub_base_url(std::string_view text);

// The host and port of a URL authority: "name", "name:port", "[v6]" or
// "[v6]:port" (port 1..65535, digits only); nothing when malformed. Shared by
// the cloud and LAN collector address checks.
struct UrlAuthority {
  std::string_view host;  // without brackets, as written
  std::optional<std::uint16_t> port;
  bool bracketed = false;
};
std::optional<UrlAuthority> split_url_authority(std::string_view authority);
bool is_valid_cloud_hostname(std::string_view host);
// IPv6 literals are bracketed; everything else is returned as it is.
std::string format_host_for_url(std::string_view host);
// "https://" + host + (":" + port unless 443) + path prefix.
std::string cloud_request_url(const CloudHubAddress& address);

// False for every private, shared, loopback, link-local, documentation,
// benchmarking, multicast, reserved and broadcast range.
bool is_public_cloud_ipv4(const http::IpAddress& address);
// IPv6 is public only inside 2000::/3 outside the special ranges; mapped,
// compatible and NAT64 forms are judged by their embedded IPv4 address.
bool is_public_cloud_ip(const http::IpAddress& address);

// The first Retry-After header as whole seconds (1..86400), or nothing.
std::optional<std::uint64_t> parse_retry_after_seconds(
    std::span<const std::pair<std::string, std::string>> headers);

// The 1..60 s clamp of every cloud request.
std::uint64_t clamp_cloud_timeout_sec(std::uint64_t seconds);

// How the lookup, the connection and the trust store are reached. The
// defaults are the system's; tests replace them from code. The public-address
// check itself is not part of it and always runs.
struct CloudTransport {
  http::HostResolver resolver;                 // empty: the system resolver
  http::TcpConnector connector;                // empty: a plain TCP connect
  std::optional<std::string> trust_anchor_pem; // empty: the system roots
};

enum class CloudLookupFailure { dns_lookup_failed, no_addresses, non_public_address };

// Resolves the host (an address literal resolves to itself), requires every
// address to be public and returns the first: the one to connect to. A
// caller with a narrower public rule passes its own.
std::expected<http::IpAddress, CloudLookupFailure> resolve_public_cloud_address(
    const CloudHubAddress& address, http::Deadline deadline, const CloudTransport& transport = {},
    bool (*is_public)(const http::IpAddress&) = is_public_cloud_ip);

struct CloudHttpJsonResponse {
  std::uint16_t status = 0;
  std::string body_text;                       // UTF-8, invalid sequences replaced
  std::optional<Json> json;                    // for 2xx, 400, 401, 403, 409, 429, 503 only
  std::optional<std::uint64_t> retry_after_sec;
};

// GET or POST of JSON to a public https address of the Derad Oro: every
// resolved address checked, the connection pinned to the first, no
// redirects, no proxy, body capped at 262,144 bytes, optional bearer token.
// Any HTTP status is a result; only transport faults are errors.
Result<CloudHttpJsonResponse> request_cloud_hub_json(std::string_view method, std::string_view url,
                                                     std::optional<std::string_view> bearer_token,
                                                     const std::optional<Json>& body,
                                                     std::uint64_t timeout_sec,
                                                     const CloudTransport& transport = {});

}  // namespace sorvik::lab
