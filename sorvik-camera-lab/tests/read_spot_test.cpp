// POST "/api/sorvik/read-spot": which recognised line is read out, with the
// helper scripted through the fake, and the real helper reading printed text.
#include "apple_vision/read_spot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/app_state.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/one_shot_support.hpp"

namespace sorvik::lab {
namespace {

using testing::analysis_step;
using testing::text_line;

class ReadSpot : public ::testing::Test {
 protected:
  // Calls the handler directly, with no router or server in between, so a test sees exactly what
  // the handler returns.
  HttpResponse call(std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/sorvik/read-spot";
    request.raw_path = request.path;
    request.body = std::move(body);
    return api_read_spot(*state_, request);
  }
  // The reply without its timing, which must be there.
  Json read(const std::string& crop = "crop bytes") {
    HttpResponse reply = call(crop);
    EXPECT_EQ(reply.status, 200);
    // A body that does not parse becomes a null value, so the next check fails the test instead of
    // reading an empty result.
    Json body = parse_json_strict(reply.body).value_or(Json());
    EXPECT_TRUE(body["elapsedMs"].is_number_float()) << reply.body;
    // The timing differs from run to run. With it gone, the rest can be compared as a whole
    // object, which also catches unexpected extra fields.
    body.erase("elapsedMs");
    return body;
  }
  // Builds the expected reply. "ok" follows from the text alone, so result("", 0.0) is the form of
  // an empty reading: not ok, but not an error either.
  static Json result(const char* text, double confidence, const char* lang = "en-US") {
    return {{"confidence", confidence}, {"lang", lang}, {"ok", *text != '\0'}, {"text", text}};
  }

