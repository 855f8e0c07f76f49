/*
 * GoogleTest suite that runs the image analysis and the two probes against a helper process and
 * checks the parsed results, the exact error texts and what is left behind afterwards. Most tests
 * write a script telling a fake helper what to print or how to misbehave, make the call, then
 * compare the result and, in some cases, the helper's log; a few swap in a shell script, and the
 * last one runs the real helper. Time limits and the limits on concurrent runs are set through
 * free functions and outlive a call, so the fixture sets and restores them around each test. The
 * later tests use threads and a release file to hold helpers open while they look at the running
 * and waiting counts.
 */
#include "sorvik_apple_vision/one_shot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"

namespace sorvik_apple_vision {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using sorvik::Json;

// What the helper prints for an image it read, lists filled.
Json analysis_reply() {
  Json rect = {{"x", 0.1}, {"y", 0.2}, {"w", 0.5}, {"h", 0.25}};
  // "later" inside the barcode and "futureField" at the top are keys the reader does not know;
  // they are missing from the dump expected in the first analysis test, which shows they are
  // skipped rather than rejected. There is no rawHands or error key here, so tests that need one
  // add it.
  return {{"ok", true},
          {"engine", "Fake vision"},
          {"elapsedMs", 12},
          {"imageWidth", 640},
          {"imageHeight", 480},
          {"textLines", Json::array({{{"text", "Xin chào"}, {"confidence", 0.9}, {"bbox", rect}}})},
          {"fullText", "Xin chào"},
          {"objects", Json::array({{{"identifier", "paper"}, {"confidence", 0.5}}})},
          {"document",
           {{"confidence", 0.8},
            {"topLeft", {{"x", 0.1}, {"y", 0.1}}},
            {"topRight", {{"x", 0.9}, {"y", 0.1}}},
            {"bottomRight", {{"x", 0.9}, {"y", 0.9}}},
            {"bottomLeft", {{"x", 0.1}, {"y", 0.9}}}}},
          {"barcodes",
           Json::array({{{"payload", "hi"}, {"symbology", "QR"}, {"bbox", rect}, {"later", 1}}})},
          {"futureField", {{"nested", Json::array({1, "two"})}}}};
}

// Fixture for the one-shot calls. It adds generous time limits to the base fixture and resets the
// limits that tests change.
class OneShot : public AppleVisionBridge {
 protected:
  void SetUp() override {
    AppleVisionBridge::SetUp();
    // Room for the fake helper to start and answer on a loaded machine.
    set_one_shot_time_limits_for_test(kPatience, kPatience);
  }
  // The first limit governs the analysis and the second both probes, as the 300 ms and 200 ms
  // messages in the stall test show. Passing nullopt drops a test's own line limits, so a narrow
  // line such as one place with no waiting cannot refuse calls in a later test.
  void TearDown() override {
    set_one_shot_time_limits_for_test(30s, 10s);
    set_one_shot_line_for_test(std::nullopt);
    AppleVisionBridge::TearDown();
  }

  // The script passed on holds this one mode only. A test that needs several modes at once calls
  // write_script itself, as the stall test does.
  void script_step(const char* mode, const Json& step) { write_script({{mode, step}}); }

  // No helper process is left unreaped.
  static void expect_no_children() {
    // waitpid gives -1 with ECHILD only when the process has no child at all: a child still
    // running would give 0 and an exited but unreaped one its pid. errno is cleared first so that
    // an old ECHILD cannot satisfy the second check.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
};

// Checks both ends of an error: message() is the outer text saying which step failed,
// root_message() the underlying cause, such as the system error or the timeout.
void expect_failure(const sorvik::Error& error, const std::string& message,
                    const std::string& cause) {
  EXPECT_EQ(error.message(), message);
  EXPECT_EQ(error.root_message(), cause);
}

// A missing helper is not an error for the caller. All three calls still return a value: the
// analysis one with ok false and an error text, the probes empty ones.
TEST_F(OneShot, NoHelperStartsNothing) {
  ::unsetenv("SORVIK_APPLE_VISION_BIN");
  auto result = analyze_image_bytes(jpeg(), true);
  ASSERT_TRUE(result.has_value());
  // Comparing the whole dump pins the key order and the null and empty forms, not just the values.
  // The raw strings need the j delimiter because the engine text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(
      sorvik::dump_json(apple_vision_result_to_json(*result)),
      R"j({"ok":false,"engine":"Apple Vision (unavailable on this OS)","elapsedMs":0.0,)j"
      R"j("imageWidth":0,"imageHeight":0,"textLines":[],"fullText":"","objects":[],)j"
      R"j("document":null,"barcodes":[],"hands":[],"error":"Apple Vision helper binary not built"})j");

