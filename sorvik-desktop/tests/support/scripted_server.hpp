#pragma once
// A loopback server for the probe's tests: every connection gets the same
// scripted reply, sent whole or one byte at a time, then closed or held open.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sorvik::desktop::testing {

struct ScriptedReply {
  std::string bytes;
  std::chrono::milliseconds per_byte{0};  // 0: all at once
  bool keep_open = false;                 // hold the connection until the client closes
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptedReply reply);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The bytes of the last request received.
  std::string last_request();

 private:
  void serve();
  void handle(int fd);

  ScriptedReply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace sorvik::desktop::testing
