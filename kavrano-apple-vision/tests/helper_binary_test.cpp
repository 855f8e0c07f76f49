// The helper program on this machine: its probes, the one-shot analysis of
// rendered text and a QR code, and both daemons, through real pipes.

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "linux/pointwise_conv.hpp"
#include "sorvik_common/cpus.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/shared_memory.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/pipe_child.hpp"
#include "wire_io.hpp"

namespace {

using kavrano_test::PipeChild;
using sorvik::Json;

// A file that cannot be opened gives an empty string, not an error, so a missing fixture shows up
// later as a failed check in the test that uses it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KAV_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The span borrows the string's storage, so the string must outlive it. A temporary works when the
// span is consumed within the same full expression, as in encode_frame(bytes_of(fixture(...))).
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct OneShot {
  // Stays -1 until the child has been waited for, so a run that was never finished cannot pass for
  // exit status 0.
  int status = -1;
  std::string output;
};

// Runs the helper from start to exit. Closing its input marks the end of the data, and the output
// is drained before wait() so that the child cannot block on a full pipe while the parent waits
// for it. The result of the write is ignored, so a helper that stops reading early is judged by
// its output and status.
OneShot run_once(const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  PipeChild child(KAV_HELPER_BINARY, args, env);
  EXPECT_TRUE(child.started());
  child.write_all(input);
  child.close_input();
  OneShot out;
  out.output = child.read_all();
  out.status = child.wait();
  return out;
}

// Exactly one line holding one JSON object.
Json single_object(const OneShot& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(run.output.empty());
  // The first newline must also be the last character, which rules out a second line and a missing
  // line end. For empty output both sides wrap to npos and compare equal, which is why emptiness
  // is checked separately above.
  EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
  auto json = sorvik::parse_json_strict(run.output);
  EXPECT_TRUE(json && json->is_object()) << run.output;
  // After a parse failure the caller gets an empty object and carries on, so one bad run is
  // reported as failed checks and not as a crash on an empty optional.
  return json ? *json : Json::object();
}

// Parses with OrderedJson because Json sorts its keys: this is how a test can see the order in
// which the fields were written on the wire.
std::vector<std::string> keys_in_order(const std::string& line) {
  auto parsed = sorvik::OrderedJson::parse(line);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(HelperBinary, CapabilitiesAndCamerasPrintOneValidObject) {
  // Both flags are passed together; the keys compared below show that the capabilities object is
  // the one printed.
  OneShot caps_run = run_once({"--cameras", "--capabilities"}, "");
  Json caps = single_object(caps_run);
  EXPECT_EQ(
      keys_in_order(caps_run.output),
      (std::vector<std::string>{"available", "osVersion", "ocrLanguages", "supportsVietnameseOcr",
                                "vietnameseOcrCode", "objectClassifierLabels", "vietnameseVoices",
                                "speechLocales", "detectors"}));
  EXPECT_EQ(caps["available"], true);
  EXPECT_EQ(caps["ocrLanguages"], Json::array({"en-US", "vi-VN"}));
  EXPECT_EQ(caps["vietnameseOcrCode"], "vi-VN");
  EXPECT_EQ(caps["detectors"].size(), 6u);
  EXPECT_FALSE(caps["vietnameseVoices"].empty());  // espeak-ng's Vietnamese voices

  Json cameras = single_object(run_once({"--cameras"}, ""));
  EXPECT_EQ(cameras["ok"], true);
  ASSERT_TRUE(cameras["cameras"].is_array());
  // Without a camera the array is empty and the loop checks nothing, so the test also passes on a
  // machine that has none.
  for (const Json& cam : cameras["cameras"]) EXPECT_EQ(cam.size(), 14u);
}

TEST(HelperBinary, ReadsRenderedEnglishTextAtBothLevels) {
  std::string png = fixture("printed_text.png");
  // Both levels must read the same text, so the expectations below do not depend on the flag.
  for (bool fast : {false, true}) {
    OneShot run =
        run_once(fast ? std::vector<std::string>{"--fast"} : std::vector<std::string>{}, png);
    Json out = single_object(run);
    EXPECT_EQ(out["ok"], true) << run.output;
    EXPECT_EQ(out["fullText"], "Study sheet seven\nTouch the blue star") << run.output;
    EXPECT_EQ(out["imageWidth"], 640);
    EXPECT_EQ(out["imageHeight"], 200);
    ASSERT_EQ(out["textLines"].size(), 2u);
    // Top-left origin: the first line lies above the second, both inside the image.
    const Json& first = out["textLines"][0]["bbox"];
    const Json& second = out["textLines"][1]["bbox"];
    // The slack of 0.01 is two pixels of the 200-pixel height: the two boxes may touch or overlap
    // by that much, but not swap places.
    EXPECT_LT(first["y"].get<double>() + first["h"].get<double>(),
              second["y"].get<double>() + 0.01);
    EXPECT_GT(first["y"].get<double>(), 0.1);
    EXPECT_LT(second["y"].get<double>() + second["h"].get<double>(), 0.9);
    EXPECT_FALSE(out.contains("error"));
  }
}

// A QR code drawn into a white page at a known place, as PNG bytes.
std::string qr_png(const char* payload, int scale, int left, int top, int page_w, int page_h,
                   double* centre_x, double* centre_y) {
  // Version 0 lets the library choose the smallest symbol that holds the payload, so the width is
  // known only after encoding. The last argument keeps upper and lower case apart.
  QRcode* code = QRcode_encodeString(payload, 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  EXPECT_NE(code, nullptr);
  std::vector<std::uint8_t> page(static_cast<std::size_t>(page_w * page_h), 255);
  // Each module becomes a block of scale x scale pixels, and the lowest bit of its byte marks it
  // dark. With scale 6 and left 40, x = 13 reads module 13 / 6 = 2 and paints page column 53. The
  // caller must choose a page that holds the whole symbol, as the indices are not clipped.
  for (int y = 0; y < code->width * scale; ++y)
    for (int x = 0; x < code->width * scale; ++x)
      if (code->data[(y / scale) * code->width + x / scale] & 1)
        page[static_cast<std::size_t>((top + y) * page_w + left + x)] = 0;
  *centre_x = (left + code->width * scale / 2.0) / page_w;
  *centre_y = (top + code->width * scale / 2.0) / page_h;
  // The loop and both centres read code->width, so the symbol is freed after them.
  QRcode_free(code);
  png_image image;
  // libpng's simplified API expects the structure zeroed, its opaque pointer above all, before the
  // version and the geometry are set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(page_w);
  image.height = static_cast<png_uint_32>(page_h);
  image.format = PNG_FORMAT_GRAY;
  // The first call has no buffer and just reports the size needed; the second fills a buffer of
  // that size and sets the size to the bytes written, hence the resize. A row stride of 0 means
  // that rows are packed without padding.
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, page.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, page.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(HelperBinary, FindsTheQrPayloadWhereItWasDrawn) {
  double cx = 0, cy = 0;
  // The 37-byte payload at level M needs a symbol 29 modules wide, 174 pixels at scale 6. Its
  // centre is (40 + 87) / 480 = 0.265 across and (200 + 87) / 400 = 0.718 down, far enough from
  // the middle that a flipped y axis would miss.
  std::string png = qr_png("kavrano://pair?room=desk-7&token=ab12", 6, 40, 200, 480, 400, &cx, &cy);
  Json out = single_object(run_once({}, png));
  ASSERT_EQ(out["barcodes"].size(), 1u) << out.dump();
  const Json& hit = out["barcodes"][0];
  EXPECT_EQ(hit["payload"], "kavrano://pair?room=desk-7&token=ab12");
  EXPECT_EQ(hit["symbology"], "VNBarcodeSymbologyQR");
  const Json& box = hit["bbox"];
  // 0.03 is about 14 pixels across and 12 pixels down, roughly two modules of the drawn symbol.
  EXPECT_NEAR(box["x"].get<double>() + box["w"].get<double>() / 2, cx, 0.03);
  EXPECT_NEAR(box["y"].get<double>() + box["h"].get<double>() / 2, cy, 0.03);
}

TEST(HelperBinary, PresenceDaemonFindsOneFaceWithLandmarksAndSurvivesBadFrames) {
  PipeChild daemon(KAV_HELPER_BINARY, {"--presence-daemon"});
  std::string face = fixture("astronaut_face.jpg");
  std::string junk = "not an image at all";
  std::string frames =
      kavrano_vision::encode_frame(bytes_of(junk)) + kavrano_vision::encode_frame(bytes_of(face));
  // Both frames go out in one write, the unreadable one first: the daemon has to skip exactly the
  // junk's length to find the start of the face frame.
  ASSERT_TRUE(daemon.write_all(frames));

  auto bad_line = daemon.read_line();
  ASSERT_TRUE(bad_line);
  EXPECT_EQ(keys_in_order(*bad_line),
            (std::vector<std::string>{"ok", "elapsedMs", "imageWidth", "imageHeight", "rawFaces",
                                      "rawHands"}));
  auto bad = sorvik::parse_json_strict(*bad_line);
  ASSERT_TRUE(bad);
  // The elapsed time differs between runs, so it is dropped before the exact comparison. The
  // expected text has sorted keys because Json sorts them; the wire order was checked above.
  bad->erase("elapsedMs");
  EXPECT_EQ(bad->dump(),
            R"({"imageHeight":0,"imageWidth":0,"ok":false,"rawFaces":[],"rawHands":[]})");

  auto line = daemon.read_line();
  ASSERT_TRUE(line);
  auto reply = sorvik::parse_json_strict(*line);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["imageWidth"], 256);
  EXPECT_EQ((*reply)["imageHeight"], 256);
  EXPECT_TRUE((*reply)["rawHands"].empty());
  ASSERT_EQ((*reply)["rawFaces"].size(), 1u);
  const Json& f = (*reply)["rawFaces"][0];
  // These keys must be absent altogether, not present with a null value.
  EXPECT_FALSE(f.contains("leftPupil") || f.contains("rightPupil") || f.contains("yawDeg"));
  const std::pair<const char*, std::size_t> regions[] = {
      {"outerLips", 12},  {"innerLips", 8},    {"leftEye", 6},   {"rightEye", 6},
      {"leftEyebrow", 5}, {"rightEyebrow", 5}, {"noseCrest", 4}, {"faceContour", 17}};
  // The two means divide by the number of points, so an empty region would give NaN. They are
  // called after the loop below has asserted the size of each region.
  auto mean_x = [&](const char* region) {
    double sum = 0;
    for (const Json& p : f[region]) sum += p["x"].get<double>();
    return sum / static_cast<double>(f[region].size());
  };
  auto mean_y = [&](const char* region) {
    double sum = 0;
    for (const Json& p : f[region]) sum += p["y"].get<double>();
    return sum / static_cast<double>(f[region].size());
  };
  for (const auto& [name, count] : regions) {
    ASSERT_EQ(f[name].size(), count) << name;
    for (const Json& p : f[name]) {
      EXPECT_GE(p["x"].get<double>(), 0.0);
      EXPECT_LE(p["y"].get<double>(), 1.0);
    }
  }
  // The face sits in the upper middle of the portrait; eyes above the mouth,
  // the subject's left eye on the image's right.
  const Json& box = f["bbox"];
  EXPECT_NEAR(box["x"].get<double>() + box["w"].get<double>() / 2, 0.47, 0.1);
  EXPECT_NEAR(box["y"].get<double>() + box["h"].get<double>() / 2, 0.35, 0.12);
  EXPECT_LT(mean_y("leftEye"), mean_y("outerLips"));
  EXPECT_GT(mean_x("leftEye"), mean_x("rightEye"));
  EXPECT_GE(f["confidence"].get<double>(), 0.5);

  daemon.close_input();
  // read_line() comes back empty at the end of the stream and also when it runs out of patience;
  // timed_out() tells the two apart, so this proves that the daemon closed its output.
  EXPECT_FALSE(daemon.read_line());
  EXPECT_FALSE(daemon.timed_out());
  EXPECT_EQ(daemon.wait(), 0);
}

TEST(HelperBinary, OpenCvLoggingNeverReachesTheWire) {
  // The most talkative level makes OpenCV log whatever it can. A single log line on standard
  // output would break the one-line check in single_object.
  const std::vector<std::pair<std::string, std::string>> env = {{"OPENCV_LOG_LEVEL", "VERBOSE"}};
  const std::string jpeg = fixture("astronaut_640x480.jpg");
  for (const char* mode : {"--hand-daemon", "--presence-daemon"}) {
    SCOPED_TRACE(mode);
    // The four zero bytes after the frame form a zero length, which ends the daemon after one
    // reply, so run_once can treat it like a one-shot run.
    auto run =
        run_once({mode}, kavrano_vision::encode_frame(bytes_of(jpeg)) + std::string(4, '\0'), env);
    Json reply = single_object(run);
    EXPECT_EQ(reply["ok"], true);
  }
  Json analysis = single_object(run_once({}, jpeg, env));
  EXPECT_EQ(analysis["ok"], true);
}

TEST(HelperBinary, HandDaemonAnswersOneLinePerImageInOrder) {
  PipeChild daemon(KAV_HELPER_BINARY, {"--hand-daemon", "--fast"});
  std::string jpeg = fixture("astronaut_640x480.jpg");
  std::string png = fixture("printed_text.png");
  // A hundred bytes that are no image, placed between two good frames, so that a lost or reordered
  // reply shows up as a wrong "ok".
  std::string junk(100, 'j');
  daemon.write_all(kavrano_vision::encode_frame(bytes_of(jpeg)) +
                   kavrano_vision::encode_frame(bytes_of(junk)) +
                   kavrano_vision::encode_frame(bytes_of(png)));
  for (bool ok : {true, false, true}) {
    auto line = daemon.read_line();
    ASSERT_TRUE(line);
    auto reply = sorvik::parse_json_strict(*line);
    ASSERT_TRUE(reply) << *line;
    // The reply has three keys for failed frames as well as good ones, and the hand list is an
    // empty array, not a missing key.
    EXPECT_EQ(reply->size(), 3u);
    EXPECT_EQ((*reply)["ok"], ok);
    EXPECT_EQ((*reply)["rawHands"], Json::array());
  }
  // A zero length ends the daemon quietly even with a frame behind it.
  daemon.write_all(std::string("\0\0\0\0", 4) + kavrano_vision::encode_frame(bytes_of(png)));
  // The input is still open here, so the end of the output comes from the zero length alone. Had
  // the daemon read on, the PNG behind it would have produced another line.
  EXPECT_FALSE(daemon.read_line());
  EXPECT_FALSE(daemon.timed_out());
  EXPECT_EQ(daemon.wait(), 0);
}

// Thumb, index, middle, ring and little fingertips of a wire hand, in pixels.
std::vector<std::pair<double, double>> wire_tips(const Json& hand, int width, int height) {
  // The thumb's tip lies directly in the hand object while the other fingers nest theirs under the
  // finger's name. Wire coordinates are fractions of the image, so x = 0.5 in a 640-pixel width
  // becomes 320. The order of the result matches the finger ends that the tests compare with.
  std::vector<std::pair<double, double>> tips;
  auto add = [&](const Json& joint) {
    tips.emplace_back(joint["x"].get<double>() * width, joint["y"].get<double>() * height);
  };
  add(hand["thumbTip"]);
  for (const char* finger : {"index", "middle", "ring", "little"}) add(hand[finger]["tip"]);
  return tips;
}

TEST(HelperBinary, BothDaemonsFindTheHandInARealPhoto) {
  // The finger ends of handSrc.jpg, a left hand palm to the camera.
  const std::pair<double, double> ends[] = {
      {266, 12}, {494, 140}, {548, 258}, {527, 322}, {442, 433}};
  std::string photo = fixture("handSrc.jpg");
  for (const char* mode : {"--hand-daemon", "--presence-daemon"}) {
    SCOPED_TRACE(mode);
    PipeChild daemon(KAV_HELPER_BINARY, {mode});
    // Two frames: the second is followed from the first one's joints.
    ASSERT_TRUE(daemon.write_all(kavrano_vision::encode_frame(bytes_of(photo)) +
                                 kavrano_vision::encode_frame(bytes_of(photo))));
    for (int frame = 0; frame < 2; ++frame) {
      auto line = daemon.read_line();
      ASSERT_TRUE(line);
      auto reply = sorvik::parse_json_strict(*line);
      ASSERT_TRUE(reply) << *line;
      EXPECT_EQ((*reply)["ok"], true);
      ASSERT_EQ((*reply)["rawHands"].size(), 1u) << *line;
      const Json& hand = (*reply)["rawHands"][0];
      EXPECT_EQ(hand["chirality"], "left");
      EXPECT_GT(hand["confidence"].get<double>(), 0.9);
      auto tips = wire_tips(hand, 640, 480);
      // The distance is Euclidean and in pixels: an index fingertip found at (500, 150) is
      // hypot(6, 10) = 11.7 away from (494, 140) and passes. The bound of 40 applies to the first
      // frame and to the followed one alike.
      for (std::size_t i = 0; i < 5; ++i)
        EXPECT_LT(std::hypot(tips[i].first - ends[i].first, tips[i].second - ends[i].second), 40)
            << "fingertip " << i;
      // Every joint carries the hand's presence score.
      EXPECT_EQ(hand["index"]["tip"]["confidence"], hand["confidence"]);
    }
    daemon.close_input();
    EXPECT_EQ(daemon.wait(), 0);
  }
  // The one-shot analysis finds it from the palm stage.
  Json analysis = single_object(run_once({"--fast"}, photo));
  EXPECT_EQ(analysis["ok"], true) << analysis.dump();
  ASSERT_EQ(analysis["rawHands"].size(), 1u);
  EXPECT_EQ(analysis["rawHands"][0]["chirality"], "left");
  auto tips = wire_tips(analysis["rawHands"][0], 640, 480);
  // Index 1 is the index fingertip; the looser check is enough here because all five were compared
  // in the daemon runs above.
  EXPECT_LT(std::hypot(tips[1].first - ends[1].first, tips[1].second - ends[1].second), 40);
}

// The photo mirrored: a right hand somewhere else in the frame.
std::string mirrored_jpeg(const std::string& photo) {
  auto rgb = sorvik_image::decode_rgb(bytes_of(photo));
  EXPECT_TRUE(rgb);
  if (!rgb) return {};
  std::vector<std::uint8_t> pixels(rgb->pixels.begin(), rgb->pixels.end());
  // Reverses each row by whole three-byte pixels, so the channels keep their order: in a row of
  // 640, column 0 takes column 639. The cast to size_t comes before the multiplication so that the
  // index is not computed in int.
  for (int y = 0; y < rgb->height; ++y)
    for (int x = 0; x < rgb->width; ++x)
      std::memcpy(&pixels[(static_cast<std::size_t>(y) * rgb->width + x) * 3],
                  &rgb->pixels[(static_cast<std::size_t>(y) * rgb->width + rgb->width - 1 - x) * 3],
                  3);
  auto jpeg = sorvik_image::encode_jpeg(pixels, rgb->width, rgb->height,
                                        sorvik_image::PixelLayout::rgb, 90);
  EXPECT_TRUE(jpeg);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// A reply line without its time, which alone differs from run to run.
std::string without_elapsed(const std::string& line) {
  // OrderedJson keeps the fields as they arrived, so comparing two of these strings compares the
  // key order as well as the values.
  auto reply = sorvik::OrderedJson::parse(line);
  reply.erase("elapsedMs");
  return reply.dump();
}

// The replies of a daemon to `frames` (its wire already encoded), times left out.
std::vector<std::string> replies_of(const std::vector<std::string>& args, const std::string& input,
                                    std::size_t frames) {
  PipeChild daemon(KAV_HELPER_BINARY, args);
  EXPECT_TRUE(daemon.write_all(input));
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < frames; ++i) {
    auto line = daemon.read_line();
    EXPECT_TRUE(line) << "reply " << i;
    if (!line) break;
    replies.push_back(without_elapsed(*line));
  }
  daemon.close_input();
  EXPECT_EQ(daemon.wait(), 0);
  return replies;
}

TEST(HelperBinary, InterleavedStreamsEachGetWhatTheyGetAloneAndStillsAreFresh) {
  const std::string left = fixture("handSrc.jpg");
  const std::string right = mirrored_jpeg(left);
  ASSERT_FALSE(right.empty());
  for (const char* mode : {"--hand-daemon", "--presence-daemon"}) {
    SCOPED_TRACE(mode);
    // Gives a fresh daemon three copies of one photo, without stream ids. Replies 1 and 2 may
    // build on the frame before them, so they are the reference for a stream that keeps its own
    // state.
    auto alone = [&](const std::string& photo, std::vector<std::string> extra = {}) {
      std::string input;
      for (int i = 0; i < 3; ++i) input += kavrano_vision::encode_frame(bytes_of(photo));
      extra.insert(extra.begin(), mode);
      return replies_of(extra, input, 3);
    };
    const auto left_alone = alone(left);
    const auto right_alone = alone(right);
    ASSERT_EQ(left_alone.size(), 3u);
    ASSERT_EQ(right_alone.size(), 3u);
    // If the photo and its mirror image gave the same reply, mixing up the streams would go
    // unnoticed and the comparisons below would prove nothing.
    EXPECT_NE(left_alone[0], right_alone[0]);
    // A still is what a daemon's first frame, with nothing to follow, finds.
    const std::string still = left_alone[0];

    // Each round sends stream 11, then id 0, then stream 12. Id 0 marks a still: it must neither
    // follow an earlier frame nor disturb the streams around it.
    std::string input;
    for (int i = 0; i < 3; ++i)
      input += kavrano_vision::encode_stream_frame(11, bytes_of(left)) +
               kavrano_vision::encode_stream_frame(0, bytes_of(left)) +
               kavrano_vision::encode_stream_frame(12, bytes_of(right));
    const auto mixed = replies_of({mode, "--streams"}, input, 9);
    ASSERT_EQ(mixed.size(), 9u);
    // Round i fills replies 3i to 3i + 2, so round 2 is replies 6, 7 and 8. The strings are
    // compared whole, which needs the helper to give identical numbers for identical input in
    // separate processes.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(mixed[3 * i], left_alone[i]) << "left frame " << i;
      EXPECT_EQ(mixed[3 * i + 1], still) << "still " << i;
      EXPECT_EQ(mixed[3 * i + 2], right_alone[i]) << "right frame " << i;
    }
  }
}

// The mappings of `pid` whose name holds `name`: where each starts, and
// its resident kilobytes.
std::vector<std::pair<std::string, long>> mappings_named(pid_t pid, const std::string& name) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<std::pair<std::string, long>> found;
  bool ours = false;
  // A mapping's header line sets `ours`, which then holds for the field lines below it until the
  // next header. The test for capitals matters because names such as "AnonHugePages" begin with a
  // letter that is also a hex digit.
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line starts with its address; its fields start with a capital.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        !std::isupper(static_cast<unsigned char>(line[0]))) {
      ours = line.find(name) != std::string::npos;
      // The start address is kept as text for comparing later; -1 stays in place if no Rss line
      // follows.
      if (ours) found.emplace_back(line.substr(0, line.find('-')), -1);
    } else if (ours && line.rfind("Rss:", 0) == 0) {
      // stol skips the padding before the number and stops at the unit, so "Rss:       12 kB"
      // gives 12.
      found.back().second = std::stol(line.substr(4));
    }
  }
  return found;
}

