#pragma once
// Private to src/http/: the HTTP/1.1 session loop over any Beast stream, so a
// TLS listener can instantiate it in its own translation unit.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <exception>
#include <optional>
#include <string>

#include "http/http_server.hpp"

namespace sorvik::lab::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct SessionContext {
  std::shared_ptr<const HttpService> service;
  asio::thread_pool* workers = nullptr;
  HttpServerOptions options;
};

inline HttpResponse plain_reply(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

// Method, paths and query from an origin-form target; false for any other form.
inline bool fill_target(HttpRequest& out, std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return false;
  out.raw_path = std::string(parsed->encoded_path());
  out.path = parsed->path();
  if (parsed->has_query()) {
    out.raw_query = std::string(parsed->encoded_query());
    for (auto param : parsed->params()) out.query[param.key] = param.has_value ? param.value : "";
  }
  return true;
}

inline HttpResponse call_service(const HttpService& service, HttpRequest request) {
  try {
    return service.handle(std::move(request));
  } catch (const std::exception& e) {
    return plain_reply(500, std::string("Internal error: ") + e.what());
  } catch (...) {
    return plain_reply(500, "Internal error");
  }
}

template <class Stream>
beast::tcp_stream& tcp_layer(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, HttpResponse reply, unsigned version, bool is_head,
                                  bool keep_alive, const SessionContext& ctx) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(reply.status));
  for (const auto& [name, value] : reply.headers.entries()) res.insert(name, value);
  const bool bodiless_status = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (bodiless_status) {
    // 1xx, 204 and 304 replies carry no Content-Length.
  } else if (is_head) {
    res.content_length(reply.body.size());
  } else {
    res.body() = std::move(reply.body);
    res.prepare_payload();
  }
  res.keep_alive(keep_alive);
  tcp_layer(stream).expires_after(ctx.options.transfer_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// After a refused body the client may still be sending: half-close and read
// what arrives for a moment so the reply is not lost to a connection reset.
template <class Stream>
asio::awaitable<void> drain_and_close(Stream& stream) {
  beast::error_code ec;
  auto& tcp = tcp_layer(stream);
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  tcp.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> scratch{};
  std::size_t drained = 0;
  while (drained < (64u << 20)) {
    auto [rec, n] = co_await tcp.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  tcp.close();
}

template <class Stream>
asio::awaitable<void> run_http_session(Stream stream, SessionContext ctx) {
  beast::error_code ec;
  std::optional<PeerAddress> peer;
  auto endpoint = tcp_layer(stream).socket().remote_endpoint(ec);
  if (!ec) peer = PeerAddress{endpoint.address().to_string(), endpoint.port()};

  // Bounded, so chunk extensions or trailers without a line end cannot grow
  // it past what one request head and a read window need.
  beast::flat_buffer buffer{ctx.options.header_limit + 64 * 1024};
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(ctx.options.header_limit));
    parser.body_limit(boost::none);  // decided per route once the head is known
    tcp_layer(stream).expires_after(ctx.options.idle_timeout);
    auto [hec, hn] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await write_reply(stream, plain_reply(431, "Request header fields too large"), 11, false, false, ctx);
      } else if (hec != bhttp::error::end_of_stream && hec != beast::error::timeout &&
                 hec != asio::error::eof && hec != asio::error::connection_reset &&
                 hec != asio::error::operation_aborted) {
        co_await write_reply(stream, plain_reply(400, "Bad request"), 11, false, false, ctx);
      }
      break;
    }

    auto& head = parser.get();
    const unsigned version = head.version();
    if (head.count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
      // Framing the server cannot read: the bytes after the head would be
      // taken for the next request.
      co_await write_reply(stream, plain_reply(400, "Unsupported transfer coding"), version, false, false, ctx);
      break;
    }
    const bool is_head = head.method() == bhttp::verb::head;
    bool keep_alive = head.keep_alive();

    HttpRequest request;
    request.method = std::string(head.method_string());
    if (!fill_target(request, head.target())) {
      co_await write_reply(stream, plain_reply(400, "Invalid request target"), version, false, false, ctx);
      break;
    }
    for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.peer = peer;
    const RequestPlan plan = ctx.service->plan(request);

    if (auto length = parser.content_length(); length && *length > plan.body_limit) {
      request.body_over_limit = true;
    } else {
      parser.body_limit(plan.body_limit);
      if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
        tcp_layer(stream).expires_after(ctx.options.transfer_timeout);
        auto [cec, cn] = co_await bhttp::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
        if (cec) break;
      }
      tcp_layer(stream).expires_after(ctx.options.transfer_timeout);
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec == bhttp::error::body_limit) {
        request.body_over_limit = true;
      } else if (bec) {
        break;  // the client went away or sent a broken body
      } else {
        request.body = std::move(parser.get().body());
      }
    }
    const bool body_left_unread = request.body_over_limit;
    if (body_left_unread) keep_alive = false;

    HttpResponse reply;
    if (plan.blocking) {
      reply = co_await asio::co_spawn(
          ctx.workers->get_executor(),
          [&]() -> asio::awaitable<HttpResponse> { co_return call_service(*ctx.service, std::move(request)); },
          asio::use_awaitable);
    } else {
      reply = call_service(*ctx.service, std::move(request));
    }

    if (!co_await write_reply(stream, std::move(reply), version, is_head, keep_alive, ctx)) break;
    if (!keep_alive) {
      if (body_left_unread) {
        co_await drain_and_close(stream);
      } else {
        tcp_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      }
      break;
    }
  }
  tcp_layer(stream).close();
}

}  // namespace sorvik::lab::http_detail
