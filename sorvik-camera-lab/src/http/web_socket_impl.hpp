#pragma once
// Private to src/http/: the WebSocket over any byte stream whose lowest layer
// is a DeadlineSocket: Beast's stream with a frame size check of its own, a
// bounded send queue and the read loop that feeds the handler. Instantiated
// once per transport (web_socket.cpp, tls_web_socket.cpp).
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>

#include "http/web_socket_session.hpp"

namespace sorvik::lab::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace ws_detail {

// Follows the frame heads in the bytes a client sends. Beast limits whole
// messages only; a frame longer than kWsMaxFrameBytes is refused here as
// soon as its head arrives, before its payload is buffered.
class FrameScanner {
 public:
  // False from the first over-long frame on.
  bool feed(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && !refused_) {
      if (payload_left_ > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
        payload_left_ -= take;
        data += take;
        n -= take;
        continue;
      }
      head_[head_len_++] = *data++;
      --n;
      if (head_len_ < 2) continue;
      const unsigned len7 = head_[1] & 0x7Fu;
      std::size_t need = 2 + ((head_[1] & 0x80u) != 0 ? 4 : 0);
      if (len7 == 126) need += 2;
      if (len7 == 127) need += 8;
      if (head_len_ < need) continue;
      std::uint64_t length = len7;
      if (len7 == 126) length = (std::uint64_t{head_[2]} << 8) | head_[3];
      if (len7 == 127) {
        length = 0;
        for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | head_[2 + i];
      }
      refused_ = length > kWsMaxFrameBytes;
      payload_left_ = length;
      head_len_ = 0;
    }
    return !refused_;
  }

 private:
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_len_ = 0;
  std::uint64_t payload_left_ = 0;
  bool refused_ = false;
};

// The transport under Beast's stream: reads pass through the frame scanner.
template <class Next>
class FrameCappedSocket {
 public:
  using executor_type = typename Next::executor_type;

