// The close watch: the socket in an epoll set of its own that asks only for
// the peer's end (EPOLLRDHUP; hang-up and error always count). A wait on the
// socket itself ends at once while a byte sits unread, so after the peer sent
// one it could no longer tell the peer's end from that byte: a TLS client
// that closes cleanly sends close_notify just before its FIN.
#include "http/deadline_socket.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace sorvik::lab::http_detail {

struct DeadlineSocket::CloseWatch {
  explicit CloseWatch(const executor_type& executor) : set(executor) {}
  boost::asio::posix::stream_descriptor set;  // closes the epoll set, cancelling the wait
};

void DeadlineSocket::watch_for_close(std::function<void()> closed) {
  const std::uint64_t watch = ++state_->close_watch;
  start_close_watch(state_, watch, std::move(closed));
}

void DeadlineSocket::start_close_watch(const std::shared_ptr<State>& state, std::uint64_t watch,
                                       std::function<void()> closed) {
  State& s = *state;
  s.close_watcher.reset();
  if (!s.socket.is_open()) return;
  // Level-triggered, so an end that came before the watch wakes it at once.
  // Without a descriptor to spare nothing watches: the reply is then made
  // for a client that may have gone.
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return;
  auto watcher = std::make_shared<CloseWatch>(s.socket.get_executor());
  epoll_event event{};
  event.events = EPOLLRDHUP;
  boost::system::error_code ec;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, s.socket.native_handle(), &event) == 0)
    watcher->set.assign(set, ec);
  if (!watcher->set.is_open()) {
    ::close(set);
    return;
  }
  watcher->set.async_wait(
      boost::asio::posix::stream_descriptor::wait_read,
      [state, watch, closed = std::move(closed)](const boost::system::error_code& wec) mutable {
        if (wec || state->close_watch != watch || !state->socket.is_open()) return;
        // Asio may hand a wait an event reaped for the descriptor whose slot
        // it has since reused: only the socket itself tells. A peer still
        // there is watched on, through a new set that an end which comes
        // meanwhile still wakes.
        if (!peer_has_ended(state->socket.native_handle())) {
          start_close_watch(state, watch, std::move(closed));
          return;
        }
        state->close_watcher.reset();
        closed();
      });
  s.close_watcher = std::move(watcher);
}

}  // namespace sorvik::lab::http_detail
