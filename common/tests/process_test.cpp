#include "sorvik_common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "child_descriptors.hpp"
#include "sorvik_common/shared_memory.hpp"
#include "sorvik_test_support/child_state.hpp"
#include "sorvik_test_support/eventually.hpp"

namespace sorvik {
namespace {

using test_support::eventually;
using test_support::kPatience;

ProcessResult run_ok(ProcessSpec process_spec) {
  auto r = SystemCommandRunner().run(process_spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
  return r ? *r : ProcessResult{};
}

TEST(ProcessRunner, CapturesOutputExitCodeAndStdin) {
  auto echo = run_ok({.program = "/bin/echo", .args = {"a b", "c"}});
  EXPECT_TRUE(echo.succeeded());
  EXPECT_EQ(echo.stdout_text, "a b c\n");

  auto cat = run_ok({.program = "/bin/cat", .stdin_data = std::string(200000, 'z')});
  EXPECT_EQ(cat.stdout_text.size(), 200000u);
  EXPECT_TRUE(cat.stdin_written_fully);
  EXPECT_FALSE(cat.stdin_error.has_value());

  auto failing = run_ok({.program = "/bin/sh", .args = {"-c", "echo oops >&2; exit 3"}});
  EXPECT_EQ(failing.exit_code, 3);
  EXPECT_EQ(failing.stderr_text, "oops\n");
  EXPECT_FALSE(failing.succeeded());
}

TEST(ProcessRunner, AProgramThatLeavesItsInputUnreadDoesNotEndTheCaller) {
  // SIGPIPE keeps its default action here: a raised one would end the test.
  auto quick = run_ok({.program = "/bin/true", .stdin_data = std::string(1 << 20, 'z')});
  EXPECT_TRUE(quick.succeeded());
  // More than a pipe holds, so the write meets the closed pipe, whichever ends first.
  EXPECT_FALSE(quick.stdin_written_fully);
  ASSERT_TRUE(quick.stdin_error.has_value());
  EXPECT_EQ(quick.stdin_error->message(), "Broken pipe (os error 32)");
  // Output closed early, the program still reading: its input is still all taken.
  auto late_reader = run_ok({.program = "/bin/sh",
                             .args = {"-c", "exec >&- 2>&-; sleep 0.2; exec cat >/dev/null"},
                             .stdin_data = std::string(1 << 20, 'z')});
  EXPECT_TRUE(late_reader.succeeded());
  EXPECT_TRUE(late_reader.stdin_written_fully);
}

TEST(ProcessRunner, ExitStatusIsWordedAsTheOsWordsIt) {
  struct Case {
    const char* script;
    const char* text;
  } cases[] = {{"exit 0", "exit status: 0"},
               {"exit 2", "exit status: 2"},
               {"kill -9 $$", "signal: 9 (SIGKILL)"},
               {"kill -TERM $$", "signal: 15 (SIGTERM)"}};
  for (const auto& c : cases)
    EXPECT_EQ(exit_status_text(run_ok({.program = "/bin/sh", .args = {"-c", c.script}})), c.text)
        << c.script;
}

TEST(ProcessRunner, TimeLimitHoldsForAProgramThatLeftItsGroup) {
  const auto start = std::chrono::steady_clock::now();
  auto moved = run_ok({.program = "/usr/bin/perl",
                       .args = {"-e", "setpgrp(0, getpgrp(getppid())); sleep 120"},
                       .timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(moved.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ProcessRunner, AWaitThatFailsIsReportedInTheResult) {
  // With SIGCHLD ignored the kernel reaps the program itself and the wait fails.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  auto r = SystemCommandRunner().run({.program = "/bin/true"});
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->wait_error.has_value());
  EXPECT_EQ(r->wait_error->message(), "No child processes (os error 10)");
  EXPECT_FALSE(r->succeeded());
}

TEST(ProcessRunner, EnvironmentIsExactlyWhatIsGiven) {
  auto env = run_ok({.program = "/usr/bin/env", .env = {{"ONLY", "this"}}});
  EXPECT_EQ(env.stdout_text, "ONLY=this\n");
}

TEST(ProcessRunner, InheritedEnvironmentCarriesThisProcesssVariables) {
  ::setenv("SORVIK_INHERITED_MARK", "a=b", 1);
  auto env = run_ok({.program = "/usr/bin/env", .env = inherited_environment()});
  ::unsetenv("SORVIK_INHERITED_MARK");
  EXPECT_NE(("\n" + env.stdout_text).find("\nSORVIK_INHERITED_MARK=a=b\n"), std::string::npos)
      << env.stdout_text;
}

TEST(ProcessRunner, TimeLimitKillsTheProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  auto slow = run_ok({.program = "/bin/sh",
                      .args = {"-c", "sleep 120 & sleep 120"},
                      .timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ProcessRunner, OutputIsCapped) {
  auto big = run_ok({.program = "/usr/bin/head",
                     .args = {"-c", "100000", "/dev/zero"},
                     .max_stdout_bytes = 1000});
  EXPECT_EQ(big.stdout_text.size(), 1000u);
  EXPECT_TRUE(big.stdout_truncated);
  EXPECT_TRUE(big.succeeded());
}

TEST(ProcessRunner, RefusesRelativeAndMissingPrograms) {
  EXPECT_FALSE(SystemCommandRunner().run({.program = "echo"}).has_value());
  EXPECT_FALSE(SystemCommandRunner().run({.program = "/nonexistent/tool"}).has_value());
}

using namespace std::chrono_literals;

ChildProcess spawn_child(ChildLaunch launch) {
  auto child = ChildProcess::spawn(launch);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().chain());
  if (!child) std::abort();
  return std::move(*child);
}

ChildProcess shell_child(const std::string& script) {
  return spawn_child({.program = "/bin/sh", .args = {"-c", script}});
}

ChildProcess::Deadline in(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ChildProcess, ReadsLinesThroughItsBufferUntilEndOfOutput) {
  // Standard error must not reach the output pipe.
  auto child = shell_child("echo noise >&2; printf 'one\\ntwo\\nlast'");
  for (std::string expected : {"one\n", "two\n", "last"}) {
    auto read = child.read_line(in(kPatience), 1024);
    EXPECT_EQ(read.outcome, LineOutcome::line);
    EXPECT_EQ(read.line, expected);
  }
  EXPECT_EQ(child.read_line(in(kPatience), 1024).outcome, LineOutcome::end_of_output);
}

TEST(ChildProcess, EchoesWhatIsWrittenWithTheGivenEnvironmentAndFolder) {
  auto cat = spawn_child({.program = "/bin/cat"});
  ASSERT_EQ(cat.write_all(bytes_of("ping\n"), in(kPatience)).outcome, WriteOutcome::written);
  EXPECT_EQ(cat.read_line(in(kPatience), 64).line, "ping\n");

  auto env = spawn_child({.program = "/bin/sh",
                          .args = {"-c", "echo \"$ONLY $(pwd)\""},
                          .env = {{"ONLY", "this"}},
                          .working_dir = "/tmp"});
  EXPECT_EQ(env.read_line(in(kPatience), 64).line, "this /tmp\n");
}

TEST(ChildProcess, ClosingStdinEndsAProgramThatReadsToTheEnd) {
  auto cat = spawn_child({.program = "/bin/cat"});
  ASSERT_EQ(cat.write_all(bytes_of("last"), in(kPatience)).outcome, WriteOutcome::written);
  cat.close_stdin();
  EXPECT_FALSE(cat.stdin_open());
  EXPECT_EQ(cat.read_line(in(kPatience), 64).line, "last");
  EXPECT_EQ(cat.wait_for_exit(in(kPatience)), 0);
  EXPECT_EQ(cat.write_all(bytes_of("more"), in(kPatience)).outcome, WriteOutcome::write_error);
}

TEST(ChildProcess, WaitForExitReapsAndKeepsTheExitCode) {
  struct Case {
    const char* script;
    int code;
  };
  for (auto [script, code] : {Case{"exit 3", 3}, Case{"kill -9 $$", -1}}) {
    auto child = shell_child(script);
    EXPECT_EQ(child.wait_for_exit(in(kPatience)), code) << script;
    EXPECT_EQ(child.pid(), -1) << script;
    EXPECT_EQ(child.wait_for_exit(in(kPatience)), code) << script;
  }
  // Still running at the deadline: left running; killing it then counts as a signal.
  auto sleeper = shell_child("exec sleep 30");
  EXPECT_EQ(sleeper.wait_for_exit(in(50ms)), std::nullopt);
  EXPECT_EQ(::kill(sleeper.pid(), 0), 0);
  sleeper.kill_and_reap();
  EXPECT_EQ(sleeper.wait_for_exit(in(kPatience)), -1);
}

TEST(ChildProcess, TryWaitNeverBlocksAndTellsAnExitFromASignal) {
  struct Case {
    const char* script;
    ChildExit ended;
  };
  for (const auto& [script, ended] :
       {Case{"exit 0", {.exit_code = 0}}, Case{"exit 1", {.exit_code = 1}},
        Case{"kill -9 $$", {.term_signal = SIGKILL}}}) {
    auto child = shell_child(script);
    std::optional<ChildExit> seen;
    std::string poll_error;
    eventually([&] {
      auto polled = child.try_wait();
      if (!polled) poll_error = polled.error().chain();
      if (polled) seen = *polled;
      return !polled || seen.has_value();
    });
    ASSERT_EQ(poll_error, "") << script;
    EXPECT_EQ(seen, ended) << script;
    EXPECT_EQ(child.pid(), -1);
    auto again = child.try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ended) << script;
  }
  // A blocking wait would last the sleeper's whole 300 s.
  auto sleeper = shell_child("exec sleep 300");
  auto start = std::chrono::steady_clock::now();
  auto running = sleeper.try_wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt);
  sleeper.kill_and_reap();
  EXPECT_EQ(*sleeper.try_wait(), (ChildExit{.term_signal = SIGKILL}));
}

TEST(ChildProcess, WaitBlocksUntilTheEndAndGivenDescriptorsTakeTheOutput) {
  const auto log =
      std::filesystem::path(::testing::TempDir()) / ("child-log-" + std::to_string(::getpid()));
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto child = spawn_child({.program = "/bin/sh",
                            .args = {"-c", "sleep 0.1; echo out; echo err >&2; exit 4"},
                            .null_stdio = true,
                            .stdout_fd = fd,
                            .stderr_fd = fd});
  ::close(fd);
  auto ended = child.wait();
  ASSERT_TRUE(ended) << ended.error().chain();
  EXPECT_EQ(*ended, (ChildExit{.exit_code = 4}));
  EXPECT_EQ(exit_status_text(*ended), "exit status: 4");
  EXPECT_EQ(*child.wait(), *ended);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "out\nerr\n");
  std::filesystem::remove(log);

  auto killed = shell_child("kill -9 $$");
  EXPECT_EQ(exit_status_text(*killed.wait()), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, NullStdoutKeepsOnlyTheInputPipe) {
  auto cat = spawn_child({.program = "/bin/cat", .null_stdout = true});
  EXPECT_TRUE(cat.stdin_open());
  EXPECT_FALSE(cat.stdout_open());
  ASSERT_EQ(cat.write_all(bytes_of("text"), in(kPatience)).outcome, WriteOutcome::written);
  cat.close_stdin();
  EXPECT_EQ(cat.wait_for_exit(in(kPatience)), 0);
}

TEST(ChildProcess, LineCapCountsTheNewline) {
  struct Case {
    std::size_t cap;
    LineOutcome outcome;
  };
  for (auto [cap, outcome] : {Case{4, LineOutcome::line}, Case{3, LineOutcome::too_long}}) {
    auto child = shell_child("echo abc");
    EXPECT_EQ(child.read_line(in(kPatience), cap).outcome, outcome) << cap;
  }
  // A line far past the cap and past the reader's buffer stops at the cap.
  auto flood = spawn_child({.program = "/usr/bin/head", .args = {"-c", "100000", "/dev/zero"}});
  EXPECT_EQ(flood.read_line(in(kPatience), 20000).outcome, LineOutcome::too_long);
}

TEST(ChildProcess, ReadAndWriteGiveUpAtTheDeadline) {
  auto silent = shell_child("exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_line(in(100ms), 64).outcome, LineOutcome::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Never reads its input: the pipe fills and the write waits for the deadline.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(silent.write_all(bytes_of(big), in(100ms)).outcome, WriteOutcome::timed_out);
}

TEST(ChildProcess, WriteToAChildThatEndedFailsWithoutASignal) {
  // SIGPIPE keeps its default action here: a raised one would end the test.
  auto gone = spawn_child({.program = "/bin/true"});
  ASSERT_EQ(gone.read_line(in(kPatience), 64).outcome, LineOutcome::end_of_output);
  // Its output can end a moment before its input does; once it has exited
  // nothing reads its input any more.
  ASSERT_EQ(gone.wait_for_exit(in(kPatience)), 0);
  auto wrote = gone.write_all(bytes_of("frame"), in(kPatience));
  EXPECT_EQ(wrote.outcome, WriteOutcome::write_error);
  EXPECT_EQ(wrote.error.message(), "Broken pipe (os error 32)");
}

TEST(ChildProcess, DestructionKillsAndReapsAndMovingKeepsTheChild) {
  pid_t pid = -1;
  {
    auto first = shell_child("exec sleep 30");
    pid = first.pid();
    ChildProcess moved = std::move(first);
    EXPECT_EQ(first.pid(), -1);
    first = shell_child("exec sleep 30");  // the moved-from object takes another child
    pid_t second = first.pid();
    first.kill_and_reap();
    EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), -1);
    EXPECT_EQ(::kill(pid, 0), 0) << "the moved child is still running";
  }
  // Reaped: no zombie is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A child that had ended before its handle was done with it, even by a
// SIGKILL from elsewhere (the OOM killer), ended of itself; only a kill the
// handle sends to a running child makes its end the handle's.
TEST(ChildProcess, EndAndReapTellsAnEndOfItsOwnFromTheHandlesKill) {
  struct Case {
    const char* script;
    std::optional<ChildExit> own_end;
  };
  for (const auto& c : {Case{"exit 3", ChildExit{.exit_code = 3}},
                        Case{"kill -9 $$", ChildExit{.term_signal = SIGKILL}},
                        Case{"exec sleep 300", std::nullopt}}) {
    SCOPED_TRACE(c.script);
    auto child = shell_child(c.script);
    const pid_t pid = child.pid();
    if (c.own_end) {
      ASSERT_TRUE(eventually([&] { return test_support::ended_unreaped(pid); }));
    }
    EXPECT_EQ(child.end_and_reap(), c.own_end);
    EXPECT_FALSE(test_support::unreaped_child(pid));
    EXPECT_EQ(child.started_pid(), pid);
  }
}

// Also when the wrapper has ended of itself: until it is reaped, its group
// is still ours to kill.
TEST(ChildProcess, KillingTheChildEndsWhatItStarted) {
  // Whoever reaps a wrapper (its handle, a look at whether it ended, the exit
  // watcher), the helper it started goes with it.
  enum class Reaper { handle, try_wait, watcher };
  struct Case {
    const char* then;
    Reaper reaper;
    std::optional<ChildExit> own_end;
  };
  const std::string pid_file = ::testing::TempDir() + "/grandchild-" + std::to_string(::getpid());
  for (const auto& c : {Case{"wait", Reaper::handle, std::nullopt},
                        Case{"exit 4", Reaper::handle, ChildExit{.exit_code = 4}},
                        Case{"exit 4", Reaper::try_wait, ChildExit{.exit_code = 4}},
                        Case{"exit 4", Reaper::watcher, ChildExit{.exit_code = 4}}}) {
    SCOPED_TRACE(std::string(c.then) + " " + std::to_string(static_cast<int>(c.reaper)));
    auto wrapper = spawn_child(
        {.program = "/bin/sh",
         .args = {"-c", "sleep 123 & echo $! > " + pid_file + "; echo started; " + c.then},
         .reap_at_exit = c.reaper == Reaper::watcher});
    ASSERT_EQ(wrapper.read_line(in(kPatience), 64).line, "started\n");
    std::ifstream in_file(pid_file);
    pid_t grandchild = -1;
    in_file >> grandchild;
    ASSERT_GT(grandchild, 0);
    // The pid it started with: the watcher may have reaped the wrapper
    // already, and pid() is -1 once it has.
    const pid_t pid = wrapper.started_pid();
    switch (c.reaper) {
      case Reaper::handle:
        if (c.own_end) {
          ASSERT_TRUE(eventually([&] { return test_support::ended_unreaped(pid); }));
        }
        EXPECT_EQ(wrapper.end_and_reap(), c.own_end);
        break;
      case Reaper::try_wait: {
        ASSERT_TRUE(eventually([&] { return test_support::ended_unreaped(pid); }));
        const auto ended = wrapper.try_wait();
        ASSERT_TRUE(ended && *ended);
        EXPECT_EQ(**ended, *c.own_end);
        break;
      }
      case Reaper::watcher:
        ASSERT_TRUE(eventually([&] { return !test_support::unreaped_child(pid); }));
        break;
    }
    // Gone, or a zombie waiting for its new parent to collect it.
    auto dead = [&] {
      std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
      std::string pid_text, name, state;
      return !(stat >> pid_text >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(eventually(dead));
    if (!dead()) ::kill(grandchild, SIGKILL);
  }
  std::remove(pid_file.c_str());
}

TEST(ChildProcess, AChildReapedAtExitLeavesNoZombieNorOpenPipesAndTellsHowItEnded) {
  std::mutex mutex;
  std::vector<std::pair<pid_t, ChildExit>> told;
  auto on_exit = [&](pid_t pid, const ChildExit& ended) {
    std::lock_guard lock(mutex);
    told.emplace_back(pid, ended);
  };
  auto told_count = [&] {
    std::lock_guard lock(mutex);
    return told.size();
  };
  // Killed through its handle: no news. The watcher meets its end before
  // the next child's, or in the same look, ahead of it.
  spawn_child({.program = "/bin/sleep", .args = {"300"}, .reap_at_exit = true, .on_exit = on_exit})
      .kill_and_reap();
  // Killed through its handle and reaped by the watcher: no news either.
  auto killed = spawn_child(
      {.program = "/bin/sleep", .args = {"300"}, .reap_at_exit = true, .on_exit = on_exit});
  const pid_t killed_pid = killed.pid();
  killed.kill();
  ASSERT_TRUE(eventually([&] { return !test_support::unreaped_child(killed_pid); }));

  auto child = spawn_child(
      {.program = "/bin/sleep", .args = {"300"}, .reap_at_exit = true, .on_exit = on_exit});
  const pid_t pid = child.pid();
  const auto pipes = test_support::pipes_of(pid);
  ASSERT_EQ(pipes.size(), 2u);
  ASSERT_EQ(test_support::ends_held(pipes), 2u);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    return !test_support::unreaped_child(pid) && test_support::ends_held(pipes) == 0 &&
           told_count() == 1;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, (std::vector<std::pair<pid_t, ChildExit>>{{pid, {.term_signal = SIGKILL}}}));
  }
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(*child.try_wait(), (ChildExit{.term_signal = SIGKILL}));
  // Its pipes read and write as those of an ended child.
  EXPECT_EQ(child.read_line(in(kPatience), 64).outcome, LineOutcome::end_of_output);
  EXPECT_EQ(child.write_all(bytes_of("more"), in(kPatience)).error.message(),
            "Broken pipe (os error 32)");
}

TEST(ChildProcess, AChildReapedAtExitStillGivesWhatItWroteBeforeItEnded) {
  auto child = spawn_child(
      {.program = "/bin/sh", .args = {"-c", "read l; echo reply-$l"}, .reap_at_exit = true});
  const pid_t pid = child.pid();
  const auto pipes = test_support::pipes_of(pid);
  ASSERT_EQ(pipes.size(), 2u);
  ASSERT_EQ(child.write_all(bytes_of("x\n"), in(kPatience)).outcome, WriteOutcome::written);
  ASSERT_TRUE(eventually([&] { return !test_support::unreaped_child(pid); }));
  EXPECT_EQ(child.read_line(in(kPatience), 64).line, "reply-x\n");
  EXPECT_EQ(child.read_line(in(kPatience), 64).outcome, LineOutcome::end_of_output);
  // Read to its end, the output closes as an idle child's does.
  EXPECT_EQ(test_support::ends_held(pipes), 0u);
  EXPECT_EQ(child.write_all(bytes_of("more"), in(kPatience)).error.message(),
            "Broken pipe (os error 32)");
}

// Copies of a watch hook alive now, and as the process began to exit.
std::atomic<int> g_live_hooks{0};
int g_live_hooks_at_exit = -1;

struct CountedHook {
  CountedHook() { ++g_live_hooks; }
  CountedHook(const CountedHook&) { ++g_live_hooks; }
  ~CountedHook() { --g_live_hooks; }
  void operator()(ChildWatchStep, pid_t) const {}
};

// Runs once every static object is destroyed: the exit watcher may still
// reap a child then, and read the hook.
__attribute__((destructor)) void end_with_whether_the_hook_lived() {
  if (g_live_hooks_at_exit >= 0) ::_exit(g_live_hooks == g_live_hooks_at_exit ? 0 : 3);
}

TEST(ChildProcessDeathTest, TheWatchHookLivesUntilTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_child_watch_hook_for_test(CountedHook{});
        g_live_hooks_at_exit = g_live_hooks;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs a plan on a table of the descriptors a child starts with, each named
// by the descriptor of this process it copies.
std::map<int, std::string> after_plan(std::map<int, std::string> table,
                                      const detail::DescriptorPlan& plan) {
  using Kind = detail::DescriptorStep::Kind;
  for (std::size_t i = 0; i < plan.count; ++i) {
    const auto& step = plan.steps[i];
    if (step.kind == Kind::copy) {
      EXPECT_NE(step.from, step.to) << "a copy onto itself stays close-on-exec";
      EXPECT_TRUE(table.contains(step.from)) << "step " << i << " reads " << step.from;
      table[step.to] = table[step.from];
    } else if (step.kind == Kind::null_device) {
      table[step.to] = "null";
    } else {
      table.erase(step.to);
    }
  }
  return table;
}

TEST(ChildDescriptors, StreamsAndTheSharedDescriptorLandWhereverTheirSourcesAre) {
  struct Case {
    std::array<int, 3> stdio;
    int shared;
  };
  const Case cases[] = {
      {{5, 6, -1}, -1},                   // pipes, standard error on the null device
      {{5, 6, 7}, 8},   {{3, 4, -1}, 1},  // shared memory opened while standard output was closed
      {{4, 3, -1}, 0},  {{4, 5, -1}, 3},  // the shared descriptor already at its place
      {{1, 0, 2}, 5},                     // sources among the standard streams, crossed
      {{0, 1, 2}, -1},                    // this process's own streams
      {{3, 3, 3}, 2},
  };
  auto name = [](int fd) { return fd < 0 ? std::string("null") : "fd" + std::to_string(fd); };
  for (const auto& [stdio, shared] : cases) {
    SCOPED_TRACE(name(stdio[0]) + " " + name(stdio[1]) + " " + name(stdio[2]) + " " + name(shared));
    std::map<int, std::string> start;
    for (int fd : {0, 1, 2, stdio[0], stdio[1], stdio[2], shared})
      if (fd >= 0) start[fd] = name(fd);
    const auto end = after_plan(start, detail::plan_child_descriptors(stdio, shared));
    for (int target = 0; target < 3; ++target) EXPECT_EQ(end.at(target), name(stdio[target]));
    if (shared >= 0) {
      EXPECT_EQ(end.at(3), name(shared));
    }
    for (const auto& [fd, source] : end) {
      if (fd > 3) {
        EXPECT_TRUE(start.contains(fd)) << "a temporary place left open: " << fd;
      }
    }
  }
}

TEST(ChildProcess, StartFailureCarriesTheOsError) {
  auto missing = ChildProcess::spawn({.program = "/nonexistent/helper"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chain(),
            "start /nonexistent/helper: No such file or directory (os error 2)");
  EXPECT_FALSE(ChildProcess::spawn({.program = "sh"}).has_value());
}

TEST(ChildProcess, ChildrenInheritOnlyTheirStandardStreams) {
  // Asio opens its sockets without close-on-exec; so does this one.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto sleeper = spawn_child({.program = "/bin/sleep", .args = {"30"}, .null_stdio = true});
  // Just after exec the dynamic loader may still hold a library open: an
  // inherited descriptor is one that never goes away.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  eventually([&] {
    fds.clear();
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(sleeper.pid()) + "/fd"))
      fds.insert(entry.path().filename().string());
    return fds == standard;
  });
  EXPECT_EQ(fds, standard);

  auto listed = run_ok({.program = "/bin/sh", .args = {"-c", "ls /proc/$$/fd"}});
  EXPECT_EQ(listed.stdout_text, "0\n1\n2\n");
  ::close(listener);
}

TEST(ChildProcess, SharedMemoryReachesTheChildAsDescriptorThreeAlone) {
  auto memory = sorvik::SharedMemory::create("test-shared", 1 << 16);
  ASSERT_TRUE(memory) << memory.error().message();
  std::memcpy(memory->bytes().data(), "seen", 4);
  // Its own descriptor is not the child's 3: the launcher moves it there.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto child = spawn_child({.program = "/bin/sh",
                            .args = {"-c", "head -c 4 <&3; ls /proc/$$/fd"},
                            .shared_fd = memory->fd()});
  for (std::string expected : {"seen0\n", "1\n", "2\n", "3\n"})
    EXPECT_EQ(child.read_line(in(kPatience), 64).line, expected);
  EXPECT_EQ(child.read_line(in(kPatience), 64).outcome, LineOutcome::end_of_output);
  ::close(stray);

