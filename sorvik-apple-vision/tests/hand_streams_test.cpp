// Hand frames of different camera streams, and stills: a few daemons serve
// every stream, each stream with a track of its own, stills with none; a
// stream that stops is only forgotten, its daemon serving the others on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"
#include "bridge_internal.hpp"
#include "kavrano_vision/frame_limit.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_apple_vision/daemon_proc.hpp"
#include "sorvik_common/large_blocks.hpp"
#include "sorvik_common/shared_memory.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"

namespace sorvik_apple_vision {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

using sorvik::test_support::eventually;

// Looks at the child without reaping it (WNOWAIT): -1 once it has been
// waited for, 0 while it runs, else how it ended.
int child_state(pid_t pid, siginfo_t& info) {
  info = {};
  errno = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
    return errno == ECHILD ? -1 : 0;
  return info.si_pid == pid ? 1 : 0;
}

// True once the child has been waited for: it is no longer ours to wait on.
bool reaped(pid_t pid) {
  siginfo_t info;
  return child_state(pid, info) == -1;
}

// Still running: neither ended nor waited for.
bool running(pid_t pid) {
  siginfo_t info;
  return child_state(pid, info) == 0;
}

// Runs `end` when the scope closes, however an assertion leaves it.
template <typename End>
struct AtScopeEnd {
  End end;
  ~AtScopeEnd() { end(); }
};
template <typename End>
AtScopeEnd(End) -> AtScopeEnd<End>;

// A frame's reply tells how many earlier frames its stream's track had
// followed: elapsedMs is (that count + 1) × 10000, so 1 is a frame found afresh.
Json counting_script() {
  Json steps = Json::array();
  for (int n = 1; n <= 30; ++n)
    steps.push_back({{"reply", {{"ok", true}, {"elapsedMs", n * 10000.0}}}});
  return {{"handDaemonByTrack", steps}};
}

double frames_seen(const sorvik::Result<FastHandResult>& reply) {
  EXPECT_TRUE(reply.has_value()) << reply.error().chain();
  return reply ? reply->elapsed_ms / 10000 : 0;
}

// One frame as the fake daemon logged it.
struct LoggedFrame {
  std::uint32_t stream = 0;
  std::size_t track = 0;
};

class HandStreams : public AppleVisionBridge {
 protected:
  // The fake's "frame handDaemon <length> stream <n> track <count>" lines, in order.
  std::vector<LoggedFrame> frames() {
    std::vector<LoggedFrame> out;
    for (const auto& line : log_lines()) {
      if (!line.starts_with("frame handDaemon ")) continue;
      std::istringstream in(line);
      std::string frame, mode, stream_word, track_word;
      std::size_t length = 0;
      LoggedFrame f;
      in >> frame >> mode >> length >> stream_word >> f.stream >> track_word >> f.track;
      EXPECT_TRUE(in && stream_word == "stream" && track_word == "track") << line;
      out.push_back(f);
    }
    return out;
  }
  LoggedFrame last_frame() {
    auto all = frames();
    EXPECT_FALSE(all.empty());
    return all.empty() ? LoggedFrame{} : all.back();
  }

  // Calls made on threads beside a held frame; however the test ends, the
  // frame is let go and every call joined.
  struct HeldLine {
    fs::path release;
    std::vector<std::thread> calls;
    std::atomic<int> answered{0};

    void call(std::function<bool()> answers) {
      calls.emplace_back([this, answers = std::move(answers)] { answered += answers() ? 1 : 0; });
    }
    void let_go_and_join() {
      std::ofstream(release).put('\n');
      for (auto& t : calls)
        if (t.joinable()) t.join();
    }
    ~HeldLine() { let_go_and_join(); }
  };

  // One daemon, whose second frame is answered only once the line lets it go.
  void hold_second_frame(HeldLine& line) {
    set_hand_daemon_count_for_test(1);
    line.release = dir_ / "release-frame";
    write_script(
        {{"handDaemon", Json::array({Json::object(), Json{{"waitForFile", line.release.string()}},
                                     Json::object()})}});
  }
};

TEST_F(HandStreams, EachStreamHasATrackOfItsOwnAndStillsNone) {
  for (std::size_t daemons : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(daemons) + " daemons");
    set_hand_daemon_count_for_test(daemons);
    fs::remove(dir_ / "log.txt");
    write_script(counting_script());
    EXPECT_EQ(frames_seen(track_hands_fast(jpeg())), 1);
    EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), "side:a")), 1);
    EXPECT_EQ(frames_seen(detect_hands_fast(jpeg())), 1);
    EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), kOverheadHandStream)), 2);
    EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), "side-warped:a")), 1);
    EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), "side:a")), 2);
    EXPECT_EQ(frames_seen(detect_hands_fast(jpeg())), 1);
    EXPECT_EQ(frames_seen(track_hands_fast(jpeg())), 3);
    EXPECT_EQ(logged("start handDaemon"), daemons);

    const auto overhead = hand_daemon_pid_for_test();
    const auto side = hand_daemon_pid_for_test("side:a");
    ASSERT_TRUE(overhead && side);
    EXPECT_EQ(hand_daemon_pid_for_test("side-warped:a"), side);
    EXPECT_EQ(stills_hand_daemon_pid_for_test(), side) << "stills stay off the overhead camera's";
    EXPECT_EQ(*overhead == *side, daemons == 1);
    EXPECT_EQ(hand_daemon_pids_for_test().size(), daemons);
  }
}

TEST_F(HandStreams, EveryDaemonRunsOneInferenceThreadAndTwoCpusGiveTheOverheadCameraItsOwn) {
  for (std::size_t daemons : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(daemons) + " daemons");
    set_hand_daemon_count_for_test(daemons);
    fs::remove(dir_ / "log.txt");
    ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
    ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
    ASSERT_TRUE(detect_hands_fast(jpeg()).has_value());
    ASSERT_TRUE(track_presence_fast(jpeg(), "session:a").has_value());
    std::vector<std::string> told;
    for (const auto& line : log_lines())
      if (line.starts_with("args ")) told.push_back(line);
    // The overhead camera's daemon, the first, alone has a frame pool.
    std::vector<std::string> expected(daemons, "args --hand-daemon --streams --threads 1");
    expected[0] += " --pixel-slot";
    expected.emplace_back("args --presence-daemon --streams --threads 1");
    EXPECT_EQ(told, expected);
  }
  // One CPU shares one daemon; two give the overhead camera its own; more add none.
  const struct { std::size_t cpus, daemons; } layouts[] = {{1, 1}, {2, 2}, {15, 2}};
  for (const auto& l : layouts) EXPECT_EQ(detail::hand_daemons_for(l.cpus), l.daemons) << l.cpus;
}

