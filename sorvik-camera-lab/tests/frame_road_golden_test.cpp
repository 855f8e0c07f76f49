// The replies of the two routes every camera frame takes (hand-track with the
// fake helper's hands, then analyze-local), over HTTP on a table of real and
// rendered frames, against recorded goldens: however the frames are decoded,
// the replies stay the same bytes. Timings are the only fields set to 0.
// SORVIK_WRITE_FRAME_GOLDENS=1 records the goldens afresh instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/overhead_frames.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
namespace kit = sorvik_cv_testkit;

const fs::path kGoldens = fs::path(SORVIK_FIXTURE_DIR) / "frame_road" / "replies.txt";

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> jpeg_of(const kit::RgbaImage& frame, int quality,
                                  sorvik_image::PixelLayout layout) {
  std::vector<std::uint8_t> pixels = frame.pixels;
  if (layout == sorvik_image::PixelLayout::gray) {
    pixels.resize(frame.pixels.size() / 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = frame.pixels[i * 4 + 1];
  }
  return sorvik_image::encode_jpeg(pixels, frame.width, frame.height, layout, quality)
      .value_or(std::vector<std::uint8_t>{});
}

// The sheet at `width` × `height`, with sensor noise when `noise` > 0.
std::vector<std::uint8_t> sheet(int width, int height, double px_per_mm, double noise, int quality,
                                sorvik_image::PixelLayout layout = sorvik_image::PixelLayout::rgba,
                                std::uint32_t seed = 7) {
  kit::ViewPose pose;
  pose.anchor_px = {width / 2.0, height / 2.0};
  pose.px_per_mm = px_per_mm;
  pose.roll_deg = 4;
  kit::RgbaImage frame =
      kit::project_page(kit::render_a5_sheet({}), kit::view_homography(pose), width, height);
  if (noise > 0) kit::add_gaussian_noise(frame, noise, seed);
  return jpeg_of(frame, quality, layout);
}

struct Frame {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Frame> frames() {
  const fs::path real = fs::path(SORVIK_FIXTURE_DIR) / "kavrano-apple-vision";
  std::vector<std::uint8_t> cut = testing::camera_like_sheet_jpeg();
  cut.resize(cut.size() * 7 / 10);
  return {
      {"sheet_clean", testing::sheet_frame_jpeg()},
      {"sheet_camera_like", testing::camera_like_sheet_jpeg()},
      {"sheet_odd_size_noisy", sheet(1001, 667, 2.7, 6.0, 80)},
      {"sheet_1920x1080", sheet(1920, 1080, 4.5, 3.0, 85)},
      {"sheet_grey_jpeg", sheet(1280, 720, 3.0, 3.0, 90, sorvik_image::PixelLayout::gray)},
      {"sheet_truncated", std::move(cut)},
      {"board", file_bytes(real / "board.jpg")},
      {"hand_photo", file_bytes(real / "handSrc.jpg")},
      {"astronaut", file_bytes(real / "astronaut_640x480.jpg")},
      {"astronaut_face", file_bytes(real / "astronaut_face.jpg")},
      {"printed_text_png", file_bytes(real / "printed_text.png")},
      {"not_an_image", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}},
  };
}

std::string without_timings(const std::string& body) {
  static const std::regex timing(R"re("(elapsedMs|totalMs|localCvMs)":-?[0-9][0-9.eE+-]*)re");
  return std::regex_replace(body, timing, "\"$1\":0");
}

struct Engine {
  testing::TempDir dir{"frame-road-golden"};
  Result<std::unique_ptr<testing::EngineProcess>> process = start();

  Result<std::unique_ptr<testing::EngineProcess>> start() const {
    const fs::path script = dir.path() / "script.json";
    testing::write_test_file(
        script,
        dump_json(Json{
            {"handDaemon", Json::array({testing::hand_daemon_reply(testing::two_raw_hands())})},
            {"analyze", {{"reply", testing::analysis_reply(testing::two_raw_hands())}}}}));
    return testing::EngineProcess::start(
        {.env = {{"SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY},
                 {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()}}});
  }

  std::string hand_track(const std::vector<std::uint8_t>& bytes) const {
    auto connection = testing::HttpConnection::open((*process)->port());
    if (!connection) return "no connection: " + connection.error().chain();
    testing::HttpCall post{.method = "POST", .target = "/api/sorvik/hand-track?roi=leafmark"};
    post.headers = {{"Content-Type", "image/jpeg"}};
    post.body.assign(bytes.begin(), bytes.end());
    auto reply = connection->send(post);
    if (!reply) return "no reply: " + reply.error().chain();
    return std::to_string(reply->status) + " " + without_timings(reply->body);
  }

  std::string analyze_local(const std::vector<std::uint8_t>& bytes, bool with_helper) const {
    auto reply = testing::http_post_json(
        (*process)->port(), "/api/sorvik/analyze-local",
        dump_json(Json{{"imageBase64", "data:image/jpeg;base64," + encode_base64(bytes)},
                       {"runAppleVision", with_helper}}));
    if (!reply) return "no reply: " + reply.error().chain();
    return std::to_string(reply->status) + " " + without_timings(reply->body);
  }
};

using Replies = std::map<std::string, std::string>;  // "frame route" -> status and body

Replies read_goldens() {
  Replies out;
  std::ifstream in(kGoldens);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

TEST(FrameRoadGolden, BothRoutesAnswerEveryFrameAsRecorded) {
  const std::vector<Frame> table = frames();
  for (const Frame& f : table) ASSERT_FALSE(f.bytes.empty()) << f.name;
  Engine engine;
  ASSERT_TRUE(engine.process) << engine.process.error().chain();

  // The page's order (hand-track first), then the other way round, then the
  // analysis with the helper's hands re-scored beside the local side.
  auto replies_in_order = [&](bool hands_first) {
    Replies out;
    for (const Frame& f : table) {
      if (hands_first) out[f.name + " hand-track"] = engine.hand_track(f.bytes);
      out[f.name + " analyze-local"] = engine.analyze_local(f.bytes, false);
      if (!hands_first) out[f.name + " hand-track"] = engine.hand_track(f.bytes);
    }
    for (const Frame& f : table)
      out[f.name + " analyze-local-with-helper"] = engine.analyze_local(f.bytes, true);
    return out;
  };
  const Replies first = replies_in_order(true);

  if (env_var("SORVIK_WRITE_FRAME_GOLDENS").value_or("") == "1") {
    fs::create_directories(kGoldens.parent_path());
    std::ostringstream text;
    for (const auto& [key, body] : first) text << key << '\t' << body << '\n';
    testing::write_test_file(kGoldens, text.str());
    GTEST_SKIP() << "goldens written to " << kGoldens;
  }
  const Replies goldens = read_goldens();
  ASSERT_EQ(goldens.size(), table.size() * 3) << "no goldens at " << kGoldens;
  for (const auto& [key, body] : first) EXPECT_EQ(body, goldens.at(key)) << key;
  for (const auto& [key, body] : replies_in_order(false))
    EXPECT_EQ(body, goldens.at(key)) << key << " (analysis first)";
}

TEST(FrameRoadGolden, FramesPostedAtOnceEachGetTheRepliesTheyGetAlone) {
  // 32 different frames, more than the workers and the decode budget take at
  // once: each one's replies match its replies posted alone.
  std::vector<std::vector<std::uint8_t>> jpegs;
  for (std::uint32_t i = 0; i < 32; ++i)
    jpegs.push_back(sheet(640 + 8 * static_cast<int>(i % 4), 480, 2.0, 3.0,
                          70 + static_cast<int>(i % 20), sorvik_image::PixelLayout::rgba, 100 + i));
  Engine engine;
  ASSERT_TRUE(engine.process) << engine.process.error().chain();
  // On a loaded machine a frame may find no core within the slot wait: told
  // busy, it changed nothing, so posted again it gets what it gets alone.
  const auto served = [](const auto& post) {
    std::string reply = post();
    for (int tries = 1; reply.starts_with("429 ") && tries < 200; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply = post();
    }
    return reply;
  };
  const auto road = [&](std::size_t i) {
    return served([&] { return engine.hand_track(jpegs[i]); }) + "\n" +
           served([&] { return engine.analyze_local(jpegs[i], false); });
  };
  std::vector<std::string> alone(jpegs.size()), together(jpegs.size());
  for (std::size_t i = 0; i < jpegs.size(); ++i) alone[i] = road(i);
  {
    std::vector<std::jthread> posts;
    for (std::size_t i = 0; i < jpegs.size(); ++i)
      posts.emplace_back([&, i] { together[i] = road(i); });
  }
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    EXPECT_TRUE(alone[i].starts_with("200 ")) << alone[i];
    EXPECT_EQ(together[i], alone[i]) << i;
  }
}

}  // namespace
}  // namespace sorvik::lab
