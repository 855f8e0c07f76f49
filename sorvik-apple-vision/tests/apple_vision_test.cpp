/*
 * Drives the hand and presence calls through a scripted helper process, then checks the results,
 * the helper's log and the pid that served them. A daemon reads its script as it starts, so a test
 * writes the script before the call that starts one, and afterwards counts "start" and "frame"
 * lines in the log. Reply limit, scorer, daemon count and waiting room are shared by the whole
 * process, so a test puts back whatever the fixture does not reset. The queueing tests hold a
 * daemon's answer with a release file while other calls pile up. The last two tests call the
 * scorer directly, with no helper.
 */
#include "sorvik_apple_vision/apple_vision.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"
#include "recorded_lending.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/threads.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"

namespace sorvik_apple_vision {
namespace {

using namespace test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvik::Json;

TEST_F(AppleVisionBridge, ScriptedHandsComeBackScoredAgainstTheFramePixels) {
  const Json hands = Json::array({raw_hand("right", 0.45), raw_hand("left", 0.2)});
  Json hand_reply = {{"ok", true}, {"elapsedMs", 2.0}, {"rawHands", hands}};
  Json refused_reply = {{"ok", false}, {"elapsedMs", 2.0}};
  Json face = {{"bbox", {{"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.4}}}, {"confidence", 0.7}};
  Json presence_reply = {{"ok", true},
                         {"elapsedMs", 3.0},
                         {"imageWidth", 640},
                         {"imageHeight", 480},
                         {"rawFaces", Json::array({face})},
                         {"rawHands", Json::array({raw_hand("left", 0.3)})}};
  Json script = Json::object();
  // The steps are played in order by one daemon: the first hand call gets the scored reply, the
  // second the refusal.
  script["handDaemon"] = Json::array({Json{{"reply", hand_reply}}, Json{{"reply", refused_reply}}});
  script["presenceDaemon"] = Json::array({Json{{"reply", presence_reply}}});
  write_script(script);
  auto grey = sorvik_image::decode_gray(jpeg());
  ASSERT_TRUE(grey.has_value());
  auto expected = score_with(as_raw_hands(hands), *grey);
  // If scoring with and without pixels gave the same result, the comparison further down would
  // pass even when the bridge never used the image.
  ASSERT_NE(expected, score_with(as_raw_hands(hands), {})) << "the fixture hand must see pixels";

  auto scored = track_hands_fast(jpeg());
  ASSERT_TRUE(scored.has_value()) << scored.error().chain();
  EXPECT_TRUE(scored->ok);
  EXPECT_EQ(scored->hands, expected);
  EXPECT_GE(scored->elapsed_ms, 2.0);

  // ok false passes through with no hands and no error, on the same daemon.
  auto refused = track_hands_fast(jpeg());
  ASSERT_TRUE(refused.has_value()) << refused.error().chain();
  EXPECT_FALSE(refused->ok);
  EXPECT_TRUE(refused->hands.empty());
  // Still one start after two calls: a reply with ok false counts as an answer, not as a daemon
  // failure that would call for a replacement.
  EXPECT_EQ(logged("start handDaemon"), 1u);

  auto presence = track_presence_fast(jpeg());
  ASSERT_TRUE(presence.has_value()) << presence.error().chain();
  EXPECT_TRUE(presence->ok);
  EXPECT_EQ(presence->image_width, 640u);
  EXPECT_EQ(presence->image_height, 480u);
  ASSERT_EQ(presence->raw_faces.size(), 1u);
  EXPECT_DOUBLE_EQ(presence->raw_faces[0].confidence, 0.7);
  EXPECT_EQ(presence->raw_hands, as_raw_hands(Json::array({raw_hand("left", 0.3)})));
  EXPECT_EQ(presence->hands, score_with(presence->raw_hands, *grey));
  // The logged byte count ties the frame the daemon received to the JPEG passed in.
  EXPECT_EQ(logged("frame presenceDaemon " + std::to_string(jpeg().size())), 1u);

  // A helper that died must not take the engine with it on the next write.
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE, which the caller can turn
  // into an error, instead of ending the process.
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
}

TEST_F(AppleVisionBridge, NoHelperOrAnEmptyFrameStartsNothing) {
  // An ASSERT inside this lambda leaves only the lambda, so the second case still runs when the
  // first one fails.
  auto check_nothing_started = [&](const char* what, ImageBytes frame) {
    SCOPED_TRACE(what);
    auto hands = track_hands_fast(frame);
    ASSERT_TRUE(hands.has_value());
    EXPECT_FALSE(hands->ok);
    EXPECT_EQ(hands->elapsed_ms, 0);
    EXPECT_TRUE(hands->hands.empty());
    auto presence = track_presence_fast(frame);
    ASSERT_TRUE(presence.has_value());
    EXPECT_FALSE(presence->ok);
    EXPECT_EQ(presence->elapsed_ms, 0);
    EXPECT_EQ(presence->image_width + presence->image_height, 0u);
    EXPECT_TRUE(presence->raw_faces.empty() && presence->raw_hands.empty() &&
                presence->hands.empty());
    EXPECT_FALSE(hand_daemon_pid_for_test() || presence_daemon_pid_for_test());
    // The fixture starts each test with an empty folder and a started fake helper logs there, so a
    // missing log means that none ran.
    EXPECT_FALSE(fs::exists(dir_ / "log.txt"));
  };
  check_nothing_started("empty frame", {});
  ::unsetenv("SORVIK_APPLE_VISION_BIN");
  check_nothing_started("no helper", jpeg());
}

TEST_F(AppleVisionBridge, HelperPathComesFromTheTrimmedVariableThenTheFallbacks) {
  // The fallbacks have an order: the helper beside the engine is preferred to the one in the build
  // folder.
  const fs::path beside = dir_ / "engine" / "kavrano-apple-vision";
  const fs::path built = dir_ / "build" / "kavrano-apple-vision";
  const fs::path link = dir_ / "link";
  const fs::path dangling = dir_ / "dangling";
  for (const auto& p : {beside, built}) {
    fs::create_directories(p.parent_path());
    // These files are created without an execute bit, yet they are expected to resolve. Finding
    // the helper does not test whether it can be run; that shows only when it is spawned.
    std::ofstream(p) << "#!/bin/sh\n";
  }
  fs::create_symlink(KAV_FAKE_HELPER_BINARY, link);
  // The link's target does not exist, so a check that follows links finds nothing there and the
  // search moves on to the next candidate.
  fs::create_symlink(dir_ / "nowhere", dangling);
  const std::string fake = KAV_FAKE_HELPER_BINARY;

  struct Case {
    std::optional<std::string> env;
    bool with_beside;
    std::optional<fs::path> expected;
  };
  // The variable wins when it names a usable file, and the path comes back as given: the symlink
  // case expects the link itself, not its target. A blank or unusable value behaves as if the
  // variable were unset.
  const Case cases[] = {
      {" \t" + fake + "\n\xc2\xa0", true, fake},  // ASCII and Unicode blanks around it
      {link.string(), true, link},
      {dir_.string(), true, beside},  // a folder is passed over
      {dangling.string(), true, beside},
      {"\xff" + fake, true, beside},  // not UTF-8
      {"   ", true, beside},
      {std::nullopt, false, built},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("SORVIK_APPLE_VISION_BIN", c.env->c_str(), 1);
    } else {
      ::unsetenv("SORVIK_APPLE_VISION_BIN");
    }
    // The build path is on offer in every case, so a case that expects the one beside the engine
    // also proves the order of the two.
    set_helper_fallbacks_for_test(c.with_beside ? std::optional(beside) : std::nullopt, built);
    EXPECT_EQ(resolve_helper_bin(), c.expected) << c.env.value_or("(unset)");
  }
  set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
  EXPECT_EQ(resolve_helper_bin(), std::nullopt);
}

struct Misbehaviour {
  bool presence;
  // The single script entry that the daemon under test plays for its first frame.
  Json step;
  std::string error;  // empty: the JSON reader's message, whatever it is
};

// The daemon that replaces the failed one reads the same script from its start, so it plays the
// same bad step for the same frame. That is why one failing call leaves two starts and two frames
// in the log, and why the error of the second attempt is the one returned.
TEST_F(AppleVisionBridge, AFailingDaemonIsReplacedOnceThenTheErrorComesBack) {
  // The line holds 1,048,576 characters, and the newline added below takes the reply to 1,048,577
  // bytes, past the limit of 1 MiB.
  const std::string long_line(std::size_t{1} << 20, 'x');
  const Misbehaviour cases[] = {
      {false, Json{{"misbehave", "exit-now"}}, "hand-daemon ended: exit status: 0"},
      {false, Json{{"misbehave", "garbage"}}, ""},
      {false, Json{{"misbehave", "two-objects"}}, ""},
      {false, Json{{"misbehave", "stall"}}, "hand-daemon timed out"},
      {false, Json{{"misbehave", "partial"}}, "hand-daemon timed out"},
      {false, Json{{"text", long_line + "\n"}}, "hand-daemon reply longer than 1 MiB"},
      {false, Json{{"text", "{\"ok\":true,\"elapsedMs\":1}\n{\"ok\":true,\"elapsedMs\":2}\n"}},
       "hand-daemon sent more than one reply line"},
      {true, Json{{"misbehave", "exit-now"}}, "presence-daemon ended: exit status: 0"},
      {true, Json{{"misbehave", "stall"}}, "presence-daemon timed out"},
  };
  for (const auto& c : cases) {
    const std::string mode = c.presence ? "presenceDaemon" : "handDaemon";
    SCOPED_TRACE(mode + " " + c.step.dump().substr(0, 40));
    // Only the stalls wait for the limit, which still lets a fresh daemon
    // start and read the frame on a loaded machine (300 ms did not under the
    // sanitizers); the others get room to answer (a megabyte line, say).
    set_daemon_reply_timeout_for_test(c.error.ends_with("timed out") ? 10s : kPatience);
    // A daemon left from the previous case would still follow its old script, and old log lines
    // would add to the counts, so both go before the new script is written.
    drop_daemons_for_test();
    fs::remove(dir_ / "log.txt");
    Json script = Json::object();
    script[mode] = Json::array({c.step});
    write_script(script);
    // Hand and presence calls return different result types; reducing both to a Status lets the
    // checks below serve either kind.
    auto call = [&]() -> sorvik::Status {
      if (c.presence) {
        auto r = track_presence_fast(jpeg());
        if (!r) return std::unexpected(r.error());
        EXPECT_TRUE(r->ok);
      } else {
        auto r = track_hands_fast(jpeg());
        if (!r) return std::unexpected(r.error());
        EXPECT_TRUE(r->ok);
      }
      return {};
    };

    auto failed = call();
    ASSERT_FALSE(failed.has_value());
    // The parser words its own message, so these cases look only for the part that marks it as a
    // parse or syntax failure.
    if (c.error.empty()) {
      EXPECT_TRUE(failed.error().message().find("parse error") != std::string::npos ||
                  failed.error().message().find("syntax error") != std::string::npos)
          << failed.error().message();
    } else {
      EXPECT_EQ(failed.error().message(), c.error);
    }
    EXPECT_EQ(logged("start " + mode), 2u);
    EXPECT_EQ(logged("frame " + mode + " " + std::to_string(jpeg().size())), 2u);

    // Replaces the bad step for the daemon that the next call starts. Its success shows that a
    // failed call leaves nothing behind to spoil later ones.
    write_script(Json::object());
    // The replacement daemon has to start before it answers.
    set_daemon_reply_timeout_for_test(kPatience);
    auto next = call();
    EXPECT_TRUE(next.has_value()) << next.error().chain();
  }
}

TEST_F(AppleVisionBridge, ADaemonKilledFromOutsideIsReplacedForTheSameFrame) {
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  auto first = hand_daemon_pid_for_test();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);

  auto served = track_hands_fast(jpeg());
  ASSERT_TRUE(served.has_value()) << served.error().chain();
  EXPECT_TRUE(served->ok);
  auto second = hand_daemon_pid_for_test();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // A result of -1 means that the pid is no longer a child of this process. A zombie would return
  // its own pid here, and a running child would return 0.
  EXPECT_EQ(::waitpid(*first, nullptr, WNOHANG), -1) << "the killed daemon was reaped";
  EXPECT_EQ(logged("start handDaemon"), 2u);
}

TEST_F(AppleVisionBridge, AHelperThatCannotStartLeavesTheDeadDaemonForTheNextCall) {
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  auto first = hand_daemon_pid_for_test();
  ASSERT_TRUE(first);
  const fs::path not_executable = dir_ / "kavrano-apple-vision";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);  // exec needs an x bit, even for root
  // The helper is switched before the kill, so a replacement started at any moment after the death
  // meets the file that cannot be executed.
  use_helper(not_executable);
  ::kill(*first, SIGKILL);

  auto failed = track_hands_fast(jpeg());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "spawn persistent apple-vision --hand-daemon");
  EXPECT_NE(failed.error().chain().find("Permission denied"), std::string::npos)
      << failed.error().chain();
  // The old pid is still reported: a dead daemon keeps its place until a replacement has really
  // started, which leaves the next call something to replace.
  EXPECT_EQ(hand_daemon_pid_for_test(), first);

  use_helper(KAV_FAKE_HELPER_BINARY);
  auto served = track_hands_fast(jpeg());
  ASSERT_TRUE(served.has_value()) << served.error().chain();
  EXPECT_NE(hand_daemon_pid_for_test(), first);
}

// Scoring runs after the daemon's turn, on a reply already read whole, so a
// scorer that throws leaves the daemon in step for the next frame.
TEST_F(AppleVisionBridge, AScorerThatThrowsLeavesItsDaemonServing) {
  // The first call takes the counter from 1 to 0 and throws, since fetch_sub returns the old value
  // 1. The second call gets 0 back and scores normally.
  std::atomic<int> faults{1};
  // The scorer refers to a local of this test, so no frame may be scored after the test body ends;
  // TearDown then clears it.
  set_hand_scorer_for_test([&](const std::vector<sorvik_cv::RawHandPose>& hands, ImageBytes image) {
    if (faults.fetch_sub(1) > 0) throw std::runtime_error("scorer fault");
    return score_raw_hands_with_cv(hands, image);
  });
  EXPECT_THROW((void)track_hands_fast(jpeg()), std::runtime_error);
  const auto pid = hand_daemon_pid_for_test();
  ASSERT_TRUE(pid);

  auto served = track_hands_fast(jpeg());
  ASSERT_TRUE(served.has_value()) << served.error().chain();
  EXPECT_TRUE(served->ok);
  // The same pid and a single start show that the exception passed through the call without
  // costing the daemon its place.
  EXPECT_EQ(hand_daemon_pid_for_test(), pid);
  EXPECT_EQ(logged("start handDaemon"), 1u);
}

TEST_F(AppleVisionBridge, AFrameLendsItsCoreWhileItsDaemonComputesAndHasItBackForTheScoring) {
  write_script({{"handDaemon",
                 Json::array({Json{{"reply",
                                    {{"ok", true},
                                     {"elapsedMs", 1.0},
                                     {"rawHands", Json::array({raw_hand("right", 0.45)})}}}}})},
                {"presenceDaemon", {{"delayMs", 0}}}});
  const std::vector<std::string> exchanged{"lend", "back"};
  {
    RecordedLending lending;
    // The hooks point to a local object, so they are cleared straight after the call and before
    // any ASSERT, which could otherwise return with them still set.
    sorvik::set_thread_wait_hooks(&lending);
    auto presence = track_presence_fast(jpeg(), "lesson-a");
    sorvik::set_thread_wait_hooks(nullptr);
    ASSERT_TRUE(presence.has_value()) << presence.error().chain();
    EXPECT_EQ(lending.events(), exchanged);
  }
  RecordedLending lending;
  std::vector<std::string> at_scoring;
  set_hand_scorer_for_test([&](const std::vector<sorvik_cv::RawHandPose>& hands, ImageBytes image) {
    // The copy is taken as scoring begins. It must already hold both events, because scoring needs
    // the core that was lent out during the wait for the daemon.
    at_scoring = lending.events();
    return score_raw_hands_with_cv(hands, image);
  });
  sorvik::set_thread_wait_hooks(&lending);
  auto scored = track_hands_fast(jpeg());
  sorvik::set_thread_wait_hooks(nullptr);
  ASSERT_TRUE(scored.has_value()) << scored.error().chain();
  ASSERT_EQ(scored->hands.size(), 1u);
  // Its daemon free, the frame lends only while the daemon computes.
  EXPECT_EQ(at_scoring, exchanged);
  // Comparing again after the call shows that neither scoring nor the return lent the core a
  // second time.
  EXPECT_EQ(lending.events(), exchanged);
}

TEST_F(AppleVisionBridge, ElapsedIsTheLargerOfMeasuredAndReported) {
  // The first reply reports far more time than the call can take, so the reported figure wins. The
  // second reports 1 ms after a delay of 60 ms, so the measured one wins.
  write_script(Json::parse(R"({"handDaemon":[{"reply":{"ok":true,"elapsedMs":99999.4}},
                                             {"delayMs":60,"reply":{"ok":true,"elapsedMs":1.0}}]})"));
  auto reported = track_hands_fast(jpeg());
  ASSERT_TRUE(reported.has_value()) << reported.error().chain();
  EXPECT_EQ(reported->elapsed_ms, 99999.4);

