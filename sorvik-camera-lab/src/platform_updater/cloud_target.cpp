#include "platform_updater/cloud_target.hpp"

#include "offline_sync/cloud_client.hpp"

namespace sorvik::lab::platform_updater {
namespace {

// The cloud client's rule, except that IPv4-compatible and NAT64 IPv6 forms
// are refused outright: only 2000::/3 and the mapped form count.
bool is_public_updater_ip(const http::IpAddress& a) {
  if (a.family == http::IpAddress::Family::v4) return is_public_cloud_ipv4(a);
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), a.bytes.begin()))
    return is_public_cloud_ipv4(
        http::IpAddress::v4(a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]));
  return (a.bytes[0] & 0xE0) == 0x20 && is_public_cloud_ip(a);
}

}  // namespace

std::string ResolvedCloudTarget::base_url() const {
  const std::string shown_host =
      host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
  const std::uint16_t default_port = scheme == "https" ? 443 : 80;
  if (port == default_port) return scheme + "://" + shown_host + path_prefix;
  return scheme + "://" + shown_host + ":" + std::to_string(port) + path_prefix;
}

std::expected<ResolvedCloudTarget, std::string> resolve_cloud_target_pinned(
    std::string_view base_url, http::Deadline deadline, const CloudTransport& transport) {
  // The cloud client's address rules are this target's rules.
  const std::optional<CloudHubAddress> address = parse_cloud_hub_base_url(base_url);
  if (!address) return std::unexpected(kCloudUrlInvalidMessage);
  auto pinned = resolve_public_cloud_address(*address, deadline, transport, is_public_updater_ip);
  if (!pinned) {
    switch (pinned.error()) {
      case CloudLookupFailure::dns_lookup_failed:
        return std::unexpected("Davod Ized Odi DNS lookup failed");
      case CloudLookupFailure::no_addresses:
        return std::unexpected("Davod Ized Odi DNS returned no addresses");
      case CloudLookupFailure::non_public_address:
        return std::unexpected(
            "Davod Ized Odi IP rejected by SSRF guard (non-public address blocked)");
    }
  }
  ResolvedCloudTarget target;
  target.host = address->host;
  target.path_prefix = address->path_prefix;
  target.pinned_address = *pinned;
  target.port = address->port;
  return target;
}

}  // namespace sorvik::lab::platform_updater
