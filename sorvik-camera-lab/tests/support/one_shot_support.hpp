#pragma once
// One-shot analyses answered by the fake helper from a script, for tests that
// call the still-image handlers in this process (the helper is found through
// SORVIK_APPLE_VISION_BIN and inherits the test's environment), and one image
// posted to an engine that runs the real helper.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "env_guard.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab::testing {

// One recognised line as the helper writes it (normalised box, top-left origin).
inline Json text_line(std::string text, double confidence, double x, double y, double w = 0.2,
                      double h = 0.05) {
  return {{"text", std::move(text)},
          {"confidence", confidence},
          {"bbox", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}};
}

// A document outline from its corners in normalised image coordinates.
inline Json document_quad(double confidence, std::pair<double, double> top_left,
                          std::pair<double, double> top_right,
                          std::pair<double, double> bottom_right,
                          std::pair<double, double> bottom_left) {
  auto point = [](std::pair<double, double> p) { return Json{{"x", p.first}, {"y", p.second}}; };
  return {{"confidence", confidence},
          {"topLeft", point(top_left)},
          {"topRight", point(top_right)},
          {"bottomRight", point(bottom_right)},
          {"bottomLeft", point(bottom_left)}};
}

// A fake script step answering one analysis; `document` null leaves it out.
inline Json analysis_step(Json text_lines, Json document = nullptr, std::string full_text = "") {
  Json reply = {{"ok", true},
                {"engine", "Fake vision"},
                {"elapsedMs", 1.0},
                {"imageWidth", 0},
                {"imageHeight", 0},
                {"textLines", std::move(text_lines)},
                {"fullText", full_text},
                {"objects", Json::array()},
                {"barcodes", Json::array()}};
  if (!document.is_null()) reply["document"] = std::move(document);
  return {{"reply", std::move(reply)}};
}

class FakeOneShotHelper {
 public:
  FakeOneShotHelper() {
    env_.set("SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY);
    env_.set("KAVRANO_FAKE_HELPER_SCRIPT", script_.string());
    env_.set("KAVRANO_FAKE_HELPER_LOG", log_.string());
  }

  // Replaces the script and forgets the runs logged so far.
  void set_script(const Json& script) {
    write_test_file(script_, dump_json(script));
    std::filesystem::remove(log_);
  }
  // Log lines equal to `line` ("start analyze", "start analyzeFast").
  std::size_t runs(std::string_view line) const {
    std::ifstream in(log_);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  EnvGuard& env() { return env_; }

 private:
  EnvGuard env_;
  TempDir dir_{"fake-one-shot"};
  std::filesystem::path script_ = dir_.path() / "script.json";
  std::filesystem::path log_ = dir_.path() / "helper.log";
};

// Leaves the helper's analysis line no room while it lives: every analysis is refused busy.
struct FullOneShotLine {
  FullOneShotLine() {
    sorvik_apple_vision::set_one_shot_line_for_test(sorvik_apple_vision::OneShotLineLimits{});
  }
  ~FullOneShotLine() { sorvik_apple_vision::set_one_shot_line_for_test(std::nullopt); }
  FullOneShotLine(const FullOneShotLine&) = delete;
  FullOneShotLine& operator=(const FullOneShotLine&) = delete;
};

inline constexpr std::string_view kOneShotBusyReply =
    R"({"code":"rate_limited","error":"Too many image analyses at once. Wait briefly and retry.","ok":false})";

// POSTs `image` as JPEG to `target` on a fresh engine using the real helper.
inline Result<HttpReply> post_image_with_real_helper(std::string target, std::string image) {
  auto engine =
      EngineProcess::start({.env = {{"SORVIK_APPLE_VISION_BIN", SORVIK_REAL_HELPER_BINARY}}});
  if (!engine) return fail(std::move(engine.error()));
  auto connection = HttpConnection::open((*engine)->port(), std::chrono::seconds(30));
  if (!connection) return fail(std::move(connection.error()));
  HttpCall post{.method = "POST", .target = std::move(target)};
  post.headers = {{"Content-Type", "image/jpeg"}};
  post.body = std::move(image);
  return connection->send(post);
}

}  // namespace sorvik::lab::testing