TEST_F(HandStreams, AWaitingFrameEndsAtItsDeadlineOrGivesWayToItsStreamsNewerFrame) {
  set_hand_daemon_count_for_test(1);
  const fs::path release = dir_ / "release-frame";
  // The second frame is answered only once the test makes this file.
  write_script({{"handDaemon", Json::array({Json::object(), Json{{"waitForFile", release.string()}},
                                            Json::object()})}});
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:held").has_value());
  std::thread held, older, newer, overhead[2];
  sorvik::Result<FastHandResult> older_reply = FastHandResult{}, newer_reply = FastHandResult{};
  std::atomic<int> overhead_answered{0};
  AtScopeEnd join_calls{[&] {
    std::ofstream(release).put('\n');
    for (std::thread* t : {&held, &older, &newer, &overhead[0], &overhead[1]})
      if (t->joinable()) t->join();
  }};
  held = std::thread([] { EXPECT_TRUE(track_hands_fast(jpeg(), "side:held").has_value()); });
  ASSERT_TRUE(eventually([&] { return frames().size() == 2; }));

  // The daemon holds its frame until the file exists: these waits can only end by their deadline.
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  for (auto& late : {track_hands_fast(jpeg(), "side:a", soon()), detect_hands_fast(jpeg(), soon()),
                     track_hands_fast(jpeg(), kOverheadHandStream, soon())}) {
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().busy());
    EXPECT_EQ(late.error().message(), kHandTurnBusyMessage);
  }
  EXPECT_EQ(hand_frames_waiting_for_test(), 0u);

  older = std::thread([&] { older_reply = track_hands_fast(jpeg(), "side:a"); });
  ASSERT_TRUE(eventually([] { return hand_frames_waiting_for_test() == 1; }));
  newer = std::thread([&] { newer_reply = track_hands_fast(jpeg(), "side:a"); });
  older.join();  // answered as soon as the newer frame took its place
  ASSERT_FALSE(older_reply.has_value());
  EXPECT_FALSE(older_reply.error().busy()) << "a retry of it would come after the newer frame";
  EXPECT_EQ(older_reply.error().message(),
            "hand-daemon frame superseded by a newer frame of its stream");
  EXPECT_EQ(hand_frames_waiting_for_test(), 1u);
  // The overhead camera's frames may come from several pages: each is answered.
  for (auto& t : overhead)
    t = std::thread([&] { overhead_answered += track_hands_fast(jpeg()).has_value() ? 1 : 0; });
  ASSERT_TRUE(eventually([] { return hand_frames_waiting_for_test() == 3; }));

  std::ofstream(release).put('\n');
  for (std::thread* t : {&held, &newer, &overhead[0], &overhead[1]}) t->join();
  ASSERT_TRUE(newer_reply.has_value()) << newer_reply.error().chain();
  EXPECT_TRUE(newer_reply->ok);
  EXPECT_EQ(overhead_answered, 2);
  auto logged_frames = frames();
  ASSERT_EQ(logged_frames.size(), 5u) << "no frame that stopped waiting was written";
  // The overhead camera's two go first, then side:a's newest.
  logged_frames.erase(logged_frames.begin() + 2, logged_frames.begin() + 4);
  EXPECT_NE(logged_frames[2].stream, logged_frames[1].stream) << "side:a's, not side:held's";
  EXPECT_EQ(logged_frames[2].track, 0u);
  EXPECT_EQ(logged("start handDaemon"), 1u);
}

// The photo with its frame header rewritten to declare `width` × `height`:
// the fake helper reads no pixels, the engine only the header.
std::vector<std::uint8_t> declaring(int width, int height) {
  std::vector<std::uint8_t> out = jpeg();
  for (std::size_t at = 2; at + 9 <= out.size();) {
    if (out[at + 1] == 0xC0 || out[at + 1] == 0xC2) {
      out[at + 5] = static_cast<std::uint8_t>(height >> 8);
      out[at + 6] = static_cast<std::uint8_t>(height);
      out[at + 7] = static_cast<std::uint8_t>(width >> 8);
      out[at + 8] = static_cast<std::uint8_t>(width);
      return out;
    }
    at += 2 + (std::size_t{out[at + 2]} << 8 | out[at + 3]);
  }
  ADD_FAILURE() << "no frame header";
  return out;
}

TEST_F(HandStreams, APictureNoCameraSendsWaitsUntilNoOtherFrameDoesOneAtATime) {
  // Camera modes up to DCI-4K at 16:9 are camera frames.
  const struct {
    int width, height;
    bool large;
  } sizes[] = {{3840, 2160, false}, {4096, 2160, false}, {4096, 2304, false}, {4097, 2304, true},
               {4096, 2305, true},  {6320, 6320, true},  {1280, 720, false}};
  for (const auto& c : sizes)
    EXPECT_EQ(is_large_picture(declaring(c.width, c.height)), c.large)
        << c.width << "x" << c.height;
  EXPECT_FALSE(is_large_picture(std::vector<std::uint8_t>{'n', 'o', 't'}));
  const auto large = declaring(6320, 6320);

  // On one daemon, while a still holds the turn.
  HeldLine line;
  hold_second_frame(line);
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  const std::uint32_t overhead = last_frame().stream;
  auto call = [&](const std::vector<std::uint8_t>& image) {
    line.call([&image] { return track_hands_fast(image).has_value(); });
  };
  line.call([] { return detect_hands_fast(jpeg()).has_value(); });
  ASSERT_TRUE(eventually([&] { return frames().size() == 2; }));
  // The held frame can only end this wait by its deadline, with the large picture's own message.
  auto late = detect_hands_fast(large, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().busy());
  EXPECT_EQ(late.error().message(), kHandLargePictureTurnBusyMessage);
  EXPECT_EQ(hand_frames_waiting_for_test(), 0u);
  call(large);
  ASSERT_TRUE(eventually([] { return hand_frames_waiting_for_test() == 1; }));
  // A second one is refused before any wait, posted to any stream or as a still.
  for (auto refused : {track_hands_fast(large), track_hands_fast(large, "side:a"),
                       detect_hands_fast(declaring(5000, 4000))}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().busy());
    EXPECT_EQ(refused.error().message(), kHandLargePictureBusyMessage);
  }
  EXPECT_EQ(hand_frames_waiting_for_test(), 1u);
  // A side frame posted after it, then more overhead frames than go in a row
  // while other frames wait.
  line.call([] { return track_hands_fast(jpeg(), "side:a").has_value(); });
  ASSERT_TRUE(eventually([] { return hand_frames_waiting_for_test() == 2; }));
  for (int i = 0; i < 4; ++i) call(jpeg());
  ASSERT_TRUE(eventually([] { return hand_frames_waiting_for_test() == 6; }));

  line.let_go_and_join();
  EXPECT_EQ(line.answered, 7);
  const auto logged_frames = frames();
  ASSERT_EQ(logged_frames.size(), 8u);
  // o: the overhead camera's, s: the side frame's, l: the large picture's.
  std::string order;
  std::size_t overhead_track = 1;
  for (std::size_t i = 2; i < logged_frames.size(); ++i) {
    const LoggedFrame& f = logged_frames[i];
    order += f.stream == overhead ? 'o' : f.stream == 0 ? 'l' : 's';
    if (f.stream == overhead) {
      EXPECT_EQ(f.track, overhead_track++) << "the camera's frames follow on from each other";
    } else if (f.stream == 0) {
      EXPECT_EQ(f.track, 0u) << "the large picture is found afresh";
    }
  }
  EXPECT_EQ(order, "ooosol") << "the large picture goes once no other frame waits";
  // Its place is free again, and the camera's track never saw it.
  ASSERT_TRUE(track_hands_fast(large).has_value());
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  EXPECT_EQ(last_frame().track, 5u);

  // On two daemons it goes to the stills' one, away from the camera's.
  set_hand_daemon_count_for_test(2);
  fs::remove(dir_ / "log.txt");
  write_script(Json::object());
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  ASSERT_EQ(logged("start handDaemon"), 1u);
  ASSERT_TRUE(track_hands_fast(large).has_value());
  EXPECT_EQ(logged("start handDaemon"), 2u);
  EXPECT_EQ(last_frame().stream, 0u);
}

