#pragma once
// A plain HTTP/1.1 client for peers on this machine or the private network
// (the LAN fleet collector, the engine's own routes on 127.0.0.1): one
// request on a fresh TCP connection to one address the caller has already
// checked, no proxy, redirects returned as
// they are, one deadline for the whole exchange, a capped reply body.
//
// Calls block the calling thread; run them on the blocking worker pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/https_client.hpp"

namespace sorvik::lab::http {

inline constexpr std::chrono::seconds kCollectorRequestTimeout{5};
inline constexpr std::size_t kCollectorReplyMaxBytes = 262'144;

struct PlainHttpRequest {
  std::string method = "GET";
  std::string host;               // for the Host header: name or address literal (no brackets)
  std::uint16_t port = 80;
  IpAddress address;              // the one checked address to connect to
  std::string target = "/";       // origin-form path
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Content-Length
  // The whole Host value in place of the one made from host and port.
  std::optional<std::string> host_value;
  std::optional<std::string> body;
  Deadline deadline = std::chrono::steady_clock::now() + kCollectorRequestTimeout;
  std::size_t max_body_bytes = kCollectorReplyMaxBytes;
  bool read_body = true;          // false: return once the header is in
};

struct PlainHttpClientOptions {
  TcpConnector connector;         // empty: system_connect
};

// Transport faults use the kinds of the HTTPS client (init, timeout, connect,
// request, read, body too large); any HTTP status is a reply.
std::expected<HttpsResponse, HttpsFailure> plain_http_exchange(const PlainHttpRequest& request,
                                                               const PlainHttpClientOptions& options = {});

}  // namespace sorvik::lab::http
