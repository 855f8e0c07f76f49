#pragma once
// Loopback ports for tests that need a port number before anything listens
// on it: a program under test that binds a configured port later, or a peer
// that must find nobody there. A port picked by binding port 0 and closed
// again is up for grabs: any test's connect() may take it as its local
// port, and any bind to port 0 may hand it out. A socket bound to it with
// SO_REUSEADDR and never listening keeps it instead: the kernel's choice of
// a port for a connect() or a bind to port 0 skips a port something is bound
// to, while a listener that sets SO_REUSEADDR too (the engine's, the fake
// engine's) still binds and listens on it beside the reservation.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace sorvik::test_support {

namespace port_detail {

// A TCP socket with SO_REUSEADDR bound to 127.0.0.1:port (0: one the kernel
// picks), or -1 with errno set.
inline int bound_loopback_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace port_detail

// A loopback port held for as long as this lives. Nothing listens on it
// until the program it is meant for does: a connection to it is refused.
class ReservedPort {
 public:
  ReservedPort() : fd_(port_detail::bound_loopback_socket(0)) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(error, std::generic_category(), "reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ReservedPort(ReservedPort&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  ReservedPort& operator=(ReservedPort other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(port_, other.port_);
    return *this;
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A listener on 127.0.0.1:port for as long as this lives, as another program
// holding the port would be. It stands beside a reservation of the port, and
// fails while another listener holds the port, so it also tells whether one
// does.
class PortOccupant {
 public:
  explicit PortOccupant(std::uint16_t port) : fd_(port_detail::bound_loopback_socket(port)) {
    listening_ = fd_ >= 0 && ::listen(fd_, 4) == 0;
  }
  PortOccupant(const PortOccupant&) = delete;
  PortOccupant& operator=(const PortOccupant&) = delete;
  ~PortOccupant() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// Whether no listener holds 127.0.0.1:port (a reservation does not count).
inline bool no_listener_on(std::uint16_t port) {
  return PortOccupant(port).listening();
}

}  // namespace sorvik::test_support
