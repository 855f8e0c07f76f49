/*
 * Plays one scripted reply to each client, one connection at a time, on a background thread. The
 * constructor binds the listener before starting that thread, so port() is usable at once. The
 * accept loop and the held-open wait poll in 20 ms steps to notice stop_, which lets the
 * destructor join.
 */
#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvik::desktop::testing {
namespace {

int bound_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one and getsockname has to read it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

ScriptedServer::ScriptedServer(ScriptedReply reply) : reply_(std::move(reply)) {
  listener_ = bound_listener(port_);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  // Joined before the listener is closed, because the thread still polls that descriptor.
  thread_.join();
  ::close(listener_);
}

std::string ScriptedServer::last_request() {
  std::lock_guard lock(mutex_);
  return last_request_;
}

void ScriptedServer::serve() {
  while (!stop_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void ScriptedServer::handle(int fd) {
  std::string request;
  char buf[1024];
  // Stops at the blank line that ends the headers, without waiting for a body. A second of silence
  // or a close also ends it, and the reply is sent all the same.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    // Stored before the reply goes out, so a client that has its answer finds its own request in
    // last_request().
    std::lock_guard lock(mutex_);
    last_request_ = request;
  }
  if (reply_.per_byte.count() == 0) {
    (void)::send(fd, reply_.bytes.data(), reply_.bytes.size(), MSG_NOSIGNAL);
  } else {
    for (char byte : reply_.bytes) {
      // At 10 ms a byte, 100 bytes take at least a second, hence the stop check before each one.
      if (stop_ || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(reply_.per_byte);
    }
  }
  if (!reply_.keep_open) return;
  while (!stop_) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace sorvik::desktop::testing
