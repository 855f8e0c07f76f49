#include "sorvik_apple_vision/daemon_proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_test_support/child_state.hpp"

namespace sorvik_apple_vision {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using sorvik::test_support::ended_unreaped;
using sorvik::test_support::ends_held;
using sorvik::test_support::eventually;
using sorvik::test_support::pipes_of;
using sorvik::test_support::unreaped_child;

// The lines a log was given, from any thread.
class Lines {
 public:
  DaemonLog::Sink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(DaemonLog, WritesOneLineOfAKindPerDaemonEachIntervalAndCountsTheOthers) {
  auto clock = std::make_shared<sorvik::ManualClock>();
  Lines lines;
  DaemonLog log(clock, lines.sink());
  log.note(DaemonEvent::died, "hand-daemon 0", "a");
  log.note(DaemonEvent::died, "hand-daemon 0", "held");
  log.note(DaemonEvent::hung, "hand-daemon 0", "b");
  log.note(DaemonEvent::died, "hand-daemon 1", "c");
  log.note(DaemonEvent::died, "presence-daemon 0", "d");
  clock->advance(DaemonLog::kEvery - 1ms);
  log.note(DaemonEvent::died, "hand-daemon 0", "held");
  clock->advance(1ms);
  log.note(DaemonEvent::died, "hand-daemon 0", "e");
  log.note(DaemonEvent::died, "hand-daemon 0", "held");
  clock->advance(DaemonLog::kEvery);
  log.note(DaemonEvent::died, "hand-daemon 0", "f");
  ASSERT_TRUE(log.drain(kPatience));
  EXPECT_EQ(lines.taken(), (std::vector<std::string>{
                               "a", "b", "c", "d", "e (2 more held back since the last such line)",
                               "f (1 more held back since the last such line)"}));
}

// A gate in a sink: the first line it is given waits there until let go.
class StuckSink {
 public:
  DaemonLog::Sink sink(DaemonLog::Sink then) {
    return [state = state_, then = std::move(then)](const std::string& line) {
      {
        std::unique_lock lock(state->mutex);
        if (!std::exchange(state->stuck, true)) {
          state->changed.notify_all();
          state->changed.wait_for(lock, kPatience, [&] { return state->let_go; });
        }
      }
      then(line);
    };
  }
  bool wait_until_stuck() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kPatience, [&] { return state_->stuck; });
  }
  void let_go() {
    std::lock_guard lock(state_->mutex);
    state_->let_go = true;
    state_->changed.notify_all();
  }
  ~StuckSink() { let_go(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stuck = false;
    bool let_go = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A daemon that dies again and again shows once each interval: the last
// death held back goes out as the interval ends, not with the next death.
TEST(DaemonLog, AHeldLineGoesOutOnceItsIntervalIsOverCountingTheOthers) {
  auto clock = std::make_shared<sorvik::ManualClock>();
  Lines lines;
  DaemonLog log(clock, lines.sink());
  for (int death = 1; death <= 6; ++death) {
    log.note(DaemonEvent::died, "hand-daemon 0", "death " + std::to_string(death));
    clock->advance(3s);
  }
  log.note(DaemonEvent::hung, "hand-daemon 0", "hung");
  ASSERT_TRUE(log.drain(kPatience));
  EXPECT_EQ(lines.taken(), (std::vector<std::string>{"death 1", "hung"}));
  clock->advance(DaemonLog::kEvery - 18s + 1ms);
  ASSERT_TRUE(log.drain(kPatience));
  // A new interval from then: the next death waits for its end.
  log.note(DaemonEvent::died, "hand-daemon 0", "death 7");
  ASSERT_TRUE(log.drain(kPatience));
  const std::vector<std::string> first_interval{
      "death 1", "hung", "death 6 (4 more held back since the last such line)"};
  EXPECT_EQ(lines.taken(), first_interval);
  clock->advance(DaemonLog::kEvery + 1ms);
  ASSERT_TRUE(log.drain(kPatience));
  auto both = first_interval;
  both.push_back("death 7");
  EXPECT_EQ(lines.taken(), both);
}

TEST(DaemonLog, LinesPastTheQueueWhileTheSinkIsStuckAreDroppedAndCounted) {
  auto clock = std::make_shared<sorvik::ManualClock>();
  Lines lines;
  StuckSink gate;
  DaemonLog log(clock, gate.sink(lines.sink()));
  log.note(DaemonEvent::died, "hand-daemon 0", "stuck");
  ASSERT_TRUE(gate.wait_until_stuck());
  log.note(DaemonEvent::died, "hand-daemon 0", "held");
  for (std::size_t i = 1; i <= DaemonLog::kQueued; ++i)
    log.note(DaemonEvent::died, "hand-daemon " + std::to_string(i), std::to_string(i));
  // Due again, but dropped: that starts no interval and loses no count.
  clock->advance(DaemonLog::kEvery);
  log.note(DaemonEvent::died, "hand-daemon 0", "dropped");
  log.note(DaemonEvent::died, "presence-daemon 0", "dropped");
  gate.let_go();
  ASSERT_TRUE(log.drain(kPatience));
  log.note(DaemonEvent::died, "hand-daemon 0", "next");
  ASSERT_TRUE(log.drain(kPatience));
  const auto taken = lines.taken();
  ASSERT_EQ(taken.size(), DaemonLog::kQueued + 2);
  EXPECT_EQ(taken[0], "stuck");
  EXPECT_EQ(taken[DaemonLog::kQueued], std::to_string(DaemonLog::kQueued));
  EXPECT_EQ(taken.back(),
            "next (1 more held back since the last such line) (2 other lines dropped while the "
            "log could not keep up)");
}

// Orders the exit watcher against a frame: each child's spawn waits until
// the watcher has reached step `spawn_waits_for` for it, and the watcher
// waits at step `watcher_holds_at` until let go.
class WatcherOrder {
 public:
  using Step = sorvik::ChildWatchStep;
  struct Order {
    std::optional<Step> spawn_waits_for;
    std::optional<Step> watcher_holds_at;
    // Killed from elsewhere once the frame has found it running after its
    // pipes closed, and a zombie before the frame looks again.
    bool killed_as_the_frame_waits;
  };
  // The watcher reaps and notes the child before its first frame.
  static constexpr Order watcher_first{Step::reaped, {}};
  // The frame meets the child first, ended or not.
  static constexpr Order handle_first{{}, Step::reaping};
  // The frame meets the child first, once it has ended.
  static constexpr Order handle_first_once_ended{Step::reaping, Step::reaping};
  // The watcher has reaped the child, and the frame comes before its note.
  static constexpr Order between_reap_and_note{Step::telling, Step::telling};
  // The frame meets the end of its pipes while the child still runs; it is
  // killed from elsewhere before the frame is done with it.
  static constexpr Order killed_while_ending{{}, Step::reaping, true};

  explicit WatcherOrder(Order order) {
    sorvik::set_child_watch_hook_for_test([state = state_, order](Step step, pid_t pid) {
      if (step == Step::waiting_for_end && order.killed_as_the_frame_waits) {
        ::kill(pid, SIGKILL);
        (void)eventually([&] { return ended_unreaped(pid); });
      }
      std::unique_lock lock(state->mutex);
      if (step == Step::watched) state->watched.push_back(pid);
      state->reached.insert({pid, step});
      state->changed.notify_all();
      if (step == Step::watched && order.spawn_waits_for)
        state->changed.wait_for(lock, kPatience, [&] {
          return state->reached.contains({pid, *order.spawn_waits_for});
        });
      if (step == order.watcher_holds_at)
        state->changed.wait_for(lock, kPatience, [&] { return state->let_go; });
    });
  }
  // Until the watcher has dealt with `pid`: reaped it, or found it reaped.
  bool wait_until_reaped(pid_t pid) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kPatience, [&] {
      return state_->reached.contains({pid, Step::reaped});
    });
  }
  // The children watched so far, in the order they started.
  std::vector<pid_t> watched() {
    std::lock_guard lock(state_->mutex);
    return state_->watched;
  }
  void let_go() {
    std::lock_guard lock(state_->mutex);
    state_->let_go = true;
    state_->changed.notify_all();
  }
  ~WatcherOrder() {
    let_go();
    sorvik::set_child_watch_hook_for_test(nullptr);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::pair<pid_t, Step>> reached;
    std::vector<pid_t> watched;
    bool let_go = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DaemonProcess : public AppleVisionBridge {
 protected:
  void SetUp() override {
    AppleVisionBridge::SetUp();
    set_daemon_log_for_test(clock_, lines_.sink());
  }
  void TearDown() override {
    set_hand_daemon_count_for_test(0);
    set_daemon_log_for_test(nullptr, nullptr);
    AppleVisionBridge::TearDown();
  }

  // A helper that runs `script` in the shell.
  void use_script(const std::string& script) {
    const fs::path helper = dir_ / "helper.sh";
    std::ofstream(helper) << "#!/bin/sh\n" << script << "\n";
    ::chmod(helper.c_str(), 0755);
    use_helper(helper);
  }

  // The lines written once every line noted so far is.
  std::vector<std::string> logged_lines() {
    EXPECT_TRUE(wait_for_daemon_log_for_test(kPatience));
    return lines_.taken();
  }

  std::shared_ptr<sorvik::ManualClock> clock_ = std::make_shared<sorvik::ManualClock>();
  Lines lines_;
};

// Whichever sees it first, the watcher reaping the helper (and closing its
// pipes) before the frame is written or the frame meeting the pipes of a
// helper not reaped yet, and whichever pipe fails, the frame fails alike and
// says how the helper ended, and the log tells its death once.
TEST_F(DaemonProcess, AHelperThatEndsAtOnceGivesItsExitStatusWhicheverThreadSeesItFirst) {
  using W = WatcherOrder;
  const std::vector<std::uint8_t> small(64, 0x55);  // the pipe takes it unread
  const std::vector<std::uint8_t> large(256 << 10, 0x55);
  // Reads the whole frame (its 8-byte header too) before it ends.
  const std::string reads_the_frame =
      "/usr/bin/head -c " + std::to_string(8 + small.size()) + " >/dev/null; exit 3";
  const char* const broken_pipe = "Broken pipe (os error 32)";
  struct Case {
    const char* what;
    std::string script;
    const std::vector<std::uint8_t>& frame;
    W::Order order;
    const char* ended;
    const char* cause;
    const char* logged;  // between the daemon's name and how it ended
  };
  const Case cases[] = {
      {"small, watcher first", "exit 3", small, W::watcher_first, "exit status: 3", broken_pipe,
       " died: "},
      {"large, watcher first", "exit 3", large, W::watcher_first, "exit status: 3", broken_pipe,
       " died: "},
      {"small, frame first", reads_the_frame, small, W::handle_first, "exit status: 3",
       "hand-daemon EOF", " died during a frame: "},
      {"large, frame first", "exit 3", large, W::handle_first, "exit status: 3", broken_pipe,
       " died during a frame: "},
      {"reaped, not yet noted", "exit 3", small, W::between_reap_and_note, "exit status: 3",
       broken_pipe, " died during a frame: "},
      // A SIGKILL from elsewhere (the OOM killer) is its own end, not a kill of ours.
      {"killed, watcher first", "kill -9 $$", small, W::watcher_first, "signal: 9 (SIGKILL)",
       broken_pipe, " died: "},
      {"killed, frame first", "kill -9 $$", small, W::handle_first_once_ended,
       "signal: 9 (SIGKILL)", broken_pipe, " died during a frame: "},
      {"killed while its end is awaited", "exec >&-; exec /bin/sleep 300", small,
       W::killed_while_ending, "signal: 9 (SIGKILL)", "hand-daemon EOF", " died during a frame: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_daemon_log_for_test(clock_, lines_.sink());
    const std::size_t before = lines_.taken().size();
    use_script(c.script);
    WatcherOrder order(c.order);
    auto proc = HandDaemonProc::spawn();
    ASSERT_TRUE(proc) << proc.error().chain();
    ASSERT_EQ(order.watched().size(), 1u);
    const pid_t pid = order.watched().front();
    auto failed = proc->exchange(1, c.frame);
    order.let_go();
    ASSERT_TRUE(order.wait_until_reaped(pid));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), std::string("hand-daemon ended: ") + c.ended);
    EXPECT_EQ(failed.error().root_message(), c.cause);
    const auto lines = logged_lines();
    EXPECT_EQ(std::vector(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              std::vector<std::string>{"apple-vision hand-daemon 0 (pid " + std::to_string(pid) +
                                       ")" + c.logged + c.ended});
  }
}

// Until it is reaped, a daemon may still read a frame's pixels from its pool.
TEST_F(DaemonProcess, ADaemonWhosePipeFailsIsKilledAndReapedBeforeItsFrameIsAnswered) {
  struct Case {
    const char* closes;
    const char* descriptor;
    const char* error;
  };
  for (const auto& c : {Case{"exec >&-", "1", "hand-daemon EOF"},
                        Case{"exec <&-", "0", "Broken pipe (os error 32)"}}) {
    SCOPED_TRACE(c.closes);
    use_script(std::string(c.closes) + "; exec /bin/sleep 300");
    auto proc = HandDaemonProc::spawn();
    ASSERT_TRUE(proc) << proc.error().chain();
    const pid_t pid = proc->pid();
    const fs::path closed = "/proc/" + std::to_string(pid) + "/fd/" + c.descriptor;
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return !fs::exists(fs::symlink_status(closed, ec));
    }));
    // Small enough for the pipe to take unread.
    const std::vector<std::uint8_t> frame(64, 0x55);
    auto failed = proc->exchange(1, frame);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_EQ(proc->pid(), -1);
    EXPECT_FALSE(unreaped_child(pid));
  }
}