TEST_F(HandStreams, ALargePictureWhoseDaemonFailsIsAnsweredAndNeverSentAgain) {
  // The daemon's second frame, the large picture, ends it without a word or is never answered.
  const struct {
    const char* misbehave;
    const char* error;
  } cases[] = {{"exit-now", "hand-daemon ended: exit status: 0"},
               {"stall", "hand-daemon timed out"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.misbehave);
    set_hand_daemon_count_for_test(1);
    fs::remove(dir_ / "log.txt");
    write_script({{"handDaemon", Json::array({Json::object(), Json{{"misbehave", c.misbehave}},
                                              Json::object()})}});
    ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
    const auto pid = hand_daemon_pid_for_test("side:a");
    ASSERT_TRUE(pid);
    // The stall outlasts any limit; the frames around it keep the patient one.
    set_daemon_reply_timeout_for_test(50ms);
    auto failed = detect_hands_fast(declaring(6320, 6320), sorvik::deadline_in(kPatience));
    set_daemon_reply_timeout_for_test(kPatience);
    ASSERT_FALSE(failed.has_value()) << "no fresh daemon answered it";
    EXPECT_FALSE(failed.error().not_a_verdict());
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_EQ(frames().size(), 2u) << "sent once";
    EXPECT_EQ(logged("start handDaemon"), 1u);
    EXPECT_TRUE(reaped(*pid));

    // The next frame starts the one fresh daemon, which finds its stream afresh.
    ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
    EXPECT_EQ(logged("start handDaemon"), 2u);
    EXPECT_EQ(last_frame().track, 0u);
  }
}

TEST_F(HandStreams, AFrameAboveTheHelpersLimitIsRefusedBeforeAnyDaemonSeesIt) {
  set_hand_daemon_count_for_test(1);
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  const auto pid = hand_daemon_pid_for_test("side:a");
  ASSERT_TRUE(pid);
  const std::vector<std::uint8_t> past(std::size_t{kavrano_vision::kMaxFrameBytes} + 1, 0xFF);
  std::vector<sorvik::Error> refused;
  for (auto reply :
       {track_hands_fast(past), track_hands_fast(past, "side:a"), detect_hands_fast(past)})
    if (!reply) refused.push_back(reply.error());
  for (auto reply : {track_presence_fast(past), track_presence_fast(past, "session:a")})
    if (!reply) refused.push_back(reply.error());
  // A JPEG whose header asks for decode room: with the budget full it is
  // still refused as too large, not told busy.
  std::vector<std::uint8_t> long_jpeg = jpeg();
  long_jpeg.resize(std::size_t{kavrano_vision::kMaxFrameBytes} + 1, 0);
  {
    sorvik::test_support::HeldDecodeBudget full;
    ASSERT_TRUE(full.holds_all());
    if (auto reply = track_hands_fast(long_jpeg, "side:a"); !reply)
      refused.push_back(reply.error());
    if (auto reply = track_presence_fast(long_jpeg, "session:a"); !reply)
      refused.push_back(reply.error());
  }
  ASSERT_EQ(refused.size(), 7u);
  for (const auto& error : refused) {
    EXPECT_EQ(error.message(), "frame too large");
    EXPECT_FALSE(error.busy());
  }
  EXPECT_EQ(logged("start "), 1u) << "no daemon started or replaced";
  EXPECT_TRUE(running(*pid));

  // At the limit the frame goes to the same daemon, on the stream's track.
  const std::vector<std::uint8_t> at_limit(kavrano_vision::kMaxFrameBytes, 0xFF);
  ASSERT_TRUE(track_hands_fast(at_limit, "side:a").has_value());
  EXPECT_EQ(logged("frame handDaemon " + std::to_string(kavrano_vision::kMaxFrameBytes)), 1u);
  EXPECT_EQ(last_frame().track, 1u);
  EXPECT_EQ(hand_daemon_pid_for_test("side:a"), pid);
}

TEST_F(HandStreams, TheOverheadCamerasFrameNeverWaitsBehindASideStreamsOnTwoDaemons) {
  set_hand_daemon_count_for_test(2);
  set_daemon_reply_timeout_for_test(120s);
  // The side daemon answers one frame, then hangs on the next.
  write_script({{"handDaemon", Json::array({Json{{"reply", {{"ok", true}, {"elapsedMs", 1.0}}}},
                                            Json{{"misbehave", "stall"}}})}});
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  const auto side_pid = hand_daemon_pid_for_test("side:a");
  ASSERT_TRUE(side_pid);
  write_script(Json::object());
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());

  std::atomic<bool> side_done{false};
  sorvik::Result<FastHandResult> side_reply = FastHandResult{};
  std::thread side([&] {
    side_reply = track_hands_fast(jpeg(), "side:a");
    side_done = true;
  });
  // A failed assertion must not leave the thread joinable.
  AtScopeEnd join_side{[&] {
    if (!side.joinable()) return;
    ::kill(*side_pid, SIGKILL);
    side.join();
  }};
  ASSERT_TRUE(eventually([&] { return logged("frame handDaemon") == 3; }));

  // The side daemon holds its frame; the overhead stream is answered all the same.
  auto overhead = track_hands_fast(jpeg());
  ASSERT_TRUE(overhead.has_value()) << overhead.error().chain();
  EXPECT_TRUE(overhead->ok);
  EXPECT_FALSE(side_done);

  ::kill(*side_pid, SIGKILL);
  side.join();
  ASSERT_TRUE(side_reply.has_value()) << side_reply.error().chain();
  EXPECT_TRUE(side_reply->ok) << "answered by a fresh side daemon";
  EXPECT_TRUE(reaped(*side_pid));
}

