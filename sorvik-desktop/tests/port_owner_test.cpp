/*
 * Checks how the user behind a listening loopback port is found, first from recorded text and then
 * with live sockets. The text tests cover the Linux socket tables for IPv4 and IPv6 and the field
 * output of lsof. The live test forks a child that listens on a free port, learns the port through
 * a pipe, asks who owns it, and then kills the child.
 */
#include "port_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace sorvik::desktop {
namespace {

// Recorded from a Linux host: port 8788 is 0x2254.
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "41234 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "41235 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:2254 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000    33        0 "
    "41236 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0500000A:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000    44        0 "
    "41237 1 0000000000000000 100 0 0 10 0\n"
    "   4: 0100007F:2255 00000000:0000 0A 00000000:00000000 00:00000000 00000000    55        0 "
    "41238 1 0000000000000000 100 0 0 10 0\n";

const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:2254 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000   501        0 5123 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:2254 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000   502        0 5124 1 0000000000000000 100 0 0 10 0\n"
    "   2: 00000000000000000000000001000000:2254 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000   503        0 5125 1 0000000000000000 100 0 0 10 0\n";

TEST(PortOwner, ListenersThatLoopbackReachesAndTheirOwners) {
  EXPECT_EQ(proc_net_listener_uids(kTcp, false, 8788), (std::vector<uid_t>{1000, 0}));
  // 8789 is 0x2255, which only the last row has.
  EXPECT_EQ(proc_net_listener_uids(kTcp, false, 8789), (std::vector<uid_t>{55}));
  EXPECT_EQ(proc_net_listener_uids(kTcp, false, 9000), std::vector<uid_t>{});
  // The wildcard and the mapped 127.0.0.1 take IPv4 connections; ::1 does not.
  EXPECT_EQ(proc_net_listener_uids(kTcp6, true, 8788), (std::vector<uid_t>{501, 502}));
  // Only the lines starting with "u" hold user ids; those starting with "p" are process ids.
  EXPECT_EQ(lsof_listener_uids("p123\nu501\np124\nu0\n"), (std::vector<uid_t>{501, 0}));
}

// Listens on a free loopback port as `uid` in a child process until killed.
pid_t listen_as(uid_t uid, std::uint16_t& port) {
  // The pipe carries the port number and also serves as the ready signal: the parent blocks in
  // read until the child is listening.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one, and getsockname reads it back after the
    // bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      ::_exit(4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t bound = ntohs(addr.sin_port);
    (void)::write(ready[1], &bound, sizeof bound);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // If the child exits early, its end of the pipe closes and the read comes back short. The port
  // then becomes 0, which the callers assert against. This works only because the parent has
  // closed its own write end.
  if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(ready[0]);
  return pid;
}

// Waiting reaps the child, and by then its socket is closed, so a check made afterwards no longer
// sees the listener.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(PortOwner, LiveListenersOfThisUserAndOfAnother) {
  std::uint16_t port = 0;
  const pid_t own = listen_as(::geteuid(), port);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(loopback_port_owned_by(port, ::geteuid()));
  // The same listener asked about with a different user id, so the answer must depend on the owner
  // and not just on the port being in use.
  EXPECT_FALSE(loopback_port_owned_by(port, ::geteuid() + 1));
  stop(own);
  // With no listener left, the answer is false even for the user who had the port.
  EXPECT_FALSE(loopback_port_owned_by(port, ::geteuid()));

  // Only root can switch the child to another user, so the rest is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
  const pid_t foreign = listen_as(65534, port);
  ASSERT_NE(port, 0);
  // The caller is root here, and that alone must not make it count as the owner.
  EXPECT_FALSE(loopback_port_owned_by(port, 0));
  EXPECT_TRUE(loopback_port_owned_by(port, 65534));
  stop(foreign);
}

}  // namespace
}  // namespace sorvik::desktop
