#pragma once
// Private to src/http/: the TLS stream the pairing listener serves over, and
// the WebSocket session over it (defined in tls_web_socket.cpp).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>

#include "http/deadline_socket.hpp"
#include "server/web_socket.hpp"

namespace sorvik::lab::http_detail {

using TlsStream = boost::beast::ssl_stream<DeadlineSocket>;

boost::asio::awaitable<void> run_websocket_session(
    TlsStream stream, boost::beast::http::request<boost::beast::http::string_body> request,
    std::shared_ptr<const WebSocketUpgrade> upgrade, bool early_bytes,
    std::chrono::seconds handshake_timeout);

}  // namespace sorvik::lab::http_detail