  auto caps = probe_capabilities();
  ASSERT_TRUE(caps.has_value());
  EXPECT_FALSE(caps->available);
  EXPECT_EQ(caps->os_version, "macos");
  EXPECT_TRUE(caps->ocr_languages.empty() && caps->detectors.empty() &&
              caps->vietnamese_ocr_code.empty());
  EXPECT_EQ(caps->object_classifier_labels, 0u);

  auto cameras = probe_native_cameras();
  ASSERT_TRUE(cameras.has_value());
  EXPECT_TRUE(cameras->empty());
  EXPECT_FALSE(fs::exists(dir_ / "log.txt"));
}

TEST_F(OneShot, AnalysisReadsTheOutputAndRescoresEachRawHandInOrder) {
  Json reply = analysis_reply();
  // The two hands differ in side and confidence, so a swapped or dropped hand shows up in the
  // comparison below.
  const Json hands = Json::array({raw_hand("right", 0.45), raw_hand("left", 0.2)});
  reply["rawHands"] = hands;
  // A non-zero exit after a valid object is a normal result.
  script_step("analyze", {{"reply", reply}, {"exitCode", 3}});

  auto result = analyze_image_bytes(jpeg(), true);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  auto grey = sorvik_image::decode_gray(jpeg());
  ASSERT_TRUE(grey.has_value());
  // The expected scores come from running the same raw hands over the same JPEG decoded here, so
  // this checks that the call passes on the right pixels and hands, not the scoring formula
  // itself.
  EXPECT_EQ(result->hands, score_with(as_raw_hands(hands), *grey));
  ASSERT_EQ(result->hands.size(), 2u);
  EXPECT_EQ(result->hands[0].chirality, "right");

  // The hands are checked above; emptying them lets the rest of the result be compared with fixed
  // text. The integer 12 sent as elapsedMs comes out as 12.0 because the field is a double.
  result->hands.clear();
  EXPECT_EQ(
      sorvik::dump_json(apple_vision_result_to_json(*result)),
      R"({"ok":true,"engine":"Fake vision","elapsedMs":12.0,"imageWidth":640,"imageHeight":480,)"
      R"("textLines":[{"text":"Xin chào","confidence":0.9,"bbox":{"x":0.1,"y":0.2,"w":0.5,"h":0.25}}],)"
      R"("fullText":"Xin chào","objects":[{"identifier":"paper","confidence":0.5}],)"
      R"("document":{"confidence":0.8,"topLeft":{"x":0.1,"y":0.1},"topRight":{"x":0.9,"y":0.1},)"
      R"("bottomRight":{"x":0.9,"y":0.9},"bottomLeft":{"x":0.1,"y":0.9}},)"
      R"("barcodes":[{"payload":"hi","symbology":"QR","bbox":{"x":0.1,"y":0.2,"w":0.5,"h":0.25}}],)"
      R"("hands":[],"error":null})");

  // JSON has no way to write NaN, so the field has to come out as null.
  result->elapsed_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(apple_vision_result_to_json(*result)["elapsedMs"].dump() == "null");

  // "--fast" or not, and always one inference thread.
  ASSERT_TRUE(analyze_image_bytes(jpeg(), false).has_value());
  // The log lists the runs in call order: the first call passed true and got --fast, the second
  // passed false. The step scripted under "analyze" served the fast run too, since the first
  // result held its reply.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"start analyzeFast", "args --fast --threads 1",
                                                   "start analyze", "args --threads 1"}));
}

