#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "sorvik_common/text.hpp"

namespace sorvik::lab::testing {
namespace {

Result<std::size_t> read_some(int fd, std::string& into) {
  char chunk[64 * 1024];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno, "recv"));
    into.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return true;
  return false;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

std::size_t HttpReply::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals_ascii(k, name) ? 1 : 0;
  return n;
}

Result<int> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout,
                             const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error(errno, "socket"));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      int err = errno;
      ::close(fd);
      return fail(errno_error(err, "bind " + source));
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_error(err, "connect 127.0.0.1:" + std::to_string(port)));
  }
  return fd;
}

Result<HttpConnection> HttpConnection::open(std::uint16_t port, std::chrono::milliseconds timeout,
                                            const std::string& source) {
  auto fd = connect_loopback(port, timeout, source);
  if (!fd) return fail(std::move(fd.error()));
  return HttpConnection(*fd, port);
}

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), pending_(std::move(other.pending_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<HttpReply> HttpConnection::send(const HttpCall& call) {
  std::string wire = call.method + " " + call.target + " HTTP/1.1\r\n";
  if (call.add_host && !has_header(call.headers, "host"))
    wire += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [k, v] : call.headers) wire += k + ": " + v + "\r\n";
  if ((!call.body.empty() || call.method == "POST") && !has_header(call.headers, "content-length"))
    wire += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  wire += "\r\n";
  wire += call.body;
  return send_raw(wire, call.method == "HEAD");
}

Result<HttpReply> HttpConnection::send_raw(std::string_view bytes, bool head_request) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The server may answer and close before taking the whole body (413); read what it said.
    if (n < 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return read_reply(head_request);
}

Result<HttpReply> HttpConnection::read_reply(bool head_request) {
  std::string& buf = pending_;
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto n = read_some(fd_, buf);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("connection closed before a complete reply head");
  }
  std::string_view head(buf.data(), head_end);
  HttpReply reply;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1."))
    return fail("bad status line");
  std::from_chars(status_line.data() + 9, status_line.data() + 12, reply.status);
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    reply.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
  }
  buf.erase(0, head_end + 4);

  const bool bodiless =
      head_request || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
  if (bodiless) return reply;
  if (auto length = reply.header("content-length")) {
    std::size_t want = std::stoul(*length);
    while (buf.size() < want) {
      auto n = read_some(fd_, buf);
      if (!n) return fail(n.error());
      if (*n == 0) return fail("connection closed inside the reply body");
    }
    reply.body = buf.substr(0, want);
    buf.erase(0, want);
    return reply;
  }
  while (true) {
    auto n = read_some(fd_, buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  reply.body = std::move(buf);
  buf.clear();
  return reply;
}

bool HttpConnection::closed_by_peer() {
  auto n = read_some(fd_, pending_);
  return n && *n == 0;
}

Result<std::vector<HttpConnection>> open_idle_connections(std::uint16_t port, std::size_t count,
                                                          const std::string& source,
                                                          std::chrono::milliseconds timeout) {
  std::vector<HttpConnection> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto connection = HttpConnection::open(port, timeout, source);
    if (!connection) return fail(std::move(connection.error()));
    out.push_back(std::move(*connection));
  }
  return out;
}

Result<HttpReply> http_call(std::uint16_t port, const HttpCall& call,
                            std::chrono::milliseconds timeout) {
  auto conn = HttpConnection::open(port, timeout);
  if (!conn) return fail(conn.error());
  return conn->send(call);
}

Result<HttpReply> http_get(std::uint16_t port, std::string target, HeaderList headers) {
  return http_call(
      port, HttpCall{.method = "GET", .target = std::move(target), .headers = std::move(headers)});
}

Result<HttpReply> http_post_json(std::uint16_t port, std::string target, std::string body,
                                 HeaderList headers, std::chrono::milliseconds timeout) {
  headers.emplace_back("Content-Type", "application/json");
  return http_call(port,
                   HttpCall{.method = "POST",
                            .target = std::move(target),
                            .headers = std::move(headers),
                            .body = std::move(body)},
                   timeout);
}

}  // namespace sorvik::lab::testing
