#pragma once
// A loopback HTTP server for the window test: every path serves one driver
// page that fetches "/next" for a step to take (a bridge message as JSON, or
// "go:<address>" to navigate) and reports back on "/ack". Each connection has
// a thread of its own and is waited on for as long as the server lives: the
// web engine opens a connection before it has decided to send the request on
// it, which a busy machine can delay by seconds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavrano_shell::testing {

class PageServer {
 public:
  PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer();

  std::uint16_t port() const { return port_; }
  // The next step the page takes.
  void push_step(std::string step);
  // Waits for the page to report `ack` ("loaded", or a step it took).
  bool wait_for_ack(const std::string& ack, std::chrono::milliseconds limit);
  // A request for "/hang" is never answered; this waits until its client
  // gives up, and says when that was.
  std::optional<std::chrono::steady_clock::time_point> wait_for_hung_request(
      std::chrono::milliseconds limit);

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void serve();
  bool stopping();
  void answer(int fd);
  void hold(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable acked_;
  std::deque<std::string> steps_;
  std::vector<std::string> acks_;
  std::optional<std::chrono::steady_clock::time_point> hung_ended_;
  bool stopping_ = false;
  // Only the serving thread touches these.
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace kavrano_shell::testing
