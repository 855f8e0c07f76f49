#pragma once
// A small HTTPS server on 127.0.0.1 for client tests. Its CA and leaf
// certificate are made in memory at start; each connection gets one scripted
// reply. Requests are recorded for assertions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvik::lab::testing {

struct TlsTestReply {
  std::string bytes;                           // the raw HTTP reply
  std::chrono::milliseconds delay{0};          // wait this long before answering
  std::chrono::milliseconds delay_after_head{0};  // pause between header and body (split at "\r\n\r\n")
  // After `bytes`, this many more made by `generate` (offset, piece) in
  // pieces of 64 KiB: large bodies without holding them in memory.
  std::uint64_t generated_bytes = 0;
  std::function<void(std::uint64_t offset, char* out, std::size_t n)> generate;
};

struct TlsTestRequest {
  std::string head;        // request line and headers
  std::string body;
  std::string server_name; // SNI as received; empty when none was sent
};

class TlsTestServer {
 public:
  using Handler = std::function<TlsTestReply(const TlsTestRequest&)>;

  // The leaf certificate covers the DNS names and IP addresses given.
  TlsTestServer(std::vector<std::string> dns_names, std::vector<std::string> ip_addresses);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  void set_handler(Handler handler);
  std::vector<TlsTestRequest> requests() const;
  int connections() const;

  // A reply with the status line, the headers and a Content-Length body.
  static std::string reply(int status, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Impl;
  void serve();
  void handle(int fd);

  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<TlsTestRequest> requests_;
  int connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace sorvik::lab::testing
