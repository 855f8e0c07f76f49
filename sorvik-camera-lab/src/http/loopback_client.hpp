#pragma once
// A small plain-HTTP/1.1 client for requests of the engine to itself on
// 127.0.0.1: one request per connection, one deadline for the whole
// exchange, a capped reply. It can reach nothing but the loopback address.
// Blocks the calling thread: run it on the blocking worker pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace sorvik::lab::http {

struct LoopbackRequest {
  std::string method = "POST";
  std::uint16_t port = 0;
  std::string target = "/";  // origin-form path; no blanks or control characters
  std::vector<std::pair<std::string, std::string>>
      headers;  // besides Host, Content-Length, Connection
  std::string body;
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_reply_body_bytes = 262'144;
};

struct LoopbackReply {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read for 2xx replies only
};

enum class LoopbackFailureKind {
  invalid_request,
  connect_failed,
  timeout,
  io_failed,
  bad_reply,
  reply_too_large
};

struct LoopbackFailure {
  LoopbackFailureKind kind = LoopbackFailureKind::io_failed;
  std::string detail;
};

std::expected<LoopbackReply, LoopbackFailure> loopback_exchange(const LoopbackRequest& request);

}  // namespace sorvik::lab::http
