#pragma once
// A tiny blocking HTTP/1.1 client over POSIX sockets for integration tests
// against the engine on 127.0.0.1. It writes requests exactly as given (so a
// test can leave out Host or send odd bytes) and reads replies framed by
// Content-Length, or by the end of the connection when there is none.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::lab::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;  // in wire order, names as sent
  std::string body;

  // First value of a header, names compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;
  std::string body;
  // Adds "Host: 127.0.0.1:<port>" unless the headers already name a Host or
  // this is false. Content-Length is added for a non-empty body or a POST.
  bool add_host = true;
};

// One keep-alive connection; move-only, closed on destruction.
class HttpConnection {
 public:
  // `source` is a loopback address to connect from (127.0.0.2, …), so
  // tests can be several peers; empty: the system's choice.
  static Result<HttpConnection> open(std::uint16_t port,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     const std::string& source = {});
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  Result<HttpReply> send(const HttpCall& call);
  // Writes bytes as they are and reads one reply; `head_request` says that
  // the reply has no body whatever its Content-Length.
  Result<HttpReply> send_raw(std::string_view bytes, bool head_request = false);
  // True when the server has closed its side (reads end of file).
  bool closed_by_peer();

 private:
  HttpConnection(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  Result<HttpReply> read_reply(bool head_request);
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;  // bytes read past the previous reply
};

// A TCP socket connected to 127.0.0.1:<port> from `source` (empty: the
// system's choice), with `timeout` on each read and write.
Result<int> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout,
                             const std::string& source = {});

// `count` connections to `port` from `source` that send nothing.
Result<std::vector<HttpConnection>> open_idle_connections(std::uint16_t port, std::size_t count,
                                                          const std::string& source,
                                                          std::chrono::milliseconds timeout);

// One request on a fresh connection; `timeout` bounds each read and write,
// so a call whose handler runs long under load passes a longer one.
Result<HttpReply> http_call(std::uint16_t port, const HttpCall& call,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Shorthands for the common cases.
Result<HttpReply> http_get(std::uint16_t port, std::string target, HeaderList headers = {});
Result<HttpReply> http_post_json(std::uint16_t port, std::string target, std::string body,
                                 HeaderList headers = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace sorvik::lab::testing
