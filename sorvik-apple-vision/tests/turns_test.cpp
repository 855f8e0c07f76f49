#include "turns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "recorded_lending.hpp"
#include "sorvik_common/threads.hpp"
#include "sorvik_test_support/eventually.hpp"

namespace sorvik_apple_vision::detail {
namespace {

using namespace std::chrono_literals;
using Clock = Turns::Clock;
using sorvik::test_support::eventually;
using test_support::RecordedLending;

// A deadline no test comes near: every wait has one.
const Clock::time_point kNoEnd = Clock::now() + 1h;

// Calls queue up behind a held turn in a known order, then the turn goes
// round; the order they were served in is the line's order. Each call is
// its lane's letter (o: the overhead camera's, s: another's, l: a large
// picture's), then its stream's digit when it has one (a still has none); a
// superseded call is served as "-" and its letters.
std::string served_order(const std::vector<std::string>& queued) {
  Turns turns;
  std::mutex mutex;
  std::string served;
  std::vector<std::jthread> calls;
  EXPECT_EQ(turns.take(Lane::others, 0, kNoEnd), TurnOutcome::taken);
  std::size_t waiting = 0, superseded = 0;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const std::string& call = queued[i];
    const std::uint32_t stream = call.size() > 1 ? static_cast<std::uint32_t>(call[1] - '0') : 0;
    const bool supersedes =
        stream != 0 && std::find(queued.begin(), queued.begin() + i, call) != queued.begin() + i;
    calls.emplace_back([&, call, stream] {
      const Lane lane = call[0] == 'o' ? Lane::first : call[0] == 'l' ? Lane::large : Lane::others;
      Turn turn(turns, lane, stream, kNoEnd);
      std::lock_guard lock(mutex);
      served += (turn.outcome() == TurnOutcome::superseded ? "-" : "") + call + " ";
    });
    if (supersedes) {
      // The older call is answered at once, before the turn goes round.
      ++superseded;
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count(served, '-')) == superseded;
      }));
    } else {
      ++waiting;
    }
    EXPECT_TRUE(eventually([&] { return turns.waiting() == waiting; }));
  }
  turns.give_back();
  calls.clear();
  return served;
}

TEST(Turns, TheOverheadCameraGoesFirstButNeverStarvesTheOthers) {
  struct Case {
    std::vector<std::string> queued;
    const char* served;
  };
  const Case cases[] = {
      {{"s", "o"}, "o s "},
      {{"s", "s", "o", "o"}, "o o s s "},
      {{"s", "o", "o", "o", "o", "o"}, "o o o s o o "},
      {{"s", "s", "o", "o", "o", "o", "o", "o"}, "o o o s o o o s "},
      {{"o", "o", "o", "o", "o", "o"}, "o o o o o o "},
      {{"s", "s", "s"}, "s s s "},
      // A large picture goes only once no other call waits: never in between
      // the overhead camera's frames, nor ahead of the calls that came after it.
      {{"l", "o", "o", "o", "o", "o"}, "o o o o o l "},
      {{"l", "s", "s1", "o"}, "o s s1 l "},
      {{"s", "l", "o", "o", "o", "o"}, "o o o s o l "},
  };
  for (const Case& c : cases) EXPECT_EQ(served_order(c.queued), c.served) << c.served;
}

TEST(Turns, AStreamsNewerFrameTakesTheOlderOnesPlaceInItsLine) {
  struct Case {
    std::vector<std::string> queued;
    const char* served;
  };
  const Case cases[] = {
      // Stream 1's second frame answers its first at once, and goes where it stood.
      {{"s1", "s2", "s1"}, "-s1 s1 s2 "},
      {{"o9", "s1", "o9", "o9"}, "-o9 -o9 o9 s1 "},
      // Stills are never superseded, nor another stream's frames.
      {{"s", "s", "s1", "s2"}, "s s s1 s2 "},
  };
  for (const Case& c : cases) EXPECT_EQ(served_order(c.queued), c.served) << c.served;
}

TEST(Turns, AFrameOlderThanItsStreamsServedOrWaitingOneIsSupersededWithoutJoiningTheLine) {
  Turns turns;
  const auto served = [&](std::uint32_t stream, std::uint64_t arrival) {
    const TurnOutcome got = turns.take(Lane::others, stream, kNoEnd, arrival);
    if (got == TurnOutcome::taken) turns.give_back();
    return got == TurnOutcome::taken;
  };
  ASSERT_TRUE(served(1, 5));
  EXPECT_FALSE(served(1, 4)) << "older than the one its stream was served";
  EXPECT_TRUE(served(1, 0)) << "an unnumbered frame, as before";
  EXPECT_TRUE(served(2, 3)) << "another stream's";
  EXPECT_TRUE(served(0, 1)) << "a still's";
  EXPECT_TRUE(served(1, 6));

  // Behind a held turn: stream 1's frame 9 waits; its frame 8, coming
  // after, is answered at once and takes no place; its frame 10 takes 9's.
  ASSERT_EQ(turns.take(Lane::others, 0, kNoEnd), TurnOutcome::taken);
  TurnOutcome nine = TurnOutcome::taken;
  std::jthread waiting([&] { nine = turns.take(Lane::others, 1, kNoEnd, 9); });
  ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
  EXPECT_EQ(turns.take(Lane::others, 1, kNoEnd, 8), TurnOutcome::superseded);
  EXPECT_EQ(turns.waiting(), 1u);
  TurnOutcome ten = TurnOutcome::past_deadline;
  std::jthread newer([&] { ten = turns.take(Lane::others, 1, kNoEnd, 10); });
  waiting.join();
  EXPECT_EQ(nine, TurnOutcome::superseded);
  turns.give_back();
  newer.join();
  EXPECT_EQ(ten, TurnOutcome::taken);
  turns.give_back();
  EXPECT_FALSE(served(1, 9));
}

