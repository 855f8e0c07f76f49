/*
 * Issues a throwaway CA and leaf certificate, then serves scripted HTTPS replies on a loopback
 * port chosen by the system. The constructor does all the setup and starts the accept thread last;
 * serve gives each accepted connection its own worker, which runs handle. A worker reads one
 * request, records it, asks the current handler for a reply and sends it with the delays asked
 * for. One mutex guards the handler, the records, the worker list and the stop flag, and the
 * destructor uses that flag to end all threads before members go away.
 */
#include "support/tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace sorvik::lab::testing {
namespace {

// Throws, so a failed setup step ends the constructor instead of leaving a half-built server.
// impl_ already exists by then and frees what was made.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates. The value "hash" makes it compute the key
  // identifier from the subject's public key, so make_cert has to set that key first.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the local extension is freed afterwards; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate owned by the caller. Extensions must be added before X509_sign,
// because the signature covers them. A null issuer makes the certificate name itself as issuer, as
// the CA does.
X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Backdated by an hour so that a small clock difference does not make it invalid yet; it ends
  // one day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  (void)issuer_key;
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct TlsTestServer::Impl {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* leaf_key = nullptr;
  X509* leaf = nullptr;
  SSL_CTX* ctx = nullptr;
  // The OpenSSL free functions accept null, so this also works when setup stopped halfway.
  ~Impl() {
    SSL_CTX_free(ctx);
    X509_free(leaf);
    EVP_PKEY_free(leaf_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
};

TlsTestServer::TlsTestServer(std::vector<std::string> dns_names, std::vector<std::string> ip_addresses)
    : impl_(std::make_unique<Impl>()) {
  // A client that gives up early must not kill the test run with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Impl& m = *impl_;
  m.ca_key = EVP_EC_gen("P-256");
  check(m.ca_key != nullptr, "CA key");
  m.ca = make_cert(m.ca_key, "Sorvik Test CA", nullptr, m.ca_key, 1);
  add_extension(m.ca, m.ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(m.ca, m.ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(m.ca, m.ca, NID_subject_key_identifier, "hash");
  check(X509_sign(m.ca, m.ca_key, EVP_sha256()) > 0, "CA signature");

  m.leaf_key = EVP_EC_gen("P-256");
  check(m.leaf_key != nullptr, "leaf key");
  m.leaf = make_cert(m.leaf_key, "sorvik-test-leaf", m.ca, m.ca_key, 2);
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_extension(m.leaf, m.ca, NID_basic_constraints, "CA:FALSE");
  add_extension(m.leaf, m.ca, NID_key_usage, "critical,digitalSignature");
  add_extension(m.leaf, m.ca, NID_ext_key_usage, "serverAuth");
  add_extension(m.leaf, m.ca, NID_subject_alt_name, san);
  check(X509_sign(m.leaf, m.ca_key, EVP_sha256()) > 0, "leaf signature");
  ca_pem_ = to_pem(m.ca);

  m.ctx = SSL_CTX_new(TLS_server_method());
  check(m.ctx != nullptr, "context");
  check(SSL_CTX_use_certificate(m.ctx, m.leaf) == 1 && SSL_CTX_use_PrivateKey(m.ctx, m.leaf_key) == 1,
        "server certificate");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  // The zeroed address leaves the port at 0, so the system picks a free one; getsockname reads it
  // back for port().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Set before the thread starts, so a client that connects before set_handler still gets a reply.
  handler_ = [](const TlsTestRequest&) { return TlsTestReply{reply(200, "{}")}; };
  thread_ = std::thread([this] { serve(); });
}

// The accept thread is joined first because it adds to workers_; after that the list can no longer
// change. The listening socket is closed last, when no thread polls it. A worker waiting on a
// silent client can hold this up until its read times out.
TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

void TlsTestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<TlsTestRequest> TlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TlsTestServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::string TlsTestServer::reply(int status, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

void TlsTestServer::serve() {
  while (true) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ regularly even when no client comes.
    int ready = ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // Counted before the handshake, so connections() can exceed the number of recorded requests.
      ++connections_;
    }
    // Each connection on its own thread, so a stalled reply does not hold up the next client.
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void TlsTestServer::handle(int fd) {
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  // Limits each wait for client data to five seconds, during the handshake as well.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  TlsTestRequest request;
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) request.server_name = sni;
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  while (true) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        request.head = data.substr(0, head_end);
        std::string lower = request.head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The search runs on a lowercased copy, so the header matches in any case. The 15 is the
        // length of "content-length:", and stoul skips the space after it.
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          need = std::stoul(lower.substr(at + 15));
      }
    }
    // With a 40-byte head and a 5-byte body, reading stops once 40 + 4 + 5 = 49 bytes are there.
    // If the client ends or stalls earlier, what arrived is still recorded and handed to the
    // handler.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (head_end != std::string::npos) request.body = data.substr(head_end + 4, need);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any reply byte is sent, so a test that has its reply will find the request
    // in requests().
    requests_.push_back(request);
    handler = handler_;
  }
  // Runs on a copy with the mutex released, so a slow handler does not block other connections and
  // may itself call requests().
  TlsTestReply reply = handler(request);
  // Returns true when the full delay has passed and false as soon as the server is stopping, in
  // which case the rest of the reply is skipped.
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
  };
  if (wait(reply.delay)) {
    // Splits only if a pause after the head was asked for and the reply has a blank line.
    // Generated bytes are sent only on the unsplit path.
    std::size_t split = reply.delay_after_head.count() > 0 ? reply.bytes.find("\r\n\r\n") : std::string::npos;
    if (split == std::string::npos) {
      if (write_all(ssl, reply.bytes) && reply.generate) {
        std::string piece(64 * 1024, '\0');
        for (std::uint64_t at = 0; at < reply.generated_bytes;) {
          // The last piece is cut to what remains: 100000 bytes go out as 65536 and then 34464.
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), reply.generated_bytes - at));
          reply.generate(at, piece.data(), n);
          if (!write_all(ssl, std::string_view(piece.data(), n))) break;
          at += n;
        }
      }
    } else if (write_all(ssl, std::string_view(reply.bytes).substr(0, split + 4)) && wait(reply.delay_after_head)) {
      write_all(ssl, std::string_view(reply.bytes).substr(split + 4));
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace sorvik::lab::testing
