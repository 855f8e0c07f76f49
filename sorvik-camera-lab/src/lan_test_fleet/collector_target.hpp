#pragma once
// Where a station may send its fleet heartbeats and outbox batches: only to
// this machine or the private network. Pure functions; no lookups, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/https_client.hpp"

namespace sorvik::lab::lan_test_fleet {

struct LanCollectorTarget {
  std::string scheme;     // "http" or "https"
  std::string host;       // lower case; IPv6 without brackets
  std::uint16_t port = 80;
  std::string base_path;  // empty, or "/" + segments without a trailing "/"

  bool operator==(const LanCollectorTarget&) const = default;
};

// Accepts http(s) addresses whose host is "localhost", a ".local" name or an
// allowed IP literal, with no user part, query, fragment or dot segments.
std::optional<LanCollectorTarget> parse_and_validate_collector_target(std::string_view text);

// Loopback and private-LAN ranges only (mapped IPv6 judged by its IPv4 part).
bool is_allowed_collector_ip(const http::IpAddress& address);

// A lower-case multicast-DNS name ending in ".local".
bool is_valid_mdns_local_hostname(std::string_view host);

// Loopback, link-local, unique-local and mapped private IPv4: for classifying peers, not collectors.
bool is_private_lan_or_loopback_ipv6(const http::IpAddress& address);

}  // namespace sorvik::lab::lan_test_fleet
