// The fake helper that the engine's bridge tests drive: scripted replies and
// each kind of misbehaviour, over the real wire.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sorvik_common/json.hpp"
#include "stream_tracks.hpp"
#include "support/pipe_child.hpp"
#include "wire_io.hpp"

namespace {

using kavrano_test::PipeChild;
namespace fs = std::filesystem;

// Gives each test its own directory, named after the process id and the test, so that test
// processes running side by side do not share a script or log.
class FakeHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kav-fake-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string script(const std::string& json) {
    std::string path = (dir_ / "script.json").string();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before a child starts. A second call in the same test overwrites the first script.
    std::ofstream(path) << json;
    return path;
  }
  std::string log_path() const { return (dir_ / "log.txt").string(); }
  // Returns the whole log, or an empty string if the file does not exist. The tests call it after
  // wait(), when the helper has finished writing.
  std::string log() const {
    std::ifstream in(log_path());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// Wraps the bytes as one frame for the daemons without streams. The view passed to the encoder
// borrows the string only for the duration of the call.
std::string frame(const std::string& bytes) {
  return kavrano_vision::encode_frame(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST_F(FakeHelper, WithoutAScriptAnswersLikeAHelperThatSeesNothing) {
  PipeChild caps(KAV_FAKE_HELPER_BINARY, {"--capabilities"});
  caps.close_input();
  auto parsed = sorvik::parse_json_strict(caps.read_all());
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["available"], true);
  EXPECT_EQ((*parsed)["detectors"].size(), 6u);
  EXPECT_EQ(caps.wait(), 0);

  // Without arguments the helper takes one image from standard input up to its end, so closing the
  // input at once amounts to an empty image.
  PipeChild analyze(KAV_FAKE_HELPER_BINARY, {});
  analyze.close_input();
  auto empty = sorvik::parse_json_strict(analyze.read_all());
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["error"], "empty stdin image");

  // Past the frame limit it refuses the input as the real helper does.
  PipeChild oversized(KAV_FAKE_HELPER_BINARY, {});
  // One byte over the limit is the smallest input that must be refused. The refusal is a normal
  // JSON reply with ok false, and the exit status stays 0.
  oversized.write_all(std::string(kavrano_vision::kMaxFrameBytes + 1, '\0'));
  oversized.close_input();
  auto refused = sorvik::parse_json_strict(oversized.read_all());
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["error"], "stdin image exceeds 16000000 bytes");
  EXPECT_EQ(oversized.wait(), 0);

  PipeChild hands(KAV_FAKE_HELPER_BINARY, {"--hand-daemon"});
  // Both frames go out in a single write, so the daemon has to split them itself and answer each
  // with its own line.
  hands.write_all(frame("a") + frame("b"));
  EXPECT_EQ(hands.read_line(), R"({"ok":true,"elapsedMs":0.0,"rawHands":[]})");
  EXPECT_EQ(hands.read_line(), R"({"ok":true,"elapsedMs":0.0,"rawHands":[]})");
}

TEST_F(FakeHelper, DaemonReplaysStepsInOrderThenRepeatsTheLast) {
  // Four steps serve five frames, so the last step answers twice. A "text" step is written as it
  // stands, with its own key order and newline, while a "reply" object is written again with its
  // keys sorted.
  std::string path = script(R"({"handDaemon": [
      {"reply": {"ok": true, "elapsedMs": 35.2, "rawHands": []}},
      {"misbehave": "garbage"},
      {"misbehave": "two-objects"},
      {"text": "{\"ok\":false,\"elapsedMs\":1}\n"}]})");
  PipeChild daemon(KAV_FAKE_HELPER_BINARY, {"--hand-daemon", "--fake-script=" + path},
                   {{"KAVRANO_FAKE_HELPER_LOG", log_path()}});
  daemon.write_all(frame("one") + frame("two") + frame("three") + frame("four") + frame("five"));
  EXPECT_EQ(daemon.read_line(), R"({"elapsedMs":35.2,"ok":true,"rawHands":[]})");
  EXPECT_EQ(daemon.read_line(), "this is not json");
  auto two = daemon.read_line();
  ASSERT_TRUE(two);
  // Two objects on one line are not a single JSON document, so the strict parser must refuse them.
  EXPECT_FALSE(sorvik::parse_json_strict(*two));
  EXPECT_EQ(daemon.read_line(), R"({"ok":false,"elapsedMs":1})");
  EXPECT_EQ(daemon.read_line(), R"({"ok":false,"elapsedMs":1})");
  // Closing the input between frames is the normal way to end a daemon, hence status 0. Waiting
  // for the exit also makes the log complete before it is read.
  daemon.close_input();
  EXPECT_EQ(daemon.wait(), 0);
  // The log gives the payload size of each frame: "three" has 5 bytes, "four" and "five" have 4.
  // The args line leaves out the --fake-script option.
  EXPECT_EQ(log(),
            "start handDaemon\nargs --hand-daemon\nframe handDaemon 3\nframe handDaemon 3\n"
            "frame handDaemon 5\n"
            "frame handDaemon 4\nframe handDaemon 4\n");
}

