#pragma once
// Private to src/http/: the request-and-reply half that the HTTPS and the
// plain HTTP clients share, over any connected Beast stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/https_client.hpp"

namespace sorvik::lab::http::client_detail {

inline HttpsFailure failure(HttpsFailureKind kind, std::string detail, std::uint16_t status = 0) {
  return HttpsFailure{kind, std::move(detail), status};
}

inline bool is_timeout(const boost::system::error_code& ec) { return ec == boost::beast::error::timeout; }

// "[v6]" for IPv6 literals, with ":port" unless it is the scheme's default.
inline std::string host_header(const std::string& host, std::uint16_t port, std::uint16_t default_port) {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

struct ExchangeRequest {
  const std::string& method;
  const std::string& target;
  std::string host;  // the Host header value
  const std::vector<std::pair<std::string, std::string>>& headers;
  const std::optional<std::string>& body;
  std::size_t max_body_bytes;
  bool read_body;
};

// Reads the reply header, then hands the body to the sink in pieces of at
// most 64 KiB, so a large download never sits in memory.
template <class Stream, class EndsBody>
boost::asio::awaitable<std::expected<HttpsResponse, HttpsFailure>> read_streamed(
    Stream& stream, boost::beast::flat_buffer& buffer, BodySink& sink, EndsBody ends_body) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(failure(is_timeout(ec) ? HttpsFailureKind::timeout : HttpsFailureKind::request_failed,
                                      "reading the reply header: " + ec.message()));
  HttpsResponse head;
  head.status = static_cast<std::uint16_t>(parser.get().result_int());
  for (const auto& field : parser.get())
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  std::optional<std::uint64_t> length;
  if (auto declared = parser.content_length()) length = *declared;
  auto stopped = [&] { return std::unexpected(failure(HttpsFailureKind::read_failed, "stopped by the body sink", head.status)); };
  if (sink.on_header && !sink.on_header(head, length)) co_return stopped();
  std::vector<char> piece(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0 && sink.on_chunk && !sink.on_chunk(std::string_view(piece.data(), got))) co_return stopped();
    if (!ec) continue;
    if (ends_body(ec) && parser.need_eof()) {
      ec = {};
      parser.put_eof(ec);
      if (!ec) break;
    }
    co_return std::unexpected(failure(HttpsFailureKind::read_failed, "reading the body: " + ec.message(), head.status));
  }
  co_return head;
}

// Writes the request and reads the reply with the body cap. `ends_body(ec)`
// says whether a read error is just the end of a body that runs to the end of
// the stream (a plain EOF, or a TLS stream closed without close_notify).
template <class Stream, class EndsBody>
boost::asio::awaitable<std::expected<HttpsResponse, HttpsFailure>> write_and_read(Stream& stream,
                                                                                  const ExchangeRequest& request,
                                                                                  EndsBody ends_body,
                                                                                  BodySink* sink = nullptr) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;

  // A configured key or token with a line break would add headers of its own.
  auto header_safe = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  for (const auto& [name, value] : request.headers)
    if (name.empty() || !header_safe(name) || !header_safe(value))
      co_return std::unexpected(failure(HttpsFailureKind::init_failed, "a request header holds a line break"));
  if (!header_safe(request.target) || !header_safe(request.host))
    co_return std::unexpected(failure(HttpsFailureKind::init_failed, "the request target holds a line break"));

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  req.set(bhttp::field::host, request.host);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (request.body) req.body() = *request.body;
  if (request.body || request.method == "POST") req.prepare_payload();
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(failure(is_timeout(ec) ? HttpsFailureKind::timeout : HttpsFailureKind::request_failed,
                                      "write: " + ec.message()));

  // Bounded, so chunk extensions or trailers cannot grow it past the header
  // limit and one read window; the parser moves body bytes out as they come.
  boost::beast::flat_buffer buffer(64 * 1024 + 8 * 1024);
  if (sink) co_return co_await read_streamed(stream, buffer, *sink, ends_body);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(request.max_body_bytes);
  auto status_now = [&] { return static_cast<std::uint16_t>(parser.get().result_int()); };
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A declared length over the cap is refused before any body byte is read.
  if (ec == bhttp::error::body_limit)
    co_return std::unexpected(failure(HttpsFailureKind::body_too_large, "body over the limit", status_now()));
  if (ec)
    co_return std::unexpected(failure(is_timeout(ec) ? HttpsFailureKind::timeout : HttpsFailureKind::request_failed,
                                      "reading the reply header: " + ec.message()));
  HttpsResponse response;
  response.status = status_now();
  for (const auto& field : parser.get())
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (request.read_body && !parser.is_done()) {
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ends_body(ec) && parser.need_eof()) {
      ec = {};
      parser.put_eof(ec);
    }
    if (ec == bhttp::error::body_limit)
      co_return std::unexpected(failure(HttpsFailureKind::body_too_large, "body over the limit", response.status));
    if (ec) co_return std::unexpected(failure(HttpsFailureKind::read_failed, "reading the body: " + ec.message()));
  }
  if (request.read_body) response.body = std::move(parser.get().body());
  co_return response;
}

}  // namespace sorvik::lab::http::client_detail