TEST_F(OneShot, AnalysisOutputIsReadStrictly) {
  // Gives a step whose reply is the valid object with one key replaced or added.
  auto with = [](const char* key, const Json& value) {
    Json reply = analysis_reply();
    reply[key] = value;
    return Json{{"reply", reply}};
  };
  // Gives a step whose reply lacks one key, to tell required keys from optional ones.
  auto without = [](const char* key) {
    Json reply = analysis_reply();
    reply.erase(key);
    return Json{{"reply", reply}};
  };
  const std::string valid = analysis_reply().dump();
  // Both document and no_document mean the output was accepted; they differ in whether the result
  // must carry a document.
  enum Read { fails, document, no_document };
  // Steps with "text" print exact bytes, for output that a Json reply could not carry, such as
  // trailing data or a repeated key. For "ok given twice", substr(1) drops the opening brace of
  // the valid object and the prefix supplies a new one, giving {"ok":false, followed by the valid
  // keys with their own ok. The cases also separate missing from null: rawHands may be absent but
  // not null, while document and error may be either.
  struct Case {
    const char* what;
    Json step;
    Read read;
  } cases[] = {
      {"a trailing line feed", {{"text", valid + "\n"}}, document},
      {"no rawHands, document or error", without("document"), no_document},
      {"document null", with("document", nullptr), no_document},
      {"error null", with("error", nullptr), document},
      {"nothing printed", {{"misbehave", "exit-now"}}, fails},
      {"a trailing object", {{"text", valid + valid + "\n"}}, fails},
      {"no barcodes", without("barcodes"), fails},
      {"fullText null", with("fullText", nullptr), fails},
      {"imageWidth 640.5", with("imageWidth", 640.5), fails},
      {"imageWidth 640.0",
       {{"text", R"({"imageWidth":640.0,)" + without("imageWidth")["reply"].dump().substr(1)}},
       fails},
      {"imageHeight -1", with("imageHeight", -1), fails},
      {"rawHands null", with("rawHands", nullptr), fails},
      {"a hand without index",
       with("rawHands", Json::array({{{"chirality", "left"},
                                      {"confidence", 1},
                                      {"middle", Json::object()},
                                      {"ring", Json::object()},
                                      {"little", Json::object()}}})),
       fails},
      {"a bbox without h",
       with("textLines",
            Json::array(
                {{{"text", "a"}, {"confidence", 1}, {"bbox", {{"x", 0}, {"y", 0}, {"w", 0}}}}})),
       fails},
      {"ok given twice", {{"text", R"({"ok":false,)" + valid.substr(1)}}, fails},
      {"an array", {{"text", "[]\n"}}, fails},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes to stderr: the accepted ones show that this alone does not fail a run, the
    // rejected ones that the text reaches the message.
    c.step["stderr"] = "boom";
    script_step("analyze", c.step);
    auto result = analyze_image_bytes(jpeg(), false);
    if (c.read != fails) {
      ASSERT_TRUE(result.has_value()) << result.error().chain();
      EXPECT_EQ(result->document.has_value(), c.read == document);
      EXPECT_EQ(result->text_lines.size(), 1u);
      EXPECT_FALSE(result->error.has_value());
      EXPECT_TRUE(result->hands.empty());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "apple-vision returned invalid JSON (stderr: boom)");
      // Only the presence of a cause is checked, since its wording differs from case to case.
      EXPECT_FALSE(result.error().root_message().empty());
    }
  }

  // The helper's own "ok" false comes back as a result, with its error text.
  write_script(Json::object());
  // Empty input still goes to a helper, which reports the problem itself. A failure the helper
  // reports is therefore a value with ok false, while a failure to run it or read its output is an
  // Error.
  auto empty = analyze_image_bytes({}, false);
  ASSERT_TRUE(empty.has_value()) << empty.error().chain();
  EXPECT_FALSE(empty->ok);
  EXPECT_EQ(empty->error, "empty stdin image");
}

