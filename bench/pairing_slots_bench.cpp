// How long a phone holding the pairing token waits for its first answer from
// the pairing listener while one other peer keeps as many connections open
// to it as it can: the hog connects from 127.0.0.2, sends nothing, and
// reopens every connection the listener closes (it keeps 70 in the air).
// The phone connects from 127.0.0.1 over TLS, asks for its status with the
// token and retries at once whenever its connection is dropped. All traffic
// stays on loopback; the listener binds as the engine binds it.
//
//   pairing_slots_bench [rounds] [--engine=PATH ...]
//
// Each engine named with --engine runs after this build's, so two builds are
// compared in one run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine_args.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/tls_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sorvik::lab::testing::EngineProcess;
using namespace std::chrono_literals;

constexpr std::size_t kHogConnections = 70;

int connect_from(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps kHogConnections open from 127.0.0.2, reopening what the server closes.
class Hog {
 public:
  explicit Hog(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~Hog() {
    running_ = false;
    thread_.join();
  }
  std::size_t open_now() const { return open_; }

 private:
  void run(std::uint16_t port) {
    std::vector<int> fds(kHogConnections, -1);
    while (running_) {
      for (int& fd : fds)
        if (fd < 0) fd = connect_from("127.0.0.2", port);
      std::vector<pollfd> polls;
      for (int fd : fds) polls.push_back({fd, POLLIN | POLLRDHUP, 0});
      ::poll(polls.data(), polls.size(), 50);
      std::size_t open = 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && (polls[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        if (fds[i] >= 0) ++open;
      }
      open_ = open;
      std::this_thread::sleep_for(20ms);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  std::atomic<bool> running_{true};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

struct Round {
  double wait_ms = 0;
  int attempts = 0;
  bool paired = false;
};

bool run_engine(const std::filesystem::path& binary, int rounds, std::vector<Round>& out) {
  const sorvik::test_support::ReservedPort https_reserved;
  const std::uint16_t https_port = https_reserved.port();
  auto engine = EngineProcess::start(
      {.env = {{"SORVIK_HTTPS_PORT", std::to_string(https_port)}}, .binary = binary});
  if (!engine) {
    std::cerr << engine.error().chain() << '\n';
    return false;
  }
  const std::uint16_t port = (*engine)->port();
  auto opened = sorvik::lab::testing::http_post_json(port, "/api/sorvik/phone/pair/open", "{}");
  auto ca = sorvik::lab::testing::http_get(port, "/sorvik/ca.cer");
  if (!opened || opened->status != 200 || !ca || ca->status != 200) {
    std::cerr << "pairing did not open\n";
    return false;
  }
  const std::string token = nlohmann::json::parse(opened->body)["pairToken"];
  const std::string root = ca->body;
  const std::string status = "/api/sorvik/phone/status?token=" + token;

  Hog hog(https_port);
  std::this_thread::sleep_for(2s);  // the hog holds what it can
  for (int r = 0; r < rounds; ++r) {
    Round round;
    const auto start = Clock::now();
    while (Clock::now() - start < 30s) {
      ++round.attempts;
      auto phone = sorvik::lab::testing::TlsClient::connect(https_port, root, 5s);
      if (phone) {
        auto reply = phone->request({.target = status});
        if (reply && reply->status == 200) {
          round.paired = true;
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    round.wait_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("  round %d: %s after %.1f ms, %d attempts, hog holding %zu\n", r + 1,
                round.paired ? "paired" : "NOT paired", round.wait_ms, round.attempts,
                hog.open_now());
    out.push_back(round);
    std::this_thread::sleep_for(1500ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const EngineArgs args = parse_engine_args(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The phone's TLS writes meet connections the listener has just closed.
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = args.positional.empty() ? 5 : std::atoi(args.positional[0].c_str());
  for (const auto& binary : args.engines) {
    std::printf("%s\n", binary.empty() ? "this build" : binary.c_str());
    std::vector<Round> results;
    if (!run_engine(binary, rounds, results)) return 1;
    std::vector<double> waits;
    for (const Round& r : results) waits.push_back(r.wait_ms);
    std::sort(waits.begin(), waits.end());
    std::printf("  phone wait: median %.1f ms, worst %.1f ms over %d rounds\n",
                waits[waits.size() / 2], waits.back(), rounds);
  }
  return 0;
}