TEST_F(DaemonProcess, AnIdleDaemonThatDiesIsReapedAtOnceAndTheLogTellsWhatHappened) {
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  const pid_t first = hand_daemon_pid_for_test().value_or(-1);
  ASSERT_GT(first, 0);
  const auto pipes = pipes_of(first);
  ASSERT_FALSE(pipes.empty());
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const std::string died =
      "apple-vision hand-daemon 0 (pid " + std::to_string(first) + ") died: signal: 9 (SIGKILL)";
  EXPECT_TRUE(eventually([&] {
    return !unreaped_child(first) && ends_held(pipes) == 0 &&
           lines_.taken() == std::vector<std::string>{died};
  })) << ends_held(pipes)
      << " ends held";

  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  const pid_t second = hand_daemon_pid_for_test().value_or(-1);
  EXPECT_EQ(logged_lines(), (std::vector<std::string>{
                                died, "apple-vision hand-daemon 0 (pid " + std::to_string(first) +
                                          ") replaced by pid " + std::to_string(second)}));

  // The next two daemons hang. The second daemon's end and the replacements
  // come within the same interval as the lines above: they are held back.
  write_script({{"handDaemon", Json::array({Json{{"misbehave", "stall"}}})}});
  set_daemon_reply_timeout_for_test(200ms);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !unreaped_child(second); }));
  auto hung = track_hands_fast(jpeg());
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "hand-daemon timed out");
  const auto lines = logged_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("apple-vision hand-daemon 0 (pid ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(") gave no reply within 200 ms: killed")) << lines[2];
}

