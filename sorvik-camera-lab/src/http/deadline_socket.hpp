#pragma once
// Private to src/http/: a TCP socket with one deadline per connection. Moving
// the deadline is a clock read; a single watchdog timer wakes when the
// earliest deadline may have passed and closes the socket if it has. A
// beast::tcp_stream instead starts and cancels a timer around every read and
// write, which costs more than the rest of serving a small reply.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace sorvik::lab::http_detail {

// Whether the peer of the connected socket `fd` has ended the connection (a
// close, a half-close or a reset), asked at once on any thread. Only the end
// counts: unread bytes (a pipelined request, a TLS record) are not asked for.
inline bool peer_has_ended(int fd) {
  pollfd peer{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class DeadlineSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using clock = std::chrono::steady_clock;

  explicit DeadlineSocket(boost::asio::ip::tcp::socket socket)
      : state_(std::make_shared<State>(std::move(socket))) {}
  DeadlineSocket(DeadlineSocket&&) noexcept = default;
  DeadlineSocket& operator=(DeadlineSocket&&) noexcept = default;
  // The pending watchdog keeps the state alive: close here, or a session
  // ended by an exception would hold its socket until the deadline.
  ~DeadlineSocket() {
    if (state_) close();
  }

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  // The bottom of a layered stream (a TLS stream asks for it).
  using lowest_layer_type = DeadlineSocket;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  boost::asio::ip::tcp::socket& socket() { return state_->socket; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return state_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

  // Pending and later operations fail (the socket is closed) once the time
  // has passed without another call moving it.
  void expires_after(clock::duration timeout) {
    State& s = *state_;
    s.deadline = clock::now() + timeout;
    // The watchdog already wakes no later than the new deadline: nothing to do.
    if (!s.armed || s.deadline < s.wake_at) arm(state_);
  }

  // No deadline until the next expires_after (while a handler runs: its time
  // is not the client's).
  void expires_never() { state_->deadline = clock::time_point::max(); }

  void close() {
    boost::system::error_code ec;
    state_->timer.cancel();
    state_->close_watcher.reset();
    state_->socket.close(ec);
  }

  // While the session reads nothing (a reply waits): `closed` runs once the
  // peer ends its side of the connection (a close, a half-close or a reset),
  // whatever it sent before; what it sent (a pipelined request, a TLS
  // close_notify) stays unread for the session. Runs on the socket's
  // executor; ends with stop_close_watch or close.
  void watch_for_close(std::function<void()> closed);  // deadline_socket.cpp
  void stop_close_watch() {
    ++state_->close_watch;
    state_->close_watcher.reset();
  }

 private:
  struct CloseWatch;  // deadline_socket.cpp
  struct State {
    explicit State(boost::asio::ip::tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor()) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    clock::time_point deadline{};
    clock::time_point wake_at{};
    bool armed = false;
    std::uint64_t close_watch = 0;  // the watch running; a stopped one is behind it
    std::shared_ptr<CloseWatch> close_watcher;
  };

  static void start_close_watch(const std::shared_ptr<State>& state, std::uint64_t watch,
                                std::function<void()> closed);  // deadline_socket.cpp

  // The watchdog holds the state, so it may outlive the session's handle; it
  // runs on the socket's executor like the session, so nothing here races.
  static void arm(const std::shared_ptr<State>& state) {
    State& s = *state;
    s.armed = true;
    s.wake_at = s.deadline;
    s.timer.expires_at(s.wake_at);  // a wait pending for a later time is cancelled
    s.timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: closed, or re-armed for an earlier time
      State& st = *state;
      st.armed = false;
      if (!st.socket.is_open()) return;
      if (st.deadline == clock::time_point::max()) return;  // re-armed by the next expires_after
      if (clock::now() >= st.deadline) {
        boost::system::error_code ignored;
        st.socket.close(ignored);
        return;
      }
      arm(state);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace sorvik::lab::http_detail
