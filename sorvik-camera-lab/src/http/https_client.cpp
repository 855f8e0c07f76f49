// The pinned HTTPS client: the only place that sees Beast and OpenSSL for
// outgoing requests.
#include "http/https_client.hpp"

#include "http/client_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace sorvik::lab::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// Only four bytes are written and the other twelve stay zero. The defaulted operator== compares
// all sixteen, so equal IPv4 addresses match only because every way of making one here leaves that
// tail at zero.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddress ip;
  // glibc's inet_pton takes only the strict dotted quad (no leading zeros, no short forms).
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.family = Family::v6;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  // Zero-filled, so a failed conversion yields an empty string rather than stray bytes.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace {

// Turns the deadline into a poll timeout. A passed deadline gives 0, since poll would take a
// negative value as "wait forever". Fractions are cut, so 0.9 ms left also gives 0, and the upper
// cap keeps the cast within int.
int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 600'000 ? 600'000 : static_cast<int>(left.count());
}

// Shared between the caller and the lookup thread, which may outlive a caller that gave up.
struct LookupState {
  // Guards the three result fields below. The lookup thread fills them under one lock, so a waiter
  // that sees done also sees the matching rc and addresses.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  std::vector<IpAddress> addresses;
};

using client_detail::failure;
using client_detail::host_header;
using client_detail::is_timeout;

bool is_ip_literal(const std::string& host) { return IpAddress::parse(host).has_value(); }

// Each ERR_get_error call removes the oldest entry from this thread's queue, so the loop both
// collects the text and leaves the queue empty for the next TLS call on the thread.
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// One TLS exchange over an already connected socket. It keeps references to the request and the
// context, so both must outlive run(), whose outcome is read from result once the event loop has
// ended.
struct Exchange {
  const HttpsRequest& request;
  ssl::context& context;
  int fd;
  std::expected<HttpsResponse, HttpsFailure> result = std::unexpected(failure(HttpsFailureKind::request_failed, "not run"));

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    beast::ssl_stream<beast::tcp_stream> tls(executor, context);
    error_code ec;
    const auto protocol = request.address.family == IpAddress::Family::v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    // On success the stream owns the descriptor and closes it on each later exit from the
    // coroutine. Only the failure branch below still has to close it by hand.
    beast::get_lowest_layer(tls).socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      result = std::unexpected(failure(HttpsFailureKind::init_failed, "socket: " + ec.message()));
      co_return;
    }
    // An absolute time, so what connecting has already used up counts against the handshake too.
    beast::get_lowest_layer(tls).expires_at(request.deadline);

    SSL* ssl_handle = tls.native_handle();
    if (is_ip_literal(request.host)) {
      // Address literals carry no SNI and are matched against the IP SAN.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), request.host.c_str()) != 1) {
        result = std::unexpected(failure(HttpsFailureKind::init_failed, "cannot set the address check"));
        co_return;
      }
    } else {
      // Refuses certificate names like www*.example.com, while *.example.com can still match.
      SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Two separate jobs, both needed before the handshake: the first sends the name so the
      // server can pick its certificate, the second makes verification compare the certificate
      // with that name. Peer verification without the second would accept a valid chain issued for
      // another host.
      if (SSL_set_tlsext_host_name(ssl_handle, request.host.c_str()) != 1 ||
          SSL_set1_host(ssl_handle, request.host.c_str()) != 1) {
        result = std::unexpected(failure(HttpsFailureKind::init_failed, "cannot set the host name check"));
        co_return;
      }
    }

    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string detail = "TLS handshake: " + ec.message();
      // The handshake error alone is generic; the verify result adds the reason, such as an
      // expired certificate. It stays X509_V_OK when the failure had nothing to do with the
      // certificate.
      long verify = SSL_get_verify_result(ssl_handle);
      if (verify != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      result = std::unexpected(failure(is_timeout(ec) ? HttpsFailureKind::timeout : HttpsFailureKind::request_failed,
                                       std::move(detail)));
      co_return;
    }

    // Many servers close without a TLS close_notify; for a body that runs to
    // the end of the stream that is its end.
    // A named value, not a temporary: GCC 12 may end temporaries of a
    // co_await expression before the coroutine resumes.
    const client_detail::ExchangeRequest exchange{
        request.method,
        request.target,
        request.host_value ? *request.host_value : host_header(request.host, request.port, 443),
        request.headers,
        request.body,
        request.max_body_bytes,
        request.read_body};
    result = co_await client_detail::write_and_read(
        tls, exchange, [](const error_code& e) { return e == ssl::error::stream_truncated || e == asio::error::eof; },
        request.body_sink);
    // The connection is dropped without a TLS shutdown: nothing more is sent on it.
    beast::get_lowest_layer(tls).socket().close(ec);
  }
};

}  // namespace

Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port, Deadline deadline) {
  // Held by the caller and the thread alike, so whichever finishes last frees it. The thread also
  // copies host and port, because the caller's reference may be gone by the time it runs.
  auto state = std::make_shared<LookupState>();
  // getaddrinfo takes no deadline: run it on its own thread and stop waiting at the deadline.
  std::thread([state, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    std::vector<IpAddress> found;
    for (addrinfo* ai = list; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      IpAddress ip;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        ip.family = IpAddress::Family::v6;
        std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        continue;
      }
      found.push_back(ip);
    }
    if (list) ::freeaddrinfo(list);
    // Taken only after the slow lookup, so the caller can wake at its deadline without waiting for
    // this lock.
    std::lock_guard lock(state->mutex);
    state->rc = rc;
    state->addresses = std::move(found);
    state->done = true;
    state->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mutex);
  // The predicate covers spurious wakeups and a lookup that finished before the wait began. After
  // a timeout the thread runs on and its answer is dropped.
  if (!state->done_cv.wait_until(lock, deadline, [&] { return state->done; }))
    return fail("lookup of " + host + " timed out");
  if (state->rc != 0) return fail("lookup of " + host + " failed: " + ::gai_strerror(state->rc));
  return state->addresses;
}

