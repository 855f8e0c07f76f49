#pragma once
// The TLS side of the HTTP server: a server configuration loaded from a PEM
// chain and key that can be replaced while a listener runs; handshakes that
// start afterwards present the new certificate. TLS 1.2 is the oldest
// version accepted.

#include <filesystem>
#include <memory>
#include <mutex>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

class TlsServerConfig {
 public:
  // The chain file holds the leaf first; the key is a PEM private key.
  static Result<std::shared_ptr<TlsServerConfig>> load_pem(const std::filesystem::path& chain,
                                                           const std::filesystem::path& key);
  // Replaces the certificate for later handshakes; on failure the old one stays.
  Status reload_pem(const std::filesystem::path& chain, const std::filesystem::path& key);

  // The current OpenSSL context behind a plain pointer type (an
  // boost::asio::ssl::context), kept alive by its holder.
  struct Context;
  std::shared_ptr<Context> current() const;

 private:
  TlsServerConfig() = default;
  mutable std::mutex mutex_;
  std::shared_ptr<Context> context_;
};

}  // namespace sorvik::lab
