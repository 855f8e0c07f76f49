/*
 * Puts the same commands through run_command_checked and run_command_combined_output and compares
 * the exact text each one returns or reports. The fixture's tests go through the real process
 * runner, mostly with /bin/sh, while the last test scripts the replies for endings that are
 * awkward to bring about for real. Since both forms get the same script and target, each table row
 * shows where they differ: in how standard output and standard error are put together.
 */
#include "release_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvik_common/process.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

using testing::FakeReleaseTools;
using testing::FakeToolReply;

// Real programs, run as the macOS form runs them.
class ReleaseRunners : public ::testing::Test {
 protected:
  ScopedReleaseTools tools_{platform::make_macos_release_tools(system_command_runner())};
};

// The script runs as `sh -c script target`, so the target is its $0.
std::vector<std::string> script(const std::string& text) {
  return {"-c", text};
}

// The checked form returns the trimmed standard output and falls back to standard error when that
// is blank; the combined form joins the trimmed, non-empty streams with a newline. So `out\n\n`
// with `\terr\n` gives `out` from the one and `out\nerr` from the other. A byte that is not valid
// UTF-8 comes back as U+FFFD.
TEST_F(ReleaseRunners, ReturnTheTrimmedStreams) {
  struct Case {
    const char* script;
    std::string checked;
    std::string combined;
  };
  const std::vector<Case> cases = {
      {"printf '  only err \\n' >&2", "only err", "only err"},
      {"true", "", ""},
      {"printf 'out\\n\\n'; printf '\\terr\\n' >&2", "out", "out\nerr"},
      {"printf ' %s \\n' \"$0\"", "the target", "the target"},
      {"printf 'bad \\377 byte'", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto checked = run_command_checked("/bin/sh", script(c.script), "the target");
    ASSERT_TRUE(checked) << checked.error().chain();
    EXPECT_EQ(*checked, c.checked);
    auto combined = run_command_combined_output("/bin/sh", script(c.script), "the target");
    ASSERT_TRUE(combined) << combined.error().chain();
    EXPECT_EQ(*combined, c.combined);
  }
}

// On failure the checked form puts one space between the trimmed streams even when one is empty,
// hence ` gone` and the lone space for a silent exit. The combined form leaves empty streams out.
TEST_F(ReleaseRunners, FailuresNameTheCommandStatusAndOutput) {
  struct Case {
    const char* script;
    std::string status;
    std::string checked_tail;
    std::string combined_tail;
  };
  const std::vector<Case> cases = {
      {"echo ' out '; echo err >&2; exit 3", "exit status: 3", "out err", "out\nerr"},
      {"echo gone >&2; kill -9 $$", "signal: 9 (SIGKILL)", " gone", "gone"},
      {"exit 1", "exit status: 1", " ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Program, arguments and target are joined by single spaces without quoting, so the script
    // stands in the message as written.
    const std::string head =
        "/bin/sh -c " + std::string(c.script) + " /tmp/x.dmg failed (" + c.status + "): ";
    auto checked = run_command_checked("/bin/sh", script(c.script), "/tmp/x.dmg");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), head + c.checked_tail);
    auto combined = run_command_combined_output("/bin/sh", script(c.script), "/tmp/x.dmg");
    ASSERT_FALSE(combined);
    EXPECT_EQ(combined.error().message(), head + c.combined_tail);
  }
}

TEST_F(ReleaseRunners, AProgramThatCannotStart) {
  auto checked = run_command_checked("/nonexistent/codesign", {"--verify"}, "/tmp/x.app");
  ASSERT_FALSE(checked);
  // The system's reason right under the command, with nothing between.
  EXPECT_EQ(checked.error().chain(),
            "execute /nonexistent/codesign: No such file or directory (os error 2)");
}

TEST(ReleaseRunnerEndings, UnavailableCoreDumpAndTimeOut) {
  auto fake = std::make_shared<FakeReleaseTools>();
  fake->unavailable("/usr/bin/hdiutil");
  fake->on("/usr/bin/codesign", {}, FakeToolReply{.signal = 11, .core_dumped = true});
  fake->on("/usr/sbin/spctl", {}, FakeToolReply{.timed_out = true, .stderr_text = "slow"});
  ScopedReleaseTools guard(fake);

  EXPECT_FALSE(release_tool_available("/usr/bin/hdiutil", {"verify"}));
  auto unavailable = run_command_combined_output("/usr/bin/hdiutil", {"verify"}, "/tmp/x.dmg");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(),
            "/usr/bin/hdiutil verify /tmp/x.dmg: unavailable on this platform (needs "
            "/usr/bin/hdiutil)");
  auto dumped = run_command_checked("/usr/bin/codesign", {"-dvvvv"}, "/tmp/x.app");
  ASSERT_FALSE(dumped);
  // Both streams are empty here, so the joining space follows the one after the colon and the
  // message ends in two blanks.
  EXPECT_EQ(dumped.error().message(),
            "/usr/bin/codesign -dvvvv /tmp/x.app failed (signal: 11 (SIGSEGV) (core dumped)):  ");
  auto slow = run_command_combined_output("/usr/sbin/spctl", {"--assess"}, "/tmp/x.dmg");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "/usr/sbin/spctl --assess /tmp/x.dmg failed (timed out after 600 s): slow");
}

}  // namespace
}  // namespace sorvik::desktop