TEST_F(OneShot, RunFailuresKeepTheirOwnMessages) {
  // More than a pipe holds, so the write meets the helper's end.
  const std::vector<std::uint8_t> big(1 << 20, 0x55);
  // The helper exits without reading its input, so writing the 1 MiB buffer fails with a broken
  // pipe. That failure is reported in place of the invalid JSON that the empty output would
  // otherwise give.
  script_step("analyze", {{"misbehave", "exit-now"}, {"readInput", false}});
  auto unread = analyze_image_bytes(big, false);
  ASSERT_FALSE(unread.has_value());
  expect_failure(unread.error(), "failed to pipe image bytes to apple-vision",
                 "Broken pipe (os error 32)");

  // The two limits differ so that each message shows which one was applied: 300 ms for the
  // analysis, 200 ms for both probes.
  set_one_shot_time_limits_for_test(300ms, 200ms);
  write_script({{"analyze", {{"misbehave", "stall"}}},
                {"capabilities", {{"misbehave", "stall"}}},
                {"cameras", {{"misbehave", "stall"}}}});
  // The clock covers all three stalled calls, which should take about 300 + 200 + 200 = 700 ms
  // together.
  auto start = std::chrono::steady_clock::now();
  auto stalled = analyze_image_bytes(jpeg(), false);
  ASSERT_FALSE(stalled.has_value());
  expect_failure(stalled.error(), "failed waiting for apple-vision", "timed out after 300 ms");
  auto caps = probe_capabilities();
  ASSERT_FALSE(caps.has_value());
  expect_failure(caps.error(), "failed to run kavrano-apple-vision --capabilities",
                 "timed out after 200 ms");
  auto cameras = probe_native_cameras();
  ASSERT_FALSE(cameras.has_value());
  expect_failure(cameras.error(), "failed to run kavrano-apple-vision --cameras",
                 "timed out after 200 ms");
  // The stalled helpers would hold the calls for 10 minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  // After a timeout the call must have ended and reaped its helper; one left running or as a
  // zombie would show up here.
  expect_no_children();

  // A helper file that cannot be executed (even by root: no execute bit).
  const fs::path not_executable = dir_ / "kavrano-apple-vision";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before its mode is changed and it is run.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  use_helper(not_executable);
  auto spawn = analyze_image_bytes(jpeg(), false);
  ASSERT_FALSE(spawn.has_value());
  expect_failure(spawn.error(), "failed to spawn kavrano-apple-vision",
                 "Permission denied (os error 13)");
}