TEST(Turns, AWaitEndsAtItsDeadlineAndTheLineGoesOnWithoutIt) {
  Turns turns;
  ASSERT_EQ(turns.take(Lane::others, 0, kNoEnd), TurnOutcome::taken);
  std::atomic<bool> later_served{false};
  std::jthread later([&] {
    Turn turn(turns, Lane::others, 2, kNoEnd);
    later_served = turn.outcome() == TurnOutcome::taken;
  });
  ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
  // The turn is held until after the wait has ended, whatever the machine's speed.
  for (Lane lane : {Lane::first, Lane::others, Lane::large}) {
    EXPECT_EQ(turns.take(lane, 1, Clock::now() + 20ms), TurnOutcome::past_deadline);
    EXPECT_EQ(turns.take(lane, 0, Clock::now() - 1s), TurnOutcome::past_deadline);
  }
  EXPECT_EQ(turns.waiting(), 1u) << "the late calls left the line";
  turns.give_back();
  later.join();
  EXPECT_TRUE(later_served);
  EXPECT_EQ(turns.take(Lane::others, 0, Clock::now() - 1s), TurnOutcome::taken)
      << "a free turn is taken whatever the deadline";
}

using Events = std::vector<std::string>;

// Waits for a turn of `stream` on a thread whose core is lent through
// `hooks`, and holds a taken turn until `release`.
std::jthread call_lending(Turns& turns, std::uint32_t stream, RecordedLending& hooks,
                          std::atomic<int>& outcome, std::binary_semaphore* release = nullptr,
                          Lane lane = Lane::others) {
  return std::jthread([&turns, stream, &hooks, &outcome, release, lane] {
    sorvik::set_thread_wait_hooks(&hooks);
    {
      Turn turn(turns, lane, stream, kNoEnd);
      outcome = static_cast<int>(turn.outcome());
      if (release) {
        EXPECT_TRUE(release->try_acquire_for(1min));
      }
    }
    sorvik::set_thread_wait_hooks(nullptr);
  });
}

TEST(Turns, EveryWaitingCallLendsItsCoreWhateverItsLaneAndTheLineBehindIt) {
  struct Case {
    Lane lane;
    std::uint32_t stream;
  };
  for (const Case& c :
       {Case{Lane::first, 0}, Case{Lane::others, 2}, Case{Lane::others, 0}, Case{Lane::large, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.lane) * 10 + static_cast<int>(c.stream));
    Turns turns;
    ASSERT_EQ(turns.take(Lane::others, 0, kNoEnd), TurnOutcome::taken);
    // Alone in the line, and with another call already waiting ahead of it.
    RecordedLending ahead, call;
    std::atomic<int> ahead_outcome{-1}, outcome{-1};
    auto first = call_lending(turns, 7, ahead, ahead_outcome, nullptr, Lane::others);
    ASSERT_TRUE(eventually([&] { return ahead.events() == Events{"lend"}; }));
    auto second = call_lending(turns, c.stream, call, outcome, nullptr, c.lane);
    EXPECT_TRUE(eventually([&] { return call.events() == Events{"lend"}; }));
    turns.give_back();
    first.join();
    turns.give_back();
    second.join();
    EXPECT_EQ(outcome, static_cast<int>(TurnOutcome::taken));
    EXPECT_EQ(call.events(), (Events{"lend", "back"}));
    EXPECT_EQ(ahead.events(), (Events{"lend", "back"}));
  }
}

TEST(Turns, AStreamServedLongAgoStillNeverStepsBackPastManyOtherStreams) {
  Turns turns;
  const auto served = [&](std::uint32_t stream, std::uint64_t arrival) {
    const TurnOutcome got = turns.take(Lane::others, stream, kNoEnd, arrival);
    if (got == TurnOutcome::taken) turns.give_back();
    return got == TurnOutcome::taken;
  };
  ASSERT_TRUE(served(1, 1000));
  for (std::uint32_t other = 2; other < 300; ++other) ASSERT_TRUE(served(other, 1000 + other));
  EXPECT_FALSE(served(1, 999)) << "older than the frame its stream was served";
  EXPECT_TRUE(served(1, 2000));
  EXPECT_TRUE(served(400, 2001)) << "a new stream's frame, newer than any forgotten";
  EXPECT_FALSE(served(2, 1001)) << "a stream forgotten since, with a frame as old as its own";
}

}  // namespace
}  // namespace sorvik_apple_vision::detail