  // Mapped again (as the child maps it), it is the same memory, until its
  // pages are freed.
  auto again = sorvik::SharedMemory::map(::dup(memory->fd()), false);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->bytes().size(), std::size_t{1} << 16);
  EXPECT_EQ(std::memcmp(again->bytes().data(), "seen", 4), 0);
  again->forget_pages(0, 4);
  EXPECT_EQ(std::memcmp(again->bytes().data(), "seen", 4), 0);
  memory->free_pages();
  EXPECT_EQ(again->bytes()[0], 0);
  EXPECT_FALSE(sorvik::SharedMemory::map(::open("/dev/null", O_RDONLY), false));
}

// Gone, or a zombie waiting for whoever adopted it to collect it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  return !(stat >> pid_text >> name >> state) || state == "Z";
}

bool becomes_gone(pid_t pid) {
  return eventually([&] { return process_gone(pid); });
}

// A forked process that starts three sleepers, a long-lived one from a
// thread that ends at once, one in a bounded run and one told to outlive
// it, and reports their ids on `report` before it waits to be killed.
[[noreturn]] void run_parent_of_sleepers(int report) {
  pid_t long_lived = -1;
  std::thread([&] {
    auto child =
        ChildProcess::spawn({.program = "/bin/sleep", .args = {"300"}, .null_stdio = true});
    if (child) {
      long_lived = child->pid();
      child->release_to_reaper();
    }
  }).join();
  auto outliving = ChildProcess::spawn(
      {.program = "/bin/sleep", .args = {"300"}, .null_stdio = true, .outlive_parent = true});
  const pid_t outlives = outliving ? outliving->pid() : -1;
  if (outliving) outliving->release_to_reaper();
  std::thread([] {
    (void)SystemCommandRunner().run(
        {.program = "/bin/sleep", .args = {"300"}, .timeout = std::chrono::minutes(5)});
  }).detach();
  const std::string line = std::to_string(long_lived) + " " + std::to_string(outlives) + "\n";
  (void)!::write(report, line.data(), line.size());
  for (;;) ::pause();
}