  auto measured = track_hands_fast(jpeg());
  ASSERT_TRUE(measured.has_value()) << measured.error().chain();
  EXPECT_GE(measured->elapsed_ms, 60);
  // A value with one decimal becomes whole when multiplied by ten. With 60.34 the product would be
  // 603.4 against a rounded 603, and the check would fail.
  EXPECT_EQ(measured->elapsed_ms * 10, std::round(measured->elapsed_ms * 10)) << "one decimal";
}

TEST_F(AppleVisionBridge, HandCallsQueueWhileAPresenceCallRunsBeside) {
  // The hand daemon holds its answers until the presence call is done: a
  // presence call queued behind the hand calls would wait for ever, and the
  // hand calls would then time out.
  const fs::path release = dir_ / "release-hands";
  // Given as one object instead of an array, the hand step applies to both hand frames, so the
  // second is delayed by 400 ms as well. The gap measured below relies on that.
  write_script({{"handDaemon",
                 {{"waitForFile", release.string()},
                  {"delayMs", 400},
                  {"reply", {{"ok", true}, {"elapsedMs", 1.0}}}}},
                {"presenceDaemon", {{"delayMs", 50}}}});
  using Clock = std::chrono::steady_clock;
  Clock::time_point hand_done[2];
  // Each thread writes its own element, and the array is read only after the joins, so no lock is
  // needed.
  bool ok[3] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      ok[i] = track_hands_fast(jpeg()).has_value();
      hand_done[i] = Clock::now();
    });
  // This is an EXPECT because an ASSERT would return while the threads are still joinable, and
  // destroying a joinable std::thread ends the program.
  EXPECT_TRUE(sorvik::test_support::eventually([&] { return logged("frame handDaemon") > 0; }))
      << "no hand frame reached the daemon";
  ok[2] = track_presence_fast(jpeg()).has_value();
  // Written only after the presence call has returned; until this file exists, no hand call can be
  // answered.
  std::ofstream(release).put('\n');
  for (auto& t : threads) t.join();

  EXPECT_TRUE(ok[0] && ok[1] && ok[2]);
  // Either hand call may reach the daemon first, so the gap is taken as an absolute difference.
  auto gap =
      hand_done[0] > hand_done[1] ? hand_done[0] - hand_done[1] : hand_done[1] - hand_done[0];
  EXPECT_GE(gap, 400ms) << "the second hand frame waits for the first reply";
  EXPECT_EQ(logged("start handDaemon"), 1u);
  EXPECT_EQ(logged("frame handDaemon"), 2u);
}

