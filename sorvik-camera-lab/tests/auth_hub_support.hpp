#pragma once
// Shared pieces of the account hub tests: stored-state builders and a cloud
// account service on the local TLS test server, reached through the
// injected transport as "https://cloud.test".

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "auth_hub/desktop_auth_hub.hpp"
#include "offline_sync/cloud_client.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"
#include "support/tls_test_server.hpp"

namespace sorvik::lab::testing {

inline constexpr std::int64_t kAuthNow = 1'700'000'000'000;
inline constexpr const char* kCloudBase = "https://cloud.test";

inline Json user_json(const std::string& id = "u1", const std::string& locale = "en") {
  return {{"userId", id},
          {"email", id + "@example.com"},
          {"displayName", "Ann"},
          {"preferredLocale", locale},
          {"role", "learner"},
          {"createdAtMs", 1},
          {"lastLoginAtMs", nullptr}};
}

inline Json session_json(const std::string& token, std::uint64_t verified_at = kAuthNow,
                         bool offline = false, const std::string& user_id = "u1") {
  return {{"sessionToken", token},
          {"sessionId", "sess_1"},
          {"expiresAtMs", 0},
          {"lastVerifiedAtMs", verified_at},
          {"lastVerifyFailedOffline", offline},
          {"user", user_json(user_id)}};
}

inline Json revocation_json(const std::string& token, std::uint64_t queued_at = kAuthNow,
                            const std::string& id = "rev_0000000000000001",
                            std::uint32_t attempts = 0) {
  return {{"revocationId", id},
          {"tokenForRevoke", token},
          {"allDevices", false},
          {"queuedAtMs", queued_at},
          {"attempts", attempts}};
}

inline Json auth_file_json(Json session = nullptr, Json revocations = Json::array()) {
  return {{"activeSession", std::move(session)},
          {"pendingRevocations", std::move(revocations)},
          {"pendingLocaleSync", nullptr},
          {"lastError", nullptr},
          {"updatedAtMs", 0}};
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The data folder of one test: lab-sessions and cloud under it.
struct AuthDirs {
  TempDir root{"sorvik-auth"};
  std::filesystem::path lab() const { return root.path() / "data" / "lab-sessions"; }
  std::filesystem::path cloud() const { return root.path() / "data" / "cloud"; }
  std::filesystem::path auth_file() const { return cloud() / kAuthSessionFileName; }
  std::filesystem::path prefs_file() const { return lab() / kUiPreferencesFileName; }
  void write_auth(const Json& state) const {
    write_test_file(auth_file(), dump_json_pretty(state));
  }
};

// The cloud-account service: scripted replies per request path.
class FakeAccountService {
 public:
  using Handler = std::function<TlsTestReply(const TlsTestRequest&)>;

  FakeAccountService() : server_({"cloud.test"}, {}) {
    transport_.trust_anchor_pem = server_.ca_pem();
    transport_.resolver = [](const std::string&, std::uint16_t,
                             http::Deadline) -> Result<std::vector<http::IpAddress>> {
      return std::vector<http::IpAddress>{http::IpAddress::v4(8, 8, 8, 8)};
    };
    transport_.connector = [this](const http::IpAddress&, std::uint16_t, http::Deadline deadline) {
      if (before_connect_) before_connect_();
      return http::system_connect(http::IpAddress::v4(127, 0, 0, 1), server_.port(), deadline);
    };
  }

  void reply(int status, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {
                 {"Content-Type", "application/json"}}) {
    server_.set_handler([=](const TlsTestRequest&) {
      return TlsTestReply{TlsTestServer::reply(status, body, headers)};
    });
  }
  void handle(Handler handler) { server_.set_handler(std::move(handler)); }
  // Runs on the sending thread before each connection (a test may block it).
  void before_connect(std::function<void()> hook) { before_connect_ = std::move(hook); }
  const CloudTransport& transport() const { return transport_; }
  // A transport whose connections all fail: no reply is obtained.
  static CloudTransport unreachable() {
    CloudTransport t;
    t.resolver = [](const std::string&, std::uint16_t,
                    http::Deadline) -> Result<std::vector<http::IpAddress>> {
      return std::vector<http::IpAddress>{http::IpAddress::v4(8, 8, 8, 8)};
    };
    t.connector = [](const http::IpAddress&, std::uint16_t,
                     http::Deadline) -> std::expected<int, http::HttpsFailure> {
      return std::unexpected(
          http::HttpsFailure{http::HttpsFailureKind::connect_failed, "refused", 0});
    };
    return t;
  }
  std::vector<TlsTestRequest> requests() const { return server_.requests(); }

 private:
  TlsTestServer server_;
  CloudTransport transport_;
  std::function<void()> before_connect_;
};

inline std::string session_reply(const std::string& token, const std::string& user_id = "u1",
                                 const std::string& locale = "vi") {
  return dump_json(Json{{"sessionToken", token},
                        {"sessionId", "sess_remote"},
                        {"expiresAtMs", kAuthNow + 3'600'000},
                        {"user", user_json(user_id, locale)}});
}

}  // namespace sorvik::lab::testing