TEST(ChildProcess, ChildrenEndWithTheProcessThatStartedThemHoweverItEnds) {
  for (int stop_signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(stop_signal);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      ::close(fds[0]);
      run_parent_of_sleepers(fds[1]);
    }
    ::close(fds[1]);
    char text[64] = {};
    ASSERT_GT(::read(fds[0], text, sizeof text - 1), 0);
    ::close(fds[0]);
    pid_t long_lived = -1, outlives = -1;
    ASSERT_EQ(std::sscanf(text, "%d %d", &long_lived, &outlives), 2);
    ASSERT_GT(long_lived, 0);
    ASSERT_GT(outlives, 0);
    // The bounded run's sleeper, found as the parent's other grandchild.
    pid_t bounded = -1;
    eventually([&] {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid_text, name, state;
        pid_t ppid = 0;
        if (!(stat >> pid_text >> name >> state >> ppid) || ppid != parent) continue;
        const pid_t pid = std::stoi(pid_text);
        if (pid != long_lived && pid != outlives && name == "(sleep)") bounded = pid;
      }
      return bounded > 0;
    });
    ASSERT_GT(bounded, 0);
    // The thread that asked for it has ended; the child has not.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(process_gone(long_lived));

    ASSERT_EQ(::kill(parent, stop_signal), 0);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    EXPECT_TRUE(becomes_gone(long_lived));
    EXPECT_TRUE(becomes_gone(bounded));
    EXPECT_FALSE(process_gone(outlives));
    ::kill(outlives, SIGKILL);
  }
}