// The engine's pixels reach the daemon through memory mapped once: the
// pages its crops read stay mapped from frame to frame, not faulted in anew.
TEST(HelperBinary, AHandDaemonKeepsThePixelSlotMappedWithThePagesItRead) {
  const std::string jpeg = fixture("handSrc.jpg");
  auto rgba = sorvik_image::decode_rgba(bytes_of(jpeg));
  ASSERT_TRUE(rgba);
  // The process id keeps the name apart from that of another test process running at the same
  // time, and makes it easy to find in the daemon's smaps.
  const std::string name = "kav-test-slot-" + std::to_string(::getpid());
  auto slot = sorvik::SharedMemory::create(name.c_str(), rgba->pixels.size());
  ASSERT_TRUE(slot);
  std::memcpy(slot->bytes().data(), rgba->pixels.data(), rgba->pixels.size());
  // The daemon gets the slot as an inherited descriptor, so the slot object has to stay alive
  // until the child has started.
  PipeChild daemon(KAV_HELPER_BINARY, {"--hand-daemon", "--streams", "--pixel-slot"}, {},
                   slot->fd());
  const kavrano_vision::SlotPixels in_slot{.offset = 0,
                                           .width = static_cast<std::uint32_t>(rgba->width),
                                           .height = static_cast<std::uint32_t>(rgba->height)};
  // Sends one frame of stream 1 and demands at least one hand in the reply. Waiting for the line
  // also means that the daemon has finished with the frame before its mappings are read. An ASSERT
  // that fails in here leaves the lambda, not the test.
  auto answer = [&](bool with_pixels) {
    daemon.write_all(kavrano_vision::encode_stream_frame(
        1, bytes_of(jpeg), with_pixels ? std::optional(in_slot) : std::nullopt));
    auto line = daemon.read_line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("rawHands":[{)"), std::string::npos) << *line;
  };
  // The palm stage reads the JPEG: nothing of the slot is touched yet.
  answer(false);
  // The slot is already mapped, but no page of it is resident. Rss counts the pages this process
  // has touched, so the copy the test made into the slot does not show up here.
  const auto mapped = mappings_named(daemon.pid(), name);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].second, 0);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    answer(true);
    // This looks between frames, when a daemon that unmapped the slot after each use would show no
    // mapping. The same start address together with resident pages shows that the first mapping is
    // still in use.
    const auto now = mappings_named(daemon.pid(), name);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].first, mapped[0].first);
    EXPECT_GT(now[0].second, 0);
  }
  daemon.close_input();
  EXPECT_EQ(daemon.wait(), 0);
}

