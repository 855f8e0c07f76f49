/*
 * Asks the engine on a loopback port for its status over a small HTTP exchange and compares the
 * version it reports with the app's. The probe connects, sends and reads under one shared
 * deadline, then hands the reply to the parser, which wants a 2xx status, undoes chunking and
 * requires "ok" to be true. The resulting JSON document is the input of the version functions.
 * Failures give an empty optional or false without a cause, and no state is kept between calls.
 */
#include "status_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "sorvik_common/files.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds to wait for one socket step: the step's own timeout, cut
// short by the whole probe's deadline; 0 once the deadline has passed.
int step_timeout_ms(Clock::time_point deadline) {
  // Rounded up so that 0.4 ms left becomes 1 and not 0, which callers take as a passed deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min(left, kProbeIoTimeout).count());
}

// Waits for the socket to become ready for `events`; false on a timeout,
// the deadline or an error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each round, so a wait resumed after a signal still ends by the deadline.
    const int timeout = step_timeout_ms(deadline);
    if (timeout == 0) return false;
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, timeout);
    // poll also returns a positive count for an error or a hang-up, so true means only that the
    // next socket call will not block; that call must find the error.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool connect_loopback(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // On a non-blocking socket EINPROGRESS is the normal answer. After EINTR the connection attempt
  // also carries on in the background, so both cases wait instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!wait_ready(fd, POLLOUT, deadline)) return false;
  // A refused connection makes the socket ready too; SO_ERROR tells whether the attempt succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool send_request(int fd, Clock::time_point deadline) {
  std::string_view rest = kStatusRequest;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
    // process. The call may take only part of the request, hence the loop over `rest`.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

// Reads until the peer closes or the cap is passed. A stalled or failed read
// after some bytes ends the read; before any, or at the probe's deadline, the
// probe gives nothing.
std::optional<std::string> read_response(int fd, Clock::time_point deadline) {
  std::string bytes;
  bytes.reserve(4096);
  char chunk[kProbeReadChunk];
  // The cap is tested before each read, so the result can exceed kProbeReadCap by at most one
  // chunk.
  while (bytes.size() <= kProbeReadCap) {
    // Checked on every round because a peer that keeps sending would never reach wait_ready. Bytes
    // read so far are dropped.
    if (Clock::now() >= deadline) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A step timeout before the deadline falls through to the test below. With bytes in hand
      // they count as the whole reply, so a server that answers but leaves the connection open can
      // still be read.
      if (wait_ready(fd, POLLIN, deadline)) continue;
      if (Clock::now() >= deadline) return std::nullopt;
    }
    if (bytes.empty()) return std::nullopt;
    break;
  }
  return bytes;
}

// The text before and after the first `separator`, or else the first
// `fallback` separator; nothing when neither occurs.
std::optional<std::pair<std::string_view, std::string_view>> split_at_first(
    std::string_view text, std::string_view separator, std::string_view fallback) {
  // `fallback` is tried only when `separator` occurs nowhere, even if it stands earlier:
  // "a\nb\r\nc" with "\r\n" and "\n" splits after "b".
  for (const std::string_view sep : {separator, fallback}) {
    const std::size_t at = text.find(sep);
    if (at != std::string_view::npos)
      return std::pair{text.substr(0, at), text.substr(at + sep.size())};
  }
  return std::nullopt;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
  // from_chars takes no plus sign, so one is removed here: "+5" gives 5, "++5" nothing. The whole
  // text must be used and must fit T, so "200x" fails, and so does 70000 as a uint16_t.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Looks at the first line only: "HTTP/1.1 204 No Content" gives the tokens "HTTP/1.1" and "204",
// and the reason text is ignored.
bool is_success_status_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto tokens = split_white_space(trim_unicode(line));
  if (tokens.size() < 2) return false;
  if (utf8_length(tokens[0]) < 5 || !tokens[0].starts_with("HTTP/")) return false;
  const auto status = parse_unsigned<std::uint16_t>(tokens[1], 10);
  return status && *status >= 200 && *status <= 299;
}

bool is_chunked(std::string_view head) {
  while (!head.empty()) {
    const std::size_t newline = head.find('\n');
    const std::string line = to_ascii_lower(head.substr(0, newline));
    head = newline == std::string_view::npos ? std::string_view() : head.substr(newline + 1);
    // 18 is the length of "transfer-encoding:". The line is in lower case by now, so the header's
    // spelling does not matter.
    if (line.size() >= 18 && line.starts_with("transfer-encoding:") &&
        line.find("chunked") != std::string::npos)
      return true;
  }
  return false;
}

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return text;
}

