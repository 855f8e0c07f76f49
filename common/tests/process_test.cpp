#include <gtest/gtest.h>

#include "sorvik_common/process.hpp"

namespace sorvik {
namespace {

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

  auto failing = run_ok({.program = "/bin/sh", .args = {"-c", "echo oops >&2; exit 3"}});
  EXPECT_EQ(failing.exit_code, 3);
  EXPECT_EQ(failing.stderr_text, "oops\n");
  EXPECT_FALSE(failing.succeeded());
}

TEST(ProcessRunner, EnvironmentIsExactlyWhatIsGiven) {
  auto env = run_ok({.program = "/usr/bin/env", .env = {{"ONLY", "this"}}});
  EXPECT_EQ(env.stdout_text, "ONLY=this\n");
}

TEST(ProcessRunner, TimeLimitKillsTheProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  auto slow = run_ok({.program = "/bin/sh",
                      .args = {"-c", "sleep 30 & sleep 30"},
                      .timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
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

}  // namespace
}  // namespace sorvik