TEST(HelperBinary, AThreadCountItCannotTakeEndsTheHelperAtOnce) {
  // Zero, a number that is too large and a word are refused alike: status 2 and nothing on
  // standard output.
  for (const char* threads : {"0", "9", "two"}) {
    PipeChild daemon(KAV_HELPER_BINARY, {"--hand-daemon", "--threads", threads});
    daemon.close_input();
    EXPECT_EQ(daemon.read_all(), "") << threads;
    EXPECT_EQ(daemon.wait(), 2) << threads;
  }
  // One thread runs without a pool and finds the same hand.
  const std::string photo = fixture("handSrc.jpg");
  const std::string input = kavrano_vision::encode_frame(bytes_of(photo));
  EXPECT_EQ(replies_of({"--hand-daemon", "--threads", "1"}, input, 1),
            replies_of({"--hand-daemon", "--threads", "2"}, input, 1));
}

// "--kernels" narrows the helper's own kernels: a name it cannot run ends it
// at once; the plain kernel finds the hand where the widest one does.
TEST(HelperBinary, AKernelChoiceItCannotRunEndsTheHelperAndPlainFindsTheSameHand) {
  // No kernel of that name, and one whose vectors this CPU lacks (no CPU has both).
  const char* lacking =
      kavrano_vision::linux_backend::cpu_runs(kavrano_vision::linux_backend::VectorKernel::neon)
          ? "avx512"
          : "neon";
  for (const char* kernels : {"avx3", lacking}) {
    PipeChild daemon(KAV_HELPER_BINARY, {"--hand-daemon", "--kernels", kernels});
    daemon.close_input();
    EXPECT_EQ(daemon.read_all(), "") << kernels;
    EXPECT_EQ(daemon.wait(), 2) << kernels;
  }
  // The flag as the last argument, with no value after it, is refused with the same status.
  PipeChild bare(KAV_HELPER_BINARY, {"--hand-daemon", "--kernels"});
  bare.close_input();
  EXPECT_EQ(bare.wait(), 2);
  const std::string input = kavrano_vision::encode_frame(bytes_of(fixture("handSrc.jpg")));
  // Unlike the thread counts above, the two kernels are not compared as strings: different vector
  // widths may round differently, so the confidence may differ by 0.001 and each fingertip by half
  // a pixel.
  const auto widest = replies_of({"--hand-daemon"}, input, 1);
  const auto plain = replies_of({"--hand-daemon", "--kernels", "plain"}, input, 1);
  ASSERT_EQ(widest.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  auto a = sorvik::parse_json_strict(widest[0]), b = sorvik::parse_json_strict(plain[0]);
  ASSERT_TRUE(a && b);
  ASSERT_EQ((*a)["rawHands"].size(), 1u) << widest[0];
  ASSERT_EQ((*b)["rawHands"].size(), 1u) << plain[0];
  const Json &wide_hand = (*a)["rawHands"][0], &plain_hand = (*b)["rawHands"][0];
  EXPECT_EQ(plain_hand["chirality"], wide_hand["chirality"]);
  EXPECT_NEAR(plain_hand["confidence"].get<double>(), wide_hand["confidence"].get<double>(), 1e-3);
  const auto wide_tips = wire_tips(wide_hand, 640, 480),
             plain_tips = wire_tips(plain_hand, 640, 480);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_LT(std::hypot(plain_tips[i].first - wide_tips[i].first,
                         plain_tips[i].second - wide_tips[i].second),
              0.5)
        << "fingertip " << i;
}

// The threads that work: the heap trimmer sleeps between its looks.
std::size_t os_threads_of(pid_t pid) {
  // With the error code given, a task directory that cannot be opened yields an empty range, so
  // the result is 0 and not an exception.
  std::error_code ec;
  std::size_t working = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The kernel cuts thread names to 15 characters; "heap-trimmer" has 12, so it can be compared
    // whole.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "heap-trimmer") ++working;
  }
  return working;
}

