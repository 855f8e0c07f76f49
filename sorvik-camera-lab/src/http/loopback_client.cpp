#include "http/loopback_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace sorvik::lab::http {
namespace {

using Clock = std::chrono::steady_clock;
// Tested before each read while the blank line is still missing, so the buffer can pass it by up
// to one read of 16,384 bytes.
constexpr std::size_t kMaxHeaderBytes = 65'536;

std::unexpected<LoopbackFailure> failure(LoopbackFailureKind kind, std::string detail) {
  return std::unexpected(LoopbackFailure{kind, std::move(detail)});
}

// A CR or LF in a target or header would end the line early and let the rest pass as further
// headers. Tabs are refused as well, even where spaces are allowed; bytes from 0x80 up pass.
bool has_forbidden_bytes(std::string_view text, bool allow_space) {
  for (char c : text) {
    // char may be signed, in which case 0xC3 would be negative and count as a control byte without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (!allow_space && u == ' ')) return true;
  }
  return false;
}

// Folds only A to Z, independent of the locale, which is enough for header names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Owns the descriptor from construction and closes it on every return path of the exchange. Keep
// one object per descriptor, as each destructor closes it.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Connection() { ::close(fd_); }

  std::optional<LoopbackFailure> wait(short events) {
    while (true) {
      // Worked out again on each round, so interrupted or capped polls do not extend the deadline.
      // Less than a full millisecond left rounds down to 0 and counts as a timeout.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0)
        return LoopbackFailure{LoopbackFailureKind::timeout, "loopback request timed out"};
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 600'000)));
      // poll also returns a positive count for an error or hang-up; the send or recv that follows
      // reports what happened.
      if (rc > 0) return std::nullopt;
      if (rc < 0 && errno != EINTR)
        return LoopbackFailure{LoopbackFailureKind::io_failed, std::strerror(errno)};
    }
  }

  std::optional<LoopbackFailure> send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      if (auto f = wait(POLLOUT)) return f;
      // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
      // SIGPIPE that could end the process. The call may take only part of the bytes, hence the
      // loop.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return LoopbackFailure{LoopbackFailureKind::io_failed,
                               std::string("send: ") + std::strerror(errno)};
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // Appends what arrives; false at the end of the stream.
  std::expected<bool, LoopbackFailure> read_some(std::string& into) {
    if (auto f = wait(POLLIN)) return std::unexpected(*f);
    char buf[16384];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A socket reported as readable can still have nothing to give, so this waits again under
      // the same deadline rather than failing.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        if (auto f = wait(POLLIN)) return std::unexpected(*f);
        continue;
      }
      if (n < 0)
        return std::unexpected(
            LoopbackFailure{LoopbackFailureKind::io_failed, std::strerror(errno)});
      into.append(buf, static_cast<std::size_t>(n));
      return n > 0;
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

// On success the caller owns the returned descriptor; the failure paths after its creation close
// it here.
std::expected<int, LoopbackFailure> connect_loopback(std::uint16_t port,
                                                     Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(LoopbackFailureKind::connect_failed, std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) {
    // The text is taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return failure(LoopbackFailureKind::connect_failed,
                   "connect to 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::close(fd);
      return failure(LoopbackFailureKind::timeout, "connect to 127.0.0.1 timed out");
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 600'000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the error, such as a refused connection.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return failure(LoopbackFailureKind::connect_failed,
                     "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
    return fd;
  }
}

