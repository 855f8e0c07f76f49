#pragma once
// Shared pieces of the account hub tests: stored-state builders and a cloud
// account service on the local TLS test server, reached through the
// injected transport as "https://cloud.test".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "auth_hub/desktop_auth_hub.hpp"
#include "offline_sync/cloud_client.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/http_types.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/tls_test_server.hpp"

namespace sorvik::lab {

// The hub's tests may seed the probe session as the account self-test does.
struct ProbeSessionKeyForTests {
  static ProbeSessionKey make() { return ProbeSessionKey(); }
};
}  // namespace sorvik::lab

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

// A confirmed loopback POST.
inline HttpRequest loopback_post(std::string body, std::string content_type = "application/json") {
  HttpRequest r;
  r.method = "POST";
  r.peer = PeerAddress{"127.0.0.1", 50000};
  r.headers.set("Host", "127.0.0.1:8787");
  r.headers.set(kAuthConfirmHeader, "1");
  if (!content_type.empty()) r.headers.set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

// An AppState with the account hub on the fake service and the outbox hub.
class AuthRoutes : public ::testing::Test {
 protected:
  AuthRoutes() {
    state_ = make_test_app_state(dir_.path(), clock_);
    state_->offline_sync = std::make_shared<OfflineSyncHub>(state_->runtime_paths.lab_sessions_dir);
    state_->cloud_transport = cloud_.transport();
    rebuild_hub(kCloudBase);
  }

  void rebuild_hub(std::string_view base) {
    const RuntimePaths& p = state_->runtime_paths;
    state_->auth = std::make_shared<DesktopAuthHub>(p.lab_sessions_dir, p.data_dir / "cloud", base,
                                                    "inst_9", "Desk (M2)", clock_);
  }
  std::filesystem::path auth_file() const {
    return state_->runtime_paths.data_dir / "cloud" / kAuthSessionFileName;
  }
  std::filesystem::path prefs_file() const {
    return state_->runtime_paths.lab_sessions_dir / kUiPreferencesFileName;
  }
  void set_offline(bool on) {
    ASSERT_TRUE(
        state_->offline_sync->update_config(OfflineSyncConfigPatch{.simulate_offline = on}));
  }
  void write_auth(const Json& j) {
    write_test_file(auth_file(), dump_json_pretty(j));
    rebuild_hub(kCloudBase);
  }
  static Json body_of(const HttpResponse& r) { return parse_json_strict(r.body).value(); }
  Json sent_body(std::size_t i = 0) const {
    return parse_json_strict(cloud_.requests().at(i).body).value();
  }

  // Every reply is checked: never a token or the keys that hold one.
  HttpResponse call(HttpResponse (*handler)(AppState&, const HttpRequest&),
                    const HttpRequest& request) {
    HttpResponse r = handler(*state_, request);
    for (std::string_view secret :
         {"sessionToken", "tokenForRevoke", "tok_old", "tok_new", "hunter22pass"})
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
    return r;
  }

  TempDir dir_{"sorvik-auth-routes"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kAuthNow);
  FakeAccountService cloud_;
  std::shared_ptr<AppState> state_;
};

}  // namespace sorvik::lab::testing