  explicit FrameCappedSocket(Next socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next() { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& target) {
          auto executor = asio::get_associated_executor(handler, next_.get_executor());
          next_.async_read_some(
              target,
              asio::bind_executor(executor, [this, target, h = std::move(handler)](
                                                beast::error_code ec, std::size_t n) mutable {
                if (!ec && !scan(target, n)) ec = websocket::error::message_too_big;
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  bool scan(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n > 0; ++it) {
      const asio::mutable_buffer piece = *it;
      const std::size_t take = std::min(piece.size(), n);
      if (!scanner_.feed(static_cast<const std::uint8_t*>(piece.data()), take)) return false;
      n -= take;
    }
    return true;
  }

  Next next_;
  FrameScanner scanner_;
};

template <class Next>
void close_both_ways(FrameCappedSocket<Next>& socket) {
  DeadlineSocket& tcp = beast::get_lowest_layer(socket.next());
  beast::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.close();
}

// Beast closes the transport through these when a socket fails or closes.
template <class Next>
void beast_close_socket(FrameCappedSocket<Next>& socket) {
  close_both_ways(socket);
}

// Beast's closing handshake ends with these.
template <class Next>
void teardown(beast::role_type, FrameCappedSocket<Next>& socket, beast::error_code& ec) {
  close_both_ways(socket);
  ec = {};
}

template <class Next, class TeardownHandler>
void async_teardown(beast::role_type, FrameCappedSocket<Next>& socket, TeardownHandler&& handler) {
  close_both_ways(socket);
  asio::post(socket.get_executor(),
             asio::append(std::forward<TeardownHandler>(handler), beast::error_code{}));
}

template <class Next>
class WsConnection final : public WebSocket,
                           public std::enable_shared_from_this<WsConnection<Next>> {
 public:
  using std::enable_shared_from_this<WsConnection<Next>>::shared_from_this;
  using executor_type = typename Next::executor_type;

  explicit WsConnection(Next socket)
      : ws_(FrameCappedSocket<Next>(std::move(socket))), executor_(ws_.get_executor()) {}

  websocket::stream<FrameCappedSocket<Next>>& stream() { return ws_; }

  bool send(WsMessage message) override {
    std::lock_guard lock(mutex_);
    if (ended_ || send_failed_ || queue_.size() >= kWsSendQueueMessages) return false;
    queue_.push_back(std::move(message));
    if (open_ && !writing_) {
      writing_ = true;
      asio::post(executor_, [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  bool can_send() const override {
    std::lock_guard lock(mutex_);
    return !ended_ && !send_failed_ && queue_.size() < kWsSendQueueMessages;
  }

  void post(std::function<void()> task) override { asio::post(executor_, std::move(task)); }

  void close() override {
    asio::post(executor_, [self = shared_from_this()] { self->close_now(); });
  }

  // The handshake is done: messages queued before it start to go out, and
  // a close asked for before it happens now. On the socket's thread.
  void mark_open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      if (!queue_.empty() && !writing_ && !ended_) {
        writing_ = true;
        asio::post(executor_, [self = shared_from_this()] { self->write_next(); });
      }
    }
    if (close_pending_) close_now();
  }

  // On the socket's thread only.
  // Held weakly: the session owns its handler, so the two never keep each
  // other alive.
  void set_handler(const std::shared_ptr<WsHandler>& handler) { handler_ = handler; }

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
  }

 private:
  void write_next() {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || ended_ || send_failed_) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    ws_.binary(current_.binary);
    const asio::const_buffer payload =
        current_.binary ? (current_.bytes ? asio::buffer(*current_.bytes) : asio::const_buffer())
                        : asio::buffer(current_.text);
    ws_.async_write(payload, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->current_ = {};
      if (ec) {
        std::lock_guard lock(self->mutex_);
        self->send_failed_ = true;
        self->writing_ = false;
        self->queue_.clear();
        return;
      }
      if (auto handler = self->handler_.lock()) handler->on_writable();
      self->write_next();
    });
  }

  void close_now() {
    if (closing_) return;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      if (!open_) {
        close_pending_ = true;
        return;
      }
    }
    closing_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<FrameCappedSocket<Next>> ws_;
  executor_type executor_;
  std::weak_ptr<WsHandler> handler_;
  WsMessage current_;  // the message being written, kept alive for the write
  bool closing_ = false;
  bool close_pending_ = false;

  mutable std::mutex mutex_;
  std::deque<WsMessage> queue_;
  bool writing_ = false;
  bool open_ = false;
  bool ended_ = false;
  bool send_failed_ = false;
};

}  // namespace ws_detail

template <class Next>
asio::awaitable<void> run_websocket_session_over(
    Next socket, beast::http::request<beast::http::string_body> request,
    std::shared_ptr<const WebSocketUpgrade> upgrade, bool early_bytes,
    std::chrono::seconds handshake_timeout) {
  using namespace ws_detail;
  if (early_bytes || !upgrade || !upgrade->start) {
    beast::get_lowest_layer(socket).close();
    co_return;
  }
  beast::get_lowest_layer(socket).expires_after(handshake_timeout);
  auto connection = std::make_shared<WsConnection<Next>>(std::move(socket));
  auto& ws = connection->stream();
  ws.read_message_max(kWsMaxMessageBytes);
  // One frame per message: no peer needs fragments, and it costs less.
  ws.auto_fragment(false);
  // Ends the socket for its handler exactly once: when the read loop stops,
  // and also when the server drops this coroutine mid-read at shutdown, which
  // would otherwise leave the connection and its handler holding each other.
  struct SessionEnd {
    std::shared_ptr<WsConnection<Next>> connection;
    std::shared_ptr<WsHandler> handler;
    ~SessionEnd() {
      connection->end();
      if (handler) handler->on_close();
      connection->set_handler(nullptr);
      close_both_ways(connection->stream().next_layer());
    }
  };
  // The handler starts before the handshake reply goes out, so a client that
  // sees its socket open knows the desk has it; what the handler sends meanwhile
  // waits for the handshake.
  SessionEnd session_end{connection, upgrade->start(connection)};
  const std::shared_ptr<WsHandler>& handler = session_end.handler;
  connection->set_handler(handler);
  auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  // A silent socket is a healthy one: no idle limit.
  beast::get_lowest_layer(ws.next_layer().next()).expires_never();
  connection->mark_open();
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    WsMessage message =
        ws.got_binary()
            ? WsMessage::of_bytes(
                  std::make_shared<const std::vector<std::uint8_t>>(data, data + buffer.size()))
            : WsMessage::of_text(std::string(reinterpret_cast<const char*>(data), buffer.size()));
    buffer.consume(buffer.size());
    // One large message must not pin its memory for the socket's life.
    if (buffer.capacity() > (1u << 20)) buffer.shrink_to_fit();
    if (handler) handler->on_message(std::move(message));
  }
}

}  // namespace sorvik::lab::http_detail