// The view points into `document`, which must outlive it. A value of another type, such as a
// number, counts as absent.
std::optional<std::string_view> non_blank_string(const Json& document, const char* key) {
  const Json* value = json_member(document, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::optional<Json> probe_backend_healthy(std::uint16_t port) {
  // Fixed once, before connecting, so that slow steps use up each other's time instead of each
  // getting a full allowance.
  const auto deadline = Clock::now() + kProbeDeadline;
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::nullopt;
  if (!connect_loopback(socket.get(), port, deadline)) return std::nullopt;
  if (!send_request(socket.get(), deadline)) return std::nullopt;
  auto bytes = read_response(socket.get(), deadline);
  if (!bytes) return std::nullopt;
  return parse_http_json_body(make_valid_utf8(*bytes));
}

std::optional<Json> parse_http_json_body(std::string_view response) {
  const auto head_end = split_at_first(response, "\r\n\r\n", "\n\n");
  if (!head_end) return std::nullopt;
  const auto [head, rest] = *head_end;
  std::string_view body = rest;
  if (!is_success_status_line(head)) return std::nullopt;

  // Declared outside the branch because `body` becomes a view into it and is still read after the
  // branch ends.
  std::optional<std::string> dechunked;
  if (is_chunked(head)) {
    dechunked = decode_chunked_body(body);
    if (!dechunked) return std::nullopt;
    body = *dechunked;
  }
  auto document = parse_json_strict(trim_unicode(body));
  if (!document) return std::nullopt;
  if (json_bool(*document, "ok") != std::optional<bool>(true)) return std::nullopt;
  return std::move(*document);
}

// For "5\r\nhello\r\n0\r\n\r\n" the first round reads size 5 and takes "hello", and the second
// reads size 0 and returns it. Anything after the zero chunk is ignored; a body that ends without
// one gives nothing.
std::optional<std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  for (;;) {
    const auto line_end = split_at_first(body, "\r\n", "\n");
    if (!line_end) return std::nullopt;
    std::string_view size_line = line_end->first;
    body = line_end->second;
    if (!is_valid_utf8(size_line)) return std::nullopt;
    // Drops a chunk extension: "1a;x=y" is read as hex 1a, or 26 bytes.
    size_line = trim_unicode(size_line.substr(0, size_line.find(';')));
    const auto size = parse_unsigned<std::uint64_t>(size_line, 16);
    if (!size) return std::nullopt;
    if (*size == 0) {
      // Tested on the joined text, since a chunk boundary may fall inside a multi-byte character.
      if (!is_valid_utf8(out)) return std::nullopt;
      return out;
    }
    // Must come before the removal below, as remove_prefix past the end is undefined; it also
    // refuses a truncated body.
    if (body.size() < *size) return std::nullopt;
    out.append(body.substr(0, *size));
    body.remove_prefix(*size);
    if (body.starts_with("\r\n")) {
      body.remove_prefix(2);
    } else if (body.starts_with('\n')) {
      body.remove_prefix(1);
    }
  }
}

// The first key with a non-blank string wins. The text is trimmed, but a leading "v" stays.
std::optional<std::string> extract_backend_reported_version(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  for (const char* key : {"platformVersion", "buildVersion", "version"})
    if (auto value = non_blank_string(document, key)) return std::string(*value);
  return std::nullopt;
}

bool backend_status_matches_version(const Json& document, std::string_view app_version) {
  const std::string_view expected = strip_leading_v(trim_unicode(app_version));
  if (expected.empty() || !document.is_object()) return false;
  // A non-blank platformVersion decides alone: if it differs, the other keys are not consulted.
  if (auto platform = non_blank_string(document, "platformVersion"))
    return iequals_ascii(strip_leading_v(*platform), expected);
  std::optional<std::string_view> reported = non_blank_string(document, "buildVersion");
  if (!reported) reported = non_blank_string(document, "version");
  if (!reported) return false;
  const std::string_view version = strip_leading_v(*reported);
  if (version.empty()) return false;
  if (iequals_ascii(version, expected)) return true;
  // Ensures that the index below is in range. With "1.2.0" expected, "1.2.0+abc" and "1.2.0 (7)"
  // match, but "1.2.01" does not, because its next character is '1'.
  if (version.size() <= expected.size()) return false;
  const char next = version[expected.size()];
  return iequals_ascii(version.substr(0, expected.size()), expected) &&
         (next == ' ' || next == '+' || next == '-' || next == '_');
}

bool backend_status_matches_app_version(const Json& document) {
  return backend_status_matches_version(document, release::kVersion);
}

}  // namespace sorvik::desktop
