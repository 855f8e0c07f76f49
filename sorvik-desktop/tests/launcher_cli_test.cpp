/*
 * Runs the launcher's command line inside the test process and checks its exit status and the
 * exact text on both output streams. A small harness hands the launcher temporary files in place
 * of standard output and standard error and reads them back afterwards. The tests follow the order
 * of decisions in a run: help and version first, then the HOME check, then the choice of mode,
 * then the first failure of that mode. Further tests call the port parser, the path resolver and
 * the error formatter directly. Environment variables are process-wide, so the tests that depend
 * on them set or unset them before calling in.
 */
#include "launcher_cli.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop_paths.hpp"
#include "env_guard.hpp"
#include "release_commands.hpp"
#include "sorvik_platform/release_tools.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

using lab::testing::EnvGuard;

struct LauncherRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The launcher leaves the position at the end of what it wrote, so without the rewind nothing
// would be read. The file is closed here, which also deletes a tmpfile, so the caller must not use
// the pointer again.
std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  std::fclose(file);
  return text;
}

// Both streams are read only after the launcher has returned, and each is read once because
// reading closes it.
LauncherRun run(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  LauncherRun result;
  result.status = run_launcher(args, out, err);
  result.out = read_all(out);
  result.err = read_all(err);
  return result;
}

// Adjacent literals join without a separator, so lines of the help text break only at an explicit
// newline. Several options are split across literals in the middle of a sentence.
const char* const kHelp =
    "Kavrano Sorvik Vare (2.29.0-r81)\n"
    "Usage:\n"
    "  sorvik-desktop                          Launch native macOS Vizu Riride shell\n"
    "  sorvik-desktop --bundle                 Build standalone signed .app bundle, Desktop "
    "mirror, and .dmg\n"
    "  sorvik-desktop --dmg                    Build compressed .dmg and SHA-256 from dist .app "
    "bundle\n"
    "  sorvik-desktop --self-test [--ad-hoc]   Verify signed bundles, DMG artifact (production "
    "notarized by default), and loopback backend health\n"
    "  sorvik-desktop --version                Print version\n"
    "\n"
    "Signing & Notarization Flags (for --bundle, --dmg, and --self-test):\n"
    "  --notarize                              Require Developer ID signing, Hardened Runtime, "
    "Apple notarization, and stapling\n"
    "  --no-notarize                           Sign with Developer ID + Hardened Runtime, but skip "
    "Apple notarization\n"
    "  --ad-hoc                                Force local ad-hoc signing (or allow "
    "unsigned/ad-hoc "
    "DMG in --self-test)\n";

// HOME is unset throughout, so a path lookup made before these flags are handled would turn the
// expected status 0 into the HOME error. The pairs show that help wins over version, and that both
// win over a working mode even when they come second.
TEST(LauncherCli, HelpComesBeforeVersionAndNeitherNeedsHome) {
  EnvGuard env;
  env.unset("HOME");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-h"}, kHelp},
      {{"--version", "--help"}, kHelp},
      {{"--bundle", "-h"}, kHelp},
      {{"-V"}, "Kavrano Sorvik Vare 2.29.0-r81\n"},
      {{"--self-test", "--version"}, "Kavrano Sorvik Vare 2.29.0-r81\n"},
  };
  for (const auto& [args, out] : cases) {
    const LauncherRun ran = run(args);
    EXPECT_EQ(ran.status, 0) << args.front();
    EXPECT_EQ(ran.out, out) << args.front();
    EXPECT_EQ(ran.err, "") << args.front();
  }
}

TEST(LauncherCli, EveryOtherModeNeedsHome) {
  // The first value is a marker for removing the variable. The second really is set, and shows
  // that a HOME of blanks counts as missing.
  for (const char* home : {"<unset>", "   "}) {
    EnvGuard env;
    if (std::string(home) == "<unset>")
      env.unset("HOME");
    else
      env.set("HOME", home);
    // The empty list is the plain launch, and the unknown flag also ends up there, so neither may
    // start the app without a HOME.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--self-test"}, {"--bundle"}, {"--dmg"}, {"--unknown"}}) {
      const LauncherRun ran = run(args);
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(ran.out, "");
      EXPECT_EQ(ran.err, "Error: HOME environment variable is not set\n");
    }
  }
}

