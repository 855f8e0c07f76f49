#include "offline_sync/cloud_post.hpp"

#include <optional>

namespace sorvik::lab {

namespace {

Result<CloudPostReply> exchange_with_public_https(
    std::string_view method, std::string_view url,
    std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body,
    std::chrono::seconds timeout, const CloudTransport& transport) {
  auto address = parse_cloud_hub_base_url(url);
  if (!address) return fail("not a valid public https address");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ip = resolve_public_cloud_address(*address, deadline, transport);
  if (!ip) {
    switch (ip.error()) {
      case CloudLookupFailure::dns_lookup_failed:
        return fail("DNS lookup failed for " + address->host);
      case CloudLookupFailure::no_addresses:
        return fail("no addresses for " + address->host);
      case CloudLookupFailure::non_public_address:
        return fail("address not allowed: " + address->host + " is not public");
    }
  }
  http::HttpsRequest request;
  request.method = std::string(method);
  request.host = address->host;
  request.port = address->port;
  request.address = *ip;
  request.target = address->path_prefix.empty() ? "/" : address->path_prefix;
  if (body) headers.emplace_back("Content-Type", "application/json");
  request.headers = std::move(headers);
  if (body) request.body = std::move(*body);
  request.deadline = deadline;
  request.max_body_bytes = kCloudReplyMaxBytes;
  http::HttpsClientOptions options;
  options.connector = transport.connector;
  options.trust_anchor_pem = transport.trust_anchor_pem;
  auto reply = http::https_exchange(request, options);
  if (!reply) {
    const http::HttpsFailure& f = reply.error();
    if ((f.kind == http::HttpsFailureKind::body_too_large ||
         f.kind == http::HttpsFailureKind::read_failed) &&
        f.status != 0)
      return CloudPostReply{f.status, {}, false};
    return fail(f.detail.empty() ? std::string("request failed") : f.detail);
  }
  return CloudPostReply{reply->status, std::move(reply->body), true};
}

}  // namespace

Result<CloudPostReply> post_json_to_public_https(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
    std::string body, std::chrono::seconds timeout, const CloudTransport& transport) {
  return exchange_with_public_https("POST", url, std::move(headers), std::move(body), timeout,
                                    transport);
}

Result<CloudPostReply> get_from_public_https(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
    std::chrono::seconds timeout, const CloudTransport& transport) {
  return exchange_with_public_https("GET", url, std::move(headers), std::nullopt, timeout,
                                    transport);
}

}  // namespace sorvik::lab