TEST_F(HandStreams, OnOneDaemonTheOverheadCamerasFrameGoesAheadOfWaitingSideFrames) {
  HeldLine line;
  hold_second_frame(line);
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  const std::uint32_t overhead = last_frame().stream;

  auto call = [&](std::string stream) {
    line.call([stream] { return track_hands_fast(jpeg(), stream).has_value(); });
  };
  call("side:held");
  ASSERT_TRUE(eventually([&] { return frames().size() == 2; }));
  for (int i = 0; i < 4; ++i) call("side:" + std::to_string(i));
  ASSERT_TRUE(eventually([] { return hand_frames_waiting_for_test() == 4; }));
  call(std::string(kOverheadHandStream));
  ASSERT_TRUE(eventually([] { return hand_frames_waiting_for_test() == 5; }));

  line.let_go_and_join();
  EXPECT_EQ(line.answered, 6);
  const auto logged_frames = frames();
  ASSERT_EQ(logged_frames.size(), 7u);
  EXPECT_EQ(logged_frames[2].stream, overhead) << "next after the frame in flight";
  EXPECT_EQ(logged_frames[2].track, 1u);
  std::set<std::uint32_t> sides;
  for (std::size_t i = 3; i < logged_frames.size(); ++i) sides.insert(logged_frames[i].stream);
  EXPECT_EQ(sides.size(), 4u);
  EXPECT_FALSE(sides.contains(overhead));
}

TEST_F(HandStreams, StreamsPastTheBoundAreServedAsStillsAndTheOverheadCameraKeepsItsPlace) {
  set_hand_daemon_count_for_test(1);
  set_hand_stream_limits_for_test(3, kHandStreamIdleLimit);
  write_script(counting_script());
  ::testing::internal::CaptureStderr();
  // Two side streams fill the table; its last place is the overhead camera's.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* stream : {"side:1", "side:2"})
      EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), stream)), round) << stream;
    for (const char* stream : {"side:3", "side:4"}) {
      EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), stream)), 1) << stream << " is a still";
      EXPECT_EQ(last_frame().stream, 0u);
      EXPECT_FALSE(hand_daemon_pid_for_test(stream));
    }
    EXPECT_EQ(frames_seen(track_hands_fast(jpeg())), round) << "the overhead camera";
  }
  const std::string line = "hand tracking: more than 3 streams at once";
  auto times_said = [&](const std::string& said) {
    std::size_t n = 0;
    for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++n;
    return n;
  };
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(times_said(said), 1u) << "said once while the table stays full: " << said;

  // A place let go is taken by the next new stream; the table full again is said again.
  ::testing::internal::CaptureStderr();
  end_hand_stream("side:1");
  EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), "side:3")), 1);
  EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), "side:3")), 2);
  EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), "side:1")), 1) << "now past the bound";
  EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), "side:4")), 1);
  const std::string again = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(times_said(again), 1u) << again;
  EXPECT_NE(again.find("stream \"side:1\""), std::string::npos) << again;
  EXPECT_EQ(logged("start handDaemon"), 1u);

  // A frame pool keys each frame on the line it will wait in: a stream past
  // the bound the stills', but not once the streams that fill the table are
  // idle, as its frame will find them forgotten.
  EXPECT_EQ(hand_frame_key("side:5"), kHandStillsKey);
  EXPECT_NE(hand_frame_key("side:3"), kHandStillsKey);
  EXPECT_NE(hand_frame_key("side:3"), hand_frame_key(kOverheadHandStream));
  set_hand_stream_limits_for_test(3, 0ms);
  EXPECT_NE(hand_frame_key("side:5"), kHandStillsKey);
  set_hand_stream_limits_for_test(kMaxHandStreams, kHandStreamIdleLimit);
}