// The mode depends on rank and not on position: bundle beats dmg, dmg beats self-test, and
// everything else opens the app. Signing flags alone select no mode, and the match is
// case-sensitive, so "--BUNDLE" opens the app.
TEST(LauncherCli, DispatchPrecedenceAndTheReleaseModes) {
  struct Case {
    std::vector<std::string> args;
    LaunchMode mode;
  };
  const Case cases[] = {
      {{}, LaunchMode::gui},
      {{"--unknown"}, LaunchMode::gui},
      {{"--ad-hoc", "--notarize"}, LaunchMode::gui},
      {{"--dmg", "--bundle"}, LaunchMode::bundle},
      {{"--self-test", "--dmg"}, LaunchMode::dmg},
      {{"--ad-hoc", "--self-test"}, LaunchMode::self_test},
      {{"--BUNDLE"}, LaunchMode::gui},
  };
  for (const auto& [args, mode] : cases) EXPECT_EQ(choose_launch_mode(args), mode);

  // Empty roots: each mode gets as far as its first missing piece. Without
  // the keychain tool the signing choice falls back to ad hoc, and says so
  // once before the mode runs.
  EnvGuard env;
  // This test does not create the folder, so the build steps find nothing in it. TempDir already
  // ends in a separator, which is why the name is simply appended.
  const std::string home = ::testing::TempDir() + "launcher-dispatch-home";
  env.set("HOME", home);
  // A value inherited from the developer's shell would move the paths or change the signing
  // choice, and the messages below would no longer match.
  for (const char* name : {"SORVIK_KAVRANO_ROOT", "SORVIK_ENGINE_ROOT", "SORVIK_APP_DATA_DIR",
                           "SORVIK_BUILD_OUTPUT_DIR", "SORVIK_CODESIGN_MODE", "SORVIK_NOTARIZE",
                           "SORVIK_APPLE_TEAM_ID"})
    env.unset(name);
  // The fake stands in for the real release tools and records its calls. It has to be installed by
  // the guard before the first run.
  auto fake = std::make_shared<testing::FakeReleaseTools>();
  fake->unavailable(platform::kSecurityProgram);
  ScopedReleaseTools guard(fake);
  const std::string warning_start = "[sorvik-desktop] WARN: ";

  // The flags are in reverse order on purpose: the missing backend binary is the bundle mode's
  // error, so it proves the dispatch as well as the failure.
  const LauncherRun bundle = run({"--dmg", "--bundle"});
  EXPECT_EQ(bundle.status, 1);
  EXPECT_TRUE(bundle.err.starts_with(warning_start)) << bundle.err;
  EXPECT_NE(bundle.err.find("falling back to local ad-hoc signing (un-notarized)\nError: missing "
                            "release backend binary in "),
            std::string::npos)
      << bundle.err;

  // Here the missing app bundle is the dmg mode's error, and its path shows the default engine
  // folder under HOME.
  const LauncherRun dmg = run({"--self-test", "--dmg"});
  EXPECT_EQ(dmg.status, 1);
  EXPECT_NE(dmg.err.find("(un-notarized)\nError: cannot build DMG: app bundle missing at " + home +
                         "/Projects/kavrano/sorvik/desk-engine/dist/Kavrano Sorvik Vare.app"),
            std::string::npos)
      << dmg.err;

  // The self-test resolves no signing options and checks nothing here.
  const std::size_t calls_before = fake->calls().size();
  // The contradiction is reported although the mode flag stands between the two signing flags. The
  // call count is compared with its earlier value, not with zero, because the same fake served the
  // two runs above.
  const LauncherRun self_test = run({"--notarize", "--self-test", "--ad-hoc"});
  EXPECT_EQ(self_test.status, 1);
  EXPECT_EQ(self_test.err,
            "Error: conflicting flags: --ad-hoc cannot be combined with --notarize\n");
  EXPECT_EQ(fake->calls().size(), calls_before);
}

// Whatever is not a whole number from 1 to 65535 gives the default 8788. Blanks are not trimmed,
// one plus sign is accepted but not two, 70000 is out of range, and zero is refused with or
// without the sign.
TEST(LauncherCli, ThePortIsADecimalU16WithAnOptionalPlus) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"+8790", 8790}, {"8790", 8790}, {"65535", 65535}, {" 8790", 8788},      {"8790 ", 8788},
      {"70000", 8788}, {"0", 8788},    {"+0", 8788},     {"", 8788},           {"+", 8788},
      {"-1", 8788},    {"++80", 8788}, {"8o", 8788},     {std::nullopt, 8788},
  };
  for (const auto& [value, port] : cases)
    EXPECT_EQ(parse_lab_port(value), port) << value.value_or("<unset>");
}

