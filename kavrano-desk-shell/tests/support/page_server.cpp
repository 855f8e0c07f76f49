#include "support/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace kavrano_shell::testing {

namespace {

// A full blue page, so a screenshot shows whether it is drawn.
constexpr std::string_view kDriverPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>driver</title>
<style>html,body{margin:0;height:100%;background:#1e90ff}</style></head>
<body><script>
async function step() {
  try {
    const reply = await fetch('/next', {cache: 'no-store'});
    const text = await reply.text();
    if (text.startsWith('go:')) { location.href = text.slice(3); return; }
    if (text) {
      window.webkit.messageHandlers.kavranoDesk.postMessage(JSON.parse(text));
      await fetch('/ack', {method: 'POST', body: text});
    }
  } catch (e) {
    await fetch('/ack', {method: 'POST', body: 'error: ' + e});
  }
  setTimeout(step, 100);
}
fetch('/ack', {method: 'POST', body: 'loaded'}).then(step);
</script></body></html>
)";

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void reply(int fd, std::string_view type, std::string_view body) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  send_all(fd, head);
  send_all(fd, body);
}

}  // namespace

PageServer::PageServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  ::close(listen_fd_);
}

void PageServer::push_step(std::string step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
}

bool PageServer::wait_for_ack(const std::string& ack, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return acked_.wait_for(lock, limit,
                         [&] { return std::find(acks_.begin(), acks_.end(), ack) != acks_.end(); });
}

std::optional<std::chrono::steady_clock::time_point> PageServer::wait_for_hung_request(
    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  acked_.wait_for(lock, limit, [&] { return hung_ended_.has_value(); });
  return hung_ended_;
}

bool PageServer::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void PageServer::hold(int fd) {
  char buffer[256];
  for (;;) {
    if (stopping()) return;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  {
    std::lock_guard lock(mutex_);
    hung_ended_ = std::chrono::steady_clock::now();
  }
  acked_.notify_all();
}

void PageServer::serve() {
  while (!stopping()) {
    std::erase_if(connections_, [](Connection& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, fd, done] {
                              answer(fd);
                              ::close(fd);
                              done->store(true);
                            }),
                            done});
  }
  for (Connection& c : connections_) c.thread.join();
}

void PageServer::answer(int fd) {
  // One small request per connection, read with a bound on size; the
  // connection may stay idle until the server stops.
  std::string request;
  char buffer[4096];
  std::size_t body_start = std::string::npos;
  std::size_t body_length = 0;
  while (request.size() < (1 << 16)) {
    if (stopping()) return;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
    if (body_start == std::string::npos) {
      std::size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      std::string head = request.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::size_t field = head.find("\r\ncontent-length:");
      if (field != std::string::npos)
        body_length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
    }
    if (request.size() >= body_start + body_length) break;
  }
  if (body_start == std::string::npos) return;
  std::string_view line(request.data(), request.find("\r\n"));
  if (line.starts_with("GET /hang ")) {
    hold(fd);
  } else if (line.starts_with("GET /next ")) {
    std::string step;
    {
      std::lock_guard lock(mutex_);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    reply(fd, "text/plain", step);
  } else if (line.starts_with("POST /ack ")) {
    {
      std::lock_guard lock(mutex_);
      acks_.push_back(request.substr(body_start, body_length));
    }
    acked_.notify_all();
    reply(fd, "text/plain", "");
  } else {
    reply(fd, "text/html; charset=utf-8", kDriverPage);
  }
}

}  // namespace kavrano_shell::testing