TEST_F(HandStreams, AStreamThatStopsIsForgottenAndItsDaemonServesOn) {
  enum class Stop { ended, idle };
  const struct {
    const char* name;
    Stop stop;
    std::chrono::milliseconds idle_limit;
  } cases[] = {
      {"ended", Stop::ended, kHandStreamIdleLimit},
      {"idle when another stream's frame comes", Stop::idle, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop_daemons_for_test();
    fs::remove(dir_ / "log.txt");
    write_script(counting_script());
    set_hand_stream_limits_for_test(kMaxHandStreams, c.idle_limit);
    ASSERT_EQ(frames_seen(track_hands_fast(jpeg(), "side:gone")), 1);
    ASSERT_EQ(frames_seen(track_hands_fast(jpeg(), "side:gone")), 2);
    const std::uint32_t number = last_frame().stream;
    const auto pid = hand_daemon_pid_for_test("side:gone");
    ASSERT_TRUE(pid);
    if (c.stop == Stop::ended) end_hand_stream("side:gone");
    ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
    EXPECT_FALSE(hand_daemon_pid_for_test("side:gone"));

    // The stream's next frame is found afresh, under a new number, by the same daemon.
    EXPECT_EQ(frames_seen(track_hands_fast(jpeg(), "side:gone")), 1);
    EXPECT_NE(last_frame().stream, number);
    EXPECT_EQ(hand_daemon_pid_for_test("side:gone"), pid);
    EXPECT_TRUE(running(*pid));
    EXPECT_EQ(logged("start handDaemon"), hand_daemon_pids_for_test().size());
  }
  set_hand_stream_limits_for_test(kMaxHandStreams, kHandStreamIdleLimit);
  end_hand_stream("no such stream");  // nothing to forget
}

TEST_F(HandStreams, AStreamEndedMidFrameHasItsFrameAnsweredAndBeginsAfresh) {
  set_hand_daemon_count_for_test(1);
  // The second frame is answered only once the test makes this file.
  const fs::path release = dir_ / "release-frame";
  write_script(
      {{"handDaemon", Json::array({Json{{"reply", {{"ok", true}, {"elapsedMs", 1.0}}}},
                                   Json{{"waitForFile", release.string()}},
                                   Json{{"reply", {{"ok", true}, {"elapsedMs", 1.0}}}}})}});
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  const std::uint32_t before = last_frame().stream;
  const auto pid = hand_daemon_pid_for_test("side:a");
  ASSERT_TRUE(pid);
  std::atomic<bool> done{false};
  sorvik::Result<FastHandResult> reply = FastHandResult{};
  std::thread again;
  std::thread call([&] {
    reply = track_hands_fast(jpeg(), "side:a");
    done = true;
  });
  AtScopeEnd join_calls{[&] {
    std::ofstream(release).put('\n');
    for (std::thread* t : {&call, &again})
      if (t->joinable()) t->join();
  }};
  ASSERT_TRUE(eventually([&] { return logged("frame handDaemon") == 2; }));
  ASSERT_FALSE(done) << "the frame waits for the file";

  end_hand_stream("side:a");
  EXPECT_FALSE(hand_daemon_pid_for_test("side:a"));
  // Begun again while its old frame is in flight: a new number, waiting its turn.
  again = std::thread([] { EXPECT_TRUE(track_hands_fast(jpeg(), "side:a").has_value()); });
  ASSERT_TRUE(eventually([] { return hand_frames_waiting_for_test() == 1; }));
  std::ofstream(release).put('\n');
  call.join();
  again.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().chain();
  EXPECT_TRUE(reply->ok);

  const auto logged_frames = frames();
  ASSERT_EQ(logged_frames.size(), 3u);
  EXPECT_EQ(logged_frames[1].stream, before);
  EXPECT_EQ(logged_frames[1].track, 1u) << "the ended stream's frame kept its track";
  EXPECT_NE(logged_frames[2].stream, before);
  EXPECT_EQ(logged_frames[2].track, 0u) << "begun afresh";
  // Nothing was stopped: later frames go to the same live daemon.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  EXPECT_EQ(hand_daemon_pid_for_test("side:a"), pid);
  EXPECT_TRUE(running(*pid));
  EXPECT_EQ(logged("start handDaemon"), 1u);
}

TEST_F(HandStreams, ADaemonThatDiesMidFrameIsReplacedForThatFrameAndItsStreamsStartAfresh) {
  set_hand_daemon_count_for_test(1);
  // Each daemon ends without a word on its fourth frame.
  write_script({{"handDaemon", Json::array({Json::object(), Json::object(), Json::object(),
                                            Json{{"misbehave", "exit-now"}}, Json::object()})}});
  for (const char* stream : {"side:a", "side:b", "side:a"})
    ASSERT_TRUE(track_hands_fast(jpeg(), stream).has_value());
  const auto first = hand_daemon_pid_for_test("side:a");
  ASSERT_TRUE(first);

  auto retried = track_hands_fast(jpeg(), "side:b");
  ASSERT_TRUE(retried.has_value()) << retried.error().chain();
  EXPECT_TRUE(retried->ok);
  const auto second = hand_daemon_pid_for_test("side:b");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(reaped(*first));
  EXPECT_EQ(hand_daemon_pid_for_test("side:a"), second) << "same daemon, every stream";

  ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:b").has_value());
  auto logged_frames = frames();
  ASSERT_EQ(logged_frames.size(), 7u);
  // The dying frame, its retry found afresh, then each stream afresh and on.
  EXPECT_EQ(logged_frames[3].track, 1u);
  EXPECT_EQ(logged_frames[4].stream, logged_frames[3].stream);
  EXPECT_EQ(logged_frames[4].track, 0u);
  EXPECT_EQ(logged_frames[5].track, 0u) << "side:a's track died with its daemon";
  EXPECT_EQ(logged_frames[6].track, 1u);
  EXPECT_EQ(logged("start handDaemon"), 2u);
}

TEST_F(HandStreams, TheOverheadCameraBesideManyRoomsKeepsItsTrackOnBoundedDaemons) {
  // Eight phone rooms and a USB camera, each with its warped view, sent
  // by nine clients at once beside the overhead camera; a tight bound makes
  // most of them stills.
  const struct {
    std::size_t daemons;
    std::size_t max_streams;
  } cases[] = {{1, kMaxHandStreams}, {2, kMaxHandStreams}, {1, 4}, {2, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.daemons) + " daemons, bound " + std::to_string(c.max_streams));
    set_hand_daemon_count_for_test(c.daemons);
    set_hand_stream_limits_for_test(c.max_streams, kHandStreamIdleLimit);
    fs::remove(dir_ / "log.txt");
    write_script(Json::object());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
    const std::uint32_t overhead = last_frame().stream;

    constexpr int kRounds = 5;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> most_daemons{0}, failures{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 9; ++client)
      clients.emplace_back([&, client] {
        const std::string room = client == 8 ? "usb_cam2" : "phone" + std::to_string(client);
        for (int round = 0; round < kRounds; ++round)
          for (const std::string& stream : {"side:" + room, "side-warped:" + room})
            if (!track_hands_fast(jpeg(), stream)) ++failures;
      });
    std::thread watcher([&] {
      while (!stop) {
        std::size_t now = hand_daemon_pids_for_test().size();
        std::size_t seen = most_daemons.load();
        while (now > seen && !most_daemons.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < 20; ++i)
      if (!track_hands_fast(jpeg())) ++failures;
    for (auto& t : clients) t.join();
    stop = true;
    watcher.join();
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(failures, 0u);
    EXPECT_LE(most_daemons, c.daemons);
    EXPECT_EQ(logged("start handDaemon"), c.daemons) << "no daemon start per side frame";
    // Every overhead frame followed on from the one before it.
    std::size_t next_track = 0;
    std::map<std::uint32_t, std::size_t> side_frames;
    for (const LoggedFrame& f : frames()) {
      if (f.stream == overhead) {
        EXPECT_EQ(f.track, next_track);
        ++next_track;
      } else {
        ++side_frames[f.stream];
      }
    }
    EXPECT_EQ(next_track, 21u);
    const std::size_t tracked_sides = side_frames.size() - (side_frames.contains(0) ? 1 : 0);
    EXPECT_EQ(tracked_sides, std::min<std::size_t>(18, c.max_streams - 1));
    EXPECT_EQ(hand_daemon_pid_for_test(), hand_daemon_pid_for_test(kOverheadHandStream));
  }
}

// ---- the real helper and its hand model ----

struct Photo {
  std::vector<std::uint8_t> jpeg;
  int width = 0;
};

// handSrc.jpg (640 × 480, one left hand), mirrored and scaled to `width` when asked.
Photo hand_photo(bool mirrored, int width) {
  auto rgb = sorvik_image::decode_rgb(read_bytes(fs::path(KAV_FIXTURE_DIR) / "handSrc.jpg"));
  EXPECT_TRUE(rgb.has_value());
  if (!rgb) return {};
  std::vector<std::uint8_t> pixels(rgb->pixels.begin(), rgb->pixels.end());
  const auto w = static_cast<std::size_t>(rgb->width);
  if (mirrored)
    for (std::size_t y = 0; y < static_cast<std::size_t>(rgb->height); ++y)
      for (std::size_t x = 0; x < w / 2; ++x)
        for (std::size_t k = 0; k < 3; ++k)
          std::swap(pixels[(y * w + x) * 3 + k], pixels[(y * w + w - 1 - x) * 3 + k]);
  const int height = rgb->height * width / rgb->width;
  if (width != rgb->width)
    pixels = sorvik_image::resize_triangle(pixels, rgb->width, rgb->height, 3, width, height);
  auto jpeg = sorvik_image::encode_jpeg(pixels, width, height, sorvik_image::PixelLayout::rgb, 92);
  EXPECT_TRUE(jpeg.has_value());
  return {jpeg.value_or(std::vector<std::uint8_t>{}), width};
}

using Hands = std::vector<sorvik_cv::ScoredHandTouch>;

Hands hands_of(const sorvik::Result<FastHandResult>& reply) {
  EXPECT_TRUE(reply.has_value()) << reply.error().chain();
  EXPECT_TRUE(reply && reply->ok);
  return reply ? reply->hands : Hands{};
}

// The same hands, each tip and the wrist within 2 px of a `width`-wide frame.
void expect_same_hands(const Hands& got, const Hands& alone, int width) {
  ASSERT_EQ(got.size(), alone.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].chirality, alone[i].chirality);
    auto near = [&](const std::optional<sorvik_cv::Point2Norm>& a,
                    const std::optional<sorvik_cv::Point2Norm>& b, const char* what) {
      ASSERT_EQ(a.has_value(), b.has_value()) << what;
      if (a) {
        EXPECT_LE(std::hypot(a->x - b->x, (a->y - b->y) * 0.75) * width, 2.0) << what;
      }
    };
    near(got[i].index_tip, alone[i].index_tip, "index tip");
    near(got[i].thumb_tip, alone[i].thumb_tip, "thumb tip");
    near(got[i].wrist, alone[i].wrist, "wrist");
  }
}

// The overhead camera's frame after one with hands goes with its decoded
// pixels, which the engine decodes for the hands' scores and the frame's
// colour anyway; every other frame goes as its bytes alone.
TEST_F(HandStreams, TheOverheadFrameAfterOneWithHandsGoesWithItsPixels) {
  set_hand_daemon_count_for_test(1);
  const Json hands = {
      {"reply",
       {{"ok", true}, {"elapsedMs", 1.0}, {"rawHands", Json::array({raw_hand("right", 0.4)})}}}};
  const Json none = {{"reply", {{"ok", true}, {"elapsedMs", 1.0}, {"rawHands", Json::array()}}}};
  write_script({{"handDaemon", Json::array({hands, hands, none, hands, hands, hands, hands})}});
  auto decoded = sorvik_image::decode_rgba(jpeg());
  ASSERT_TRUE(decoded);
  auto png = sorvik_image::encode_png_rgba(decoded->pixels, decoded->width, decoded->height);
  ASSERT_TRUE(png);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  // Other formats are decoded whole in the helper, after a frame with hands too.
  ASSERT_TRUE(track_hands_fast(*png).has_value());
  std::vector<bool> with_pixels;
  for (const auto& line : log_lines())
    if (line.starts_with("frame handDaemon "))
      with_pixels.push_back(line.find(" pixels 640x480 at ") != std::string::npos);
  EXPECT_EQ(with_pixels, (std::vector<bool>{false, true, true, false, false, false, false}));
}

// A frame the helper could not read says nothing of the stream's hands: the
// next frame goes as it would have without it.
TEST_F(HandStreams, AFrameTheHelperCannotReadLeavesTheNextFrameItsPixels) {
  set_hand_daemon_count_for_test(1);
  const Json hands = {
      {"reply",
       {{"ok", true}, {"elapsedMs", 1.0}, {"rawHands", Json::array({raw_hand("right", 0.4)})}}}};
  const Json unread = {{"reply", {{"ok", false}, {"elapsedMs", 1.0}, {"rawHands", Json::array()}}}};
  write_script({{"handDaemon", Json::array({hands, unread, hands})}});
  const std::string text = "hello, not a picture";
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  auto unreadable = track_hands_fast(std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(unreadable->ok);
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  std::vector<bool> with_pixels;
  for (const auto& line : log_lines())
    if (line.starts_with("frame handDaemon "))
      with_pixels.push_back(line.find(" pixels 640x480 at ") != std::string::npos);
  EXPECT_EQ(with_pixels, (std::vector<bool>{false, false, true}));
}

// The fixture frame with a comment of its own after the start marker: the
// same pixels, but bytes no other frame has, so no decode of it is kept yet.
std::vector<std::uint8_t> own_frame(std::uint8_t mark) {
  std::vector<std::uint8_t> bytes = jpeg();
  const std::uint8_t comment[] = {0xFF, 0xFE, 0x00, 0x03, mark};
  bytes.insert(bytes.begin() + 2, std::begin(comment), std::end(comment));
  return bytes;
}

// A frame told busy for want of room for its hands' scoring decode is told
// so before its daemon sees it, so that its stream's track stays as it was.
TEST_F(HandStreams, AFrameToldBusyForItsScoringDecodeLeavesItsStreamsTrackAsItWas) {
  // Each reply has a hand, which its frame is decoded to score, and tells
  // (elapsedMs) how many earlier frames the stream's track had followed.
  Json hands = Json::array(), presence = Json::array();
  for (int n = 1; n <= 4; ++n) {
    const Json reply = {{"ok", true},
                        {"elapsedMs", n * 10000.0},
                        {"rawHands", Json::array({raw_hand("right", 0.4)})}};
    hands.push_back({{"reply", reply}});
    Json with_size = reply;
    with_size["imageWidth"] = 640;
    with_size["imageHeight"] = 480;
    presence.push_back({{"reply", with_size}});
  }
  write_script({{"handDaemonByTrack", hands}, {"presenceDaemonByTrack", presence}});
  using Call = std::function<sorvik::Result<double>(ImageBytes)>;
  auto seen = [](auto reply) -> sorvik::Result<double> {
    if (!reply) return std::unexpected(std::move(reply).error());
    return reply->elapsed_ms / 10000;
  };
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"the overhead camera", [&](ImageBytes f) { return seen(track_hands_fast(f)); }},
      {"a side camera", [&](ImageBytes f) { return seen(track_hands_fast(f, "side:kitchen")); }},
      {"a lesson's presence",
       [&](ImageBytes f) { return seen(track_presence_fast(f, "lesson:s1")); }},
  };
  std::uint8_t mark = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.call(own_frame(++mark));
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, 1);
    {
      // This thread holds the whole budget: the scoring decode has no room.
      sorvik::test_support::HeldDecodeBudget full;
      ASSERT_TRUE(full.holds_all());
      auto busy = c.call(own_frame(++mark));
      ASSERT_FALSE(busy);
      EXPECT_TRUE(busy.error().busy());
      EXPECT_EQ(busy.error().root_message(), sorvik_image::kDecodeBusyMessage);
    }
    auto next = c.call(own_frame(++mark));
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_EQ(*next, 2) << "the busy frame was followed as if it had been answered";
  }
}