  testing::FakeOneShotHelper fake_;
  // Declared before state_, whose initialiser needs the path; it is also destroyed after it.
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

TEST_F(ReadSpot, EmptyCropIsRefusedWithoutRunningTheHelper) {
  fake_.set_script(Json::object());
  EXPECT_EQ(call("").body, R"({"error":"empty crop","ok":false,"text":""})");
  EXPECT_EQ(fake_.runs("start analyze"), 0u);
}

TEST_F(ReadSpot, TheQualifyingLineNearestTheCentreIsRead) {
  struct Case {
    const char* name;
    Json lines;
    Json expected;
  };
  // Distance is measured from the middle of a line's box to (0.5, 0.5), the box being left, top,
  // width, height. In the first case "lower line" is centred on (0.5, 0.9) and "centre line" on
  // (0.52, 0.48), so the second wins despite its lower confidence. In the next, the centres lie at
  // x 0.25 and 0.75, equally far out, and the first listed wins although the other is more
  // confident. Length is judged after trimming: " 7 " shrinks to one character and loses to a line
  // near the corner.
  const Case cases[] = {
      {"nearest centre, not first listed",
       Json::array({text_line("lower line", 0.9, 0.4, 0.875, 0.2, 0.05),
                    text_line("centre line", 0.8, 0.42, 0.455, 0.2, 0.05)}),
       result("centre line", 0.8)},
      {"equal distances keep the helper's order",
       Json::array({text_line("left", 0.6, 0.125, 0.475, 0.25, 0.05),
                    text_line("right", 0.9, 0.625, 0.475, 0.25, 0.05)}),
       result("left", 0.6)},
      {"0.29 never counts", Json::array({text_line("only text", 0.29, 0.4, 0.475)}),
       result("", 0.0)},
      {"0.3 does", Json::array({text_line("only text", 0.3, 0.4, 0.475)}),
       result("only text", 0.3)},
      {"white space trimmed", Json::array({text_line("  Hi\u00A0", 0.7, 0.4, 0.475)}),
       result("Hi", 0.7)},
      {"one character never counts",
       Json::array({text_line(" 7 ", 0.99, 0.4, 0.475), text_line("far off", 0.5, 0.9, 0.9)}),
       result("far off", 0.5)},
      {"Vietnamese", Json::array({text_line("Lớp", 0.75, 0.4, 0.475)}),
       result("Lớp", 0.75, "vi-VN")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is replaced for each case, and the run count below is expected to be 1 every
    // time, so it must start afresh with the script.
    fake_.set_script({{"analyze", analysis_step(c.lines)}});
    EXPECT_EQ(read(), c.expected);
    EXPECT_EQ(fake_.runs("start analyze"), 1u);
  }
  // A helper reporting its own failure simply has no lines.
  Json failed = analysis_step(Json::array());
  // The reply itself says it failed, which differs from a helper that cannot be started: the route
  // still answers 200 with an empty reading.
  failed["reply"]["ok"] = false;
  failed["reply"]["error"] = "empty stdin image";
  fake_.set_script({{"analyze", failed}});
  EXPECT_EQ(read(), result("", 0.0));
}

TEST_F(ReadSpot, NoHelperIsAnEmptyReadingAndABrokenOneAnError) {
  // The file exists but has no execute permission, so starting it fails. A configured helper that
  // cannot run gives an error reply.
  std::filesystem::path not_a_program = fake_.dir() / "not-a-program";
  testing::write_test_file(not_a_program, "plain text");
  ::chmod(not_a_program.c_str(), 0644);
  fake_.env().set("SORVIK_APPLE_VISION_BIN", not_a_program.string());
  EXPECT_EQ(call("crop").body,
            R"({"error":"failed to spawn kavrano-apple-vision","ok":false,"text":""})");

  fake_.env().unset("SORVIK_APPLE_VISION_BIN");
  // With the variable unset and both fallbacks emptied there is no helper to find, and that gives
  // an empty reading instead of an error.
  sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
  HttpResponse reply = call("crop");
  Json body = *parse_json_strict(reply.body);
  // Checked as text because 0 and 0.0 compare equal as JSON numbers; the whole-object comparison
  // below would accept either.
  EXPECT_EQ(dump_json(body["confidence"]), "0.0");
  body.erase("elapsedMs");
  EXPECT_EQ(body, result("", 0.0));
}

TEST_F(ReadSpot, AFullHelperLineIsAnswered429) {
  fake_.set_script(Json::object());
  // Keeps the helper line occupied until the end of the test, so the call is turned away before
  // any helper run starts.
  testing::FullOneShotLine full;
  HttpResponse reply = call("crop");
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, testing::kOneShotBusyReply);
  EXPECT_EQ(fake_.runs("start analyze"), 0u);
}

// The fixture's second printed line, cut out with a margin and sent as JPEG.
std::string printed_line_crop() {
  std::ifstream in(std::string(SORVIK_FIXTURE_DIR) + "/kavrano-apple-vision/printed_text.png",
                   std::ios::binary);
  std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
  auto page = sorvik_image::decode_rgb(png);
  // A failed decode or encode gives an empty string, which the caller asserts against before it
  // posts anything.
  if (!page) return {};
  constexpr int kTop = 95, kHeight = 90, kWidth = 460;
  std::vector<std::uint8_t> crop;
  for (int y = kTop; y < kTop + kHeight; ++y) {
    // Rows are packed RGB, so row y starts y * width * 3 values in. The crop takes the leftmost
    // 460 pixels of rows 95 to 184, which is 90 * 460 * 3 = 124,200 bytes; the page must be at
    // least 460 wide and 185 high, as nothing here checks it.
    auto row = page->pixels.begin() + static_cast<std::ptrdiff_t>(y) * page->width * 3;
    crop.insert(crop.end(), row, row + kWidth * 3);
  }
  auto jpeg = sorvik_image::encode_jpeg(crop, kWidth, kHeight, sorvik_image::PixelLayout::rgb, 90);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

TEST(ReadSpotHttp, RealHelperReadsAPrintedEnglishLine) {
  const std::string crop = printed_line_crop();
  ASSERT_FALSE(crop.empty());
  auto reply = testing::post_image_with_real_helper("/api/sorvik/read-spot", crop);
  ASSERT_TRUE(reply) << reply.error().chain();
  ASSERT_EQ(reply->status, 200) << reply->body;
  Json body = *parse_json_strict(reply->body);
  EXPECT_EQ(body["text"], "Touch the blue star") << reply->body;
  EXPECT_EQ(body["lang"], "en-US");
  EXPECT_EQ(body["ok"], true);
  // The confidence may vary, so only the floor is checked: 0.3 is the lowest value at which a line
  // counts.
  EXPECT_GE(body["confidence"].get<double>(), 0.3);
}

}  // namespace
}  // namespace sorvik::lab
