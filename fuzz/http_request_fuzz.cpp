// One client connection's bytes through the engine's own HTTP session loop
// (parser, limits, 100 Continue, replies) and the real core router, without
// sockets. The state lives in a temporary directory made once per process.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "computer_study/partner_sheets.hpp"
#include "http/serve_bytes.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"
#include "server/startup.hpp"

namespace {

using namespace sorvik::lab;
namespace fs = std::filesystem;

// The flush routes send to the cloud, a LAN collector or this engine's own
// port; the fuzzer gets 404 there so it never leaves the process.
class OfflineRouter final : public HttpService {
 public:
  static HttpResponse not_found() {
    HttpResponse r;
    r.status = 404;
    return r;
  }

  explicit OfflineRouter(std::shared_ptr<Router> router) : router_(std::move(router)) {}

  RequestPlan plan(const HttpRequest& head) const override {
    RequestPlan plan = router_->plan(head);
    if (!plan.refusal && reaches_network(head)) plan.refusal = not_found();
    return plan;
  }
  HttpResponse handle(HttpRequest request) const override {
    if (reaches_network(request)) return not_found();
    return router_->handle(std::move(request));
  }

 private:
  static bool reaches_network(const HttpRequest& request) {
    static const std::set<std::string_view> kFlushRoutes = {
        "/api/sorvik/desktop/offline-sync/flush", "/api/sorvik/desktop/telemetry/flush"};
    return kFlushRoutes.contains(request.raw_path);
  }

  std::shared_ptr<Router> router_;
};

struct Harness {
  Harness() {
    std::string pattern = (fs::temp_directory_path() / "sorvik-http-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ::abort();
    root = pattern;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("SORVIK_APP_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("SORVIK_KAVRANO_ROOT", (root / "workspace").c_str(), 1);
    ::setenv("SORVIK_ENGINE_ROOT", (root / "engine").c_str(), 1);
    // The engine refuses to start without its sheet maps.
    fs::create_directories(root / "engine");
    fs::create_directory_symlink(compiled_source_root() / "data", root / "engine/data");
    for (const char* name : {kCloudBetaConfigEnv, kCloudBetaUrlEnv, kBetaIngestKeyEnv})
      ::unsetenv(name);
    auto settings = read_startup_settings();
    if (!settings) ::abort();
    settings->loopback_port = 0;
    auto state = build_app_state(*settings);
    if (!state) ::abort();
    app = *state;
    service = std::make_unique<OfflineRouter>(
        build_core_app_router(*state, {.require_loopback_host = true}));
  }
  ~Harness() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  std::shared_ptr<AppState> app;
  std::unique_ptr<OfflineRouter> service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  // A fresh limiter per input: the storing routes stay reachable instead of
  // answering 429 after the first hundred inputs of each minute.
  harness.app->rate_limiter = std::make_shared<SlidingWindowRateLimiter>();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)serve_http_bytes_for_test(*harness.service, bytes);
  return 0;
}