// A side stream's frame may bring its arrival, and the room for its scoring
// decode taken before it came: one older than a frame its stream was served
// reaches no daemon, and one with its room is scored however full the budget.
TEST_F(HandStreams, AStreamsFrameBringsItsArrivalAndItsScoringRoom) {
  Json hands = Json::array();
  for (int n = 1; n <= 4; ++n)
    hands.push_back({{"reply",
                      {{"ok", true},
                       {"elapsedMs", n * 10000.0},
                       {"rawHands", Json::array({raw_hand("right", 0.4)})}}}});
  write_script({{"handDaemonByTrack", hands}});
  const auto side = [](ImageBytes f, StreamFrame given) {
    return track_hands_fast(f, "side:kitchen", default_turn_deadline(), std::move(given));
  };
  EXPECT_EQ(frames_seen(side(own_frame(1), {.arrival = 5})), 1);
  auto older = side(own_frame(2), {.arrival = 4});
  ASSERT_FALSE(older);
  EXPECT_TRUE(older.error().superseded()) << older.error().chain();
  EXPECT_EQ(frames().size(), 1u) << "the older frame reached its daemon";
  EXPECT_EQ(frames_seen(side(own_frame(3), {})), 2) << "an unnumbered frame goes as before";

  const auto frame = own_frame(4), other = own_frame(5);
  auto room = sorvik_image::recent_frames().reserve_gray(frame, sorvik::deadline_in(kPatience));
  ASSERT_TRUE(room && room->bytes() > 0);
  // The rest of the budget held by this thread, which therefore never waits for room.
  auto& budget = sorvik_image::decode_budget();
  auto half = budget.reserve(budget.capacity() / 2, sorvik::deadline_in(kPatience));
  auto rest = budget.reserve(budget.capacity() - budget.held(), sorvik::deadline_in(kPatience));
  ASSERT_TRUE(half && rest);
  auto busy = side(other, {.arrival = 6});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().busy());
  auto scored = side(frame, {.arrival = 7, .gray_room = std::move(*room)});
  EXPECT_EQ(frames_seen(scored), 3);
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->hands.size(), 1u);
}