// A grey 64 x 48 frame of its own bytes: no two share a decode.
std::vector<std::uint8_t> own_frame(std::uint8_t shade) {
  const std::vector<std::uint8_t> grey(64 * 48, shade);
  return sorvik_image::encode_jpeg(grey, 64, 48, sorvik_image::PixelLayout::gray, 90)
      .value_or(std::vector<std::uint8_t>{});
}

TEST_F(AppleVisionBridge, FramesWaitingForATurnHoldNoMoreRoomThanTheirShare) {
  // With a single daemon, the frame held by the release file blocks the others, so they have to
  // wait for a turn.
  set_hand_daemon_count_for_test(1);
  const fs::path release = dir_ / "release-hands";
  write_script({{"handDaemon", {{"waitForFile", release.string()}}}});
  // Different shades give different bytes. Frames that shared a decode could share its room, and
  // the sums below would no longer hold.
  const auto answered = own_frame(10), waiting = own_frame(20), refused = own_frame(30);
  // The share is one waiting frame's room.
  auto room = sorvik_image::recent_frames().reserve_gray(refused, sorvik::deadline_in(1s));
  ASSERT_TRUE(room.has_value() && room->bytes() > 0);
  set_waiting_room_cap_for_test(room->bytes());
  // The reservation served only to measure the size. It is given back before the calls start, so
  // that it takes none of the budget they need.
  room = sorvik_image::DecodeBudget::Hold{};

  bool ok[3] = {};
  std::atomic<bool> second_done{false};
  std::optional<sorvik::Error> second_error;
  std::jthread first([&] { ok[0] = track_hands_fast(answered).has_value(); });
  ASSERT_TRUE(sorvik::test_support::eventually([&] { return logged("frame handDaemon") == 1; }));
  // The frame being answered holds its room outside the share.
  std::jthread second([&] {
    auto got = track_hands_fast(waiting, "side-b");
    // The error is stored before the flag is set, and the main thread reads it only after joining.
    if (!got) second_error = got.error();
    second_done = true;
  });
  ASSERT_TRUE(
      sorvik::test_support::eventually([&] { return hand_frames_waiting_for_test() == 1; }));
  // This call returns while the daemon is still held, so the refusal comes at once and not after a
  // wait for the daemon.
  auto past = track_hands_fast(refused, "side-c");
  // A newer frame of the waiting stream takes that frame's place, and so
  // needs no share of its own: the newest still wins.
  std::jthread third([&] { ok[2] = track_hands_fast(own_frame(40), "side-b").has_value(); });
  // The release file is not there yet, so the older frame can end only by being replaced, not by
  // being answered.
  ASSERT_TRUE(sorvik::test_support::eventually([&] { return second_done.load(); }));
  std::ofstream(release).put('\n');
  first.join();
  second.join();
  third.join();
  // The fixture does not reset this cap. It is put back before the ASSERTs, so a failure there
  // cannot carry it into later tests.
  set_waiting_room_cap_for_test(0);

  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().busy()) << past.error().chain();
  EXPECT_EQ(past.error().root_message(), kFramesWaitingBusyMessage);
  ASSERT_TRUE(second_error.has_value());
  EXPECT_TRUE(second_error->superseded()) << second_error->chain();
  EXPECT_TRUE(ok[0] && ok[2]);
  // The two frames are the one being answered and the newer one of "side-b"; the replaced frame
  // never reached the daemon either.
  EXPECT_EQ(logged("frame handDaemon"), 2u) << "the refused frame reached the daemon";
}

