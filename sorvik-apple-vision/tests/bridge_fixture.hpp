#pragma once
// The scripted fake helper, driven through the environment as the engine
// would find a real one, and raw hands for its scripts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_test_support/eventually.hpp"

namespace sorvik_apple_vision::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvik::Json;
using sorvik::test_support::kPatience;

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const std::vector<std::uint8_t>& jpeg() {
  static const auto bytes = read_bytes(fs::path(KAV_FIXTURE_DIR) / "astronaut_640x480.jpg");
  return bytes;
}

inline Json joint(double x, double y) {
  return {{"x", x}, {"y", y}, {"confidence", 0.9}};
}

inline Json chain(double x, double base) {
  return {{"mcp", joint(x, base)},
          {"pip", joint(x, base - 0.05)},
          {"dip", joint(x, base - 0.08)},
          {"tip", joint(x, base - 0.11)}};
}

// A right hand pointing up with its index finger, the others curled short.
inline Json raw_hand(const char* chirality, double x) {
  return {{"chirality", chirality},
          {"confidence", 0.95},
          {"wrist", joint(x, 0.8)},
          {"thumbTip", joint(x - 0.08, 0.62)},
          {"index", chain(x, 0.6)},
          {"middle", {{"mcp", joint(x + 0.03, 0.6)}, {"tip", joint(x + 0.03, 0.62)}}},
          {"ring", Json::object()},
          {"little", {{"mcp", joint(x + 0.09, 0.62)}}}};
}

inline std::vector<sorvik_cv::RawHandPose> as_raw_hands(const Json& hands) {
  auto read = sorvik_cv::read_raw_hands(hands);
  EXPECT_TRUE(read.has_value());
  return read ? *read : std::vector<sorvik_cv::RawHandPose>{};
}

inline std::vector<sorvik_cv::ScoredHandTouch> score_with(
    const std::vector<sorvik_cv::RawHandPose>& hands, const sorvik_image::GrayImage& grey) {
  std::vector<sorvik_cv::ScoredHandTouch> out;
  for (const auto& h : hands)
    out.push_back(sorvik_cv::score_hand_touch(h, grey.pixels,
                                              static_cast<std::uint32_t>(grey.width),
                                              static_cast<std::uint32_t>(grey.height)));
  return out;
}

// Drives the scripted fake helper through the environment, as the engine
// would find a real one.
class AppleVisionBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sorvik-apple-vision-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
    // A daemon that answers at all gets room to start and answer on a loaded machine.
    set_daemon_reply_timeout_for_test(kPatience);
    set_hand_scorer_for_test({});
    set_hand_stream_limits_for_test(kMaxHandStreams, kHandStreamIdleLimit);
    set_hand_daemon_count_for_test(0);
    use_helper(KAV_FAKE_HELPER_BINARY);
    ::setenv("KAVRANO_FAKE_HELPER_SCRIPT", (dir_ / "script.json").c_str(), 1);
    ::setenv("KAVRANO_FAKE_HELPER_LOG", (dir_ / "log.txt").c_str(), 1);
    write_script(Json::object());
  }

  void TearDown() override {
    set_hand_daemon_count_for_test(0);
    set_hand_scorer_for_test({});
    set_hand_stream_limits_for_test(kMaxHandStreams, kHandStreamIdleLimit);
    for (const char* name :
         {"SORVIK_APPLE_VISION_BIN", "KAVRANO_FAKE_HELPER_SCRIPT", "KAVRANO_FAKE_HELPER_LOG"})
      ::unsetenv(name);
    fs::remove_all(dir_);
  }

  static void use_helper(const fs::path& path) {
    ::setenv("SORVIK_APPLE_VISION_BIN", path.c_str(), 1);
  }

  // Read by each fake daemon when it starts.
  void write_script(const Json& script) {
    std::ofstream(dir_ / "script.json", std::ios::trunc) << script.dump();
  }

  std::vector<std::string> log_lines() {
    std::ifstream in(dir_ / "log.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Log lines that begin with `line`.
  std::size_t logged(const std::string& line) {
    std::size_t count = 0;
    for (const auto& l : log_lines()) count += l.starts_with(line) ? 1 : 0;
    return count;
  }

  fs::path dir_;
};

}  // namespace sorvik_apple_vision::test_support
