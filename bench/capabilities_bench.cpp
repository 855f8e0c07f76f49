// Requests per second of GET /api/sorvik/capabilities over loopback keep-alive
// connections, against an in-process desk server with 1 or 4 server threads.
// Eight client threads each hold one connection. The engine root holds a
// browser module and one PNG asset ("/assets/bench.png") so both file-backed
// paths do real work; bench/serve_cost.sh measures them with wrk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "computer_study/partner_sheets.hpp"
#include "server/desk_server.hpp"

namespace {

namespace fs = std::filesystem;
using sorvik::lab::DeskServer;

std::mutex g_servers_mutex;
std::map<std::size_t, std::unique_ptr<DeskServer>> g_servers;

// Bytes behind a PNG signature; only the size and the name matter to the server.
void write_filler(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\x5a');
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n");
  std::ofstream(path, std::ios::binary) << bytes;
}

std::uint16_t server_port(std::size_t threads) {
  std::lock_guard lock(g_servers_mutex);
  auto& server = g_servers[threads];
  if (!server) {
    static const fs::path root = [] {
      fs::path dir = fs::temp_directory_path() / ("sorvik-bench-" + std::to_string(::getpid()));
      fs::create_directories(dir / "engine/assets");
      fs::create_directories(dir / "engine/dist/wasm");
      write_filler(dir / "engine/assets/bench.png", 4 * 1024);
      write_filler(dir / "engine/dist/wasm/sorvik_cv.wasm", 300 * 1024);
      // The engine refuses to start without its sheet maps.
      fs::create_directory_symlink(sorvik::lab::compiled_source_root() / "data", dir / "engine/data");
      return dir;
    }();
    ::setenv("SORVIK_APP_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("SORVIK_ENGINE_ROOT", (root / "engine").c_str(), 1);
    ::setenv("SORVIK_KAVRANO_ROOT", root.c_str(), 1);
    ::setenv("SORVIK_LAB_PORT", "0", 1);
    static std::ostringstream banner;
    auto started = DeskServer::start({.io_threads = threads, .worker_threads = threads, .banner_out = &banner});
    if (!started) {
      std::fprintf(stderr, "start-up failed: %s\n", started.error().chain().c_str());
      std::abort();
    }
    server = std::move(*started);
  }
  return server->port();
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// One request and its whole reply on a keep-alive connection; returns the body size.
std::size_t round_trip(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  buffer.clear();
  std::size_t head_end = std::string::npos, total = 0;
  char chunk[16 * 1024];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) std::abort();
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::size_t at = buffer.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) std::abort();
      total = head_end + 4 + std::stoul(buffer.substr(at + 16));
    }
    if (buffer.size() >= total) return total - head_end - 4;
  }
}

void BM_CapabilitiesRequests(benchmark::State& state) {
  const auto server_threads = static_cast<std::size_t>(state.range(0));
  const std::uint16_t port = server_port(server_threads);
  const std::string request =
      "GET /api/sorvik/capabilities HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  int fd = connect_loopback(port);
  std::string buffer;
  for (auto _ : state) benchmark::DoNotOptimize(round_trip(fd, request, buffer));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CapabilitiesRequests)->ArgName("server_threads")->Arg(1)->Arg(4)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

// "--serve=N" only starts a server with N threads and prints its port, for
// measuring with an outside load generator such as wrk.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--serve=")) {
      std::printf("%u\n", server_port(std::stoul(arg.substr(8))));
      std::fflush(stdout);
      g_servers.begin()->second->wait();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