// With a share of k rooms: k streams' frames wait, their newer frames take
// their places, then k new streams' frames come. The newer frames hold the
// share the replaced ones held, so the new streams find none.
TEST_F(AppleVisionBridge, NewerFramesTakeOverTheShareOfTheFramesTheyReplace) {
  constexpr std::size_t k = 2;
  set_hand_daemon_count_for_test(1);
  const fs::path release = dir_ / "release-hands";
  write_script({{"handDaemon", {{"waitForFile", release.string()}}}});
  std::uint8_t shade = 0;
  auto next_frame = [&] { return own_frame(shade += 10); };
  std::vector<std::vector<std::uint8_t>> frames;
  // With k = 2 this makes 7 frames, shades 10 to 70: frame 0 is answered first, 1 and 2 wait, 3
  // and 4 replace them, and 5 and 6 come from new streams.
  for (std::size_t i = 0; i < 1 + 3 * k; ++i) frames.push_back(next_frame());
  auto room = sorvik_image::recent_frames().reserve_gray(frames[0], sorvik::deadline_in(1s));
  ASSERT_TRUE(room.has_value() && room->bytes() > 0);
  const std::size_t one_room = room->bytes();
  room = sorvik_image::DecodeBudget::Hold{};
  set_waiting_room_cap_for_test(k * one_room);
  struct Restore {
    ~Restore() { set_waiting_room_cap_for_test(0); }
  } restore;
  auto& budget = sorvik_image::decode_budget();
  // Room already held before the calls is subtracted later, so that only what these frames add is
  // measured.
  const std::size_t held_before = budget.held();

  // Sized before any thread starts: each call writes its own slot, and growing the vector would
  // move the slots under running threads.
  std::vector<std::optional<sorvik::Result<FastHandResult>>> replies(frames.size());
  std::vector<std::jthread> calls;
  std::atomic<std::size_t> done{0};
  auto post = [&](std::size_t i, std::string stream) {
    // The index and stream name are copied because they are parameters of `post`, which returns
    // while the thread is still running.
    calls.emplace_back([&, i, stream] {
      replies[i] = track_hands_fast(frames[i], stream);
      ++done;
    });
  };
  // Declared after the threads, so it is destroyed before them. On an early return the file is
  // written first, and the daemon can answer before the jthreads join; the other way round, the
  // joins would wait on a held daemon.
  struct LetGo {
    fs::path release;
    ~LetGo() { std::ofstream(release).put('\n'); }
  } let_go{release};
  post(0, std::string(kOverheadHandStream));
  ASSERT_TRUE(sorvik::test_support::eventually([&] { return logged("frame handDaemon") == 1; }));
  for (std::size_t i = 0; i < k; ++i) post(1 + i, "side-" + std::to_string(i));
  ASSERT_TRUE(
      sorvik::test_support::eventually([&] { return hand_frames_waiting_for_test() == k; }));
  for (std::size_t i = 0; i < k; ++i) post(1 + k + i, "side-" + std::to_string(i));
  // The daemon is still held, so the k calls that have finished can only be the older frames
  // giving up their places.
  ASSERT_TRUE(sorvik::test_support::eventually([&] { return done == k; }))
      << "the older frames were not superseded";
  for (std::size_t i = 0; i < k; ++i) post(1 + 2 * k + i, "new-" + std::to_string(i));
  // The wait also ends if too many frames are let in, so that mistake shows in the count below
  // instead of as a timeout.
  ASSERT_TRUE(sorvik::test_support::eventually(
      [&] { return done == 2 * k || hand_frames_waiting_for_test() > k; }));
  EXPECT_EQ(hand_frames_waiting_for_test(), k);
  EXPECT_EQ(waiting_room_held_for_test(), k * one_room);
  // Besides the frame being answered, the waiting frames hold no more than the share.
  EXPECT_LE(budget.held() - held_before, (1 + k) * one_room);
  std::ofstream(release).put('\n');
  for (auto& call : calls) call.join();

  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i].has_value());
    const auto& reply = *replies[i];
    // For k = 2, frames 0, 3 and 4 are answered, 1 and 2 are superseded, and 5 and 6 are refused
    // as busy.
    if (i == 0 || (i > k && i <= 2 * k)) {
      EXPECT_TRUE(reply.has_value()) << reply.error().chain();
    } else if (i <= k) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_TRUE(reply.error().superseded()) << reply.error().chain();
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().root_message(), kFramesWaitingBusyMessage);
    }
  }
  EXPECT_EQ(waiting_room_held_for_test(), 0u);
}