TEST_F(FakeHelper, MisbehavesOnRequest) {
  struct Case {
    const char* step;
    bool times_out;  // otherwise the output ends
  } cases[] = {
      {R"({"misbehave": "exit-now", "exitCode": 3})", false},
      {R"({"misbehave": "stall"})", true},
      {R"({"misbehave": "partial"})", true},
      {R"({"reply": {"ok": true}, "exitCode": 1})", false},
  };
  for (const Case& c : cases) {
    // Each case becomes the only step of the presence daemon. The script path goes through the
    // environment here, not through the --fake-script option.
    std::string path = script(std::string(R"({"presenceDaemon": [)") + c.step + "]}");
    PipeChild daemon(KAV_FAKE_HELPER_BINARY, {"--presence-daemon"},
                     {{"KAVRANO_FAKE_HELPER_SCRIPT", path}});
    daemon.write_all(frame("image"));
    // A stalled daemon never writes a line, so a short wait shows it; one
    // that ends gets the default wait, which a loaded machine needs to start it.
    auto next_line = [&] {
      return c.times_out ? daemon.read_line(std::chrono::milliseconds(400)) : daemon.read_line();
    };
    auto first = next_line();
    // The case with a reply first answers normally and then exits, so its end of output shows only
    // on a second read.
    if (std::string(c.step).find("reply") != std::string::npos) {
      EXPECT_EQ(first, R"({"ok":true})");
      first = next_line();
    }
    EXPECT_FALSE(first) << c.step;
    // read_line gives nothing both when time runs out and when the output ends; timed_out() tells
    // the two apart. A partial reply counts as a timeout because no whole line arrives and the
    // pipe stays open.
    EXPECT_EQ(daemon.timed_out(), c.times_out) << c.step;
  }
}

TEST_F(FakeHelper, OneShotStepsSetOutputErrorTextAndExitStatus) {
  // A one-shot mode takes a single step object, while a daemon takes an array of steps. One script
  // can hold both, and each run uses the entry for its own mode.
  std::string path =
      script(R"({"cameras": {"reply": {"ok": true, "cameras": []}, "stderr": "boom", "exitCode": 2},
                                "afterLast": "exit", "handDaemon": [{"reply": {"ok": true}}]})");
  PipeChild cameras(KAV_FAKE_HELPER_BINARY, {"--cameras"}, {{"KAVRANO_FAKE_HELPER_SCRIPT", path}});
  cameras.close_input();
  // Only standard output is compared, so the "boom" sent to standard error must not show up here.
  EXPECT_EQ(cameras.read_all(), "{\"cameras\":[],\"ok\":true}\n");
  EXPECT_EQ(cameras.wait(), 2);

  // After its last step an "afterLast": "exit" daemon ends at the next frame.
  PipeChild daemon(KAV_FAKE_HELPER_BINARY, {"--hand-daemon"},
                   {{"KAVRANO_FAKE_HELPER_SCRIPT", path}});
  // The script has one step for two frames: the first gets the reply, and the second makes the
  // daemon exit with status 0 without answering.
  daemon.write_all(frame("1") + frame("2"));
  EXPECT_EQ(daemon.read_line(), R"({"ok":true})");
  EXPECT_FALSE(daemon.read_line());
  EXPECT_FALSE(daemon.timed_out());
  EXPECT_EQ(daemon.wait(), 0);
}