// Resolves the paths three times under changing variables, so each step builds on what the one
// before left set.
TEST(LauncherCli, PathsFollowHomeAndTheTrimmedOverrides) {
  EnvGuard env;
  for (const char* name : {"SORVIK_KAVRANO_ROOT", "SORVIK_ENGINE_ROOT", "SORVIK_APP_DATA_DIR",
                           "SORVIK_BUILD_OUTPUT_DIR"})
    env.unset(name);
  env.set("HOME", "/home/ann");
  auto paths = DesktopPaths::resolve();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->workspace_root, "/home/ann/Projects/kavrano");
  EXPECT_EQ(paths->engine_root, "/home/ann/Projects/kavrano/sorvik/desk-engine");
  // The engine's own data and build-output folders for the same HOME.
  EXPECT_EQ(paths->data_dir, "/home/ann/Library/Application Support/com.kavrano.sorvik.desk");
  EXPECT_EQ(paths->build_cache_dir,
            "/home/ann/Library/Caches/com.kavrano.sorvik.desk/build-output");
  EXPECT_EQ(paths->dist_app,
            "/home/ann/Projects/kavrano/sorvik/desk-engine/dist/Kavrano Sorvik Vare.app");
  EXPECT_EQ(paths->desktop_app, "/home/ann/Desktop/Kavrano Sorvik Vare.app");
  // The image name shortens the version to major and minor but keeps the release number:
  // 2.29.0-r81 becomes v2.29-r81.
  EXPECT_EQ(paths->dist_dmg,
            "/home/ann/Projects/kavrano/sorvik/desk-engine/dist/"
            "Kavrano-Sorvik-Vare-v2.29-r81-macOS-arm64.dmg");
  EXPECT_EQ(paths->desktop_dmg, "/home/ann/Desktop/Kavrano-Sorvik-Vare-v2.29-r81-macOS-arm64.dmg");
  EXPECT_EQ(paths->telemetry_file,
            "/home/ann/Library/Application Support/"
            "com.kavrano.sorvik.desk/lab-sessions/desktop-telemetry.jsonl");

  // The blanks around this root are trimmed away, giving "/ws".
  env.set("SORVIK_KAVRANO_ROOT", " /ws ");
  env.set("SORVIK_APP_DATA_DIR", "/data");
  env.set("SORVIK_BUILD_OUTPUT_DIR", "/out");
  // An override of blanks counts as unset, so the engine folder is derived from the new workspace
  // root instead.
  env.set("SORVIK_ENGINE_ROOT", "  ");
  paths = DesktopPaths::resolve();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->workspace_root, "/ws");
  EXPECT_EQ(paths->engine_root, "/ws/sorvik/desk-engine");
  EXPECT_EQ(paths->data_dir, "/data");
  EXPECT_EQ(paths->build_cache_dir, "/out");
  EXPECT_EQ(paths->telemetry_file, "/data/lab-sessions/desktop-telemetry.jsonl");
  // A real engine override wins over the workspace root, which is still set to "/ws", and the dist
  // folder moves with it.
  env.set("SORVIK_ENGINE_ROOT", "/engine");
  EXPECT_EQ(DesktopPaths::resolve()->dist_app, "/engine/dist/Kavrano Sorvik Vare.app");
}

// The outermost context becomes the headline and the causes follow from outer to inner. A single
// cause is printed without a number, while two or more are numbered from 0.
TEST(LauncherCli, AFatalErrorListsItsCauses) {
  EXPECT_EQ(format_fatal_error(Error("plain")), "Error: plain\n");
  EXPECT_EQ(format_fatal_error(Error("No such file").context("spawn backend /x")),
            "Error: spawn backend /x\n\nCaused by:\n    No such file\n");
  // Each context call wraps what is already there, so the one added last, "outer", ends up in the
  // headline.
  Error deep("root cause");
  deep.context("middle").context("outer");
  EXPECT_EQ(format_fatal_error(deep),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: root cause\n");
}

}  // namespace
}  // namespace sorvik::desktop