TEST(ChildProcess, APipelineFeedsTheReaderAndEndsWhenTheReaderFails) {
  const std::string out_file = ::testing::TempDir() + "/pipeline-" + std::to_string(::getpid());
  auto piped = ChildProcess::spawn_pipeline({.program = "/bin/cat", .env = minimal_environment()},
                                            {.program = "/bin/sh",
                                             .args = {"-c", "cat > \"$0\"", out_file},
                                             .env = minimal_environment()});
  ASSERT_TRUE(piped) << piped.error().chain();
  ASSERT_EQ(piped->writer.write_all(bytes_of("spoken words"), in(kPatience)).outcome,
            WriteOutcome::written);
  piped->writer.close_stdin();
  EXPECT_EQ(piped->writer.wait_for_exit(in(kPatience)), 0);
  EXPECT_EQ(piped->reader.wait_for_exit(in(kPatience)), 0);
  std::ifstream written(out_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "spoken words");
  std::remove(out_file.c_str());

  // A reader that gives up ends the writer at its next write, also when
  // this process ignores SIGPIPE (the engine does).
  auto* previous = ::signal(SIGPIPE, SIG_IGN);
  auto refused = ChildProcess::spawn_pipeline(
      {.program = "/bin/cat", .env = minimal_environment()},
      {.program = "/bin/sh", .args = {"-c", "exit 3"}, .env = minimal_environment()});
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(refused) << refused.error().chain();
  EXPECT_EQ(refused->reader.wait_for_exit(in(kPatience)), 3);
  const std::string block(64 * 1024, 'x');
  (void)refused->writer.write_all(bytes_of(block), in(kPatience));
  refused->writer.close_stdin();
  auto ended = refused->writer.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGPIPE);
}

}  // namespace
}  // namespace sorvik