// Like frame(), but the header also carries the stream number, as the daemons started with
// --streams expect.
std::string stream_frame(std::uint32_t stream, const std::string& bytes) {
  return kavrano_vision::encode_stream_frame(
      stream, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST_F(FakeHelper, StreamsDaemonShowsEachStreamItsOwnTrack) {
  std::string path = script(R"({"handDaemonByTrack": [
      {"reply": {"ok": true, "track": 0}}, {"reply": {"ok": true, "track": 1}},
      {"reply": {"ok": true, "track": "more"}}]})");
  PipeChild daemon(KAV_FAKE_HELPER_BINARY,
                   {"--hand-daemon", "--streams", "--threads", "1", "--fake-script=" + path},
                   {{"KAVRANO_FAKE_HELPER_LOG", log_path()}});
  // A track number counts the earlier frames of the same stream, so stream 7 gets 0, 1, 2 and
  // stream 9 gets 0, 1, however they are interleaved. Stream 0 keeps no count: both of its frames
  // are answered as track 0.
  daemon.write_all(stream_frame(7, "a") + stream_frame(9, "bb") + stream_frame(7, "c") +
                   stream_frame(0, "d") + stream_frame(7, "e") + stream_frame(0, "f") +
                   stream_frame(9, "g"));
  for (const char* track : {"0", "0", "1", "0", "\"more\"", "0", "1"})
    EXPECT_EQ(daemon.read_line(), std::string(R"({"ok":true,"track":)") + track + "}");
  // A stream header cut short ends the daemon without a reply.
  daemon.write_all(std::string("\0\0", 2));
  daemon.close_input();
  EXPECT_FALSE(daemon.read_line());
  EXPECT_FALSE(daemon.timed_out());
  EXPECT_EQ(daemon.wait(), 0);
  // The header that was cut short leaves no line, so the log ends with the seventh whole frame.
  EXPECT_EQ(log(),
            "start handDaemon\nargs --hand-daemon --streams --threads 1\n"
            "frame handDaemon 1 stream 7 track 0\nframe handDaemon 2 stream 9 track 0\n"
            "frame handDaemon 1 stream 7 track 1\nframe handDaemon 1 stream 0 track 0\n"
            "frame handDaemon 1 stream 7 track 2\nframe handDaemon 1 stream 0 track 0\n"
            "frame handDaemon 1 stream 9 track 1\n");
}

TEST_F(FakeHelper, StreamsDaemonKeepsTheScriptOrderAndDropsTheOldestOfTooManyTracks) {
  std::string path = script(R"({"afterLast": "exit", "presenceDaemon": [
      {"reply": {"n": 1}}, {"reply": {"n": 2}}]})");
  PipeChild presence(KAV_FAKE_HELPER_BINARY, {"--presence-daemon", "--streams"},
                     {{"KAVRANO_FAKE_HELPER_SCRIPT", path}});
  // A plain "presenceDaemon" list is shared by all streams: stream 3 takes the first step, stream
  // 4 the second, and the next frame of stream 3 finds none left, which ends the daemon.
  presence.write_all(stream_frame(3, "a") + stream_frame(4, "b") + stream_frame(3, "c"));
  EXPECT_EQ(presence.read_line(), R"({"n":1})");
  EXPECT_EQ(presence.read_line(), R"({"n":2})");
  EXPECT_FALSE(presence.read_line());
  EXPECT_EQ(presence.wait(), 0);

  PipeChild hands(KAV_FAKE_HELPER_BINARY, {"--hand-daemon", "--streams"},
                  {{"KAVRANO_FAKE_HELPER_LOG", log_path()}});
  // One stream more than the helper keeps tracks for, so opening streams 1 to this number pushes
  // out stream 1.
  const auto past = static_cast<std::uint32_t>(kavrano_vision::kMaxStreamTracks + 1);
  std::string frames;
  for (std::uint32_t stream = 1; stream <= past; ++stream) frames += stream_frame(stream, "x");
  // The two extra frames probe what was kept: the newest stream goes on at track 1, while stream 1
  // was dropped and starts again at track 0.
  hands.write_all(frames + stream_frame(past, "x") + stream_frame(1, "x"));
  // Reads a reply for every frame, the two probes included, before the input is closed.
  for (std::uint32_t i = 0; i < past + 2; ++i) ASSERT_TRUE(hands.read_line());
  hands.close_input();
  EXPECT_EQ(hands.wait(), 0);
  const std::string text = log();
  EXPECT_TRUE(text.ends_with("stream " + std::to_string(past) +
                             " track 1\nframe handDaemon 1 stream 1 track 0\n"))
      << text;
}

TEST_F(FakeHelper, RefusesThreadCountsTheHelperRefuses) {
  // Covers a count below the range, one above it, and the option without its value. Each must end
  // the helper with status 2 before any frame is sent.
  for (std::vector<std::string> args : {std::vector<std::string>{"--hand-daemon", "--threads", "0"},
                                        {"--presence-daemon", "--threads", "9"},
                                        {"--hand-daemon", "--streams", "--threads"}}) {
    PipeChild daemon(KAV_FAKE_HELPER_BINARY, args);
    daemon.close_input();
    EXPECT_EQ(daemon.wait(), 2) << args.back();
  }
}

}  // namespace
