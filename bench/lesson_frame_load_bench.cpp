// Presence frames with page landmarks (about 50 KB each) posted over loopback
// to a real engine for two live lessons in turn, analysed by the real
// tracker. Reports the per-frame latency percentiles.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace {

using sorvik::Json;
using sorvik::lab::testing::EngineProcess;
using sorvik::lab::testing::HttpCall;
using sorvik::lab::testing::HttpConnection;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

Json ring(double cx, double cy, double rx, double ry, int n, double phase) {
  Json points = Json::array();
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n + phase;
    points.push_back({{"x", cx + rx * std::cos(a)}, {"y", cy + ry * std::sin(a)}});
  }
  return points;
}

// A face whose mouth opens and closes with the frame number.
Json face(int frame) {
  const double open = 0.01 + 0.02 * (frame % 7) / 6.0;
  return {{"bbox", {{"x", 0.3}, {"y", 0.2}, {"w", 0.4}, {"h", 0.55}}},
          {"confidence", 0.93},
          {"yawDeg", 4.0},
          {"pitchDeg", -6.0},
          {"rollDeg", 1.0},
          {"outerLips", ring(0.5, 0.62, 0.06, open + 0.01, 24, 0.01 * frame)},
          {"innerLips", ring(0.5, 0.62, 0.045, open, 16, 0.0)},
          {"leftEye", ring(0.42, 0.42, 0.03, 0.012, 12, 0.0)},
          {"rightEye", ring(0.58, 0.42, 0.03, 0.012, 12, 0.0)},
          {"leftPupil", {{"x", 0.42}, {"y", 0.42}}},
          {"rightPupil", {{"x", 0.58}, {"y", 0.42}}},
          {"leftEyebrow", ring(0.42, 0.38, 0.04, 0.005, 10, 0.0)},
          {"rightEyebrow", ring(0.58, 0.38, 0.04, 0.005, 10, 0.0)},
          {"noseCrest", ring(0.5, 0.5, 0.005, 0.05, 10, 0.0)},
          {"faceContour", ring(0.5, 0.48, 0.2, 0.27, 1000, 0.001 * frame)}};
}

Json joint(double x, double y) {
  return {{"x", x}, {"y", y}, {"confidence", 0.9}};
}

Json hand(double x) {
  auto finger = [&](double dx) {
    return Json{{"mcp", joint(x + dx, 0.7)},
                {"pip", joint(x + dx, 0.64)},
                {"dip", joint(x + dx, 0.6)},
                {"tip", joint(x + dx, 0.56)}};
  };
  return {{"chirality", "right"},   {"confidence", 0.9},
          {"wrist", joint(x, 0.8)}, {"thumbTip", joint(x - 0.05, 0.7)},
          {"index", finger(-0.02)}, {"middle", finger(0.0)},
          {"ring", finger(0.02)},   {"little", finger(0.04)}};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto engine = EngineProcess::start();
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().chain().c_str());
    return 1;
  }
  auto connection = HttpConnection::open((*engine)->port());
  if (!connection) return 1;
  auto post = [&](const char* target, const std::string& body) {
    HttpCall call{"POST", target, {{"Content-Type", "application/json"}}, body};
    auto reply = connection->send(call);
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s: %s\n", target, reply ? reply->body.c_str() : "no reply");
      std::exit(1);
    }
  };
  const char* lessons[] = {"load-a", "load-b"};
  for (const char* id : lessons)
    post("/api/sorvik/intelligence/lesson/start",
         Json{{"lessonId", id}, {"ephemeralConsent", true}, {"targetPhrases", {"hello"}}}.dump());
  std::vector<std::string> bodies;
  for (int i = 0; i < 14; ++i)
    bodies.push_back(Json{
        {"lessonId", lessons[i % 2]},
        {"dtMs", 33.333},
        {"faces", {face(i)}},
        {"hands", {hand(0.2), hand(0.8)}},
        {"imageWidth", 1280},
        {"imageHeight",
         720}}.dump());
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto start = std::chrono::steady_clock::now();
    post("/api/sorvik/intelligence/frame", bodies[static_cast<std::size_t>(i) % bodies.size()]);
    latency_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::printf("frame body %zu bytes, frames=%d latency p50 %.2f ms p99 %.2f ms max %.2f ms\n",
              bodies[0].size(), frames, percentile(latency_ms, 0.5), percentile(latency_ms, 0.99),
              percentile(latency_ms, 1.0));
  return 0;
}
