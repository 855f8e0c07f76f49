/*
 * Runs the macOS bundling step on a throwaway folder tree and checks the files, modes, tool calls,
 * printed summary and error message it leaves. The fixture builds inputs and fake tools in SetUp,
 * run() passes them to run_bundle and collects both output streams, and the tests compare the
 * result with the bundle on disk. The disk image tool is unavailable throughout, so even a
 * complete bundle ends in an error, and that exact message shows that the earlier steps went
 * through. Plain tests cover source lookup and the signing requirement check, and the last one
 * starts the real launcher.
 */
#include "bundle_assembly.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bundle_files.hpp"
#include "env_guard.hpp"
#include "release_commands.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/release.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_platform/release_tools.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/bundle_fixture.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

namespace fs = std::filesystem;
using lab::testing::EnvGuard;
using testing::FakeReleaseTools;
using testing::FakeToolReply;
using testing::read_fixture;

// The same ID is spelled out inside the signing names, summary lines and requirement strings
// below, so a change here has to be made there as well.
constexpr const char* kTeam = "Q7RM4KX2PL";
// How a full run ends in these tests. A different message means that bundling stopped before the
// disk image; the real launcher prints the same text after "Error: ".
constexpr const char* kHdiutilMessage =
    "disk image creation is unavailable on this platform (needs /usr/bin/hdiutil)";

// Creates the parent folders first, so callers can name deep paths in an empty tree. An existing
// file is overwritten.
void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mode changes and before anyone reads the file.
  std::ofstream(path, std::ios::binary) << text;
  // Set explicitly because the mode of a newly created file depends on the umask, while several
  // tests rely on exact source modes.
  fs::permissions(path, mode);
}

// Binary mode keeps the bytes as they are, which matters for programs and icons. A file that
// cannot be opened reads as an empty string, so a comparison with expected text then fails instead
// of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type but keeps setuid, setgid and sticky beside the permission bits,
  // so a comparison with 0755 also fails if one of those is set.
  return st.st_mode & 07777;
}

// Takes over the stream: it rewinds to the start, reads to the end and closes it, so the handle
// must not be used afterwards. For a tmpfile, closing also deletes it.
std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  std::fclose(file);
  return text;
}

