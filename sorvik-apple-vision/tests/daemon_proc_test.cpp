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
  EXPECT_EQ(lines.taken(), (std::vector<std::string>{
                               "a", "b", "c", "d", "e (2 more held back since the last such line)",
                               "f (1 more held back since the last such line)"}));
}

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

  std::shared_ptr<sorvik::ManualClock> clock_ = std::make_shared<sorvik::ManualClock>();
  Lines lines_;
};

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
  EXPECT_EQ(lines_.taken(), (std::vector<std::string>{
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
  const auto lines = lines_.taken();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("apple-vision hand-daemon 0 (pid ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(") gave no reply within 200 ms: killed")) << lines[2];
}

// A death between frames that the next frame reaps before the watcher does
// is logged all the same, and a log line that cannot be written yet holds up
// neither the watcher's other work nor a frame.
TEST_F(DaemonProcess, ADeathTheNextFrameReapsFirstIsLoggedWhileAnotherLineIsStuck) {
  set_hand_daemon_count_for_test(2);
  ASSERT_TRUE(track_hands_fast(jpeg()).has_value());
  ASSERT_TRUE(track_hands_fast(jpeg(), "side:a").has_value());
  const pid_t overhead = hand_daemon_pid_for_test().value_or(-1);
  const pid_t side = hand_daemon_pid_for_test("side:a").value_or(-1);
  ASSERT_GT(overhead, 0);
  ASSERT_GT(side, 0);
  ASSERT_NE(overhead, side);

  // The first line is written only once let go: the watcher that writes it waits.
  std::mutex mutex;
  std::condition_variable changed;
  bool stuck = false;
  bool let_go = false;
  auto record = lines_.sink();
  set_daemon_log_for_test(clock_, [&](const std::string& line) {
    {
      std::unique_lock lock(mutex);
      if (!std::exchange(stuck, true)) {
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
      }
    }
    record(line);
  });
  std::future<bool> frame;
  struct LetGo {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& let_go;
    void operator()() {
      std::lock_guard lock(mutex);
      let_go = true;
      changed.notify_all();
    }
    ~LetGo() { (*this)(); }
  } release{mutex, changed, let_go};

  ASSERT_EQ(::kill(overhead, SIGKILL), 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return stuck; }));
  }
  ASSERT_EQ(::kill(side, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ended_unreaped(side); }));
  frame =
      std::async(std::launch::async, [] { return track_hands_fast(jpeg(), "side:a").has_value(); });
  ASSERT_EQ(frame.wait_for(kPatience), std::future_status::ready) << "the frame waits on the log";
  EXPECT_TRUE(frame.get());
  const pid_t fresh = hand_daemon_pid_for_test("side:a").value_or(-1);
  const auto side_name = "apple-vision hand-daemon 1 (pid " + std::to_string(side) + ")";
  EXPECT_EQ(lines_.taken(),
            (std::vector<std::string>{side_name + " died: signal: 9 (SIGKILL)",
                                      side_name + " replaced by pid " + std::to_string(fresh)}));

  release();
  EXPECT_TRUE(eventually([&] {
    return lines_.taken().size() == 3 && lines_.taken()[2] == "apple-vision hand-daemon 0 (pid " +
                                                                  std::to_string(overhead) +
                                                                  ") died: signal: 9 (SIGKILL)";
  })) << lines_.taken().size();
}

}  // namespace
}  // namespace sorvik_apple_vision
