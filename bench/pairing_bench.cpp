// Pairing in process: the first pair/open (root, leaf and listener made),
// a reopen while the listener runs, and one TLS handshake with the listener.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "http/local_ca.hpp"
#include "phone_bridge/lan_pairing_listener.hpp"
#include "phone_bridge/pairing_routes.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/tls_client.hpp"

namespace {

using namespace sorvik::lab;
using sorvik::system_clock;

struct Desk {
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  sorvik::test_support::ReservedPort reserved;
  std::uint16_t port = reserved.port();
  Desk() {
    state = testing::make_test_app_state(dir.path());
    std::filesystem::create_directories(state->runtime_paths.certs_dir);
    state->phone_bridge =
        std::make_shared<PhoneBridgeHub>(system_clock(), std::vector<LanEndpoint>{}, port);
    state->phone_bridge->set_service_advertiser(nullptr);
    state->lan_bridge.bind_address = "127.0.0.1";
    state->lan_bridge.discover = [](std::uint16_t p) {
      return std::vector<LanEndpoint>{
          {"en0", "Wi-Fi", "192.168.1.20", "https://192.168.1.20:" + std::to_string(p), true}};
    };
  }
  HttpResponse open() {
    HttpRequest r;
    r.method = "POST";
    r.path = r.raw_path = "/api/sorvik/phone/pair/open";
    r.headers.add("host", "127.0.0.1:8788");
    r.peer = PeerAddress{"127.0.0.1", 50000};
    return api_phone_pair_open(*state, r);
  }
};

void BM_FirstPairOpen(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    auto desk = std::make_unique<Desk>();
    bench.ResumeTiming();
    HttpResponse reply = desk->open();
    if (reply.status != 200) bench.SkipWithError("pair/open failed");
    bench.PauseTiming();
    desk.reset();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_FirstPairOpen)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReopenWhileListening(benchmark::State& bench) {
  Desk desk;
  if (desk.open().status != 200) bench.SkipWithError("pair/open failed");
  for (auto _ : bench) benchmark::DoNotOptimize(desk.open());
}
BENCHMARK(BM_ReopenWhileListening)->Unit(benchmark::kMillisecond);

void BM_TlsHandshake(benchmark::State& bench) {
  Desk desk;
  if (desk.open().status != 200) bench.SkipWithError("pair/open failed");
  std::ifstream in(desk.state->runtime_paths.certs_dir / kRootCaPemFile);
  std::stringstream root;
  root << in.rdbuf();
  std::vector<double> ms;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    auto client = testing::TlsClient::connect(desk.port, root.str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!client) bench.SkipWithError("handshake failed");
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) bench.counters["p50_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_TlsHandshake)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
