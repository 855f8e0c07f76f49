// POST "/api/sorvik/analyze-local": the request's refusals, the image text,
// the local analysis and its resize, the helper side, the running statistics
// it feeds, and the route over HTTP with the fake helper.
#include "apple_vision/analyze_local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_profiler/device_profiler_hub.hpp"
#include "env_guard.hpp"
#include "machine_telemetry/machine_probe.hpp"
#include "machine_telemetry/machine_telemetry_hub.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "sorvik_platform/machine_probe.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/large_claims.hpp"
#include "support/one_shot_support.hpp"
#include "support/overhead_frames.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
namespace av = sorvik_apple_vision;

struct QuietProbe final : platform::MachineProbe {
  platform::StaticMachineFacts static_facts() override { return {}; }
  platform::LiveMachineReadings sample_live() override { return {}; }
};

std::string base64_of(const std::vector<std::uint8_t>& bytes) {
  return encode_base64(bytes);
}

// A grey JPEG of the given size with a little texture.
std::vector<std::uint8_t> grey_jpeg(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  return sorvik_image::encode_jpeg(pixels, width, height, sorvik_image::PixelLayout::gray, 80)
      .value_or(std::vector<std::uint8_t>{});
}

// A small JPEG whose frame header claims 10000 × 10000 pixels.
std::vector<std::uint8_t> jpeg_claiming_100_megapixels() {
  std::vector<std::uint8_t> jpeg = grey_jpeg(16, 16);
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0x27;  // height 0x2710
      jpeg[i + 6] = 0x10;
      jpeg[i + 7] = 0x27;  // width 0x2710
      jpeg[i + 8] = 0x10;
      break;
    }
  }
  return jpeg;
}

std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const std::vector<std::string> kReplyKeys = {"ok",          "totalMs",    "localCvMs", "localCv",
                                             "appleVision", "apiCostUsd", "error"};

// Handler calls, with the fake helper (no script: it sees nothing) as the
// helper unless a test takes it away.
class AnalyzeLocalRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY);
    env_.set("KAVRANO_FAKE_HELPER_LOG", (dir_.path() / "helper.log").string());
    env_.unset("KAVRANO_FAKE_HELPER_SCRIPT");
    av::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
    state_->machine_telemetry = std::make_shared<MachineTelemetryHub>(
        StaticHardwareInfo{}, std::make_shared<QuietProbe>(), system_clock());
    state_->device_profiler =
        std::make_shared<DeviceProfilerHub>(dir_.path() / "data", "test", StaticHardwareInfo{});
  }

  HttpResponse call_raw(std::string body, std::string content_type = "application/json") {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/sorvik/analyze-local";
    request.raw_path = request.path;
    if (!content_type.empty()) request.headers.set("content-type", std::move(content_type));
    request.body = std::move(body);
    return api_analyze_local(*state_, request);
  }
  OrderedJson call(const Json& body) {
    HttpResponse reply = call_raw(dump_json(body));
    EXPECT_EQ(reply.status, 200) << reply.body;
    OrderedJson out = OrderedJson::parse(reply.body, nullptr, false);
    EXPECT_EQ(keys_of(out), kReplyKeys) << reply.body;
    return out;
  }
  // The fake helper's analysis (`step`) answers only once the file named exists.
  fs::path helper_waits_for_release(Json step = Json::object()) {
    const fs::path release = dir_.path() / "release-analysis";
    step["waitForFile"] = release.string();
    helper_script(std::move(step));
    return release;
  }
  void helper_script(Json analyze_step) {
    const fs::path script = dir_.path() / "script.json";
    testing::write_test_file(script, dump_json(Json{{"analyze", std::move(analyze_step)}}));
    env_.set("KAVRANO_FAKE_HELPER_SCRIPT", script.string());
  }
  // Whether the recent frames keep either form of the frame: with no room at
  // all, only a kept form could still serve a read. A request's helper side
  // may still be letting its room go after the reply: the whole budget is
  // waited for.
  static bool frame_kept(const std::vector<std::uint8_t>& frame) {
    std::optional<sorvik::test_support::HeldDecodeBudget> full;
    EXPECT_TRUE(testing::wait_until([&] {
      full.emplace();
      if (full->holds_all()) return true;
      full.reset();
      return false;
    }));
    auto grey = sorvik_image::recent_frames().gray(frame, Deadline{});
    auto colour = sorvik_image::recent_frames().rgba(frame, Deadline{});
    EXPECT_TRUE(grey || grey.error().busy());
    EXPECT_TRUE(colour || colour.error().busy());
    return grey || colour;
  }
  bool helper_started() const {
    return fs::exists(dir_.path() / "helper.log") && fs::file_size(dir_.path() / "helper.log") > 0;
  }
  double cv_baseline_ms() {
    return state_->machine_telemetry->sample_snapshot_fresh().thermal.cv_baseline_ms;
  }
  static OrderedJson helper_view(const std::vector<std::uint8_t>& bytes) {
    auto result = av::analyze_image_bytes(bytes, false);
    EXPECT_TRUE(result) << result.error().chain();
    return av::apple_vision_result_to_json(result.value_or(av::AppleVisionResult{}));
  }

  testing::EnvGuard env_;
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