TEST_F(OneShot, CapturedOutputIsBoundedAndStderrEntersTheMessageWhole) {
  const std::string prefix = "apple-vision returned invalid JSON (stderr: ";
  // 70,000 bytes are sent against a cap of 64 << 10 = 65,536, so 4,464 are dropped. Overlong
  // stderr is cut without an error of its own; the run fails here because nothing was printed on
  // stdout.
  script_step("analyze", {{"misbehave", "exit-now"}, {"stderr", std::string(70'000, 'e')}});
  auto chatty = analyze_image_bytes(jpeg(), false);
  ASSERT_FALSE(chatty.has_value());
  EXPECT_EQ(chatty.error().message(), prefix + std::string(64 << 10, 'e') + ")");

  // A valid object padded past the cap is not read as if it were whole.
  script_step("analyze",
              {{"text", analysis_reply().dump() + std::string((1 << 20) + 10, ' ') + "\n"}});
  // Spaces after a JSON object are legal, so only the cap can reject this output. The padding
  // alone is 1,048,586 bytes, ten over the limit of 1,048,576. Unlike stderr, stdout over its cap
  // fails the run, because a cut object could be mistaken for a complete one.
  auto flood = analyze_image_bytes(jpeg(), false);
  ASSERT_FALSE(flood.has_value());
  expect_failure(flood.error(), prefix + ")", "output longer than 1048576 bytes");

  const fs::path script = dir_ / "helper.sh";
  // The shell's printf turns \377 into the single byte 0xFF, which is not valid UTF-8. The message
  // must hold the replacement character U+FFFD in its place, the bytes EF BF BD expected below, so
  // that it stays valid text.
  std::ofstream(script) << "#!/bin/sh\nprintf 'bad \\377 byte' >&2\n";
  ::chmod(script.c_str(), 0755);
  use_helper(script);
  // No input, so the script's unread pipe cannot fail the write.
  auto bad_bytes = analyze_image_bytes({}, false);
  ASSERT_FALSE(bad_bytes.has_value());
  EXPECT_EQ(bad_bytes.error().message(), prefix + "bad \xEF\xBF\xBD byte)");
}

// The helper's text engine runs on one thread unless the caller said
// otherwise: its spinning workers stall it for seconds on a busy machine.
TEST_F(OneShot, HelperRunsItsTextEngineOnOneThreadUnlessTold) {
  const fs::path script = dir_ / "helper.sh";
  // The script reads all its input first, so that writing the JPEG cannot fail, then returns the
  // OMP_THREAD_LIMIT it was started with as fullText. That makes the child's environment visible
  // in the result.
  std::ofstream(script) << R"sh(#!/bin/sh
cat >/dev/null
printf '{"ok":true,"engine":"e","elapsedMs":1,"imageWidth":1,"imageHeight":1,"textLines":[],"fullText":"%s","objects":[],"barcodes":[]}' "$OMP_THREAD_LIMIT"
)sh";
  ::chmod(script.c_str(), 0755);
  use_helper(script);
  ::unsetenv("OMP_THREAD_LIMIT");
  // With the variable unset in this process, the child must still see 1, so the call adds it for
  // the child.
  auto one = analyze_image_bytes(jpeg(), false);
  ASSERT_TRUE(one.has_value()) << one.error().chain();
  EXPECT_EQ(one->full_text, "1");
  ::setenv("OMP_THREAD_LIMIT", "3", 1);
  // A value already in the caller's environment wins over the default of 1. The variable is unset
  // again before the assertions, because a failing ASSERT returns from the test and would leave it
  // set for later ones.
  auto told = analyze_image_bytes(jpeg(), false);
  ::unsetenv("OMP_THREAD_LIMIT");
  ASSERT_TRUE(told.has_value()) << told.error().chain();
  EXPECT_EQ(told->full_text, "3");
}

TEST_F(OneShot, CapabilitiesProbeReadsAllNineKeysAndIgnoresTheExitStatus) {
  // Holds the nine keys the probe reads plus "future", which it must skip.
  Json caps = {{"available", true},
               {"osVersion", "Test OS"},
               {"ocrLanguages", Json::array({"en-US"})},
               {"supportsVietnameseOcr", false},
               {"vietnameseOcrCode", ""},
               {"objectClassifierLabels", 1303},
               {"vietnameseVoices", Json::array()},
               {"speechLocales", Json::array({"en-US"})},
               {"detectors", Json::array({"d"})},
               {"future", {{"a", 1}}}};
  auto with = [&](const char* key, const Json& value) {
    Json c = caps;
    c[key] = value;
    return c;
  };
  Json no_detectors = caps;
  no_detectors.erase("detectors");
  // labels is compared only when reads is true. The 2^63 case is one more than a signed 64-bit
  // integer can hold, so the count has to be read as unsigned; fractions and negative numbers are
  // rejected rather than converted.
  struct Case {
    const char* what;
    Json reply;
    bool reads;
    std::uint64_t labels = 1303;
  } cases[] = {
      {"valid, exit 1", caps, true},
      {"labels 2^63", with("objectClassifierLabels", std::uint64_t{1} << 63), true,
       std::uint64_t{1} << 63},
      {"no detectors", no_detectors, false},
      {"labels 1303.5", with("objectClassifierLabels", 1303.5), false},
      {"labels -1", with("objectClassifierLabels", -1), false},
      {"osVersion null", with("osVersion", nullptr), false},
      {"a language that is a number", with("ocrLanguages", Json::array({1})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case exits with 1, including those that must read, so the printed object alone decides
    // the outcome.
    script_step("capabilities", {{"reply", c.reply}, {"exitCode", 1}, {"stderr", "boom\n"}});
    auto read = probe_capabilities();
    if (c.reads) {
      ASSERT_TRUE(read.has_value()) << read.error().chain();
      EXPECT_TRUE(read->available);
      EXPECT_EQ(read->os_version, "Test OS");
      EXPECT_EQ(read->object_classifier_labels, c.labels);
      EXPECT_EQ(read->detectors, std::vector<std::string>{"d"});
    } else {
      ASSERT_FALSE(read.has_value());
      // The helper's stderr goes into this message untrimmed, with its line feed.
      EXPECT_EQ(read.error().message(), "invalid JSON from apple-vision helper: boom\n");
      EXPECT_FALSE(read.error().root_message().empty());
    }
  }
  // One logged run per case shows that each probe starts a helper again instead of reusing an
  // earlier answer, and that a failed read is not retried.
  EXPECT_EQ(logged("args --capabilities"), std::size(cases));
}

// Unlike the capabilities probe, this one treats a non-zero exit as a failure even when the
// printed object is valid.
TEST_F(OneShot, CameraProbeNeedsACleanExitAndOkTrue) {
  Json camera = {{"uniqueId", "cam-1"},
                 {"localizedName", "Desk camera"},
                 {"manufacturer", "Maker"},
                 {"modelId", "M1"},
                 {"deviceType", "external"},
                 {"position", "unspecified"},
                 {"supportsContinuousAutoFocus", true},
                 {"supportsAutoFocus", true},
                 {"supportsLockedFocus", false},
                 {"hasTorch", false},
                 {"isConnected", true},
                 {"maxWidth", 1920},
                 {"maxHeight", 1080},
                 {"maxFps", 30}};
  // Wraps the altered camera in a complete ok reply, so the changed key is the only thing that can
  // be rejected.
  auto with = [&](const char* key, const Json& value) {
    Json c = camera;
    c[key] = value;
    return Json{{"ok", true}, {"cameras", Json::array({c})}};
  };
  Json no_torch = camera;
  no_torch.erase("hasTorch");
  const std::string invalid = "invalid JSON from apple-vision --cameras: boom";
  // An empty message means the reply must be read and give the stated number of cameras. A missing
  // cameras key counts as an empty list but null is invalid, and a camera listed twice is kept
  // twice. The size cases mark the signed 32-bit range: 3,000,000,000 is above its maximum of
  // 2,147,483,647 and -2,147,483,649 is one below its minimum.
  struct Case {
    const char* what;
    Json step;
    std::size_t cameras;  // when read
    std::string message;  // the failure, otherwise
  } cases[] = {
      {"ok alone", {{"text", "{\"ok\":true}\n"}}, 0, ""},
      {"the same camera twice",
       {{"reply", {{"ok", true}, {"cameras", Json::array({camera, camera})}}}},
       2,
       ""},
      {"exit 2 after a valid object",
       {{"reply", {{"ok", true}, {"cameras", Json::array({camera})}}}, {"exitCode", 2}},
       0,
       "kavrano-apple-vision --cameras exited with exit status: 2: boom"},
      {"cameras null", {{"reply", {{"ok", true}, {"cameras", nullptr}}}}, 0, invalid},
      {"no ok", {{"reply", {{"cameras", Json::array()}}}}, 0, invalid},
      {"ok false",
       {{"reply", {{"ok", false}, {"cameras", Json::array({camera})}}}},
       0,
       "apple-vision --cameras returned ok=false"},
      {"maxWidth 3000000000", {{"reply", with("maxWidth", 3000000000LL)}}, 0, invalid},
      {"maxWidth 1920.5", {{"reply", with("maxWidth", 1920.5)}}, 0, invalid},
      {"maxHeight -2147483649", {{"reply", with("maxHeight", -2147483649LL)}}, 0, invalid},
      {"no hasTorch",
       {{"reply", {{"ok", true}, {"cameras", Json::array({no_torch})}}}},
       0,
       invalid},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.step["stderr"] = "boom";
    script_step("cameras", c.step);
    auto read = probe_native_cameras();
    if (c.message.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().chain();
      ASSERT_EQ(read->size(), c.cameras);
      // Runs zero times for the "ok alone" case, where the size check above is the whole test.
      for (const auto& cam : *read) {
        EXPECT_EQ(cam.unique_id, "cam-1");
        EXPECT_EQ(cam.max_width, 1920);
        EXPECT_EQ(cam.max_fps, 30.0);
        EXPECT_TRUE(cam.supports_continuous_auto_focus && cam.is_connected && !cam.has_torch);
      }
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.message);
      // Only the reader's faults carry a cause.
      EXPECT_EQ(read.error().contexts().empty(), c.message != invalid);
    }
  }
}

// Lets the scripted helpers that wait for it answer, also when a test stops early.
struct Release {
  fs::path file;
  // Opening the stream creates the file, and its existence is what the helpers wait for; the
  // content does not matter.
  ~Release() { std::ofstream(file) << ""; }
};

// A refusal has its own error, which is_one_shot_busy tells apart from a failed run, so a caller
// can treat the two differently.
void expect_busy(const sorvik::Result<AppleVisionResult>& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is_one_shot_busy(result.error()));
  EXPECT_EQ(result.error().message(), kOneShotBusyMessage);
}

TEST_F(OneShot, TheLineRunsAFewAtOnceLetsABoundedNumberWaitAndRefusesTheRest) {
  // Three callers fill this line exactly: two run and one waits. The long wait keeps the waiting
  // caller from being refused while the test is still checking.
  set_one_shot_line_for_test(OneShotLineLimits{.running = 2, .waiting = 1, .wait = kPatience});
  const fs::path release = dir_ / "release";
  script_step("analyze", {{"waitForFile", release.string()}, {"reply", analysis_reply()}});
  // Sized up front because each thread writes through a reference to its own element, which a
  // growing vector would invalidate. It is declared outside the block so that it outlives the
  // threads.
  std::vector<sorvik::Result<AppleVisionResult>> results(3, sorvik::fail("not run"));
  {
    // The order of these two declarations matters. Locals are destroyed in reverse, so released
    // creates the file first and the threads are joined after that. The other way round, the joins
    // would wait for helpers that are themselves waiting for the file. This also holds when the
    // ASSERT below leaves the block early.
    std::vector<std::jthread> callers;
    Release released{release};
    for (auto& result : results)
      callers.emplace_back([&result] { result = analyze_image_bytes(jpeg(), false); });
    // The counts show that the line is full, and the log that both running helpers have really
    // started; only then is the fourth call certain to find no room.
    ASSERT_TRUE(sorvik::test_support::eventually([&] {
      const OneShotLineCounts now = one_shot_line_counts_for_test();
      return now.running == 2 && now.waiting == 1 && logged("start analyze") == 2;
    }));
    // The line is full: refused at once, no helper started.
    expect_busy(analyze_image_bytes(jpeg(), true));
    EXPECT_EQ(logged("start analyze"), 2u);
  }
  // The one that waited ran once a place was free.
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_TRUE(result->ok);
  }
  // Three starts for four calls: the refused one added none.
  EXPECT_EQ(logged("start analyze"), 3u);
  const OneShotLineCounts after = one_shot_line_counts_for_test();
  EXPECT_EQ(after.running + after.waiting, 0u);
  expect_no_children();
}

TEST_F(OneShot, TheLinesPlaceIsFreeOnceTheHelperHasAnswered) {
  // With one place and no waiting, a place held longer than the helper's run would turn the next
  // caller away at once.
  set_one_shot_line_for_test(OneShotLineLimits{.running = 1, .waiting = 0, .wait = 0ms});
  Json reply = analysis_reply();
  // A raw hand is what makes the call decode the image for scoring, and so need the decode budget
  // held below.
  reply["rawHands"] = Json::array({raw_hand("right", 0.45)});
  script_step("analyze", {{"reply", reply}});
  // A frame of its own, so its grey is not already decoded.
  const std::vector<std::uint8_t> grey(97u * 61, 90);
  auto frame = sorvik_image::encode_jpeg(grey, 97, 61, sorvik_image::PixelLayout::gray, 80);
  ASSERT_TRUE(frame);
  sorvik_image::DecodeBudget& budget = sorvik_image::decode_budget();
  // Held here, so the caller's thread waits for room.
  sorvik::test_support::HeldDecodeBudget full(budget);
  ASSERT_TRUE(full.holds_all());
  sorvik::Result<AppleVisionResult> result = sorvik::fail("not run");
  std::jthread caller([&] { result = analyze_image_bytes(*frame, false); });
  // Scoring the hands waits for the budget; the next analysis need not.
  ASSERT_TRUE(sorvik::test_support::eventually([&] { return budget.waiting() == 1; }));
  // The call has not returned yet, but its helper has finished and its place is free, so slow
  // scoring does not keep other analyses out.
  EXPECT_EQ(one_shot_line_counts_for_test().running, 0u);
  // Has to come before the join: the caller's thread cannot finish while the budget is held here.
  full.let_go();
  caller.join();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_EQ(result->hands.size(), 1u);
}

TEST_F(OneShot, AWaitThatRunsOutIsRefusedAndNoFailedRunKeepsItsPlace) {
  // The 50 ms wait is short enough to run out while the first helper is held open by the missing
  // release file.
  set_one_shot_line_for_test(OneShotLineLimits{.running = 1, .waiting = 1, .wait = 50ms});
  const fs::path release = dir_ / "release";
  script_step("analyze", {{"waitForFile", release.string()}, {"reply", analysis_reply()}});
  sorvik::Result<AppleVisionResult> first = sorvik::fail("not run");
  {
    std::jthread caller([&first] { first = analyze_image_bytes(jpeg(), false); });
    // Declared after the thread so that it is destroyed first and lets the helper answer before
    // the join.
    Release released{release};
    // Waiting for the helper's start line makes sure the first call holds the only place before
    // the second one asks for it.
    ASSERT_TRUE(sorvik::test_support::eventually([&] { return logged("start analyze") == 1; }));
    // The only place stays taken until the release, so the wait runs out.
    expect_busy(analyze_image_bytes(jpeg(), false));
    // A caller whose wait ran out must also leave the waiting count, or it would use up the single
    // waiting slot for good.
    EXPECT_EQ(one_shot_line_counts_for_test().waiting, 0u);
  }
  ASSERT_TRUE(first.has_value()) << first.error().chain();

  // No room to wait: a place kept by any failed run would refuse the next call.
  set_one_shot_line_for_test(OneShotLineLimits{.running = 1, .waiting = 0, .wait = 0ms});
  // Three kinds of failure follow in turn: no output, a timeout and a failed spawn. Each expects
  // its own message, so a place kept by the one before would show up as the busy message instead.
  script_step("analyze", {{"misbehave", "exit-now"}});
  auto died = analyze_image_bytes(jpeg(), false);
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().message(), "apple-vision returned invalid JSON (stderr: )");

  set_one_shot_time_limits_for_test(300ms, 200ms);
  script_step("analyze", {{"misbehave", "stall"}});
  auto stalled = analyze_image_bytes(jpeg(), false);
  ASSERT_FALSE(stalled.has_value());
  expect_failure(stalled.error(), "failed waiting for apple-vision", "timed out after 300 ms");
  // Back to the long limits, so that the healthy run at the end is not cut off at 300 ms.
  set_one_shot_time_limits_for_test(kPatience, kPatience);

  const fs::path not_executable = dir_ / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  use_helper(not_executable);
  auto spawn = analyze_image_bytes(jpeg(), false);
  ASSERT_FALSE(spawn.has_value());
  EXPECT_EQ(spawn.error().message(), "failed to spawn kavrano-apple-vision");

  // The healthy run covers the last failure: had the failed spawn kept the only place, this call
  // would be refused.
  use_helper(KAV_FAKE_HELPER_BINARY);
  script_step("analyze", {{"reply", analysis_reply()}});
  auto healthy = analyze_image_bytes(jpeg(), false);
  ASSERT_TRUE(healthy.has_value()) << healthy.error().chain();
  EXPECT_EQ(one_shot_line_counts_for_test().running, 0u);
  expect_no_children();
}

TEST_F(OneShot, RealHelperAnswersTheProbeAndReadsAFixtureImage) {
  use_helper(KAV_HELPER_BINARY);
  // Replaces the fixture's limits with longer-lived ones meant for loading models; TearDown puts
  // the usual values back.
  set_one_shot_time_limits_for_test(sorvik::test_support::kModelLoadPatience,
                                    sorvik::test_support::kModelLoadPatience);
  auto caps = probe_capabilities();
  ASSERT_TRUE(caps.has_value()) << caps.error().chain();
  EXPECT_TRUE(caps->available);
  EXPECT_EQ(caps->detectors.size(), 6u);

  // The checks ask for some text lines and a non-zero width rather than exact words, so they do
  // not depend on how well the engine reads the picture.
  auto result =
      analyze_image_bytes(read_bytes(fs::path(KAV_FIXTURE_DIR) / "printed_text.png"), false);
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_TRUE(result->ok);
  EXPECT_FALSE(result->error.has_value());
  EXPECT_GT(result->image_width, 0u);
  EXPECT_FALSE(result->text_lines.empty());
}

}  // namespace
}  // namespace sorvik_apple_vision
