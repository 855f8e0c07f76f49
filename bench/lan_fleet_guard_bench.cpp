// The LAN fleet access guard's decision for one request, route lookup
// included, as the HTTPS listener makes it before every request: a flagged
// page, a flagged pattern route, a token-checked ingest, a refused admin
// path and a loopback peer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lan_test_fleet/fleet_access_guard.hpp"
#include "lan_test_fleet/lan_fleet_hub.hpp"
#include "server/router.hpp"
#include "support/app_state_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using namespace sorvik::lab;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

struct GuardBench {
  fs::path root;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Router> router;
  GuardBench() {
    char tmpl[] = "/tmp/lan-fleet-guard-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root = tmpl;
    state = testing::make_test_app_state(root);
    LanFleetConfig config;
    config.fleet_token = kToken;
    state->lan_fleet->set_config(config);
    router = build_core_app_router(state);
  }
  ~GuardBench() {
    router.reset();
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

GuardBench& bench_state() {
  static GuardBench bench;
  return bench;
}

HttpRequest request(const char* method, const char* path, const char* peer, bool token) {
  HttpRequest r;
  r.method = method;
  r.raw_path = r.path = path;
  r.headers.add("host", "192.168.1.20:8792");
  r.headers.add("user-agent", "Mozilla/5.0");
  r.headers.add("accept", "*/*");
  if (token) r.headers.add("x-sorvik-fleet-token", kToken);
  r.peer = PeerAddress{peer, 50000};
  return r;
}

void run_guard(benchmark::State& st, const HttpRequest& r) {
  GuardBench& bench = bench_state();
  for (auto _ : st) {
    auto verdict = lan_fleet_access_guard(*bench.state, r, bench.router->find_route(r.raw_path));
    benchmark::DoNotOptimize(verdict);
  }
}

void BM_GuardFlaggedPage(benchmark::State& st) {
  run_guard(st, request("GET", "/api/sorvik/capabilities", "192.168.1.50", false));
}
void BM_GuardFlaggedPattern(benchmark::State& st) {
  run_guard(st, request("GET", "/api/sorvik/lan-fleet/viewport/desk-node-7", "10.0.0.2", false));
}
void BM_GuardTokenIngest(benchmark::State& st) {
  run_guard(st, request("POST", "/api/sorvik/lan-fleet/heartbeat", "192.168.1.50", true));
}
void BM_GuardRefusedAdminPath(benchmark::State& st) {
  run_guard(st, request("POST", "/api/sorvik/desktop/print-sheet", "192.168.1.50", false));
}
void BM_GuardUnknownPath(benchmark::State& st) {
  run_guard(st, request("GET", "/api/sorvik/no/such/route/here", "192.168.1.50", false));
}
void BM_GuardLoopbackPeer(benchmark::State& st) {
  HttpRequest r = request("POST", "/api/sorvik/lan-fleet/config", "127.0.0.1", false);
  r.headers.set("host", "127.0.0.1:8792");
  run_guard(st, r);
}

BENCHMARK(BM_GuardFlaggedPage);
BENCHMARK(BM_GuardFlaggedPattern);
BENCHMARK(BM_GuardTokenIngest);
BENCHMARK(BM_GuardRefusedAdminPath);
BENCHMARK(BM_GuardUnknownPath);
BENCHMARK(BM_GuardLoopbackPeer);

}  // namespace

BENCHMARK_MAIN();