std::expected<int, HttpsFailure> system_connect(const IpAddress& address, std::uint16_t port, Deadline deadline) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (address.family == IpAddress::Family::v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Non-blocking, so connect returns at once with EINPROGRESS and the wait can be bounded by poll.
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(failure(HttpsFailureKind::init_failed, std::strerror(errno)));
  // Closes the socket on every failure after it was opened. Callers build the detail text as an
  // argument, so errno is read before close can change it.
  auto give_up = [&](HttpsFailureKind kind, std::string detail) {
    ::close(fd);
    return std::unexpected(failure(kind, std::move(detail)));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
    if (errno != EINPROGRESS) return give_up(HttpsFailureKind::connect_failed, std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      // The time left is worked out again on each pass, so repeated signals cannot stretch the
      // wait.
      ready = ::poll(&p, 1, remaining_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return give_up(HttpsFailureKind::timeout, "connect timed out");
    if (ready < 0) return give_up(HttpsFailureKind::connect_failed, std::strerror(errno));
    // A socket also becomes writable when the connect failed. A refused port gives ready == 1, and
    // only SO_ERROR reveals ECONNREFUSED.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) return give_up(HttpsFailureKind::connect_failed, std::strerror(err));
  }
  return fd;
}

// Sets up TLS trust first, so a bad trust store fails before any connection is opened, then
// connects and drives Exchange::run to its end on this thread. Context and event loop are made
// afresh per call, so calls share neither.
std::expected<HttpsResponse, HttpsFailure> https_exchange(const HttpsRequest& request,
                                                          const HttpsClientOptions& options) {
  try {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
      return std::unexpected(failure(HttpsFailureKind::init_failed, "cannot set the TLS minimum"));
    error_code ec;
    if (options.trust_anchor_pem) {
      context.add_certificate_authority(asio::buffer(*options.trust_anchor_pem), ec);
    } else {
      context.set_default_verify_paths(ec);
    }
    if (ec) return std::unexpected(failure(HttpsFailureKind::init_failed, "trust store: " + ec.message()));
    // Checks the chain only; the name or address check is added per connection in Exchange::run.
    context.set_verify_mode(ssl::verify_peer);

    auto connected = options.connector ? options.connector(request.address, request.port, request.deadline)
                                       : system_connect(request.address, request.port, request.deadline);
    if (!connected) return std::unexpected(std::move(connected.error()));

    asio::io_context ioc(1);
    // Must stay alive until ioc.run() returns, since the coroutine works on this object.
    Exchange exchange{request, context, *connected};
    std::exception_ptr crashed;
    // An exception leaving the coroutine is stored here and rethrown after the loop, so the catch
    // below turns it into an init_failed result like any other.
    asio::co_spawn(ioc, exchange.run(), [&](std::exception_ptr e) { crashed = e; });
    ioc.run();
    if (crashed) std::rethrow_exception(crashed);
    return std::move(exchange.result);
  } catch (const std::exception& e) {
    std::string detail = e.what();
    if (auto more = openssl_errors(); !more.empty()) detail += " (" + more + ")";
    return std::unexpected(failure(HttpsFailureKind::init_failed, std::move(detail)));
  }
}

}  // namespace sorvik::lab::http
