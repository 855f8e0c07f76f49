#pragma once
// One HTTPS exchange with a pinned peer: the caller resolves and checks the
// addresses itself, and the client connects only to the one address it is
// given, while TLS still verifies the certificate against the host name (or
// the IP SAN for address literals). No proxy, no redirects, TLS 1.2 minimum,
// one deadline for the whole exchange, a capped body.
//
// Calls block the calling thread (each runs its own private event loop);
// run them on the blocking worker pool.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::lab::http {

struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Strict text forms: a dotted quad without leading zeros, or IPv6 without brackets or zone.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

using Deadline = std::chrono::steady_clock::time_point;

enum class HttpsFailureKind {
  init_failed,     // the TLS context or socket could not be set up
  timeout,         // the deadline passed before the reply header arrived
  connect_failed,  // the TCP connection could not be made
  request_failed,  // TLS handshake, certificate, write or header read failed
  read_failed,     // the body could not be read (including the deadline)
  body_too_large,  // the body would pass max_body_bytes
};

struct HttpsFailure {
  HttpsFailureKind kind = HttpsFailureKind::request_failed;
  std::string detail;       // diagnostic text, never containing request headers
  std::uint16_t status = 0; // the reply's status, for body_too_large
};

// Resolves a host name; an empty list means the name has no addresses.
using HostResolver =
    std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port, Deadline)>;

// Opens a TCP connection to exactly this address and returns the connected
// socket descriptor, which the client then owns.
using TcpConnector =
    std::function<std::expected<int, HttpsFailure>(const IpAddress& address, std::uint16_t port, Deadline)>;

// The system resolver (getaddrinfo) raced against the deadline.
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port, Deadline deadline);
// A plain TCP connect bounded by the deadline.
std::expected<int, HttpsFailure> system_connect(const IpAddress& address, std::uint16_t port, Deadline deadline);

struct HttpsResponse;

// A streamed reply body: the bytes go to `on_chunk` piece by piece as they
// arrive (the response's body stays empty and max_body_bytes does not apply),
// once `on_header` has seen the status, the headers and the declared length.
// Either returning false ends the exchange as read_failed; the caller knows why.
struct BodySink {
  std::function<bool(const HttpsResponse& head, std::optional<std::uint64_t> content_length)>
      on_header;
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string host;               // lower-case name or address literal (no brackets)
  std::uint16_t port = 443;
  IpAddress address;              // the one checked address to connect to
  std::string target = "/";       // origin-form path
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Content-Length
  // The whole Host value in place of the one made from host and port.
  std::optional<std::string> host_value;
  std::optional<std::string> body;
  Deadline deadline;
  std::size_t max_body_bytes = 262'144;
  bool read_body = true;          // false: return once the header is in
  BodySink* body_sink = nullptr;  // not owned; set: the body is streamed to it
};

struct HttpsResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // raw bytes
};

struct HttpsClientOptions {
  TcpConnector connector;                     // empty: system_connect
  // PEM trust anchors replacing the system roots; for tests against a local CA.
  std::optional<std::string> trust_anchor_pem;
};

std::expected<HttpsResponse, HttpsFailure> https_exchange(const HttpsRequest& request,
                                                          const HttpsClientOptions& options = {});

}  // namespace sorvik::lab::http