// The process ID and the test name keep parallel runs and different tests apart. Within one test
// the same tag gives the same path each time, so a second call empties the folder, and paths
// computed earlier still point to the right places. It needs a running test, since it asks gtest
// for the current name.
fs::path fresh_root(const std::string& tag) {
  const fs::path root = fs::path(::testing::TempDir()) /
                        ("bundle-" + tag + "-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// One run's result together with all it printed, kept as strings so that tests can compare them
// after the streams are closed.
struct BundleRun {
  Status status;
  std::string out;
  std::string err;
};

// A small engine root, a build cache with one build of each program, a
// home and a data folder; the tools are fakes that succeed.
class BundleAssemblyTest : public ::testing::Test {
 protected:
  // Also called by hand from looping tests to begin a round from scratch. It empties the root,
  // clears both environment variables, sets the paths and seams again and puts a new fake in
  // place, so that tool calls recorded in an earlier round no longer count.
  void SetUp() override {
    root_ = fresh_root("assembly");
    for (const char* name : {"SORVIK_APPLE_VISION_BIN", "SORVIK_CLOUD_BETA_CONFIG"})
      env_.unset(name);
    paths_.workspace_root = root_ / "workspace";
    paths_.engine_root = root_ / "engine";
    paths_.data_dir = root_ / "data";
    paths_.build_cache_dir = root_ / "cache";
    paths_.dist_app = paths_.engine_root / "dist" / kBundleFolderName;
    paths_.desktop_app = root_ / "home" / "Desktop" / kBundleFolderName;
    paths_.dist_dmg = paths_.engine_root / "dist" / kDiskImageName;
    paths_.desktop_dmg = root_ / "home" / "Desktop" / kDiskImageName;

    const fs::path& engine = paths_.engine_root;
    write_file(engine / "data" / "a5_sheet_map.json", "{\"sheet\":1}");
    write_file(engine / "data" / ".DS_Store", "junk");
    write_file(engine / "data" / "._a5_sheet_map.json", "junk");
    // Shorter than the two-character "._" prefix of the junk files, so it exercises the prefix
    // check on a name that cannot hold it. This file must ship.
    write_file(engine / "data" / "a", "one-character name");
    // The bare prefix with nothing after it still counts as junk, here one folder further down.
    write_file(engine / "data" / "art" / "._", "junk");
    write_file(engine / "data" / "art" / "quiblo.png", "png");
    write_file(engine / release::kEngineWebDir / "vizu-riride.html", "<html></html>");
    write_file(engine / "assets" / "css" / "sorvik.css", "body{}");
    write_file(engine / "dist" / "wasm" / "sorvik_cv.wasm", "\0asm", fs::perms(0600));
    write_file(engine / "dist" / "wasm" / "sorvik_cv.wasm.sha256", "abc  sorvik_cv.wasm\n");
    write_file(engine / "contracts" / "status.json", "{}");
    write_file(engine / "docs" / "guide.md", "# Guide\n");

    const fs::path& cache = paths_.build_cache_dir;
    // The sources get modes 0600 and 0700 on purpose: the bundled programs must come out as 0755,
    // which a copy that merely kept the source mode would not give. Each program also has its own
    // text, so a mix-up shows in the content.
    write_file(cache / "release" / "sorvik-desktop", "launcher build", fs::perms(0600));
    write_file(cache / "release" / "sorvik-camera-lab", "engine build", fs::perms(0600));
    // Follows the folder pattern that the helper search accepts: a "sorvik-apple-vision-" folder
    // with a suffix, then "out". The path is kept because the summary names this source and not
    // the copy in the bundle.
    helper_ =
        cache / "release" / "build" / "sorvik-apple-vision-1f2e" / "out" / "kavrano-apple-vision";
    write_file(helper_, "helper build", fs::perms(0700));
    // Differs from the text of the build in the cache, so a test can tell whether the launcher
    // came from the cache or from the running program.
    write_file(root_ / "bin" / "sorvik-desktop", "running launcher");
    write_file(root_ / "shell-build" / "kavrano-desk-shell", "shell build", fs::perms(0600));
    seams_.running_executable = root_ / "bin" / "sorvik-desktop";
    seams_.built_shell = root_ / "shell-build" / "kavrano-desk-shell";

    fake_ = std::make_shared<FakeReleaseTools>();
    fake_->on(platform::kPlutilProgram, {"-lint"}, {});
    // The empty argument list answers whatever codesign call comes. Tests add replies for
    // particular leading arguments, such as "-dvvvv", where the output matters.
    fake_->on(platform::kCodesignProgram, {}, {});
    // The icon tool leaves a junk file beside its output, which must not ship.
    fake_->on(platform::kIconutilProgram, {"-c", "icns"},
              {.effect = [](const std::vector<std::string>& args) {
                // The length is given because a string made from the bare literal would end at the
                // first zero byte and hold only "icns".
                write_file(args.at(3), std::string("icns\0\0\0\x08", 8));
                write_file(fs::path(args.at(3)).parent_path() / "._AppIcon.icns", "junk");
              }});
    fake_->on(platform::kDittoProgram, {}, {.effect = [](const std::vector<std::string>& args) {
                // Two arguments mean a plain copy from source to target, which makes the Desktop
                // mirror. Calls with options, such as those that write a zip, copy nothing here
                // and get their own effect in the tests that need one.
                if (args.size() == 2)
                  fs::copy(args[0], args[1],
                           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
              }});
    // Makes the disk image step fail in each fixture test, so no run here ends in success and
    // error_of has a fixed text to compare.
    fake_->unavailable(platform::kHdiutilProgram);
  }

  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Reads paths_ and seams_ at the time of the call, so a test changes them beforehand. Running it
  // twice in one test adds to the same record of tool calls, unless SetUp comes in between.
  BundleRun run(const MacosSigningOptions& options) {
    // Has to live until run_bundle has returned, because the tools are called from there.
    ScopedReleaseTools guard(fake_);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The streams can only be read once the run is over, so the texts start empty and are filled
    // in on the next lines.
    BundleRun ran{run_bundle(paths_, options, out, err, seams_), "", ""};
    ran.out = read_all(out);
    ran.err = read_all(err);
    return ran;
  }

  // Gives success a visible text, so that an unexpected success shows up as a readable mismatch
  // and the error is not read from a status that has none.
  std::string error_of(const BundleRun& ran) {
    return ran.status ? std::string("<success>") : ran.status.error().message();
  }

  // The summary lines up to the signing lines, for the bundle just made.
  std::string summary_head(const std::string& cloud) {
    // Measured on the bundle on disk, so this must be called after a run and before the next one
    // changes the bundle.
    const auto size = dir_size_bytes(paths_.dist_app);
    EXPECT_TRUE(size.has_value());
    std::ostringstream mb;
    mb.setf(std::ios::fixed);
    mb.precision(2);
    // Binary megabytes with two decimals: 1572864 bytes divided by 1048576 print as "1.50",
    // followed by the exact byte count.
    mb << static_cast<double>(*size) / 1'048'576.0;
    return "Bundled standalone macOS app successfully:\n"
           "  Dist bundle:    " +
           paths_.dist_app.string() + "\n  Desktop mirror: " + paths_.desktop_app.string() +
           "\n  Apple Vision:   " + helper_.string() + "\n  Cloud Beta cfg: " + cloud +
           "\n  Bundle version: 2.29.0-r81\n  Bundle size:    " + mb.str() + " MB (" +
           std::to_string(*size) + " bytes)\n  Plist lint:     OK\n";
  }

  // Takes the last argument of each call, which is where the sign and verify commands carry their
  // path.
  std::vector<std::string> codesign_targets() const {
    std::vector<std::string> targets;
    for (const auto& args : fake_->calls_to(platform::kCodesignProgram))
      targets.push_back(args.back());
    return targets;
  }

  EnvGuard env_;
  fs::path root_;
  // The helper in the build cache, as the bundling should find it when nothing is configured.
  fs::path helper_;
  DesktopPaths paths_;
  BundleSeams seams_;
  // Shared with the guard in run(), and kept here so that the recorded calls can be read after the
  // run.
  std::shared_ptr<FakeReleaseTools> fake_;
};

TEST_F(BundleAssemblyTest, AdHocBundleHasTheLayoutModesAndSummary) {
  // A stale bundle of an earlier run goes first.
  write_file(paths_.dist_app / "Contents" / "stale.txt", "old");
  // With the tools faked, this passes through copying, signing, verifying and mirroring, prints
  // the summary, and only then fails at the disk image.
  const BundleRun ran = run({AdHocSigning{}, std::nullopt});
  EXPECT_EQ(error_of(ran), kHdiutilMessage);
  EXPECT_EQ(ran.err, "");

  const BundleLayout layout = BundleLayout::for_app_dir(paths_.dist_app);
  EXPECT_FALSE(fs::exists(layout.contents_dir / "stale.txt"));
  // Pairs each place in the bundle with the text of the source that belongs there, so two swapped
  // programs would be noticed.
  const std::pair<fs::path, const char*> programs[] = {{layout.launcher_exe, "launcher build"},
                                                       {layout.backend_exe, "engine build"},
                                                       {layout.shell_exe, "shell build"},
                                                       {layout.apple_vision_exe, "helper build"}};
  for (const auto& [path, text] : programs) {
    EXPECT_EQ(read_text(path), text) << path;
    EXPECT_EQ(mode_of(path), 0755u) << path;
  }
  const fs::path& engine = layout.engine_dir;
  // The module and its digest are expected twice, once under the resources and once in the
  // engine's own dist folder. The one-character name must be there too.
  for (const fs::path& kept :
       {engine / "data" / "a5_sheet_map.json", engine / "data" / "a",
        engine / "data" / "art" / "quiblo.png",
        engine / release::kEngineWebDir / "vizu-riride.html",
        engine / "assets" / "css" / "sorvik.css", engine / "contracts" / "status.json",
        engine / "docs" / "guide.md", layout.resources_dir / "wasm" / "sorvik_cv.wasm",
        layout.resources_dir / "wasm" / "sorvik_cv.wasm.sha256",
        engine / "dist" / "wasm" / "sorvik_cv.wasm",
        engine / "dist" / "wasm" / "sorvik_cv.wasm.sha256", layout.info_plist, layout.app_icon})
    EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
  // symlink_status looks at the entry itself, so a link whose target is gone would still count as
  // shipped junk.
  for (const fs::path& junk :
       {engine / "data" / ".DS_Store", engine / "data" / "._a5_sheet_map.json",
        engine / "data" / "art" / "._", layout.resources_dir / "._AppIcon.icns"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(junk))) << junk;
  EXPECT_FALSE(fs::exists(layout.resources_dir / "cloud-beta.json"));
  EXPECT_TRUE(fs::is_regular_file(paths_.desktop_app / "Contents" / "Info.plist"));

  // Ad hoc: the three inner programs, the bundle deep, then both bundles verified.
  EXPECT_EQ(fake_->calls_to(platform::kCodesignProgram),
            (std::vector<std::vector<std::string>>{
                {"--force", "--sign", "-", layout.backend_exe.string()},
                {"--force", "--sign", "-", layout.shell_exe.string()},
                {"--force", "--sign", "-", layout.apple_vision_exe.string()},
                {"--force", "--deep", "--sign", "-", layout.app_dir.string()},
                {"--verify", "--deep", "--strict", layout.app_dir.string()},
                {"--verify", "--deep", "--strict", paths_.desktop_app.string()}}));
  // An ad hoc build has nothing to notarize or staple, so xcrun must not even be started.
  EXPECT_TRUE(fake_->calls_to(platform::kXcrunProgram).empty());
  // Only Info.plist is checked. The entitlements file belongs to Developer ID signing, which adds
  // a second lint call.
  EXPECT_EQ(fake_->calls_to(platform::kPlutilProgram),
            (std::vector<std::vector<std::string>>{{"-lint", layout.info_plist.string()}}));

  EXPECT_EQ(ran.out, summary_head("not present (skipped)") +
                         "  Codesign:       OK (ad-hoc deep verified on both bundles)\n"
                         "  Team ID:        none (ad-hoc)\n"
                         "  Notarized:      no (ad-hoc build)\n"
                         "  Gatekeeper:     skipped (ad-hoc build)\n");
}

TEST_F(BundleAssemblyTest, WithoutCodesignTheSummarySaysUnavailable) {
  // The only tool state changed from the ad hoc test above, yet the notarization and Gatekeeper
  // lines change as well: without codesign they report their own tools as unavailable instead of
  // naming the ad hoc build.
  fake_->unavailable(platform::kCodesignProgram);
  const BundleRun ran = run({AdHocSigning{}, std::nullopt});
  EXPECT_EQ(error_of(ran), kHdiutilMessage);
  // An ad hoc run without codesign carries on unsigned, so the Desktop mirror is still made.
  EXPECT_TRUE(fs::is_directory(paths_.desktop_app));
  EXPECT_EQ(ran.out,
            summary_head("not present (skipped)") +
                "  Codesign:       unavailable on this platform (needs /usr/bin/codesign)\n"
                "  Team ID:        none (ad-hoc)\n"
                "  Notarized:      unavailable on this platform (needs /usr/bin/xcrun)\n"
                "  Gatekeeper:     unavailable on this platform (needs /usr/sbin/spctl)\n");

  // A Developer ID request cannot be met here: it fails rather than passing unsigned.
  const BundleRun developer_id = run(
      {DeveloperIdSigning{"0123456789ABCDEF0123456789ABCDEF01234567", "Developer ID", kTeam, {}},
       std::nullopt});
  ASSERT_FALSE(developer_id.status);
  // Only the end is compared, because the point is the reason for the failure and not the text in
  // front of it.
  EXPECT_TRUE(developer_id.status.error().message().ends_with(
      ": unavailable on this platform (needs /usr/bin/codesign)"))
      << developer_id.status.error().message();
  // The summary is printed only after signing, so a run that fails there must not show one.
  EXPECT_EQ(developer_id.out, "");
}

TEST_F(BundleAssemblyTest, DeveloperIdSignsVerifiesAndNotarizesOnlyWithAProfile) {
  // Stays valid in both rounds, because SetUp builds the same paths again within one test.
  const BundleLayout layout = BundleLayout::for_app_dir(paths_.dist_app);
  const fs::path dist_dir = paths_.dist_app.parent_path();
  const std::string name = "Developer ID Application: Sorvik Developer (Q7RM4KX2PL)";
  const std::string hash = "0123456789ABCDEF0123456789ABCDEF01234567";

  for (const bool notarized : {true, false}) {
    SCOPED_TRACE(notarized);
    // gtest has already prepared the first round. The second needs a new fake, or the notarization
    // calls of the first would still be on record and the checks for no calls would fail.
    if (!notarized) SetUp();
    // codesign writes its signature details to stderr but the designated requirement to stdout, so
    // the two replies use different streams.
    fake_->on(platform::kCodesignProgram, {"-dvvvv"},
              {.stderr_text = read_fixture("bundle-codesign-details.txt")});
    fake_->on(platform::kCodesignProgram, {"-d", "-r-"},
              {.stdout_text = read_fixture("bundle-designated-requirement.txt")});
    fake_->on(platform::kXcrunProgram, {"notarytool"},
              {.stdout_text = read_fixture("bundle-notarytool-accepted.json")});
    fake_->on(platform::kXcrunProgram, {"stapler"}, {});
    fake_->on(platform::kSpctlProgram, {"--assess"},
              {.stderr_text = read_fixture("bundle-spctl-notarized.txt")});
    // The zip is deleted before the run returns, so its path can only be observed while the tool
    // is being called. The effect refers to this local variable and must not run after the round
    // ends; the next SetUp replaces the fake that holds it.
    bool zip_seen = false;
    fake_->on(platform::kDittoProgram, {"-c", "-k"},
              {.effect = [&](const std::vector<std::string>& args) {
                zip_seen = args.back() == (dist_dir / ".notary-app.zip").string();
                write_file(args.back(), "PK");
              }});
    // The profile is the only difference in the signing request. Without it the app is still
    // signed and verified in the same way, but nothing is sent to Apple.
    const std::optional<std::string> profile =
        notarized ? std::optional<std::string>("sorvik-notary") : std::nullopt;
    const BundleRun ran = run({DeveloperIdSigning{hash, name, kTeam, profile}, std::nullopt});
    EXPECT_EQ(error_of(ran), kHdiutilMessage);

    const std::string entitlements = (dist_dir / ".kavrano-entitlements.plist").string();
    // The arguments shared by all four signatures. Only the path at the end differs, and
    // signed_with works on a copy, so this list stays unchanged.
    const std::vector<std::string> sign = {"--force",        "--sign",    hash,
                                           "--options",      "runtime",   "--timestamp",
                                           "--entitlements", entitlements};
    auto signed_with = [&](const fs::path& path) {
      auto args = sign;
      args.push_back(path.string());
      return args;
    };
    const auto calls = fake_->calls_to(platform::kCodesignProgram);
    // Must stop the test when it fails, because the next check takes the first five calls as a
    // range, which would run past the end of a shorter list.
    ASSERT_GE(calls.size(), 5u);
    // The inner programs come before the bundle because its signature seals what lies inside it;
    // signing them later would break that seal. Unlike the ad hoc run, the bundle is signed
    // without --deep, since each inner program has its own signature by then. Calls after the
    // fifth are not compared here.
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 5),
              (std::vector<std::vector<std::string>>{
                  signed_with(layout.backend_exe),
                  signed_with(layout.shell_exe),
                  signed_with(layout.apple_vision_exe),
                  signed_with(layout.app_dir),
                  {"--verify", "--deep", "--strict", "--verbose=2", layout.app_dir.string()}}));
    // The launcher is signed only as the bundle's main executable.
    for (const auto& target : codesign_targets()) EXPECT_NE(target, layout.launcher_exe.string());
    EXPECT_EQ(fake_->calls_to(platform::kPlutilProgram),
              (std::vector<std::vector<std::string>>{{"-lint", layout.info_plist.string()},
                                                     {"-lint", entitlements}}));
    // codesign was given this path in the calls above, so the file existed for signing and must be
    // gone at the end, even though the run itself ends in the disk image error.
    EXPECT_FALSE(fs::exists(entitlements));
    EXPECT_FALSE(fs::exists(dist_dir / ".notary-app.zip"));
    EXPECT_EQ(zip_seen, notarized);

    // Keeps the stapler calls and drops the notarytool ones, which go through the same xcrun
    // program.
    std::vector<std::vector<std::string>> stapler;
    for (const auto& args : fake_->calls_to(platform::kXcrunProgram))
      if (args.front() == "stapler") stapler.push_back(args);
    const std::string tail = "  Codesign:       OK (" + name +
                             "; Hardened Runtime + secure timestamp)\n" +
                             "  Team ID:        Q7RM4KX2PL\n";
    if (notarized) {
      // The ticket is stapled to the dist bundle alone. The Desktop copy gets no staple call and
      // is only validated, so it has to receive the ticket with the copy.
      EXPECT_EQ(stapler, (std::vector<std::vector<std::string>>{
                             {"stapler", "staple", layout.app_dir.string()},
                             {"stapler", "validate", layout.app_dir.string()},
                             {"stapler", "validate", paths_.desktop_app.string()}}));
      EXPECT_EQ(fake_->calls_to(platform::kSpctlProgram).size(), 1u);
      EXPECT_EQ(ran.out, summary_head("not present (skipped)") + tail +
                             "  Notarized:      OK (Apple Notary accepted & stapled via profile "
                             "'sorvik-notary')\n"
                             "  Gatekeeper:     OK (spctl accepted -- Notarized Developer ID)\n");
    } else {
      // Without a profile neither xcrun nor spctl may run, and the summary gives the switched-off
      // notarization as the reason for both lines.
      EXPECT_TRUE(fake_->calls_to(platform::kXcrunProgram).empty());
      EXPECT_TRUE(fake_->calls_to(platform::kSpctlProgram).empty());
      EXPECT_EQ(ran.out, summary_head("not present (skipped)") + tail +
                             "  Notarized:      skipped (--no-notarize / SORVIK_NOTARIZE=0)\n"
                             "  Gatekeeper:     skipped (notarization disabled)\n");
    }
  }
}

// The entitlements file and the notarization zip go on failure too.
TEST_F(BundleAssemblyTest, FailedSigningOrNotarizationLeavesNoTemporaryFile) {
  const fs::path dist_dir = paths_.dist_app.parent_path();
  const std::string name = "Developer ID Application: Sorvik Developer (Q7RM4KX2PL)";
  const std::string hash = "0123456789ABCDEF0123456789ABCDEF01234567";
  // The first round fails while the signature is being checked, the second only when the notary
  // answers, after the zip has been made.
  for (const bool at_notarization : {false, true}) {
    SCOPED_TRACE(at_notarization);
    SetUp();
    // Exit code 1 makes reading back the signature fail although the text is that of a good one;
    // with 0 the run goes on to notarization.
    fake_->on(platform::kCodesignProgram, {"-dvvvv"},
              {.exit_code = at_notarization ? 0 : 1,
               .stderr_text = read_fixture("bundle-codesign-details.txt")});
    fake_->on(platform::kCodesignProgram, {"-d", "-r-"},
              {.stdout_text = read_fixture("bundle-designated-requirement.txt")});
    fake_->on(
        platform::kDittoProgram, {"-c", "-k"},
        {.effect = [](const std::vector<std::string>& args) { write_file(args.back(), "PK"); }});
    // The tool itself succeeds here and only the status in its JSON says "Invalid", so the failure
    // has to come from reading the answer and not from the exit code.
    fake_->on(platform::kXcrunProgram, {"notarytool"},
              {.stdout_text = R"({"id":"abc","status":"Invalid"})"});
    const BundleRun ran =
        run({DeveloperIdSigning{hash, name, kTeam, std::string("sorvik-notary")}, std::nullopt});
    EXPECT_FALSE(ran.status);
    // Shows that each round failed where it was meant to: no xcrun call when signing fails, at
    // least one when notarization does. Without this, both rounds could stop at the same early
    // step and still pass.
    EXPECT_EQ(fake_->calls_to(platform::kXcrunProgram).empty(), !at_notarization);
    EXPECT_FALSE(fs::exists(dist_dir / ".kavrano-entitlements.plist"));
    EXPECT_FALSE(fs::exists(dist_dir / ".notary-app.zip"));
  }
}

TEST_F(BundleAssemblyTest, FallbackSourcesAndOptionalPiecesLeftOut) {
  // No launcher build anywhere, a configured helper that does not exist, no
  // shell build, and no contracts, docs, digest or cloud configuration.
  fs::remove(paths_.build_cache_dir / "release" / "sorvik-desktop");
  // The path is padded with spaces and names nothing. The search of the build cache must then take
  // over, which the "helper build" text below confirms.
  env_.set("SORVIK_APPLE_VISION_BIN", "  " + (root_ / "missing-helper").string() + " ");
  seams_.built_shell = root_ / "no-shell-build";
  // Placed next to the running launcher, which is where the shell is looked for when the built one
  // does not exist.
  write_file(root_ / "bin" / "kavrano-desk-shell", "shell beside");
  for (const char* dir : {"contracts", "docs"}) fs::remove_all(paths_.engine_root / dir);
  fs::remove(paths_.engine_root / "dist" / "wasm" / "sorvik_cv.wasm.sha256");

  const BundleRun ran = run({AdHocSigning{}, std::nullopt});
  EXPECT_EQ(error_of(ran), kHdiutilMessage);
  const BundleLayout layout = BundleLayout::for_app_dir(paths_.dist_app);
  EXPECT_EQ(read_text(layout.launcher_exe), "running launcher");
  EXPECT_EQ(read_text(layout.shell_exe), "shell beside");
  EXPECT_EQ(read_text(layout.apple_vision_exe), "helper build");
  for (const fs::path& absent : {layout.engine_dir / "contracts", layout.engine_dir / "docs",
                                 layout.resources_dir / "wasm" / "sorvik_cv.wasm.sha256",
                                 layout.engine_dir / "dist" / "wasm" / "sorvik_cv.wasm.sha256",
                                 layout.resources_dir / "cloud-beta.json"})
    EXPECT_FALSE(fs::exists(absent)) << absent;
  EXPECT_NE(ran.out.find("\n  Cloud Beta cfg: not present (skipped)\n"), std::string::npos);
  // The fallbacks are silent, and so is a cloud configuration that is found nowhere. A warning
  // appears only when the developer's own file is bundled.
  EXPECT_EQ(ran.err, "");
}

TEST_F(BundleAssemblyTest, TheDevelopersOwnCloudConfigIsAnnouncedWithItsKey) {
  const fs::path own = paths_.data_dir / "cloud" / "cloud-beta-client.json";
  const fs::path release = root_ / "release-cloud.json";
  write_file(own, R"({"cloudBaseUrl":"https://cloud.example","betaIngestKey":"sk-dev-123456"})");
  // The key holds only blanks, which counts as no key, so the summary names the file without the
  // note about an ingest key.
  write_file(release, R"({"cloudBaseUrl":"https://cloud.example","betaIngestKey":"  "})");
  // Too large to look into: it still ships, and the summary says it was not checked.
  const fs::path large = root_ / "large-cloud.json";
  // 2u << 20 is 2097152 filler characters. With the 10 characters around them the file has 2097162
  // bytes, well over the limit of 1048576.
  write_file(large, "{\"pad\":\"" + std::string(2u << 20, 'x') + "\"}");
  const std::string warning =
      "[sorvik-desktop] WARN: SORVIK_CLOUD_BETA_CONFIG names no release cloud beta config; "
      "bundling the developer's own " +
      own.string() + "\n";
  // One value of the variable, or none when unset, with the exact stderr text and the part of the
  // summary line after its label.
  struct Case {
    std::optional<std::string> configured;
    std::string err;
    std::string summary;
  };
  // An unset variable and a path to nothing lead to the same result: the developer's own file
  // ships, with a warning and the note about its key. A configured file that exists is taken
  // without a warning, even with blanks around its path.
  const Case cases[] = {
      {std::nullopt, warning, own.string() + " (its ingest key ships in the bundle)"},
      {(root_ / "missing.json").string(), warning,
       own.string() + " (its ingest key ships in the bundle)"},
      {" " + release.string() + " ", "", release.string()},
      {large.string(), "",
       large.string() + " (not checked for an ingest key: " + large.string() + " is " +
           std::to_string(fs::file_size(large)) + " bytes, over the limit of 1048576)"},
  };
  // There is no SetUp between the cases, so each run replaces the bundle of the one before. The
  // shipped file is compared by content to show that nothing was left over from the previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("<unset>"));
    if (c.configured)
      env_.set("SORVIK_CLOUD_BETA_CONFIG", *c.configured);
    else
      env_.unset("SORVIK_CLOUD_BETA_CONFIG");
    const BundleRun ran = run({AdHocSigning{}, std::nullopt});
    EXPECT_EQ(error_of(ran), kHdiutilMessage);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_NE(ran.out.find("\n  Cloud Beta cfg: " + c.summary + "\n"), std::string::npos)
        << ran.out;
    const fs::path shipped =
        BundleLayout::for_app_dir(paths_.dist_app).resources_dir / "cloud-beta.json";
    // An empty expected warning means that the configured file was used. Its path has to be
    // trimmed here too, because one case pads it with blanks.
    if (c.configured && c.err.empty())
      EXPECT_EQ(read_text(shipped), read_text(fs::path(std::string(sorvik::trim(*c.configured)))));
    else
      EXPECT_EQ(read_text(shipped), read_text(own));
  }
}

TEST_F(BundleAssemblyTest, MissingPiecesEndTheRunWithTheirMessage) {
  const fs::path& engine = paths_.engine_root;
  const fs::path& cache = paths_.build_cache_dir;
  // Each case breaks one thing in an otherwise complete tree and names the full message that must
  // result.
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string message;
  };
  // The messages are put together before the loop calls SetUp again, which works because the root
  // keeps its path within one test. In the shell case nothing lies beside the running launcher
  // either, so both places come up empty.
  const Case cases[] = {
      {"backend", [&] { fs::remove(cache / "release" / "sorvik-camera-lab"); },
       "missing release backend binary in " + (cache / "release").string() + " or " +
           (engine / "target" / "release").string() +
           "; build the whole workspace in release mode first"},
      {"shell", [&] { seams_.built_shell = root_ / "none"; },
       "missing compiled kavrano-desk-shell binary (KAVRANO_DESK_SHELL_BIN is empty or missing)"},
      {"helper", [&] { fs::remove_all(cache / "release" / "build"); },
       "missing compiled kavrano-apple-vision binary; build the whole workspace in release mode "
       "or set SORVIK_APPLE_VISION_BIN (searched " +
           cache.string() + " and " + (engine / "target").string() + ")"},
      {"data", [&] { fs::remove_all(engine / "data"); },
       "missing engine data directory at " + (engine / "data").string()},
      {"web", [&] { fs::remove_all(engine / release::kEngineWebDir); },
       "missing camera-lab web directory at " + (engine / release::kEngineWebDir).string()},
      {"css", [&] { fs::remove(engine / "assets" / "css" / "sorvik.css"); },
       "missing sorvik.css stylesheet (checked " +
           (paths_.workspace_root / "assets/css/sorvik.css").string() + " and " +
           (engine / "assets/css/sorvik.css").string() + ")"},
      {"a program inside the bundle being rebuilt",
       [&] {
         // Without a build in the cache the launcher would be copied from the running program,
         // which here sits in the very bundle that is about to be replaced.
         fs::remove(cache / "release" / "sorvik-desktop");
         seams_.running_executable = paths_.dist_app / "Contents" / "MacOS" / "launcher";
         // The program really exists, so the refusal comes from its location and not from a file
         // that cannot be found.
         write_file(*seams_.running_executable, "old bundle's launcher");
       },
       "cannot bundle " + (paths_.dist_app / "Contents" / "MacOS" / "launcher").string() +
           ": it lies inside the bundle " + paths_.dist_app.string() +
           " that is rebuilt; run the launcher of the build instead"},
      {"wasm",
       [&] {
         // A folder is no module.
         fs::remove(engine / "dist" / "wasm" / "sorvik_cv.wasm");
         // The regular file had to be removed first, since create_directories fails when a file
         // already has that name.
         fs::create_directories(engine / "dist" / "wasm" / "sorvik_cv.wasm");
       },
       "missing compiled sorvik_cv.wasm in " + (engine / "dist" / "wasm").string() +
           " or the build cache " + cache.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the damage of the previous case. It must come before damage(), because it writes all
    // the sources again.
    SetUp();
    c.damage();
    EXPECT_EQ(error_of(run({AdHocSigning{}, std::nullopt})), c.message);
    // The missing piece is reported before any signing starts.
    EXPECT_TRUE(fake_->calls_to(platform::kCodesignProgram).empty());
  }
}

TEST(BundleSources, TheNewestHelperBuildWinsThenTheGreaterPath) {
  const fs::path root = fresh_root("helpers");
  const fs::path release = root / "release" / "build";
  const fs::path debug = root / "debug" / "build";
  // A start one day in the past keeps all the helper times behind the present, and whole seconds
  // keep them distinct even where the file system stores coarse times.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
  auto helper = [&](const fs::path& folder, int seconds) {
    const fs::path path = folder / "out" / "kavrano-apple-vision";
    write_file(path, "helper");
    // Set after writing, because the write itself would move the time to now.
    fs::last_write_time(path, base + std::chrono::seconds(seconds));
    return path;
  };
  // Neither folder exists yet, so a search without any readable folder gives no result instead of
  // an error.
  EXPECT_EQ(pick_newest_apple_vision_in_dirs({release, debug}), std::nullopt);

  // Names that are no helper build folder, and a folder at a candidate path.
  helper(release / "sorvik-apple-visionary", 90);
  // Both misnamed helpers get 90 seconds, later than any valid one in this test, so they would win
  // if their names were accepted.
  helper(release / "other-sorvik-apple-vision-1", 90);
  // This folder carries the time of its creation, about a day after the helper files, so it too
  // would be picked if only existence and time were checked.
  fs::create_directories(release / "sorvik-apple-vision-dir" / "out" / "kavrano-apple-vision");
  EXPECT_EQ(pick_newest_apple_vision_in_dirs({release, debug}), std::nullopt);

  helper(release / "sorvik-apple-vision-aaa", 10);
  // A plain "sorvik-apple-vision" folder counts as well, with one more level before "out". At 20
  // seconds it beats the 10 of "aaa".
  const fs::path nested = helper(release / "sorvik-apple-vision" / "x86", 20);
  EXPECT_EQ(pick_newest_apple_vision_in_dirs({release, debug}), nested);
  // Release and debug compete on time alone.
  const fs::path newer_debug = helper(debug / "sorvik-apple-vision-ccc", 30);
  EXPECT_EQ(pick_newest_apple_vision_in_dirs({release, debug}), newer_debug);
  // Equal times: the greater path component by component, where
  // "sorvik-apple-vision-aaa" follows "sorvik-apple-vision" (a plain string
  // comparison would put "sorvik-apple-vision/x86" last).
  const fs::path tied = helper(release / "sorvik-apple-vision-aaa", 40);
  // Both now stand at 40, ahead of the 30 in debug. As plain text '-' (45) sorts before '/' (47),
  // which would make "x86" the greater. By components "sorvik-apple-vision" is only the beginning
  // of "sorvik-apple-vision-aaa" and therefore smaller, so "aaa" wins.
  helper(release / "sorvik-apple-vision" / "x86", 40);
  EXPECT_EQ(pick_newest_apple_vision_in_dirs({release, debug}), tied);
  // Only the folders passed in are searched, so the newer release builds do not matter here.
  EXPECT_EQ(pick_newest_apple_vision_in_dirs({debug}), newer_debug);
  // An unreadable folder is skipped.
  EXPECT_EQ(pick_newest_apple_vision_in_dirs({root / "missing", release}), tied);
  fs::remove_all(root);
}

TEST(BundleSources, StylesheetAndCloudConfigTakeTheFirstRegularFile) {
  const fs::path root = fresh_root("sources");
  const fs::path workspace = root / "ws";
  const fs::path engine = root / "engine";
  EXPECT_EQ(resolve_sorvik_css_source(workspace, engine), std::nullopt);
  write_file(engine / "assets/css/sorvik.css", "engine");
  // A folder with the stylesheet's name in the preferred place must be passed over in favour of
  // the engine's file.
  fs::create_directories(workspace / "assets/css/sorvik.css");
  EXPECT_EQ(resolve_sorvik_css_source(workspace, engine), engine / "assets/css/sorvik.css");
  // The folder has to go before a regular file of the same name can be written.
  fs::remove_all(workspace);
  write_file(workspace / "assets/css/sorvik.css", "workspace");
  EXPECT_EQ(resolve_sorvik_css_source(workspace, engine), workspace / "assets/css/sorvik.css");

  const fs::path data = root / "data";
  const fs::path own = data / "cloud" / "cloud-beta-client.json";
  const fs::path configured = root / "release.json";
  EXPECT_EQ(resolve_cloud_beta_source(data, std::nullopt), std::nullopt);
  write_file(own, "{}");
  write_file(configured, "{}");
  EXPECT_EQ(resolve_cloud_beta_source(data, "  " + configured.string() + "\t"), configured);
  // A blank value counts as unset and leads to the developer's own file.
  EXPECT_EQ(resolve_cloud_beta_source(data, "   "), own);
  // The root exists but is a folder, so it does not qualify as a configured file either.
  EXPECT_EQ(resolve_cloud_beta_source(data, root.string()), own);
  EXPECT_EQ(resolve_cloud_beta_source(data, std::nullopt), own);
  fs::remove_all(root);
}

TEST(DesignatedRequirement, PinsTheBundleAnchorAndTeam) {
  // Everything up to the team ID, so that each case only adds its ending. The raw string avoids
  // escaping the quotes.
  const std::string head =
      R"(designated => identifier "com.kavrano.sorvik.desk" and anchor apple generic and certificate leaf[subject.OU] = )";
  struct Case {
    std::string output;
    std::string team;
    std::string error;  // empty: accepted
  };
  // The team ID must end where the text ends or at a character that cannot continue it: a quote, a
  // blank and a bracket are accepted, while a following "X" or "9" makes it another ID. The team
  // passed in is trimmed first, so " Q7RM4KX2PL " matches and a blank one is refused.
  const Case cases[] = {
      {head + "\"Q7RM4KX2PL\"", " Q7RM4KX2PL ", ""},
      {head + "Q7RM4KX2PL", kTeam, ""},
      {head + "Q7RM4KX2PL and true", kTeam, ""},
      {head + "Q7RM4KX2PL) or x", kTeam, ""},
      // The first occurrence runs on into a longer identifier; a later one counts.
      {head + "Q7RM4KX2PLX or certificate leaf[subject.OU] = Q7RM4KX2PL", kTeam, ""},
      {head + "Q7RM4KX2PLX", kTeam,
       "designated requirement missing subject.OU] = Q7RM4KX2PL: " + head + "Q7RM4KX2PLX"},
      {head + "Q7RM4KX2PL9", kTeam,
       "designated requirement missing subject.OU] = Q7RM4KX2PL: " + head + "Q7RM4KX2PL9"},
      {"designated => identifier \"com.kavrano.sorvik\" and anchor apple generic", kTeam,
       "designated requirement missing expected identifier \"com.kavrano.sorvik.desk\": "
       "designated => identifier \"com.kavrano.sorvik\" and anchor apple generic"},
      {"identifier \"com.kavrano.sorvik.desk\" and anchor apple", kTeam,
       "designated requirement missing 'anchor apple generic': identifier "
       "\"com.kavrano.sorvik.desk\" and anchor apple"},
      {head + "Q7RM4KX2PL", "  ", "bundle_id and team_id must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const Status verdict = verify_designated_requirement_output(c.output, c.team);
    // Turns acceptance into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(verdict ? std::string() : verdict.error().message(), c.error);
  }
}

// The real --bundle of this build on Linux: the four programs of the build
// folder, png2icns, plistutil and the in-process copy.
TEST(BundleRealRun, BundlesTheBuildsProgramsAndStopsAtTheDiskImage) {
  const fs::path root = fresh_root("real");
  // Removes the tree whenever the test ends, also when an ASSERT returns early. The destructor
  // uses the error_code overload because it must not throw.
  struct RemoveRoot {
    fs::path root;
    ~RemoveRoot() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } remove_root{root};
  const fs::path engine = root / "engine";
  testing::write_engine_files(engine);
  fs::create_directories(root / "home");

  std::vector<std::pair<std::string, std::string>> env = minimal_environment();
  // The old entry goes before the new one is added. With two HOME entries it would depend on the
  // lookup which one the launcher sees, and the Desktop copy could land in the real home folder.
  std::erase_if(env, [](const auto& entry) { return entry.first == "HOME"; });
  env.emplace_back("HOME", (root / "home").string());
  env.emplace_back("SORVIK_KAVRANO_ROOT", (root / "workspace").string());
  env.emplace_back("SORVIK_ENGINE_ROOT", engine.string());
  env.emplace_back("SORVIK_APP_DATA_DIR", (root / "data").string());
  env.emplace_back("SORVIK_BUILD_OUTPUT_DIR", (root / "cache").string());
  auto ran = system_command_runner()->run({.program = DESKTOP_LAUNCHER_BINARY,
                                           .args = {"--bundle"},
                                           .env = env,
                                           .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(ran.has_value());
  // Exit code 1 is expected even though the bundle is complete, as the disk image cannot be made
  // here. The checks below therefore look at the files and not at the exit code.
  EXPECT_EQ(ran->exit_code, 1) << ran->stdout_text << ran->stderr_text;
  EXPECT_NE(ran->stderr_text.find(std::string("Error: ") + kHdiutilMessage), std::string::npos)
      << ran->stderr_text;
  EXPECT_NE(ran->stdout_text.find(
                "  Codesign:       unavailable on this platform (needs /usr/bin/codesign)\n"),
            std::string::npos)
      << ran->stdout_text;

  const BundleLayout layout = BundleLayout::for_app_dir(engine / "dist" / kBundleFolderName);
  // Only the first four bytes are compared, since the rest of the icon depends on the tool that
  // made it.
  EXPECT_EQ(read_text(layout.app_icon).substr(0, 4), "icns");
  EXPECT_EQ(read_text(layout.launcher_exe), read_text(DESKTOP_LAUNCHER_BINARY));
  for (const fs::path& exe :
       {layout.launcher_exe, layout.backend_exe, layout.shell_exe, layout.apple_vision_exe}) {
    // The literal is in two parts because a hex escape takes in every hex digit that follows, and
    // the "E" of "ELF" is one.
    EXPECT_EQ(read_text(exe).substr(0, 4),
              "\x7f"
              "ELF")
        << exe;
    EXPECT_EQ(mode_of(exe), 0755u) << exe;
  }
  EXPECT_TRUE(fs::is_regular_file(root / "home" / "Desktop" / kBundleFolderName / "Contents" /
                                  "Info.plist"));

  // The self-test of what was just built: both bundles pass every check but
  // the signature, which cannot be checked here; no image, no engine.
  const test_support::ReservedPort nobody_there;
  // The reserved port stays held until the end of the test, so no engine answers there and the
  // health check is bound to fail.
  const std::uint16_t down = nobody_there.port();
  env.emplace_back("SORVIK_LAB_PORT", std::to_string(down));
  auto checked = system_command_runner()->run({.program = DESKTOP_LAUNCHER_BINARY,
                                               .args = {"--self-test", "--ad-hoc"},
                                               .env = env,
                                               .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->exit_code, 1);
  const std::string dist = (engine / "dist" / kBundleFolderName).string();
  const std::string desktop = (root / "home" / "Desktop" / kBundleFolderName).string();
  // The whole of stderr is compared, so any further failed check would show as an extra line. The
  // two signatures, the disk image and the health check make up the 4 errors in the last line.
  EXPECT_EQ(checked->stderr_text,
            "/usr/bin/codesign --verify --deep --strict " + dist +
                ": unavailable on this platform (needs /usr/bin/codesign)\n"
                "/usr/bin/codesign --verify --deep --strict " +
                desktop +
                ": unavailable on this platform (needs /usr/bin/codesign)\n"
                "[FAIL] dist-dmg: DMG missing at " +
                (engine / "dist" / kDiskImageName).string() +
                "\n[FAIL] backend-health: http://127.0.0.1:" + std::to_string(down) +
                "/api/sorvik/desktop/status did not return ok=true\n"
                "Error: self-test failed with 4 error(s)\n");
}

}  // namespace
}  // namespace sorvik::desktop
