// The three speech routes over HTTP on the real engine: the order of the
// speak checks, the stop bodies, the status guard and the no-store mark.
#include <gtest/gtest.h>

#include <string>

#include "sorvik_common/json.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {

constexpr const char* kSpeak = "/api/sorvik/desktop/tts/speak";
constexpr const char* kStop = "/api/sorvik/desktop/tts/stop";
constexpr const char* kStatus = "/api/sorvik/desktop/tts/status";

class NativeTtsRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::EngineProcess::start();
    ASSERT_TRUE(started) << started.error().chain();
    engine_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // Every reply of these routes, refusals included, is no-store.
  static testing::HttpReply call(const std::string& method, const std::string& target,
                                 testing::HeaderList headers, const std::string& body = {}) {
    auto reply = testing::http_call(
        engine_->port(), {.method = method, .target = target, .headers = headers, .body = body});
    EXPECT_TRUE(reply) << reply.error().chain();
    if (!reply) return {};
    EXPECT_EQ(reply->header("Cache-Control"), "no-store") << target << " " << reply->body;
    return *reply;
  }
  static testing::HttpReply post(const std::string& target, const std::string& body,
                                 const std::string& content_type = "application/json") {
    testing::HeaderList headers{{"X-Sorvik-Auth-Confirm", "1"}};
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return call("POST", target, headers, body);
  }
  static void expect_error(const testing::HttpReply& reply, int status, const std::string& code,
                           const std::string& message = {}) {
    EXPECT_EQ(reply.status, status) << reply.body;
    const Json body = Json::parse(reply.body, nullptr, false);
    EXPECT_EQ(body.value("code", ""), code) << reply.body;
    EXPECT_EQ(body.value("ok", true), false);
    if (!message.empty()) {
      EXPECT_EQ(body.value("error", ""), message);
    }
  }

  static testing::EngineProcess* engine_;
};

testing::EngineProcess* NativeTtsRoutesTest::engine_ = nullptr;

// A dry-run speak body padded to exactly `size` bytes.
std::string dry_run_body(std::size_t size) {
  const std::string head = R"({"text":"hi","lang":"en","dryRun":true,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(NativeTtsRoutesTest, SpeakChecksTheGuardThenTheTypeThenTheSizeThenTheJson) {
  const std::string oversized(9000, '{');
  expect_error(call("POST", kSpeak, {{"Content-Type", "text/plain"}}, oversized), 403,
               "csrf_confirm_required");
  expect_error(post(kSpeak, oversized, ""), 400, "invalid_json_content_type",
               "Native desktop TTS requests require Content-Type: application/json.");
  expect_error(post(kSpeak, oversized, "text/plain"), 400, "invalid_json_content_type");
  expect_error(post(kSpeak, std::string(8193, '{')), 413, "payload_too_large",
               "Native desktop TTS payload exceeds maximum allowed size.");
  expect_error(post(kSpeak, "{"), 400, "invalid_json",
               "Invalid JSON payload for native desktop TTS.");

  const testing::HttpReply fits =
      post(kSpeak, dry_run_body(8192), "Application/JSON; charset=UTF-8");
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(Json::parse(fits.body)["dryRun"], true);
  expect_error(post(kSpeak, dry_run_body(8193)), 413, "payload_too_large");
}

TEST_F(NativeTtsRoutesTest, SpeakBodiesAndHubErrors) {
  for (const char* bad : {R"({"text":"a","lang":"en","lang":"vi"})", R"({"text":"a"})",
                          R"({"text":"a","lang":"en"} x)", R"([ "a", "en" ])",
                          R"({"text":"a","lang":"en","clientOpSeq":-1})",
                          R"({"text":"a","lang":"en","dryRun":"yes"})", ""})
    expect_error(post(kSpeak, bad), 400, "invalid_json");
  expect_error(post(kSpeak, R"({"text":"hello","lang":"xx"})"), 400, "invalid_tts_lang",
               "Unsupported TTS language; expected 'vi' or 'en'.");
  expect_error(post(kSpeak, R"({"text":"\u0001\u0002","lang":"vi"})"), 400, "empty_tts_text",
               "TTS text must be non-empty after sanitization.");

  // Too large for a 32-bit float: infinite, so the base rate.
  const testing::HttpReply huge =
      post(kSpeak, R"({"text":"hi","lang":"en","rate":1e39,"dryRun":true,"other":1})");
  ASSERT_EQ(huge.status, 200) << huge.body;
  EXPECT_EQ(Json::parse(huge.body)["wordsPerMinute"], 185);

  // A stale operation is a normal reply.
  const std::string newer =
      R"({"text":"hi","lang":"en","clientSessionId":"p","clientOpSeq":9,"dryRun":true})";
  ASSERT_EQ(post(kSpeak, newer).status, 200);
  const testing::HttpReply stale =
      post(kSpeak, R"({"text":"hi","lang":"en","clientSessionId":"p","clientOpSeq":2})");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(Json::parse(stale.body)["reason"], "superseded_by_newer_op");
}

TEST_F(NativeTtsRoutesTest, StopWithoutABodyStopsAllAndBlankBodiesAreRefused) {
  const testing::HttpReply bare = call("POST", kStop, {{"X-Sorvik-Auth-Confirm", "1"}});
  ASSERT_EQ(bare.status, 200) << bare.body;
  const Json stopped = Json::parse(bare.body);
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["stopped"], false);
  EXPECT_TRUE(stopped["utteranceSeq"].is_number_unsigned());

  expect_error(post(kStop, "  \n", ""), 400, "invalid_json",
               "Invalid JSON payload for native desktop TTS stop.");
  expect_error(post(kStop, std::string(8193, ' ')), 413, "payload_too_large",
               "Native desktop TTS stop payload exceeds maximum allowed size.");
  expect_error(call("POST", kStop, {}), 403, "csrf_confirm_required");
  const testing::HttpReply scoped =
      post(kStop, R"({"clientSessionId":"p","cancelUpToOpSeq":3})", "");
  EXPECT_EQ(scoped.status, 200);
  EXPECT_EQ(Json::parse(scoped.body)["utteranceSeq"], stopped["utteranceSeq"].get<int>() + 1);
  EXPECT_EQ(post(kStop, "{}").status, 200);
}

TEST_F(NativeTtsRoutesTest, StatusNeedsOnlyTheLoopbackGuardAndRefusesAForeignOrigin) {
  expect_error(call("GET", kStatus, {{"Origin", "https://example.com"}}), 403,
               "csrf_origin_blocked",
               "Native desktop TTS status requires a local loopback Origin.");
  const testing::HttpReply ok = call("GET", kStatus, {});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json status = Json::parse(ok.body);
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["speaking"], false);
  EXPECT_TRUE(status["activeUtteranceSeq"].is_null());
#if defined(__linux__)
  // espeak-ng's voices on this machine.
  EXPECT_EQ(status["viVoice"], "Vietnamese (Northern)");
  EXPECT_EQ(status["enVoice"], "English (America)");
#endif
}

}  // namespace
}  // namespace sorvik::lab