TEST(HelperBinary, InferenceRunsOnOneThreadUnlessToldAndTheHelperSaysSo) {
  const std::string photo = fixture("handSrc.jpg");
  const std::string frame = kavrano_vision::encode_frame(bytes_of(photo));
  const std::string stream_frame = kavrano_vision::encode_stream_frame(3, bytes_of(photo));
  // Two when this process may use two CPUs; the helper never takes more than it may use.
  const int two = std::min(2, sorvik::usable_cpu_count());
  struct Case {
    std::vector<std::string> args;
    // A reference, so the photo and the encoded frames must outlive the table; they are locals
    // declared before it.
    const std::string& input;
    int threads;
  };
  const Case cases[] = {
      {{"--hand-daemon"}, frame, 1},
      {{"--hand-daemon", "--stills"}, frame, 1},
      {{"--presence-daemon", "--streams"}, stream_frame, 1},
      {{}, photo, 1},
      {{"--fast"}, photo, 1},
      {{"--hand-daemon", "--threads", "2"}, frame, two},
      {{"--threads", "2"}, photo, two},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--report-threads");
    SCOPED_TRACE(testing::PrintToString(args));
    // This runner captures standard error apart from standard output, which the comparison below
    // needs. The daemons end on their own when the supplied input runs out.
    auto run = sorvik::SystemCommandRunner().run({.program = KAV_HELPER_BINARY,
                                                  .args = args,
                                                  .env = sorvik::inherited_environment(),
                                                  .stdin_data = c.input,
                                                  .timeout = kavrano_test::kModelLoadPatience});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0);
    // The whole of standard error is compared, so the line must be there exactly once with nothing
    // around it.
    EXPECT_EQ(run->stderr_text, "inference threads " + std::to_string(c.threads) + "\n");
    EXPECT_NE(run->stdout_text.find(R"("ok":true)"), std::string::npos) << run->stdout_text;
  }
  // Unasked, the helper keeps standard error empty.
  auto quiet = sorvik::SystemCommandRunner().run({.program = KAV_HELPER_BINARY,
                                                  .args = {"--hand-daemon"},
                                                  .env = sorvik::inherited_environment(),
                                                  .stdin_data = frame,
                                                  .timeout = kavrano_test::kModelLoadPatience});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->stderr_text, "");

  // A daemon that has answered holds its threads: one thread is the helper's
  // own and nothing else; two add the inference pool's worker.
  for (const char* mode : {"--hand-daemon", "--presence-daemon"}) {
    // Zero means that no "--threads" flag is passed, which checks the default.
    for (int threads : {0, 2}) {
      std::vector<std::string> args = {mode};
      if (threads) args.insert(args.end(), {"--threads", std::to_string(threads)});
      SCOPED_TRACE(testing::PrintToString(args));
      PipeChild daemon(KAV_HELPER_BINARY, args);
      ASSERT_TRUE(daemon.write_all(frame + frame));
      // Both replies are awaited before counting, so the threads that inference needs have been
      // started by then.
      ASSERT_TRUE(daemon.read_line());
      ASSERT_TRUE(daemon.read_line());
      // With one usable CPU, asking for two threads still gives one, so that case expects the same
      // count as the default.
      if (threads == 0 || two == 1)
        EXPECT_EQ(os_threads_of(daemon.pid()), 1u);
      else
        EXPECT_GE(os_threads_of(daemon.pid()), 2u);
      daemon.close_input();
      EXPECT_EQ(daemon.wait(), 0);
    }
  }
}