TEST_F(AnalyzeLocalRoute, SheetFrameIsAnalysedAsTheLibrarySeesItAndFeedsTheHealthWindow) {
  const auto& jpeg = testing::sheet_frame_jpeg();
  ASSERT_FALSE(jpeg.empty());
  // A slow earlier frame, so that this one visibly moves the baseline.
  state_->machine_telemetry->record_cv_frame_ms(60'000);

  OrderedJson reply =
      call({{"imageBase64", " \n data:image/jpeg;base64, " + base64_of(jpeg) + " \r\n"}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["error"], nullptr);
  EXPECT_EQ(reply["apiCostUsd"].dump(), "0.0");
  EXPECT_EQ(reply["appleVision"], helper_view(jpeg));

  const OrderedJson& cv = reply["localCv"];
  EXPECT_EQ(keys_of(cv),
            (std::vector<std::string>{"width", "height", "tags", "page", "optics", "pointer"}));
  EXPECT_EQ(cv["width"], 1280);
  EXPECT_EQ(cv["height"], 720);
  EXPECT_GE(cv["tags"].size(), 4u);
  EXPECT_EQ(cv["page"]["locked"], true);
  auto rgba = sorvik_image::decode_rgba(jpeg);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(cv, OrderedJson(sorvik_cv::analyze_frame_rgba(rgba->pixels, 1280, 720)));

  const auto cv_ms = reply["localCvMs"].get<std::uint64_t>();
  EXPECT_GE(reply["totalMs"].get<std::uint64_t>(), cv_ms);
  EXPECT_DOUBLE_EQ(cv_baseline_ms(), (60'000.0 + static_cast<double>(cv_ms)) / 2);
}

TEST_F(AnalyzeLocalRoute, UnreadableImageTextIsRefusedBeforeAnyWork) {
  struct Case {
    const char* text;
    const char* error;  // exact, or the prefix when it ends in ": "
  };
  const Case cases[] = {
      {"", "Empty image payload"},
      {",", "Empty image payload"},
      {"data:image/jpeg;base64,  \t", "Empty image payload"},
      {"QUI", "Invalid base64 image: "},
      {"QUJD\nREVG", "Invalid base64 image: "},
      {"-_-_", "Invalid base64 image: "},
      {"QR==", "Invalid base64 image: "},
      {"QUJD,REVG=", "Invalid base64 image: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpResponse reply = call_raw(dump_json(Json{{"imageBase64", c.text}}));
    EXPECT_EQ(reply.status, 200);
    Json body = parse_json_strict(reply.body).value_or(Json());
    const std::string error = body["error"].get<std::string>();
    if (std::string_view(c.error).ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > std::strlen(c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    OrderedJson expected = OrderedJson::parse(
        R"({"ok":false,"totalMs":0,"localCvMs":0,"localCv":null,"appleVision":null,)"
        R"("apiCostUsd":0.0,"error":null})");
    expected["error"] = error;
    // The request's own time is whatever the machine took.
    ASSERT_TRUE(body["totalMs"].is_number_unsigned()) << reply.body;
    expected["totalMs"] = body["totalMs"];
    EXPECT_EQ(reply.body, dump_json(expected));
  }
  EXPECT_FALSE(helper_started());
}

TEST_F(AnalyzeLocalRoute, BodiesOfTheWrongShapeAreRefusedInPlainText) {
  struct Case {
    const char* body;
    const char* content_type;
    int status;
  };
  const Case cases[] = {
      {R"({"imageBase64":""})", "text/plain", 415},
      {R"({"imageBase64":"")", "application/json", 400},
      {R"({"runLocalCv":true})", "application/json", 422},
      {R"({"imageBase64":7})", "application/json", 422},
      {R"({"imageBase64":"","runAppleVision":"yes"})", "application/json", 422},
      {R"({"imageBase64":"","runLocalCv":null})", "application/json", 422},
      {R"({"imageBase64":"","imageBase64":""})", "application/json", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse reply = call_raw(c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.headers.get("content-type"), "application/json");
  }
  // An unknown key is skipped with its value.
  OrderedJson reply = call({{"imageBase64", ""}, {"extra", {{"nested", true}}}});
  EXPECT_EQ(reply["error"], "Empty image payload");
}

TEST_F(AnalyzeLocalRoute, LargeImagesAreShrunkToFitTheLocalAnalysis) {
  struct Case {
    int width, height, analysed_width, analysed_height;
  };
  const Case cases[] = {
      {4000, 3000, 1280, 960}, {1280, 1280, 1280, 1280}, {1281, 10, 1280, 10},
      {1, 5000, 1, 1280},      {3, 4000, 1, 1280},       {640, 480, 640, 480},
      {6001, 4001, 1280, 853},  // decoded at a quarter, 1501 × 1001
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(local_cv_size(c.width, c.height), (PixelSize{c.analysed_width, c.analysed_height}));
    if (c.width == 3) continue;  // the size rule alone: 3 × 0.32 rounds to 1
    OrderedJson reply =
        call({{"imageBase64", base64_of(grey_jpeg(c.width, c.height))}, {"runAppleVision", false}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["localCv"]["width"], c.analysed_width);
    EXPECT_EQ(reply["localCv"]["height"], c.analysed_height);
  }
}

TEST(LocalCvMemory, ConcurrentLargeClaimsStayWithinTheEngineBudget) {
  const auto claim = testing::progressive_claim_jpeg();
  const sorvik_image::DecodeDemand demand = sorvik_image::decode_demand(claim);
  ASSERT_FALSE(demand.refused);
  sorvik_image::DecodeBudget& budget = sorvik_image::decode_budget();
  ASSERT_EQ(budget.held(), 0u);
  budget.reset_high_water_for_test();
  // Those waiting for room wait as long as the decodes ahead of them take,
  // however slow the machine: the verdict is the budget's, not the clock's.
  const Deadline no_end = deadline_in(std::chrono::hours(1));
  std::vector<LocalCvOutcome> outcomes(4);
  {
    std::vector<std::jthread> requests;
    for (auto& outcome : outcomes)
      requests.emplace_back([&claim, &outcome, no_end] { outcome = run_local_cv(claim, no_end); });
  }
  for (const LocalCvOutcome& outcome : outcomes) {
    ASSERT_TRUE(outcome.analysis) << outcome.error.value_or("");
    EXPECT_EQ(outcome.analysis->width, 1280u);
    EXPECT_EQ(outcome.analysis->height, 1280u);
  }
  // Every claim's decode was counted, all at once would not have fitted,
  // and no more than the budget was ever reserved.
  EXPECT_GE(budget.high_water(), demand.working_bytes);
  EXPECT_GT(outcomes.size() * demand.working_bytes, budget.capacity());
  EXPECT_LE(budget.high_water(), budget.capacity());
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(AnalyzeLocalRoute, UndecodableImageFailsTheLocalSideOnly) {
  state_->machine_telemetry->record_cv_frame_ms(60'000);
  const std::vector<std::uint8_t> random = {0x13, 0x99, 0x07, 0xfe, 0x42, 0x00, 0x8c, 0x31, 0x55};
  for (const auto& bytes :
       {random, jpeg_claiming_100_megapixels(), testing::baseline_claim_jpeg()}) {
    OrderedJson reply = call({{"imageBase64", base64_of(bytes)}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Image decode failed: "))
        << reply["error"];
    EXPECT_EQ(reply["localCv"], nullptr);
    EXPECT_EQ(reply["appleVision"], helper_view(bytes));
  }
  // Neither a failed decode nor a skipped analysis is a sample.
  call({{"imageBase64", base64_of(random)}, {"runLocalCv", false}});
  EXPECT_DOUBLE_EQ(cv_baseline_ms(), 60'000);
}

TEST_F(AnalyzeLocalRoute, EachSideRunsOnlyWhenAsked) {
  const std::string not_an_image = base64_of({'h', 'e', 'l', 'l', 'o'});
  OrderedJson neither =
      call({{"imageBase64", not_an_image}, {"runLocalCv", false}, {"runAppleVision", false}});
  // The request's own time is whatever the machine took: only its place and type are checked.
  ASSERT_TRUE(neither["totalMs"].is_number_unsigned()) << dump_json(neither);
  neither["totalMs"] = 0;
  EXPECT_EQ(dump_json(neither),
            R"({"ok":true,"totalMs":0,"localCvMs":0,"localCv":null,"appleVision":null,)"
            R"("apiCostUsd":0.0,"error":null})");
  EXPECT_FALSE(helper_started());

  OrderedJson helper_only = call({{"imageBase64", not_an_image}, {"runLocalCv", false}});
  EXPECT_EQ(helper_only["ok"], true);
  EXPECT_EQ(helper_only["localCv"], nullptr);
  EXPECT_EQ(helper_only["appleVision"], helper_view({'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(AnalyzeLocalRoute, HelperProblemsStayInsideTheHelperResult) {
  const auto jpeg = grey_jpeg(64, 48);
  // No helper anywhere: the no-helper result, and the local side is fine.
  env_.unset("SORVIK_APPLE_VISION_BIN");
  OrderedJson none = call({{"imageBase64", base64_of(jpeg)}});
  EXPECT_EQ(none["ok"], true);
  EXPECT_EQ(none["appleVision"],
            av::apple_vision_result_to_json(av::AppleVisionResult::unavailable()));

  // A helper that cannot start: the failure result with the outermost message.
  const fs::path helper = dir_.path() / "not-a-program";
  testing::write_test_file(helper, "plain text");
  ::chmod(helper.c_str(), 0644);
  env_.set("SORVIK_APPLE_VISION_BIN", helper.string());
  auto failed = av::analyze_image_bytes(jpeg, false);
  ASSERT_FALSE(failed);
  OrderedJson broken = call({{"imageBase64", base64_of(jpeg)}});
  EXPECT_EQ(broken["ok"], true);
  EXPECT_EQ(broken["error"], nullptr);
  av::AppleVisionResult expected;
  expected.engine = "Apple Vision ANE";
  expected.error = failed.error().message();
  EXPECT_EQ(broken["appleVision"], av::apple_vision_result_to_json(expected));
}

TEST_F(AnalyzeLocalRoute, AFullHelperLineIsAnswered429UnlessTheHelperIsNotAsked) {
  // A frame of its own, so the local side would have to decode it.
  const std::string image = base64_of(grey_jpeg(72, 40));
  sorvik_image::DecodeBudget& budget = sorvik_image::decode_budget();
  ASSERT_EQ(budget.held(), 0u);
  budget.reset_high_water_for_test();
  testing::FullOneShotLine full;
  HttpResponse refused = call_raw(dump_json(Json{{"imageBase64", image}}));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, testing::kOneShotBusyReply);
  EXPECT_FALSE(helper_started());
  EXPECT_EQ(budget.high_water(), 0u);  // the local side did not run
  OrderedJson local_only = call({{"imageBase64", image}, {"runAppleVision", false}});
  EXPECT_EQ(local_only["ok"], true);
  EXPECT_NE(local_only["localCv"], nullptr);
}

TEST_F(AnalyzeLocalRoute, AHelperSidePastItsWaitIsAnswered429AndEndsOnItsOwn) {
  const fs::path release = helper_waits_for_release();
  state_->machine_telemetry->record_cv_frame_ms(60'000);
  // The helper answers only once the file exists: the route's wait can only run out.
  set_helper_side_wait_for_test(std::chrono::milliseconds(1));
  HttpResponse late = call_raw(dump_json(Json{{"imageBase64", base64_of(grey_jpeg(64, 48))}}));
  set_helper_side_wait_for_test(std::chrono::milliseconds(0));
  std::ofstream(release).put('\n');
  EXPECT_EQ(late.status, 429);
  EXPECT_EQ(late.body, dump_json(Json{{"code", "rate_limited"},
                                      {"error", std::string(kHelperSideTooLongMessage)},
                                      {"ok", false}}));
  EXPECT_DOUBLE_EQ(cv_baseline_ms(), 60'000) << "the local side's run is no sample";
  EXPECT_TRUE(testing::wait_until([] { return helper_sides_running_for_test() == 0; }));
  EXPECT_EQ(av::one_shot_line_counts_for_test().running, 0u);
}

TEST_F(AnalyzeLocalRoute, AHelperSideEndingBusyLeavesTheRecentFramesAsTheyWere) {
  // The helper side runs past the route's wait and ends on its own later,
  // scoring its hands when it found some.
  struct Case {
    const char* name;
    bool hands;
    bool local;
    int width;  // a frame of its own
  };
  for (const Case& c : {Case{"nothing found", false, true, 80}, Case{"hands found", true, true, 82},
                        Case{"hands found, the helper side alone", true, false, 84}}) {
    SCOPED_TRACE(c.name);
    const fs::path release = helper_waits_for_release(
        c.hands ? Json{{"reply", testing::analysis_reply(testing::two_raw_hands())}}
                : Json::object());
    const std::vector<std::uint8_t> frame = grey_jpeg(c.width, 44);
    set_helper_side_wait_for_test(std::chrono::milliseconds(1));
    HttpResponse late =
        call_raw(dump_json(Json{{"imageBase64", base64_of(frame)}, {"runLocalCv", c.local}}));
    set_helper_side_wait_for_test(std::chrono::milliseconds(0));
    std::ofstream(release).put('\n');
    EXPECT_EQ(late.status, 429);
    EXPECT_TRUE(testing::wait_until([] { return helper_sides_running_for_test() == 0; }));
    EXPECT_FALSE(frame_kept(frame)) << "the busy request's frame joined the set";
    fs::remove(release);
  }
}

TEST_F(AnalyzeLocalRoute, ABusyLocalSideLeavesTheRecentFramesAsTheHelperFoundThem) {
  helper_script({{"reply", testing::analysis_reply(testing::two_raw_hands())}});
  const std::vector<std::uint8_t> frame = grey_jpeg(86, 44);  // a frame of its own
  // This thread holds all but room for the frame's grey: the route's colour
  // on it is refused at once, while the helper's thread would find room.
  sorvik_image::DecodeBudget& budget = sorvik_image::decode_budget();
  std::vector<sorvik_image::DecodeBudget::Hold> holds;
  for (std::size_t bytes : {budget.capacity() / 2, budget.capacity() / 2 - 2 * 86 * 44})
    if (auto hold = budget.reserve(bytes, deadline_in(std::chrono::minutes(1))))
      holds.push_back(std::move(*hold));
  ASSERT_EQ(holds.size(), 2u);
  HttpResponse refused = call_raw(dump_json(Json{{"imageBase64", base64_of(frame)}}));
  holds.clear();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, dump_json(Json{{"code", "rate_limited"},
                                         {"error", std::string(sorvik_image::kDecodeBusyMessage)},
                                         {"ok", false}}));
  EXPECT_TRUE(testing::wait_until([] { return helper_sides_running_for_test() == 0; }));
  EXPECT_FALSE(frame_kept(frame)) << "the busy request's frame joined the set";
}

TEST_F(AnalyzeLocalRoute, HelperHandsOnANewPictureTakeTheLocalSidesDecode) {
  helper_script({{"reply", testing::analysis_reply(testing::two_raw_hands())}});
  // A colour picture of its own, which one decode gives both forms of.
  std::vector<std::uint8_t> pixels(96 * 64 * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 13);
  const auto picture =
      sorvik_image::encode_jpeg(pixels, 96, 64, sorvik_image::PixelLayout::rgb, 90).value();
  const std::uint64_t decodes = sorvik_image::jpeg_decodes_for_test();
  OrderedJson body = call({{"imageBase64", base64_of(picture)}});
  EXPECT_EQ(sorvik_image::jpeg_decodes_for_test() - decodes, 1u);
  EXPECT_NE(body["localCv"], nullptr);
  auto raw = sorvik_cv::read_raw_hands(testing::two_raw_hands());
  ASSERT_TRUE(raw);
  auto grey = sorvik_image::decode_gray(picture);
  ASSERT_TRUE(grey);
  auto scored = av::score_raw_hands_with_cv(
      *raw, std::make_shared<const sorvik_image::GrayImage>(std::move(*grey)));
  ASSERT_TRUE(scored);
  EXPECT_EQ(body["appleVision"]["hands"], sorvik_cv::scored_hands_to_json(*scored));
  EXPECT_FALSE(frame_kept(picture)) << "a picture posted alone is no camera frame to keep";
}

TEST_F(AnalyzeLocalRoute, NoRoomInTheDecodeBudgetIsAnswered429) {
  // This thread holds the whole budget, so the route's decode on it is
  // refused at once instead of waiting for itself.
  sorvik::test_support::HeldDecodeBudget full;
  ASSERT_TRUE(full.holds_all());
  HttpResponse refused = call_raw(
      dump_json(Json{{"imageBase64", base64_of(grey_jpeg(88, 40))}, {"runAppleVision", false}}));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, dump_json(Json{{"code", "rate_limited"},
                                         {"error", std::string(sorvik_image::kDecodeBusyMessage)},
                                         {"ok", false}}));
  full.let_go();
  EXPECT_EQ(call({{"imageBase64", base64_of(grey_jpeg(88, 40))}, {"runAppleVision", false}})["ok"],
            true);
}

// ---- the plain request form, read without a JSON tree ----

// Whatever the plain reader accepts, the strict reader accepts with the same
// values; whatever else it declines is left to the strict reader.
TEST(AnalyzeLocalPlainRequest, AgreesWithTheStrictReaderOrDeclines) {
  struct Case {
    const char* body;
    bool plain;  // the plain reader takes it
  };
  const Case cases[] = {
      {R"({"imageBase64":"data:image/jpeg;base64,/9j/AA=="})", true},
      {" \t\r\n{ \"imageBase64\" : \"QUJD\" , \"runLocalCv\" : false ,\"runAppleVision\":true,"
       "\"fastAppleOcr\":true }\n",
       true},
      {R"({"fastAppleOcr":false,"imageBase64":""})", true},
      {R"({"imageBase64":"QUJD","imageBase64":"QUJD"})", false},  // repeated: refused
      {R"({"imageBase64":"QUJD","note":1})", false},              // unknown key: skipped
      {R"({"imageBase64":"a\/b"})", false},                       // an escape
      {"{\"imageBase64\":\"\xc3\xa9\"}", false},                  // non-ASCII
      {R"({"imageBase64":"QUJD",})", false},
      {R"({"imageBase64":"QUJD"}x)", false},
      {R"({"imageBase64":"QUJD"}{})", false},
      {R"({"runLocalCv":true})", false},
      {R"({"imageBase64":"QUJD","runLocalCv":1})", false},
      {R"({"imageBase64":"QUJD","runLocalCv":"true"})", false},
      {R"({"imageBase64":"QUJD")", false},
      {R"(["imageBase64"])", false},
      {"{\"imageBase64\":\"a\tb\"}", false},  // a raw control character
      {"\xef\xbb\xbf{\"imageBase64\":\"QUJD\"}", false},
      // Strings long enough to be checked in eight-byte steps, faults in a
      // step and in the tail.
      {R"({"imageBase64":"data:image/jpeg;base64, ~QUJDQUJDQUJDQUJD"})", true},
      {"{\"imageBase64\":\"QUJDQUJD\x01QUJDQUJDQUJD\"}", false},
      {"{\"imageBase64\":\"QUJDQUJDQUJDQUJD\x1f\"}", false},
      {"{\"imageBase64\":\"QUJDQUJDQUJDQUJD\xc3\xa9QUJD\"}", false},
      {R"({"imageBase64":"QUJDQUJDQUJDQUJD\/QUJD"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto plain = read_plain_local_analyze_request(c.body);
    ASSERT_EQ(plain.has_value(), c.plain);
    if (!plain) continue;
    HttpRequest request;
    request.headers.set("content-type", "application/json");
    request.body = c.body;
    const auto strict = decode_json_body<LocalAnalyzeRequest>(request);
    ASSERT_TRUE(strict);
    EXPECT_EQ(plain->image_base64, strict->image_base64);
    EXPECT_EQ(plain->run_local_cv, strict->run_local_cv);
    EXPECT_EQ(plain->run_apple_vision, strict->run_apple_vision);
    EXPECT_EQ(plain->fast_apple_ocr, strict->fast_apple_ocr);
  }
}

// ---- over HTTP, through the router and its body limit ----

TEST(AnalyzeLocalHttp, SheetFrameWithTheFakeHelperAndTheBodyLimit) {
  const auto& jpeg = testing::sheet_frame_jpeg();
  testing::TempDir dir{"analyze-local-fake"};
  const fs::path script = dir.path() / "script.json";
  testing::write_test_file(script,
                           dump_json(Json{{"analyze", {{"reply", testing::analysis_reply()}}}}));
  auto engine =
      testing::EngineProcess::start({.env = {{"SORVIK_APPLE_VISION_BIN", SORVIK_FAKE_HELPER_BINARY},
                                             {"KAVRANO_FAKE_HELPER_SCRIPT", script.string()}}});
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();

  auto reply = testing::http_post_json(
      port, "/api/sorvik/analyze-local",
      dump_json(Json{{"imageBase64", "data:image/jpeg;base64," + base64_of(jpeg)}}));
  ASSERT_TRUE(reply) << reply.error().chain();
  ASSERT_EQ(reply->status, 200) << reply->body;
  OrderedJson body = OrderedJson::parse(reply->body);
  EXPECT_EQ(keys_of(body), kReplyKeys);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["localCv"]["page"]["locked"], true);
  EXPECT_GE(body["localCv"]["tags"].size(), 4u);
  EXPECT_EQ(body["appleVision"]["ok"], true) << body["appleVision"];
  EXPECT_EQ(body["appleVision"]["fullText"], "A5");

  // The route takes up to 4 MiB of body, more than the server-wide 2 MiB.
  const std::string envelope = R"({"imageBase64":""})";
  std::string padded = std::string(4'194'304 - envelope.size(), ' ') + envelope;
  reply = testing::http_post_json(port, "/api/sorvik/analyze-local", padded);
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.ends_with(R"("error":"Empty image payload"})")) << reply->body;
  reply = testing::http_post_json(port, "/api/sorvik/analyze-local", " " + padded);
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(reply->status, 413);
}

}  // namespace
}  // namespace sorvik::lab
