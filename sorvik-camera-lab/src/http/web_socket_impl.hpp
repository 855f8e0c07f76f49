#pragma once
// Private to src/http/: the WebSocket over any byte stream whose lowest layer
// is a DeadlineSocket: Beast's stream, a bounded send queue and the read loop
// that reads each message, within the socket's limits, into the storage it
// is handed over in. Instantiated once per transport (web_socket.cpp,
// tls_web_socket.cpp).
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/web_socket_session.hpp"
#include "sorvik_common/heap.hpp"

namespace sorvik::lab::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace ws_detail {

// The transport under Beast's stream, there for its teardown: a socket that
// fails or closes is shut down both ways at once.
template <class Next>
class WsTransport {
 public:
  using executor_type = typename Next::executor_type;

  explicit WsTransport(Next socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next() { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
};

template <class Next>
void close_both_ways(WsTransport<Next>& socket) {
  DeadlineSocket& tcp = beast::get_lowest_layer(socket.next());
  beast::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.close();
}

// Beast closes the transport through these when a socket fails or closes.
template <class Next>
void beast_close_socket(WsTransport<Next>& socket) {
  close_both_ways(socket);
}

// Beast's closing handshake ends with these.
template <class Next>
void teardown(beast::role_type, WsTransport<Next>& socket, beast::error_code& ec) {
  close_both_ways(socket);
  ec = {};
}

template <class Next, class TeardownHandler>
void async_teardown(beast::role_type, WsTransport<Next>& socket, TeardownHandler&& handler) {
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
      : ws_(WsTransport<Next>(std::move(socket))), executor_(ws_.get_executor()) {}

  websocket::stream<WsTransport<Next>>& stream() { return ws_; }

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

  // Takes the closing handshake for the read loop; false when one is
  // already under way. On the socket's thread only.
  bool claim_close() {
    if (closing_) return false;
    closing_ = true;
    return true;
  }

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

  websocket::stream<WsTransport<Next>> ws_;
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

// The first read of a message, before its kind and length are known.
inline constexpr std::size_t kWsFirstReadBytes = 16 * 1024;
// Reads of a fragmented message whose length is not known ahead.
inline constexpr std::size_t kWsReadPieceBytes = 256 * 1024;
// Time the peer has to answer a close the desk starts.
inline constexpr std::chrono::seconds kWsCloseTimeout{5};

enum class ReadEnd { done, too_big, failed };

// Past this a message that keeps growing leaves the malloc heaps.
inline constexpr std::size_t kWsHeapGrowthBytes = 1u << 20;

// Private anonymous memory, touched only as it is written.
struct ScratchMapping {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ScratchMapping() = default;
  ScratchMapping(const ScratchMapping&) = delete;
  ScratchMapping& operator=(const ScratchMapping&) = delete;
  ~ScratchMapping() {
    if (data) ::munmap(data, size);
  }
  bool map(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data = static_cast<std::uint8_t*>(p);
    size = bytes;
    return true;
  }
};

// Reads the rest of the current message after its first piece into `out`
// (a byte vector or a string). The last frame's remaining length is known,
// so a message in one frame takes one allocation of its exact size.
// Never holds more than `cap` + 1 bytes.
template <class Ws, class Storage>
asio::awaitable<ReadEnd> read_message_rest(Ws& ws, Storage& out,
                                           std::span<const std::uint8_t> first_piece,
                                           std::size_t cap) {
  std::size_t expect = first_piece.size();
  if (!ws.is_message_done()) expect += ws.read_size_hint(kWsReadPieceBytes);
  out.reserve(std::min(expect, cap + 1));
  out.insert(out.end(), first_piece.begin(), first_piece.end());
  // A message that outgrows its frames' announced length and 1 MiB goes on
  // in a mapping of its own, unmapped when done: the malloc heaps would keep
  // the pages of its growing copies (and of a refused one) after it is gone.
  ScratchMapping scratch;
  std::size_t used = out.size();
  while (!ws.is_message_done()) {
    // One byte past the limit is enough to know the message is too big.
    const std::size_t want = std::min(ws.read_size_hint(kWsReadPieceBytes), cap + 1 - used);
    if (!scratch.data && used + want > out.capacity() && used + want > kWsHeapGrowthBytes &&
        scratch.map(cap + 1)) {
      std::memcpy(scratch.data, out.data(), used);
      out = Storage();
    }
    std::uint8_t* at = nullptr;
    if (scratch.data) {
      at = scratch.data + used;
    } else {
      if (used + want > out.capacity())
        out.reserve(std::max(used + want, std::min(cap + 1, out.capacity() * 2)));
      out.resize(used + want);
      at = reinterpret_cast<std::uint8_t*>(out.data()) + used;
    }
    auto [ec, n] =
        co_await ws.async_read_some(asio::buffer(at, want), asio::as_tuple(asio::use_awaitable));
    used += n;
    if (!scratch.data) out.resize(used);
    if (ec) co_return ReadEnd::failed;
    if (used > cap) co_return ReadEnd::too_big;
  }
  if (scratch.data) out.assign(scratch.data, scratch.data + used);
  co_return ReadEnd::done;
}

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
  const WsReadLimits limits = upgrade->limits;
  // Beast refuses a frame whose head already passes this (with 1009); the
  // smaller limit of the message's own kind is checked as it arrives.
  ws.read_message_max(
      std::min(std::max(limits.text_bytes, limits.binary_bytes), kWsMaxMessageBytes));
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
      // A socket's large messages come from the heaps of the threads that
      // read them, and glibc keeps such freed pages; give them back once
      // the socket is done.
      sorvik::give_back_free_heap();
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
  // Each message is read straight into the storage it is handed over in,
  // sized from its frame once the first piece has come.
  std::array<std::uint8_t, kWsFirstReadBytes> first;
  for (;;) {
    auto [ec, n] =
        co_await ws.async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const bool binary = ws.got_binary();
    const std::size_t cap =
        std::min(binary ? limits.binary_bytes : limits.text_bytes, kWsMaxMessageBytes);
    std::optional<WsMessage> message;
    ReadEnd end = ReadEnd::too_big;
    if (n > cap) {
      // Refused on its first piece.
    } else if (binary) {
      std::vector<std::uint8_t> bytes;
      end = co_await read_message_rest(ws, bytes, {first.data(), n}, cap);
      if (end == ReadEnd::done)
        message = WsMessage::of_bytes(
            std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
    } else {
      std::string text;
      end = co_await read_message_rest(ws, text, {first.data(), n}, cap);
      if (end == ReadEnd::done) message = WsMessage::of_text(std::move(text));
    }
    if (end == ReadEnd::failed) break;
    if (end == ReadEnd::too_big) {
      if (connection->claim_close()) {
        beast::get_lowest_layer(ws.next_layer().next()).expires_after(kWsCloseTimeout);
        co_await ws.async_close(websocket::close_code::too_big,
                                asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    if (handler) handler->on_message(std::move(*message));
  }
}

}  // namespace sorvik::lab::http_detail
