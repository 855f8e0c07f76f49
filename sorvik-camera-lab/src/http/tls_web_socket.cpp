// The WebSocket over the TLS transport of the pairing listener.
#include "http/tls_stream.hpp"
#include "http/web_socket_impl.hpp"

namespace sorvik::lab::http_detail {

boost::asio::awaitable<void> run_websocket_session(
    TlsStream stream, boost::beast::http::request<boost::beast::http::string_body> request,
    std::shared_ptr<const WebSocketUpgrade> upgrade, bool early_bytes,
    std::chrono::seconds handshake_timeout) {
  return run_websocket_session_over(std::move(stream), std::move(request), std::move(upgrade),
                                    early_bytes, handshake_timeout);
}

}  // namespace sorvik::lab::http_detail
