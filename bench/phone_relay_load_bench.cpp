// The phone relay under load with real clients against the engine: one
// phone sending frames (250 KB by default) at a set rate or flat out, N
// viewers reading. Reports per viewer the frames received per second, the
// frames skipped, the send-to-receive latency (p50, p99) and the engine's
// CPU over the run (share of one core).
//
//   phone_relay_load_bench [viewers] [fps, 0 = flat out] [seconds] [frame bytes] [wss]
//   phone_relay_load_bench 8 30 5
//   phone_relay_load_bench 8 0 5
//   phone_relay_load_bench 4 30 5 250000 wss   (the phone paired over the TLS listener)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sorvik_test_support/reserved_port.hpp"
#include "support/engine_process.hpp"
#include "support/tls_client.hpp"
#include "support/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sorvik::lab::testing::EngineProcess;
using sorvik::lab::testing::WsClient;

// The phone's side of the relay: plain loopback or paired over WSS.
struct PhoneSender {
  std::optional<WsClient> plain;
  std::optional<sorvik::lab::testing::TlsClient> tls;
  bool send(const std::string& frame) {
    if (plain) return static_cast<bool>(plain->send_binary(frame));
    return static_cast<bool>(tls->send_ws(true, frame));
  }
};

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// utime + stime of a process, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  std::uint64_t utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

struct ViewerStats {
  std::uint64_t frames = 0;
  std::uint64_t skipped = 0;
  std::vector<double> latency_ms;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int viewers = argc > 1 ? std::atoi(argv[1]) : 8;
  const int fps = argc > 2 ? std::atoi(argv[2]) : 30;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::size_t frame_bytes = argc > 4 ? std::stoul(argv[4]) : 250'000;

  const bool wss = argc > 5 && std::string(argv[5]) == "wss";

  const sorvik::test_support::ReservedPort https_reserved;
  const std::uint16_t https_port = https_reserved.port();
  auto engine = EngineProcess::start({.env = {{"SORVIK_HTTPS_PORT", std::to_string(https_port)}}});
  if (!engine) {
    std::cerr << engine.error().chain() << '\n';
    return 1;
  }
  const std::uint16_t port = (*engine)->port();
  std::string target = "/ws/sorvik/phone-bridge?room=load";
  std::string phone_target = target + "&role=phone";
  std::string root;
  if (wss) {
    auto opened = sorvik::lab::testing::http_post_json(port, "/api/sorvik/phone/pair/open", "{}");
    auto ca = sorvik::lab::testing::http_get(port, "/sorvik/ca.cer");
    if (!opened || opened->status != 200 || !ca || ca->status != 200) {
      std::cerr << "pairing did not open\n";
      return 1;
    }
    const auto payload = nlohmann::json::parse(opened->body);
    const std::string room = payload["room"];
    target = "/ws/sorvik/phone-bridge?room=" + room;
    phone_target = target + "&token=" + payload["pairToken"].get<std::string>() + "&role=phone";
    root = ca->body;
  }

  std::vector<WsClient> viewer_sockets;
  for (int i = 0; i < viewers; ++i) {
    auto ws = WsClient::connect(port, target);
    if (!ws || !ws->upgraded()) {
      std::cerr << "viewer did not connect\n";
      return 1;
    }
    viewer_sockets.push_back(std::move(*ws));
  }
  PhoneSender phone;
  if (wss) {
    auto tls = sorvik::lab::testing::TlsClient::connect(https_port, root);
    auto upgraded =
        tls ? tls->upgrade(phone_target) : sorvik::Result<sorvik::lab::testing::HttpReply>();
    if (!tls || !upgraded || upgraded->status != 101) {
      std::cerr << "phone did not connect over WSS\n";
      return 1;
    }
    phone.tls.emplace(std::move(*tls));
  } else {
    auto plain = WsClient::connect(port, phone_target);
    if (!plain || !plain->upgraded()) {
      std::cerr << "phone did not connect\n";
      return 1;
    }
    phone.plain.emplace(std::move(*plain));
  }

  std::atomic<bool> stop{false};
  std::vector<ViewerStats> stats(static_cast<std::size_t>(viewers));
  std::vector<std::thread> readers;
  for (int i = 0; i < viewers; ++i) {
    readers.emplace_back([&, i] {
      ViewerStats& s = stats[static_cast<std::size_t>(i)];
      std::uint64_t last_seq = 0;
      while (!stop) {
        auto message = viewer_sockets[static_cast<std::size_t>(i)].read_message(
            std::chrono::milliseconds(500));
        if (!message) continue;
        if (!message->binary || message->payload.size() < 16) continue;
        std::uint64_t seq = 0, sent = 0;
        std::memcpy(&seq, message->payload.data(), 8);
        std::memcpy(&sent, message->payload.data() + 8, 8);
        if (last_seq != 0 && seq > last_seq + 1) s.skipped += seq - last_seq - 1;
        last_seq = seq;
        ++s.frames;
        s.latency_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
      }
    });
  }

  std::string frame(frame_bytes, '\x5a');
  const pid_t pid = (*engine)->pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t ticks_before = cpu_ticks(pid);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::uint64_t sent = 0;
  auto next_send = start;
  while (Clock::now() < end) {
    if (fps > 0) {
      std::this_thread::sleep_until(next_send);
      next_send += std::chrono::nanoseconds(1'000'000'000 / fps);
    }
    ++sent;
    const std::uint64_t t = now_ns();
    std::memcpy(frame.data(), &sent, 8);
    std::memcpy(frame.data() + 8, &t, 8);
    if (!phone.send(frame)) break;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last frames land
  const std::uint64_t ticks_after = cpu_ticks(pid);
  stop = true;
  for (auto& t : readers) t.join();

  const double cpu_share = static_cast<double>(ticks_after - ticks_before) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK)) / (elapsed + 0.3);
  std::printf("%s ", wss ? "phone over WSS" : "phone over loopback WS");
  std::printf("viewers=%d target_fps=%s frame_bytes=%zu seconds=%.1f sent=%llu (%.1f/s)\n", viewers,
              fps > 0 ? std::to_string(fps).c_str() : "flat-out", frame_bytes, elapsed,
              static_cast<unsigned long long>(sent), static_cast<double>(sent) / elapsed);
  for (int i = 0; i < viewers; ++i) {
    const ViewerStats& s = stats[static_cast<std::size_t>(i)];
    std::printf("  viewer %d: %.1f frames/s, skipped %llu, latency p50 %.2f ms p99 %.2f ms\n", i,
                static_cast<double>(s.frames) / elapsed, static_cast<unsigned long long>(s.skipped),
                percentile(s.latency_ms, 0.5), percentile(s.latency_ms, 0.99));
  }
  std::printf("  engine CPU: %.1f %% of one core\n", cpu_share * 100.0);
  return 0;
}
