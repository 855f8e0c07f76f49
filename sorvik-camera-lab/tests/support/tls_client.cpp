/*
 * Connects over TLS to a listener on loopback and exchanges HTTP messages and WebSocket frames
 * with it, blocking on each read. connect builds the whole session inside Impl and hands it over
 * only after the handshake succeeds. From then on writes go through Impl::write_all, and reads go
 * through Impl::fill, which appends to one shared buffer, pending. Each reader takes exactly its
 * own message from the front of that buffer, so bytes that arrive early stay there for the next
 * call. For WebSocket use, upgrade has to come before send_ws and read_ws.
 */
#include "support/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "sorvik_common/text.hpp"
#include "support/ws_frames.hpp"

namespace sorvik::lab::testing {

// Owns the socket and both OpenSSL objects. The destructor tests each one because connect can
// return early with only some of them set. Moving a TlsClient moves just the pointer to this
// struct, so the handles are released once.
struct TlsClient::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::uint16_t port = 0;
  // Decrypted bytes that no reader has taken yet. They outlive a single call: a frame sent right
  // behind the 101 reply waits here for read_ws.
  std::string pending;
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // SSL_write may take fewer bytes than offered, so the view shrinks by what was accepted
      // until nothing is left. An empty view succeeds without a write.
      const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return fail("TLS write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Reads more bytes into `pending`; false at the end or on an error.
  bool fill() {
    // A TLS record holds at most 16384 bytes of plaintext, so one read can take a full record.
    char buffer[16384];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until the blank line that ends the head, parses the head, then takes Content-Length
  // bytes if a body is wanted. Without that header the length stays 0 and the body is empty.
  Result<HttpReply> read_head_and_body(bool with_body) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return fail("connection ended before the reply head");
    HttpReply reply;
    std::string head = pending.substr(0, end);
    // The extra 4 removes the blank line's "\r\n\r\n", leaving pending at the first byte after the
    // head.
    pending.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // For "HTTP/1.1 101 Switching" the text after the first space is "101 Switching", and atoi
    // stops after 101. Without a space, npos + 1 wraps to 0, so parsing starts at the front of the
    // line.
    reply.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
    std::size_t length = 0;
    // The head was cut before its final line break, so the last header finds no further "\r\n".
    // line_end then becomes npos, substr runs to the end of the head, and the loop stops after
    // that line.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "content-length") == 0)
        length = static_cast<std::size_t>(std::stoull(value));
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
    // Callers pass false where Content-Length must not be waited for: a HEAD reply may announce a
    // length but sends no body, and after an upgrade the following bytes are frames.
    if (with_body) {
      while (pending.size() < length)
        if (!fill()) return fail("connection ended inside the body");
      reply.body = pending.substr(0, length);
      pending.erase(0, length);
    }
    return reply;
  }
};

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::TlsClient(TlsClient&&) noexcept = default;
TlsClient& TlsClient::operator=(TlsClient&&) noexcept = default;
TlsClient::~TlsClient() = default;

Result<TlsClient> TlsClient::connect(std::uint16_t port, const std::string& root_pem,
                                     std::chrono::milliseconds timeout,
                                     const std::string& source) {
  // A listener that closes the connection at once must fail the write, not
  // end the test run with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->port = port;
  auto fd = connect_loopback(port, timeout, source);
  if (!fd) return fail(std::move(fd.error()));
  // Stored at once, so that each later return closes the socket through Impl's destructor.
  impl->fd = *fd;
  impl->ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (root == nullptr) {
    // A downloaded root comes as DER.
    const auto* der = reinterpret_cast<const unsigned char*>(root_pem.data());
    root = d2i_X509(nullptr, &der, static_cast<long>(root_pem.size()));
  }
  if (root == nullptr) return fail("root PEM unreadable");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(impl->ctx), root);
  X509_free(root);
  // SSL_new copies the verify mode from the context, so this has to be set before the session is
  // made.
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  impl->ssl = SSL_new(impl->ctx);
  // A chain to the root alone would let in any leaf it signed. This also requires the leaf to name
  // the loopback address, and must be set before the handshake, where the check runs.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), "127.0.0.1");
  SSL_set_fd(impl->ssl, impl->fd);
  if (SSL_connect(impl->ssl) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(std::string("TLS handshake: ") + text);
  }
  return TlsClient(std::move(impl));
}

