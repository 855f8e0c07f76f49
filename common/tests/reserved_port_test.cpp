// What the port reservation rests on, checked on this kernel: the listener
// it is meant for binds the port, nothing else is given it, and a connection
// finds nobody there until that listener comes.
#include "sorvik_test_support/reserved_port.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sorvik::test_support {
namespace {

#ifdef IP_LOCAL_PORT_RANGE
constexpr int kLocalPortRange = IP_LOCAL_PORT_RANGE;
#else
constexpr int kLocalPortRange = 51;  // <linux/in.h>, which clashes with <netinet/in.h>
#endif

sockaddr_in loopback(const char* address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

// A socket that closes with the scope.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd); }
  void reuse_address() {
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  }
  int bind(const char* address, std::uint16_t port) {
    const sockaddr_in addr = loopback(address, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  int connect(std::uint16_t port) {
    const sockaddr_in addr = loopback("127.0.0.1", port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  // Lets the kernel pick this socket's own port only from [port, port].
  bool only_local_port(std::uint16_t port) {
    const std::uint32_t range = (std::uint32_t{port} << 16) | port;
    return ::setsockopt(fd, IPPROTO_IP, kLocalPortRange, &range, sizeof range) == 0;
  }
};

TEST(ReservedPort, TheListenerItIsMeantForBindsItAndNobodyAnswersBefore) {
  // The engine's listeners bind 127.0.0.1 or 0.0.0.0, with SO_REUSEADDR.
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(address);
    const ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    {
      Socket early;
      EXPECT_EQ(early.connect(reserved.port()), -1);
      EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    }
    for (int round = 0; round < 2; ++round) {  // a listener may close and open again
      Socket listener;
      listener.reuse_address();
      ASSERT_EQ(listener.bind(address, reserved.port()), 0) << std::strerror(errno);
      ASSERT_EQ(::listen(listener.fd, 4), 0) << std::strerror(errno);
      Socket client;
      ASSERT_EQ(client.connect(reserved.port()), 0) << std::strerror(errno);
      const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(accepted, 0) << std::strerror(errno);
      ::close(accepted);
    }
  }
}

// Each socket below may take no port but the reserved one, so it fails only
// when the kernel skips that port; a kernel that ignored the narrowing would
// give it another port and fail the check.
TEST(ReservedPort, TheKernelGivesItToNoOtherSocket) {
  const ReservedPort reserved;
  Socket server;
  ASSERT_EQ(server.bind("127.0.0.1", 0), 0);
  ASSERT_EQ(::listen(server.fd, 4), 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Socket client;
  if (!client.only_local_port(reserved.port()))
    GTEST_SKIP() << "this kernel cannot narrow a socket's own port range: " << std::strerror(errno);
  EXPECT_EQ(client.connect(ntohs(addr.sin_port)), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL) << std::strerror(errno);

  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "SO_REUSEADDR" : "plain");
    Socket other;
    if (reuse) other.reuse_address();
    ASSERT_TRUE(other.only_local_port(reserved.port()));
    EXPECT_EQ(other.bind("127.0.0.1", 0), -1);
    EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
  }
}

TEST(PortOccupant, HoldsAReservedPortAndTellsWhetherAListenerDoes) {
  const ReservedPort reserved;
  EXPECT_TRUE(no_listener_on(reserved.port()));
  {
    const PortOccupant occupant(reserved.port());
    ASSERT_TRUE(occupant.listening());
    EXPECT_FALSE(no_listener_on(reserved.port()));
    Socket engine;
    engine.reuse_address();
    EXPECT_EQ(engine.bind("127.0.0.1", reserved.port()), -1);
    EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
  }
  EXPECT_TRUE(no_listener_on(reserved.port()));
}

}  // namespace
}  // namespace sorvik::test_support