TEST(HelperBinary, AnyDecodableFrameIsAnsweredAndUnreadableOnesFail) {
  // Fills all four channels with 200: a flat picture in which no hand is to be found, just a size
  // the decoder has to cope with.
  auto tiny = [](int w, int h) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w * h * 4), 200);
    auto png = sorvik_image::encode_png_rgba(rgba, w, h);
    return std::string(png->begin(), png->end());
  };
  // A PNG whose header declares 60000 x 60000 pixels, past the decoder's cap.
  std::string huge = {'\x89', 'P', 'N',    'G',    '\r', '\n', '\x1a', '\n', 0,      0,
                      0,      13,  'I',    'H',    'D',  'R',  0,      0,    '\xea', '\x60',
                      0,      0,   '\xea', '\x60', 8,    6,    0,      0,    0};
  std::string photo = fixture("handSrc.jpg");
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Half a JPEG counts as readable: what was decoded is analysed and the reply is ok. Being cut
  // short is thus a different case from being no image at all.
  const Case cases[] = {
      {"1 x 1", tiny(1, 1), true},         {"2 x 3", tiny(2, 3), true},
      {"1 x 700", tiny(1, 700), true},     {"half a JPEG", photo.substr(0, photo.size() / 2), true},
      {"over the pixel cap", huge, false}, {"not an image", "GIF89a not really", false}};
  // One daemon takes all the cases in a row, so each reply also shows that the frames before it
  // left the daemon working.
  PipeChild daemon(KAV_HELPER_BINARY, {"--hand-daemon"});
  std::string frames;
  for (const Case& c : cases) frames += kavrano_vision::encode_frame(bytes_of(c.bytes));
  ASSERT_TRUE(daemon.write_all(frames));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = daemon.read_line();
    ASSERT_TRUE(line);
    auto reply = sorvik::parse_json_strict(*line);
    ASSERT_TRUE(reply) << *line;
    EXPECT_EQ((*reply)["ok"], c.ok);
    EXPECT_LE((*reply)["rawHands"].size(), 2u);
    if (!c.ok) {
      EXPECT_TRUE((*reply)["rawHands"].empty());
    }
  }
  daemon.close_input();
  EXPECT_EQ(daemon.wait(), 0);
  // The same bytes go through the one-shot path, each in its own process, and must get the same
  // verdict as in the daemon.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json out = single_object(run_once({"--fast"}, c.bytes));
    EXPECT_EQ(out["ok"], c.ok) << out.dump();
  }
}