TEST_F(AppleVisionBridge, PresenceHandsAreFollowedOnlyWithinTheirOwnStream) {
  // A reply tells how many earlier frames its stream's track had followed.
  Json steps = Json::array();
  // The call returns the larger of measured and reported time, so the steps are 10,000 ms apart to
  // stay above any likely measured time and come back unchanged.
  for (int n = 1; n <= 4; ++n)
    steps.push_back(
        {{"reply",
          {{"ok", true}, {"elapsedMs", n * 10000.0}, {"imageWidth", 640}, {"imageHeight", 480}}}});
  write_script({{"presenceDaemonByTrack", steps}});
  auto followed = [](const sorvik::Result<FastPresenceResult>& reply) {
    EXPECT_TRUE(reply.has_value()) << reply.error().chain();
    // A reply of 20,000 ms gives 20,000 / 10,000 - 1 = 1 followed frame. The -1 for a failed call
    // matches none of the expected counts.
    return reply ? reply->elapsed_ms / 10000 - 1 : -1;
  };
  EXPECT_EQ(followed(track_presence_fast(jpeg(), "lesson:a")), 0);
  EXPECT_EQ(followed(track_presence_fast(jpeg(), "lesson:b")), 0);
  EXPECT_EQ(followed(track_presence_fast(jpeg())), 0) << "a still";
  EXPECT_EQ(followed(track_presence_fast(jpeg(), "lesson:a")), 1);
  // A second still starts again from 0: frames without a stream name do not follow one another.
  EXPECT_EQ(followed(track_presence_fast(jpeg())), 0);
  EXPECT_EQ(followed(track_presence_fast(jpeg(), "lesson:b")), 1);
  EXPECT_EQ(followed(track_presence_fast(jpeg(), "lesson:a")), 2);
  EXPECT_EQ(logged("start presenceDaemon"), 1u);
  EXPECT_EQ(logged("frame presenceDaemon"), 7u);
}