std::optional<std::size_t> parse_size(std::string_view text, int base) {
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be a number: "1F" in base 16 gives 31, while "12a" in base 10, a sign, an
  // empty text or a value too large for size_t gives nothing.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<LoopbackReply, LoopbackFailure> loopback_exchange(const LoopbackRequest& request) {
  if (request.target.empty() || request.target.front() != '/' ||
      has_forbidden_bytes(request.target, false) || has_forbidden_bytes(request.method, false) ||
      request.method.empty())
    return failure(LoopbackFailureKind::invalid_request, "invalid request target");
  for (const auto& [name, value] : request.headers)
    if (name.empty() || has_forbidden_bytes(name, false) || has_forbidden_bytes(value, true))
      return failure(LoopbackFailureKind::invalid_request, "invalid header");

  // Fixed once for the whole exchange, so a server that sends a byte now and then cannot stretch
  // it.
  const auto deadline = Clock::now() + request.timeout;
  auto fd = connect_loopback(request.port, deadline);
  if (!fd) return std::unexpected(fd.error());
  Connection conn(*fd, deadline);

  std::string head = request.method + " " + request.target +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(request.port) + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  // Connection: close asks the server to end the stream after its reply, which is what ends a body
  // sent without a length.
  head +=
      "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (auto f = conn.send_all(head)) return std::unexpected(*f);
  if (auto f = conn.send_all(request.body)) return std::unexpected(*f);

  std::string data;
  std::size_t header_end = std::string::npos;
  // Each round searches the buffer from its start, so a blank line split between two reads is
  // still found.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes)
      return failure(LoopbackFailureKind::bad_reply, "reply header too large");
    auto more = conn.read_some(data);
    if (!more) return std::unexpected(more.error());
    if (!*more)
      return failure(LoopbackFailureKind::bad_reply, "connection closed before the reply header");
  }

  LoopbackReply reply;
  // A view into data, which must stay unchanged while the headers are parsed. What goes into the
  // reply is copied.
  std::string_view header_text(data.data(), header_end);
  std::size_t line_end = header_text.find("\r\n");
  std::string_view status_line = header_text.substr(0, line_end);
  // The shortest accepted line is "HTTP/1.1 200" with 12 characters: the space is at index 8 and
  // the status at 9 to 11.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
    return failure(LoopbackFailureKind::bad_reply, "malformed status line");
  auto status = parse_size(status_line.substr(9, 3), 10);
  if (!status || *status < 100 || *status > 999)
    return failure(LoopbackFailureKind::bad_reply, "malformed status");
  reply.status = static_cast<std::uint16_t>(*status);

  std::optional<std::size_t> content_length;
  bool chunked = false;
  std::size_t pos = line_end == std::string_view::npos ? header_text.size() : line_end + 2;
  while (pos < header_text.size()) {
    std::size_t end = header_text.find("\r\n", pos);
    std::string_view line =
        header_text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? header_text.size() : end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return failure(LoopbackFailureKind::bad_reply, "malformed header line");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      content_length = parse_size(value, 10);
      if (!content_length)
        return failure(LoopbackFailureKind::bad_reply, "malformed Content-Length");
    } else if (iequals(name, "transfer-encoding") &&
               value.find("chunked") != std::string_view::npos) {
      chunked = true;
    }
    reply.headers.emplace_back(std::string(name), std::string(value));
  }

  // Outside 200 to 299, and for 204, the reply carries status and headers with an empty body;
  // nothing more is read.
  if (reply.status < 200 || reply.status > 299 || reply.status == 204) return reply;
  std::string rest = data.substr(header_end + 4);
  const std::size_t cap = request.max_reply_body_bytes;
  auto too_large = [&] {
    return failure(LoopbackFailureKind::reply_too_large, "reply body over its limit");
  };

  // Chunked framing takes precedence over a Content-Length, as HTTP/1.1 requires.
  if (chunked) {
    std::string body;
    std::size_t at = 0;
    while (true) {
      std::size_t eol;
      while ((eol = rest.find("\r\n", at)) == std::string::npos) {
        // Limits how much is buffered while looking for the end of a size line.
        if (rest.size() - at > 1024)
          return failure(LoopbackFailureKind::bad_reply, "malformed chunk size");
        auto more = conn.read_some(rest);
        if (!more) return std::unexpected(more.error());
        if (!*more) return failure(LoopbackFailureKind::bad_reply, "reply ended inside a chunk");
      }
      std::string_view size_text(rest.data() + at, eol - at);
      // Cuts off a chunk extension, so "1a;x=y" is read as 1a, which is 26 bytes. The view is used
      // up before the next read, which may move the buffer.
      size_text = size_text.substr(0, size_text.find(';'));
      auto size = parse_size(trim_ows(size_text), 16);
      if (!size) return failure(LoopbackFailureKind::bad_reply, "malformed chunk size");
      // The chunk of size 0 ends the body; trailer lines after it are not read.
      if (*size == 0) break;
      if (body.size() + *size > cap) return too_large();
      at = eol + 2;
      // The 2 extra bytes are the CR LF after the data. For "5\r\nhello\r\n" the size line ends at
      // 1, at becomes 3, 10 bytes are needed, 5 are copied and at moves on to 10.
      while (rest.size() < at + *size + 2) {
        auto more = conn.read_some(rest);
        if (!more) return std::unexpected(more.error());
        if (!*more) return failure(LoopbackFailureKind::bad_reply, "reply ended inside a chunk");
      }
      body.append(rest, at, *size);
      at += *size + 2;
    }
    reply.body = std::move(body);
    return reply;
  }

  if (content_length) {
    // Refused on the announced length, before any more of the body is read.
    if (*content_length > cap) return too_large();
    while (rest.size() < *content_length) {
      auto more = conn.read_some(rest);
      if (!more) return std::unexpected(more.error());
      if (!*more)
        return failure(LoopbackFailureKind::bad_reply, "reply ended before its Content-Length");
    }
    // Drops bytes received beyond the announced length.
    rest.resize(*content_length);
    reply.body = std::move(rest);
    return reply;
  }

  // With neither framing the end of the stream ends the body, so a connection closed early cannot
  // be told from a complete reply here.
  while (true) {
    if (rest.size() > cap) return too_large();
    auto more = conn.read_some(rest);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  if (rest.size() > cap) return too_large();
  reply.body = std::move(rest);
  return reply;
}

}  // namespace sorvik::lab::http
