// The plain HTTP client: Beast over a TCP stream, one exchange per connection.
#include "http/plain_http_client.hpp"

#include <unistd.h>

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace sorvik::lab::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

HttpsFailure failure(HttpsFailureKind kind, std::string detail, std::uint16_t status = 0) {
  return HttpsFailure{kind, std::move(detail), status};
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

std::string host_header(const PlainHttpRequest& r) {
  std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
  if (r.port != 80) host += ":" + std::to_string(r.port);
  return host;
}

struct PlainExchange {
  const PlainHttpRequest& request;
  int fd;
  std::expected<HttpsResponse, HttpsFailure> result =
      std::unexpected(failure(HttpsFailureKind::request_failed, "not run"));

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    error_code ec;
    const auto protocol = request.address.family == IpAddress::Family::v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    stream.socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      result = std::unexpected(failure(HttpsFailureKind::init_failed, "socket: " + ec.message()));
      co_return;
    }
    stream.expires_at(request.deadline);

    bhttp::request<bhttp::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    req.set(bhttp::field::host, host_header(request));
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    if (request.body) req.body() = *request.body;
    if (request.body || request.method == "POST") req.prepare_payload();
    co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = std::unexpected(failure(is_timeout(ec) ? HttpsFailureKind::timeout : HttpsFailureKind::request_failed,
                                       "write: " + ec.message()));
      co_return;
    }

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(request.max_body_bytes);
    auto status_now = [&] { return static_cast<std::uint16_t>(parser.get().result_int()); };
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {
      result = std::unexpected(failure(HttpsFailureKind::body_too_large, "body over the limit", status_now()));
      co_return;
    }
    if (ec) {
      result = std::unexpected(failure(is_timeout(ec) ? HttpsFailureKind::timeout : HttpsFailureKind::request_failed,
                                       "reading the reply header: " + ec.message()));
      co_return;
    }
    HttpsResponse response;
    response.status = status_now();
    for (const auto& field : parser.get())
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (request.read_body && !parser.is_done()) {
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof && parser.need_eof()) {
        ec = {};
        parser.put_eof(ec);
      }
      if (ec == bhttp::error::body_limit) {
        result = std::unexpected(failure(HttpsFailureKind::body_too_large, "body over the limit", response.status));
        co_return;
      }
      if (ec) {
        result = std::unexpected(failure(HttpsFailureKind::read_failed, "reading the body: " + ec.message()));
        co_return;
      }
    }
    if (request.read_body) response.body = std::move(parser.get().body());
    result = std::move(response);
    stream.socket().close(ec);
  }
};

}  // namespace

std::expected<HttpsResponse, HttpsFailure> plain_http_exchange(const PlainHttpRequest& request,
                                                               const PlainHttpClientOptions& options) {
  try {
    auto connected = options.connector ? options.connector(request.address, request.port, request.deadline)
                                       : system_connect(request.address, request.port, request.deadline);
    if (!connected) return std::unexpected(std::move(connected.error()));
    asio::io_context ioc(1);
    PlainExchange exchange{request, *connected};
    std::exception_ptr crashed;
    asio::co_spawn(ioc, exchange.run(), [&](std::exception_ptr e) { crashed = e; });
    ioc.run();
    if (crashed) std::rethrow_exception(crashed);
    return std::move(exchange.result);
  } catch (const std::exception& e) {
    return std::unexpected(failure(HttpsFailureKind::init_failed, e.what()));
  }
}

}  // namespace sorvik::lab::http