TEST(HelperBinary, AMissingHandModelFailsEveryHandRequestWithItsPath) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"KAVRANO_VISION_HAND_MODEL_DIR", "/nonexistent/hand-models"}};
  const std::string text =
      "the hand-pose model is not available at /nonexistent/hand-models/palm_detection_full.tflite";
  std::string face = fixture("astronaut_face.jpg");
  PipeChild hands(KAV_HELPER_BINARY, {"--hand-daemon"}, env);
  hands.write_all(kavrano_vision::encode_frame(bytes_of(fixture("handSrc.jpg"))));
  auto line = hands.read_line();
  ASSERT_TRUE(line);
  // Checking the start and the end of the raw line pins which fields come first and last on the
  // wire, which a parsed object would not show.
  EXPECT_TRUE(line->starts_with(R"({"ok":false,)")) << *line;
  EXPECT_TRUE(line->ends_with(R"("rawHands":[]})")) << *line;
  // Faces are found, but the frame fails as a whole.
  PipeChild presence(KAV_HELPER_BINARY, {"--presence-daemon"}, env);
  presence.write_all(kavrano_vision::encode_frame(bytes_of(face)));
  line = presence.read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"ok":false,)")) << *line;
  // The image size is filled in, so the frame was decoded; the face list is empty all the same,
  // because a failed frame carries no partial results.
  EXPECT_NE(line->find(R"("imageWidth":256,"imageHeight":256,"rawFaces":[],"rawHands":[])"),
            std::string::npos);
  // The page shows printed text and no hand, yet the analysis fails: it needs the hand model
  // whatever the picture holds. The error names the file it looked for.
  Json analysis = single_object(run_once({}, fixture("printed_text.png"), env));
  EXPECT_EQ(analysis["ok"], false);
  EXPECT_EQ(analysis["error"], text);
}