// An overhead frame that finds no turn decodes nothing, so it pushes out no
// frame the recent frames keep for the analysis that follows.
TEST_F(HandStreams, AnOverheadFrameWithoutATurnPushesNoKeptFrameOut) {
  set_hand_daemon_count_for_test(1);
  const fs::path release = dir_ / "release-frame";
  const Json hands = {
      {"reply",
       {{"ok", true}, {"elapsedMs", 1.0}, {"rawHands", Json::array({raw_hand("right", 0.4)})}}}};
  Json held = hands;
  held["waitForFile"] = release.string();
  write_script({{"handDaemon", Json::array({hands, held, hands})}});
  const auto kept_frame = own_frame(0);
  ASSERT_TRUE(track_hands_fast(kept_frame).has_value());
  // Its hands were scored on its grey, which the recent frames keep.
  auto kept = sorvik_image::recent_frames().gray(kept_frame, sorvik::deadline_in(kPatience));
  ASSERT_TRUE(kept);
  HeldLine line;
  line.release = release;
  line.call([] { return track_hands_fast(own_frame(1)).has_value(); });
  ASSERT_TRUE(eventually([&] { return logged("frame handDaemon") == 2; }));
  // As many frames as the recent frames keep, each after one with hands and
  // each without a turn: none may take the kept frame's place.
  for (std::uint8_t mark = 2; mark < 6; ++mark) {
    auto busy = track_hands_fast(own_frame(mark), kOverheadHandStream, sorvik::Deadline{});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().root_message(), kHandTurnBusyMessage);
  }
  auto again = sorvik_image::recent_frames().gray(kept_frame, sorvik::deadline_in(kPatience));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), kept->get()) << "the kept frame was pushed out and decoded again";
  line.let_go_and_join();
  EXPECT_EQ(line.answered, 1);
}

// A camera's frames, each new, keep going with their pixels: the pool's
// memory comes back as the recent frames let the older ones go.
TEST_F(HandStreams, EveryNewOverheadFrameAfterOneWithHandsGoesWithItsPixels) {
  set_hand_daemon_count_for_test(1);
  write_script({{"handDaemon",
                 Json::array({Json{{"reply",
                                    {{"ok", true},
                                     {"elapsedMs", 1.0},
                                     {"rawHands", Json::array({raw_hand("right", 0.4)})}}}}})}});
  auto decoded = sorvik_image::decode_rgba(jpeg());
  ASSERT_TRUE(decoded);
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    // A corner of its own in each, so that no two frames' bytes are alike.
    auto pixels = decoded->pixels;
    for (int y = 0; y < 16; ++y)
      std::fill_n(&pixels[static_cast<std::size_t>(y) * decoded->width * 4], 16 * 4,
                  static_cast<std::uint8_t>(i * 20));
    auto frame = sorvik_image::encode_jpeg(pixels, decoded->width, decoded->height,
                                           sorvik_image::PixelLayout::rgba, 90);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(track_hands_fast(*frame).has_value());
  }
  std::set<std::string> places;
  int with_pixels = 0;
  for (const auto& line : log_lines())
    if (const auto at = line.find(" pixels 640x480 at "); at != std::string::npos) {
      ++with_pixels;
      places.insert(line.substr(at));
    }
  EXPECT_EQ(with_pixels, kFrames - 1);
  // No more memory than the frames kept at once.
  EXPECT_LE(places.size(), 4u);
}

// A chunk keeps a frame's pixels while they live and gives its memory back
// only once it has been free a while; with every chunk taken, pixels come
// from the block list.
TEST(FramePools, AChunkGivesItsMemoryBackOnlyOnceFreeAWhile) {
  FramePool* pool = FramePool::for_daemon(7);
  ASSERT_NE(pool, nullptr);
  auto view = sorvik::SharedMemory::map(::dup(pool->fd()), false);
  ASSERT_TRUE(view) << view.error().message();
  using Block = std::vector<std::uint8_t, sorvik::LargeBlockAllocator<std::uint8_t>>;
  constexpr std::size_t kBytes = 640 * 480 * 4;
  std::optional<Block> kept, freed;
  {
    sorvik::ScopedBlockSource scope(*pool, kBytes);
    kept.emplace(kBytes, std::uint8_t{7});
    freed.emplace(kBytes, std::uint8_t{9});
  }
  const auto kept_at = pool->offset_of(kept->data(), kBytes);
  const auto freed_at = pool->offset_of(freed->data(), kBytes);
  ASSERT_TRUE(kept_at && freed_at);
  freed.reset();
  const auto now = std::chrono::steady_clock::now();
  pool->free_quiet(now + 1s);
  EXPECT_EQ(view->bytes()[*freed_at], 9);
  pool->free_quiet(now + 3s);
  EXPECT_EQ(view->bytes()[*freed_at], 0);
  EXPECT_EQ(view->bytes()[*kept_at], 7);

  sorvik::ScopedBlockSource scope(*pool, kBytes);
  std::vector<Block> more;
  for (int i = 0; i < 4; ++i) more.emplace_back(kBytes);
  const auto in_pool = std::ranges::count_if(
      more, [&](const Block& b) { return pool->offset_of(b.data(), kBytes).has_value(); });
  EXPECT_EQ(in_pool, 3);
}