TEST_F(AppleVisionBridge, TheRealHelperHasNoHandModelHere) {
  use_helper(KAV_HELPER_BINARY);
  set_daemon_reply_timeout_for_test(sorvik::test_support::kModelLoadPatience);
  auto hands = track_hands_fast(jpeg());
  ASSERT_TRUE(hands.has_value()) << hands.error().chain();
  // Having no hand model is reported as a successful reply with no hands, not as an error.
  EXPECT_TRUE(hands->ok);
  EXPECT_TRUE(hands->hands.empty());
}

TEST(ScoreRawHands, DecodesOnlyForHandsAndScoresWithoutPixelsWhenItCannot) {
  const std::vector<std::uint8_t> not_an_image = {'n', 'o', 'p', 'e'};
  // With no hands there is nothing to score, so bytes that cannot be decoded cause no error.
  EXPECT_TRUE(score_raw_hands_with_cv({}, not_an_image).value().empty());

  auto hands = as_raw_hands(Json::array({raw_hand("right", 0.45), raw_hand("left", 0.2)}));
  auto grey = sorvik_image::decode_gray(jpeg());
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(score_raw_hands_with_cv(hands, jpeg()).value(), score_with(hands, *grey));
  // A frame that cannot be decoded still gives scores, the same as for an empty image. A decode
  // refused for lack of room is treated differently, as the next test shows.
  EXPECT_EQ(score_raw_hands_with_cv(hands, not_an_image).value(), score_with(hands, {}));
}

TEST(ScoreRawHands, AFrameWithNoRoomInTheDecodeBudgetFailsBusy) {
  auto hands = as_raw_hands(Json::array({raw_hand("right", 0.45)}));
  // This thread holds the whole budget, so the scoring decode on it is
  // refused at once instead of waiting for itself.
  sorvik::test_support::HeldDecodeBudget full;
  ASSERT_TRUE(full.holds_all());
  // A frame no earlier case decoded, so the set of recent frames has none of it.
  const auto frame = sorvik_image::encode_jpeg(std::vector<std::uint8_t>(64 * 48, 90), 64, 48,
                                               sorvik_image::PixelLayout::gray, 80)
                         .value();
  auto refused = score_raw_hands_with_cv(hands, frame);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().busy());
  EXPECT_EQ(refused.error().root_message(), sorvik_image::kDecodeBusyMessage);
  // The same frame is scored once there is room, so a busy refusal is not remembered against it.
  full.let_go();
  EXPECT_TRUE(score_raw_hands_with_cv(hands, frame).has_value());
}

}  // namespace
}  // namespace sorvik_apple_vision
