// A camera frame beside large pictures, through the engine over HTTP, with
// each helper in turn:
//
// - the scripted fake helper: every frame gets two hands, so the engine
//   decodes each one's grey to score them, and the helper itself takes the
//   same short time over any picture;
// - the real helper, which takes time in proportion to a picture's size (it
//   decodes the whole claim), as a daemon line meets it.
//
// With each: a 1280 × 720 hand-track alone (median of 5), then posted 1.5 s
// into 24 concurrent hand-track posts of a flat progressive 4:4:4 JPEG that
// declares 6320 × 6320 (its grey decode asks for more than the whole
// budget); each claim's status and the time it got it.
//
//   decode_lanes_bench [--engine=PATH ...] [--helper=fake|real] [CLAIM.jpg]
//
// Every client wait is bounded (30 s), so an engine that stops answering
// shows as status 0 instead of hanging the run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine_args.hpp"
#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/overhead_frames.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sorvik::Json;
using sorvik::lab::testing::EngineProcess;
using sorvik::lab::testing::HttpCall;
using sorvik::lab::testing::HttpConnection;
using namespace std::chrono_literals;

constexpr int kClaims = 24;
constexpr int kSide = 6320;

// SOF2 with three components at 1×1, one interleaved DC scan of zero bits:
// a flat picture, every block a one-bit code per component.
std::vector<std::uint8_t> flat_progressive_444() {
  std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  out.insert(out.end(), 64, 0x01);
  out.insert(out.end(), {0xFF, 0xC2, 0x00, 0x11, 0x08, kSide >> 8, kSide & 0xFF, kSide >> 8,
                         kSide & 0xFF, 0x03});
  for (std::uint8_t id = 1; id <= 3; ++id) out.insert(out.end(), {id, 0x11, 0x00});
  out.insert(out.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
  out.insert(out.end(), 15, 0x00);
  out.push_back(0x00);
  out.insert(out.end(),
             {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00});
  const std::size_t blocks = std::size_t{(kSide + 7) / 8} * ((kSide + 7) / 8) * 3;
  out.insert(out.end(), (blocks + 7) / 8, 0x00);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

std::vector<std::uint8_t> read_claim(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Posted {
  int status = 0;
  double at_s = 0;  // since the run began
  double took_ms = 0;
};

Posted post(int port, const std::vector<std::uint8_t>& jpeg, Clock::time_point begun) {
  Posted out;
  const auto start = Clock::now();
  auto connection = HttpConnection::open(port, 30s);
  if (connection) {
    HttpCall call{.method = "POST", .target = "/api/sorvik/hand-track"};
    call.headers = {{"Content-Type", "image/jpeg"}};
    call.body.assign(jpeg.begin(), jpeg.end());
    if (auto reply = connection->send(call)) out.status = reply->status;
  }
  const auto end = Clock::now();
  out.took_ms = std::chrono::duration<double, std::milli>(end - start).count();
  out.at_s = std::chrono::duration<double>(end - begun).count();
  return out;
}

struct Helper {
  const char* name;
  const char* binary;
};
constexpr Helper kHelpers[] = {{"fake", SORVIK_FAKE_HELPER_BINARY},
                               {"real", SORVIK_REAL_HELPER_BINARY}};

void run(const fs::path& binary, const Helper& helper, const fs::path& script,
         const fs::path& claim_file) {
  auto started = EngineProcess::start({.env = {{"SORVIK_APPLE_VISION_BIN", helper.binary},
                                               {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()}},
                                       .binary = binary});
  if (!started) {
    std::cerr << "engine did not start: " << started.error().chain() << '\n';
    return;
  }
  auto& engine = **started;
  const auto ready = Clock::now() + 120s;
  while (engine.stdout_text().find("Self-Tests:") == std::string::npos && Clock::now() < ready)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);
  const auto& frame = sorvik::lab::testing::camera_like_sheet_jpeg();
  const auto claim = claim_file.empty() ? flat_progressive_444() : read_claim(claim_file);
  std::vector<double> alone;
  for (int i = 0; i < 5; ++i) alone.push_back(post(engine.port(), frame, Clock::now()).took_ms);
  std::ranges::sort(alone);

  // Each claim its own bytes (a comment after the start marker), so no two
  // share one decode in the engine's set of recent frames.
  std::vector<std::vector<std::uint8_t>> distinct(kClaims, claim);
  for (int i = 0; i < kClaims; ++i)
    distinct[i].insert(distinct[i].begin() + 2,
                       {0xFF, 0xFE, 0x00, 0x03, static_cast<std::uint8_t>(i)});
  const auto begun = Clock::now();
  std::vector<Posted> claims(kClaims);
  Posted beside;
  {
    std::vector<std::jthread> posts;
    for (int i = 0; i < kClaims; ++i)
      posts.emplace_back([&, i, p = engine.port()] { claims[i] = post(p, distinct[i], begun); });
    std::this_thread::sleep_for(1500ms);
    beside = post(engine.port(), frame, begun);
  }
  std::map<int, std::vector<double>> by_status;
  for (const Posted& c : claims) by_status[c.status].push_back(c.at_s);
  std::printf(
      "%-40s %s helper  claim %zu B  frame alone %.1f ms  frame beside the claims %.1f ms (%d, "
      "%.2fx)\n",
      binary.empty() ? "this build" : binary.c_str(), helper.name, claim.size(), alone[2],
      beside.took_ms, beside.status, beside.took_ms / alone[2]);
  for (auto& [status, at] : by_status) {
    std::ranges::sort(at);
    std::printf("    %2zu × %d, answered at %.2f .. %.2f s\n", at.size(), status, at.front(),
                at.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const EngineArgs args = parse_engine_args(argc, argv);
  sorvik::lab::testing::TempDir dir("decode-lanes-bench");
  const fs::path script = dir.path() / "script.json";
  sorvik::lab::testing::write_test_file(
      script,
      sorvik::dump_json(Json{{"handDaemon", Json::array({sorvik::lab::testing::hand_daemon_reply(
                                                sorvik::lab::testing::two_raw_hands())})}}));
  // A claim of one's own (a real photo, say) as a positional argument.
  fs::path claim_file;
  std::string only;
  for (const std::string& arg : args.positional) {
    if (arg.starts_with("--helper="))
      only = arg.substr(9);
    else
      claim_file = arg;
  }
  // Base and new side by side for each helper.
  for (const Helper& helper : kHelpers)
    if (only.empty() || only == helper.name)
      for (const auto& binary : args.engines) run(binary, helper, script, claim_file);
  return 0;
}
