#pragma once
// A blocking TLS client for tests against the pairing listener on
// 127.0.0.1: it trusts only the root given, checks the leaf names 127.0.0.1,
// sends HTTP requests as given and speaks enough WebSocket for a phone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/result.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab::testing {

class TlsClient {
 public:
  // The root is PEM or DER. Fails when the handshake fails, including a leaf the root does not
  // vouch for or one that does not name 127.0.0.1. `source` as for HttpConnection::open.
  static Result<TlsClient> connect(std::uint16_t port, const std::string& root_pem,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   const std::string& source = {});
  TlsClient(TlsClient&&) noexcept;
  TlsClient& operator=(TlsClient&&) noexcept;
  ~TlsClient();

  // The leaf's subject alternative names (DNS names and IP addresses as text).
  std::vector<std::string> peer_names() const;

  // One request (Host 127.0.0.1:<port> added as HttpCall says, Content-Length for a body) and
  // its reply.
  Result<HttpReply> request(const HttpCall& call);
  // Sends the upgrade for `target`; the reply head is returned (101 on success).
  Result<HttpReply> upgrade(const std::string& target);
  Status send_ws(bool binary, std::string_view payload);
  // Sends bytes as given and reads nothing.
  Status write_all(std::string_view bytes);
  // A clean close without waiting for the reply: close_notify, then the FIN.
  // The socket stays open (read it no more): closing it now could end the
  // connection with a reset over the session tickets left unread.
  void close_cleanly();
  // The next data message's payload; `binary` tells its kind.
  Result<std::string> read_ws(bool& binary);

 private:
  struct Impl;
  explicit TlsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `count` connections to `port` from `source` that each finish the handshake
// and get a reply to `call`, so they stay open (keep-alive) however long
// opening them took.
Result<std::vector<TlsClient>> open_served_tls_connections(std::uint16_t port,
                                                           const std::string& root_pem,
                                                           std::size_t count,
                                                           const std::string& source,
                                                           const HttpCall& call);

}  // namespace sorvik::lab::testing
