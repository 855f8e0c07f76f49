#pragma once
// Private to src/http/: runs a connection the router upgraded as a WebSocket.
// Defined in web_socket.cpp, so Beast's WebSocket is compiled once, there.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>

#include "http/deadline_socket.hpp"
#include "server/web_socket.hpp"

namespace sorvik::lab::http_detail {

// The plain TCP transport can be taken over.
inline bool websocket_capable(DeadlineSocket&) {
  return true;
}

// Writes the handshake reply to `request`, then serves the socket until it
// ends. Bytes the client sent after its request head are not expected (a
// client waits for the handshake reply) and end the connection.
boost::asio::awaitable<void> run_websocket_session(
    DeadlineSocket socket, boost::beast::http::request<boost::beast::http::string_body> request,
    std::shared_ptr<const WebSocketUpgrade> upgrade, bool early_bytes,
    std::chrono::seconds handshake_timeout);

}  // namespace sorvik::lab::http_detail
