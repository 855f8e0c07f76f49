#pragma once
// The updater's cloud request target: the configured base address checked
// against the https rules, looked up once, every answer required public, and
// every later connection pinned to the first answer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/https_client.hpp"

namespace sorvik::lab {
struct CloudTransport;
}

namespace sorvik::lab::platform_updater {

inline constexpr const char* kCloudUrlInvalidMessage =
    "Davod Ized Odi URL invalid (must be a valid public https:// URL)";

struct ResolvedCloudTarget {
  std::string scheme = "https";
  std::string host;         // lower case, IPv6 without brackets
  std::string path_prefix;  // empty or "/" + the path without outer "/"
  http::IpAddress pinned_address;
  std::uint16_t port = 443;

  std::string base_url() const;
};

// Any failure is one of the fixed messages of the rules; the lookup is
// bounded by the deadline and runs on the calling thread.
std::expected<ResolvedCloudTarget, std::string> resolve_cloud_target_pinned(
    std::string_view base_url, http::Deadline deadline, const CloudTransport& transport);

}  // namespace sorvik::lab::platform_updater