TEST(HelperBinary, MissingModelsGiveTheUnavailableForms) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"KAVRANO_VISION_FACE_MODEL", "/nonexistent/model.dat"},
      {"KAVRANO_VISION_TESSDATA_DIR", "/nonexistent/tessdata"}};
  PipeChild daemon(KAV_HELPER_BINARY, {"--presence-daemon"}, env);
  std::string face = fixture("astronaut_face.jpg");
  daemon.write_all(kavrano_vision::encode_frame(bytes_of(face)));
  auto line = daemon.read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"ok":false,)")) << *line;
  EXPECT_NE(line->find(R"("imageWidth":256,"imageHeight":256,"rawFaces":[],"rawHands":[])"),
            std::string::npos);

  Json caps = single_object(run_once({"--capabilities"}, "", env));
  // Missing language data does not make the capabilities call fail: single_object still demands
  // status 0, and the list is just empty.
  EXPECT_EQ(caps["ocrLanguages"], Json::array());
  EXPECT_EQ(caps["supportsVietnameseOcr"], false);

  Json analysis = single_object(run_once({}, fixture("printed_text.png"), env));
  EXPECT_EQ(analysis["ok"], false);
  EXPECT_TRUE(analysis["error"].is_string());
  // The width is reported although the analysis failed, so a caller can tell this failure from an
  // unreadable image.
  EXPECT_EQ(analysis["imageWidth"], 640);
}