// The overhead stream's frames cropped from the engine's pixels find the
// hands its frames decoded in the helper find.
TEST_F(AppleVisionBridge, RealHelperFollowsTheOverheadCameraFromItsPixels) {
  use_helper(KAV_HELPER_BINARY);
  set_daemon_reply_timeout_for_test(120s);
  const Photo photo = hand_photo(false, 640);
  constexpr int kFrames = 3;
  std::vector<Hands> decoded_there;
  for (int f = 0; f < kFrames; ++f)
    decoded_there.push_back(hands_of(track_hands_fast(photo.jpeg, "side:a")));
  drop_daemons_for_test();
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(decoded_there[static_cast<std::size_t>(f)].size(), 1u);
    expect_same_hands(hands_of(track_hands_fast(photo.jpeg)),
                      decoded_there[static_cast<std::size_t>(f)], photo.width);
  }
  // The daemon maps the pool its frames were decoded in.
  const auto pid = hand_daemon_pid_for_test();
  ASSERT_TRUE(pid);
  std::ifstream maps("/proc/" + std::to_string(*pid) + "/maps");
  const std::string mapped{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  EXPECT_NE(mapped.find("memfd:sorvik-hand-frames"), std::string::npos) << mapped;
}

TEST_F(AppleVisionBridge, RealHelperFollowsEachStreamAsIfItWereAlone) {
  use_helper(KAV_HELPER_BINARY);
  set_daemon_reply_timeout_for_test(120s);
  struct Stream {
    const char* key;
    Photo photo;
  };
  // Two streams of one size (the hand where the other's is not) and one of another size.
  const Stream streams[] = {{"overhead", hand_photo(false, 640)},
                            {"side:a", hand_photo(true, 640)},
                            {"side-warped:a", hand_photo(false, 480)}};
  constexpr int kFrames = 3;
  std::vector<std::vector<Hands>> alone;
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.key);
    drop_daemons_for_test();
    alone.emplace_back();
    for (int f = 0; f < kFrames; ++f) {
      alone.back().push_back(hands_of(track_hands_fast(s.photo.jpeg, s.key)));
      ASSERT_EQ(alone.back().back().size(), 1u) << "the photo shows one hand";
    }
  }
  ASSERT_NE(alone[0][0][0].chirality, alone[1][0][0].chirality)
      << "the mirror shows the other hand";

  drop_daemons_for_test();
  for (int f = 0; f < kFrames; ++f)
    for (std::size_t i = 0; i < std::size(streams); ++i) {
      SCOPED_TRACE(std::string(streams[i].key) + " frame " + std::to_string(f));
      expect_same_hands(hands_of(track_hands_fast(streams[i].photo.jpeg, streams[i].key)),
                        alone[i][static_cast<std::size_t>(f)], streams[i].photo.width);
    }
}

// A body the helper cannot read leaves a stream as it was: the frames after
// it find what they find without it. A damaged picture that still decodes
// is a frame like any other.
TEST_F(AppleVisionBridge, RealHelperKeepsEachTrackOverABodyThatIsNoPicture) {
  use_helper(KAV_HELPER_BINARY);
  set_daemon_reply_timeout_for_test(120s);
  const Photo left = hand_photo(false, 640);
  const Photo right = hand_photo(true, 640);
  const auto rgba = sorvik_image::decode_rgba(left.jpeg);
  ASSERT_TRUE(rgba);
  const auto png = sorvik_image::encode_png_rgba(rgba->pixels, rgba->width, rgba->height);
  ASSERT_TRUE(png);
  std::vector<std::uint8_t> zeros(4096, 0);
  zeros[0] = 0xFF;
  zeros[1] = 0xD8;
  const std::string text = "hello, not a picture";
  const struct {
    const char* what;
    std::vector<std::uint8_t> body;
    bool picture;
  } cases[] = {
      {"text", {text.begin(), text.end()}, false},
      {"a start marker and zeros", zeros, false},
      {"a JPEG cut short", {left.jpeg.begin(), left.jpeg.begin() + left.jpeg.size() * 2 / 3}, true},
      {"a PNG", *png, true},
  };
  for (std::string_view stream : {kOverheadHandStream, std::string_view("side:a")}) {
    SCOPED_TRACE(std::string(stream));
    // As JSON, so that a difference shows.
    auto next_two = [&] {
      Json hands = Json::array();
      for (const Photo* photo : {&right, &left})
        hands.push_back(
            sorvik_cv::scored_hands_to_value(hands_of(track_hands_fast(photo->jpeg, stream))));
      return hands;
    };
    drop_daemons_for_test();
    ASSERT_EQ(hands_of(track_hands_fast(left.jpeg, stream)).size(), 1u);
    const Json alone = next_two();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      drop_daemons_for_test();
      ASSERT_EQ(hands_of(track_hands_fast(left.jpeg, stream)).size(), 1u);
      auto between = track_hands_fast(c.body, stream);
      ASSERT_TRUE(between) << between.error().chain();
      EXPECT_EQ(between->ok, c.picture);
      if (c.picture) {
        EXPECT_EQ(between->hands.size(), 1u);
      } else {
        EXPECT_TRUE(between->hands.empty());
        EXPECT_EQ(next_two(), alone);
      }
    }
  }
}

TEST_F(AppleVisionBridge, RealHelperFindsAStillAfreshWhateverCameBefore) {
  use_helper(KAV_HELPER_BINARY);
  set_daemon_reply_timeout_for_test(120s);
  const Photo left = hand_photo(false, 640);
  const Photo right = hand_photo(true, 640);
  const Hands fresh = hands_of(detect_hands_fast(right.jpeg));
  ASSERT_EQ(fresh.size(), 1u);
  drop_daemons_for_test();

  // A tracked stream and an earlier still of the same size come first.
  hands_of(track_hands_fast(left.jpeg));
  hands_of(track_hands_fast(left.jpeg));
  hands_of(detect_hands_fast(left.jpeg));
  expect_same_hands(hands_of(detect_hands_fast(right.jpeg)), fresh, 640);
}

}  // namespace
}  // namespace sorvik_apple_vision