std::vector<std::string> TlsClient::peer_names() const {
  std::vector<std::string> out;
  // The get1 call returns a counted reference, which is why the leaf is freed below.
  X509* leaf = SSL_get1_peer_certificate(impl_->ssl);
  if (leaf == nullptr) return out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      // Built from pointer and length, since ASN.1 string data need not end in a null byte. IP
      // entries are listed only when they are four bytes long, that is IPv4.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      out.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(leaf);
  return out;
}

Result<HttpReply> TlsClient::request(const HttpCall& call) {
  std::string bytes = call.method + " " + call.target + " HTTP/1.1\r\n";
  bool names_host = false;
  for (const auto& [name, value] : call.headers)
    names_host = names_host || iequals_ascii(name, "host");
  if (call.add_host && !names_host)
    bytes += "Host: 127.0.0.1:" + std::to_string(impl_->port) + "\r\n";
  for (const auto& [name, value] : call.headers) bytes += name + ": " + value + "\r\n";
  // A POST with an empty body still sends "Content-Length: 0", so the server knows that no body
  // follows. Other methods announce a length only when there is a body.
  if (!call.body.empty() || call.method == "POST")
    bytes += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  bytes += "\r\n" + call.body;
  if (Status written = impl_->write_all(bytes); !written) return fail(written.error());
  return impl_->read_head_and_body(call.method != "HEAD");
}

// Returns the reply head whatever its status, so the caller has to look for 101 before sending
// frames.
Result<HttpReply> TlsClient::upgrade(const std::string& target) {
  const std::string bytes = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(impl_->port) +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
  if (Status written = impl_->write_all(bytes); !written) return fail(written.error());
  return impl_->read_head_and_body(false);
}

Status TlsClient::send_ws(bool binary, std::string_view payload) {
  // Opcode 0x2 marks a binary message and 0x1 a text one. WebSocket requires frames from a client
  // to be masked.
  return impl_->write_all(masked_frame(binary ? 0x2 : 0x1, payload));
}

Status TlsClient::write_all(std::string_view bytes) {
  return impl_->write_all(bytes);
}

void TlsClient::close_cleanly() {
  SSL_shutdown(impl_->ssl);
  ::shutdown(impl_->fd, SHUT_WR);
}

// Waits in three steps: two bytes for the shortest head, then the full head, then head and
// payload. An unmasked text frame with a 5-byte payload has a 2-byte head, so 7 bytes leave
// pending. Other opcodes, such as ping, are dropped without an answer and the loop goes on; a
// close frame ends it with an error. On failure binary keeps its old value.
Result<std::string> TlsClient::read_ws(bool& binary) {
  for (;;) {
    while (impl_->pending.size() < 2)
      if (!impl_->fill()) return fail("socket ended");
    while (impl_->pending.size() < frame_head_bytes(impl_->pending))
      if (!impl_->fill()) return fail("socket ended");
    const FrameHead frame = read_frame_head(impl_->pending);
    while (impl_->pending.size() < frame.head_bytes + frame.payload_bytes)
      if (!impl_->fill()) return fail("socket ended");
    std::string payload = impl_->pending.substr(frame.head_bytes, frame.payload_bytes);
    impl_->pending.erase(0, frame.head_bytes + frame.payload_bytes);
    if (frame.opcode == 0x1 || frame.opcode == 0x2) {
      binary = frame.opcode == 0x2;
      return payload;
    }
    if (frame.opcode == 0x8) return fail("closed by the desk");
  }
}

Result<std::vector<TlsClient>> open_served_tls_connections(std::uint16_t port,
                                                           const std::string& root_pem,
                                                           std::size_t count,
                                                           const std::string& source,
                                                           const HttpCall& call) {
  // Connections are opened and served one after another. If one fails, this vector is destroyed on
  // return and closes those already opened.
  std::vector<TlsClient> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto client = TlsClient::connect(port, root_pem, std::chrono::seconds(10), source);
    if (!client) return fail(std::move(client.error()));
    auto reply = client->request(call);
    if (!reply) return fail(std::move(reply.error()));
    out.push_back(std::move(*client));
  }
  return out;
}

}  // namespace sorvik::lab::testing
