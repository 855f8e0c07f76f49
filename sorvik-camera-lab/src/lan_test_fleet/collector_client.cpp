#include "lan_test_fleet/collector_client.hpp"

#include "http/plain_http_client.hpp"

namespace sorvik::lab::lan_test_fleet {

std::optional<http::IpAddress> resolve_pinned_collector_address(const LanCollectorTarget& target,
                                                                const http::HostResolver& resolver,
                                                                http::Deadline deadline) {
  std::vector<http::IpAddress> addresses;
  if (auto literal = http::IpAddress::parse(target.host)) {
    addresses.push_back(*literal);
  } else {
    auto resolved = resolver ? resolver(target.host, target.port, deadline)
                             : http::system_resolve(target.host, target.port, deadline);
    if (!resolved) return std::nullopt;
    addresses = std::move(*resolved);
  }
  if (addresses.empty()) return std::nullopt;
  for (const auto& ip : addresses)
    if (!is_allowed_collector_ip(ip)) return std::nullopt;
  return addresses.front();
}

std::expected<http::HttpsResponse, http::HttpsFailure> post_to_pinned_collector(
    const LanCollectorTarget& target, const http::IpAddress& address, CollectorPost post,
    const CollectorConnection& connection) {
  // The HTTPS and plain requests carry the same fields.
  auto fill = [&](auto& request) {
    request.method = "POST";
    request.host = target.host;
    request.host_value = std::move(post.host_value);
    request.port = target.port;
    request.address = address;
    request.target = std::move(post.path);
    request.headers = std::move(post.headers);
    request.body = std::move(post.body);
    request.deadline = post.deadline;
    request.max_body_bytes = http::kCollectorReplyMaxBytes;
  };
  if (target.scheme == "https") {
    http::HttpsRequest request;
    fill(request);
    return http::https_exchange(request, {.connector = connection.connector,
                                          .trust_anchor_pem = connection.trust_anchor_pem});
  }
  http::PlainHttpRequest request;
  fill(request);
  return http::plain_http_exchange(request, {.connector = connection.connector});
}

}  // namespace sorvik::lab::lan_test_fleet