// A death between frames that the next frame reaps before the watcher does
// is logged all the same.
TEST_F(DaemonProcess, ADeathTheNextFrameReapsFirstIsLogged) {
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  const pid_t first = hand_daemon_pid_for_test().value_or(-1);
  ASSERT_GT(first, 0);
  WatcherOrder held(WatcherOrder::handle_first);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ended_unreaped(first); }));
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  held.let_go();
  const pid_t fresh = hand_daemon_pid_for_test().value_or(-1);
  const auto name = "apple-vision hand-daemon 0 (pid " + std::to_string(first) + ")";
  EXPECT_EQ(logged_lines(),
            (std::vector<std::string>{name + " died: signal: 9 (SIGKILL)",
                                      name + " replaced by pid " + std::to_string(fresh)}));
}

// With a line stuck in the log's sink, the watcher still reaps every daemon
// that dies and a frame for another daemon is answered; the lines follow,
// in order, once the sink takes them.
TEST_F(DaemonProcess, ALineStuckInTheLogHoldsUpNeitherTheWatcherNorAFrame) {
  set_hand_daemon_count_for_test(2);
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  const pid_t overhead = hand_daemon_pid_for_test().value_or(-1);
  const pid_t side = hand_daemon_pid_for_test("side:a").value_or(-1);
  ASSERT_GT(overhead, 0);
  ASSERT_GT(side, 0);
  ASSERT_NE(overhead, side);

  StuckSink gate;
  set_daemon_log_for_test(clock_, gate.sink(lines_.sink()));
  WatcherOrder seen(WatcherOrder::handle_first);
  seen.let_go();  // the watcher runs freely; its hook tells what it has reaped

  // The overhead daemon's death line is the one stuck.
  ASSERT_EQ(::kill(overhead, SIGKILL), 0);
  ASSERT_TRUE(gate.wait_until_stuck());
  ASSERT_EQ(::kill(side, SIGKILL), 0);
  ASSERT_TRUE(seen.wait_until_reaped(side)) << "the watcher waits on the log";
  EXPECT_FALSE(unreaped_child(overhead));
  EXPECT_FALSE(unreaped_child(side));
  auto frame =
      std::async(std::launch::async, [] { return track_hands_fast(jpeg(), "side:a").has_value(); });
  ASSERT_EQ(frame.wait_for(kPatience), std::future_status::ready) << "the frame waits on the log";
  EXPECT_TRUE(frame.get());
  const pid_t fresh = hand_daemon_pid_for_test("side:a").value_or(-1);

  gate.let_go();
  const auto side_name = "apple-vision hand-daemon 1 (pid " + std::to_string(side) + ")";
  EXPECT_EQ(logged_lines(),
            (std::vector<std::string>{"apple-vision hand-daemon 0 (pid " +
                                          std::to_string(overhead) + ") died: signal: 9 (SIGKILL)",
                                      side_name + " died: signal: 9 (SIGKILL)",
                                      side_name + " replaced by pid " + std::to_string(fresh)}));
}

}  // namespace
}  // namespace sorvik_apple_vision