TEST(HelperBinary, InputPastTheFrameLimitIsRefusedAndTheHelperExits) {
  // One size sits exactly on the limit and is still read in full; the other is four million bytes
  // past it and is refused.
  for (std::size_t size : {std::size_t{kavrano_vision::kMaxFrameBytes},
                           std::size_t{kavrano_vision::kMaxFrameBytes} + 4'000'000}) {
    // Past the limit the helper stops reading, so the rest of this write fails.
    PipeChild child(KAV_HELPER_BINARY, {}, {});
    ASSERT_TRUE(child.started());
    child.write_all(std::string(size, '\0'));
    child.close_input();
    OneShot run;
    run.output = child.read_all();
    run.status = child.wait();
    Json out = single_object(run);
    EXPECT_EQ(out["ok"], false);
    // At exactly the limit the zero bytes are accepted and then fail as an image, so any error but
    // the size message is right. This pins the limit as inclusive.
    if (size == kavrano_vision::kMaxFrameBytes) {
      EXPECT_NE(out["error"], "stdin image exceeds 16000000 bytes");  // read, then not an image
      continue;
    }
    EXPECT_EQ(out["error"], "stdin image exceeds 16000000 bytes");
    EXPECT_EQ(out["elapsedMs"], 0.0);
    EXPECT_EQ(out["imageWidth"], 0);
    EXPECT_FALSE(out.contains("document"));
  }
}

// A plain grey frame, or a dark desk with a bright sheet over columns
// [left, right) and rows [top, bottom).
struct SheetRect {
  // Right and bottom are exclusive: {80, 48, 240, 192} covers columns 80 to 239 and rows 48 to
  // 191, a sheet of 160 x 144 pixels. It must lie inside the frame, as the drawing loops do not
  // clip it.
  int left, top, right, bottom;
};

std::string grey_jpeg(int width, int height, std::optional<SheetRect> sheet = std::nullopt) {
  // The background is 70 under a sheet of 225, a strong contrast for finding the edges; without a
  // sheet the frame is an even 180 with no edge at all.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height, sheet ? 70 : 180);
  if (sheet) {
    for (int y = sheet->top; y < sheet->bottom; ++y)
      for (int x = sheet->left; x < sheet->right; ++x)
        pixels[static_cast<std::size_t>(y) * width + x] = 225;
  }
  auto jpeg = sorvik_image::encode_jpeg(pixels, width, height, sorvik_image::PixelLayout::gray, 90);
  EXPECT_TRUE(jpeg);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

TEST(HelperBinary, AnalysisTakesAnyDecodableFrameAndRefusesTheRest) {
  std::vector<std::uint8_t> rgba(2 * 1 * 4, 90);
  auto png = sorvik_image::encode_png_rgba(rgba, 2, 1);
  ASSERT_TRUE(png);
  // A small JPEG whose frame header claims 60000 x 60000 pixels.
  std::string huge = grey_jpeg(16, 16);
  // FF C0 is the marker that opens a baseline JPEG's frame header, the place where the picture's
  // size is stored.
  std::size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a two-byte length and one byte of precision, so the height
  // starts at offset 5 and the width at offset 7. Both are big-endian: EA 60 is 234 * 256 + 96 =
  // 60000.
  for (std::size_t i : {sof + 5, sof + 7}) huge[i] = '\xEA', huge[i + 1] = '\x60';
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    // Defaults to false, so each case that does not ask for a document also checks that none is
    // reported.
    bool document = false;
  };
  const Case cases[] = {
      {"sheet on a desk", grey_jpeg(320, 240, SheetRect{80, 48, 240, 192}), true, true},
      {"1x1 jpeg", grey_jpeg(1, 1), true},
      {"3x2 jpeg", grey_jpeg(3, 2), true},
      {"1x3000 jpeg", grey_jpeg(1, 3000), true},
      {"2x1 png", std::string(png->begin(), png->end()), true},
      {"not an image", "GIF89a is not read here", false},
      {"past the pixel cap", huge, false},
  };
  for (const Case& c : cases) {
    Json out = single_object(run_once({"--fast"}, c.bytes));
    EXPECT_EQ(out["ok"], c.ok) << c.name << ": " << out.dump();
    // An error text must be there exactly when the analysis failed, so callers may use either
    // field to tell.
    EXPECT_EQ(out.contains("error"), !c.ok) << c.name;
    ASSERT_EQ(out.contains("document"), c.document) << c.name << ": " << out.dump();
    if (!c.document) continue;
    // Pixel centres: the sheet's edges lie half a pixel before its first and
    // after its last column and row; top-left origin on the wire.
    const Json& d = out["document"];
    // Columns 80 to 239 put the left edge at 79.5 and the right edge at 239.5, or 0.248 and 0.748
    // of the width. The tolerance of 0.005 is 1.6 pixels across and 1.2 pixels down.
    const std::pair<const char*, std::pair<double, double>> corners[] = {
        {"topLeft", {79.5 / 320, 47.5 / 240}},
        {"topRight", {239.5 / 320, 47.5 / 240}},
        {"bottomRight", {239.5 / 320, 191.5 / 240}},
        {"bottomLeft", {79.5 / 320, 191.5 / 240}},
    };
    for (const auto& [key, at] : corners) {
      EXPECT_NEAR(d[key]["x"].get<double>(), at.first, 0.005) << key;
      EXPECT_NEAR(d[key]["y"].get<double>(), at.second, 0.005) << key;
    }
    EXPECT_GT(d["confidence"].get<double>(), 0.9);
  }
}

TEST(HelperBinary, EmptyInputAnalysisIsOneFailureLine) {
  // "-fast" with a single dash does not stop the helper from running the analysis. Empty input is
  // reported inside the JSON with exit status 0, as single_object checks, so callers must look at
  // "ok" and not at the status.
  Json out = single_object(run_once({"-fast"}, ""));
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["error"], "empty stdin image");
  EXPECT_EQ(out["elapsedMs"], 0.0);
}

}  // namespace
