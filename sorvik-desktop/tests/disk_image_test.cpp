#include "disk_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle_files.hpp"
#include "release_commands.hpp"
#include "release_settings.hpp"
#include "sorvik_common/json.hpp"
#include "support/dmg_test_tools.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeReleaseTools;
using testing::FakeToolReply;
using testing::names_in;
using testing::printed;
using testing::read_fixture;
using testing::read_text;
using testing::write_test_file;

constexpr const char* kTeam = "QX7R2M9K4P";
constexpr const char* kIdentityHash = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr const char* kIdentityName = "Developer ID Application: Example Learning Ltd (QX7R2M9K4P)";

MacosSigningOptions ad_hoc() {
  return {AdHocSigning{}, std::nullopt};
}
MacosSigningOptions developer_id(std::optional<std::string> profile) {
  return {DeveloperIdSigning{kIdentityHash, kIdentityName, kTeam, std::move(profile)},
          std::nullopt};
}

// A dist bundle with the five hashed files, fake tools whose hdiutil writes
// an image of `image_size_` bytes, and the real shasum.
class DiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::fresh_release_root("dmg", paths_);
    stage_ = root_ / "dist" / ".dmg-stage";
    const fs::path macos = paths_.dist_app / "Contents" / "MacOS";
    write_test_file(macos / "Kavrano Sorvik Vare", "launcher");
    write_test_file(macos / "sorvik-camera-lab", "engine");
    write_test_file(macos / "kavrano-desk-shell", "shell");
    write_test_file(macos / "kavrano-apple-vision", "helper");
    write_test_file(paths_.dist_app / "Contents" / "Resources" / "wasm" / "sorvik_cv.wasm", "wasm");

    fake_->on(platform::kDittoProgram, {}, {.effect = [](const std::vector<std::string>& args) {
                fs::create_directories(args.back());
              }});
    fake_->on(platform::kHdiutilProgram, {"create"},
              {.effect = [this](const std::vector<std::string>& args) {
                staged_readme_ = read_text(stage_ / "README-BETA-TESTERS.txt");
                staged_names_ = names_in(stage_);
                write_test_file(args.back(), std::string(image_size_, 'i'));
              }});
    guard_.emplace(std::make_shared<testing::HostShasumTools>(fake_));
  }
  void TearDown() override {
    guard_.reset();
    fs::remove_all(root_);
  }

  Status run(const MacosSigningOptions& options) {
    Status result;
    summary_ = printed([&](std::FILE* out) { result = run_dmg(paths_, options, out); });
    return result;
  }

  void expect_no_stage() const { EXPECT_FALSE(fs::exists(fs::symlink_status(stage_))); }

  fs::path root_;
  fs::path stage_;
  DesktopPaths paths_;
  std::shared_ptr<FakeReleaseTools> fake_ = std::make_shared<FakeReleaseTools>();
  std::optional<ScopedReleaseTools> guard_;
  std::size_t image_size_ = kMinDiskImageBytes + 1;
  std::string staged_readme_;
  std::vector<std::string> staged_names_;
  std::string summary_;
};

TEST_F(DiskImageTest, AdHocImageGetsSidecarMirrorsProvenanceAndSummary) {
  write_test_file(stage_ / "left-over", "from an interrupted run");

  ASSERT_TRUE(run(ad_hoc())) << summary_;

  expect_no_stage();
  EXPECT_EQ(staged_names_, (std::vector<std::string>{"Applications", kBundleFolderName,
                                                     "README-BETA-TESTERS.txt"}));
  EXPECT_EQ(staged_readme_, read_fixture("dmg-readme-ad-hoc.txt"));
  EXPECT_EQ(fake_->calls_to(platform::kHdiutilProgram),
            (std::vector<std::vector<std::string>>{
                {"create", "-volname", "Kavrano Sorvik Vare Beta", "-srcfolder", stage_.string(),
                 "-ov", "-format", "UDZO", paths_.dist_dmg.string()}}));
  for (const char* unsigned_tool :
       {platform::kCodesignProgram, platform::kXcrunProgram, platform::kSpctlProgram})
    EXPECT_TRUE(fake_->calls_to(unsigned_tool).empty()) << unsigned_tool;

  const auto digest = compute_file_sha256(paths_.dist_dmg);
  ASSERT_TRUE(digest);
  const std::string sidecar_line = *digest + "  " + kDiskImageName + "\n";
  EXPECT_EQ(read_text(paths_.dist_dmg.string() + ".sha256"), sidecar_line);
  EXPECT_EQ(read_text(paths_.desktop_dmg.string() + ".sha256"), sidecar_line);
  EXPECT_EQ(read_text(paths_.desktop_dmg), read_text(paths_.dist_dmg));

  const fs::path provenance =
      root_ / "dist" / "Kavrano-Sorvik-Vare-v2.29-r81-macOS-arm64.provenance.json";
  const std::string document = read_text(provenance);
  EXPECT_EQ(read_text(root_ / "Desktop" / provenance.filename()), document);
  ASSERT_TRUE(document.starts_with("{\n  \"version\": \"2.29.0-r81\",\n")) << document;
  ASSERT_TRUE(document.ends_with("\n}\n")) << document;
  const auto parsed = OrderedJson::parse(document);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "buildVersion", "bundleId", "signingMode",
                                      "teamId", "notarized", "minMacosVersion", "dmgFilename",
                                      "dmgSizeBytes", "dmgSha256", "builtAtMs", "bundleDigests"}));
  EXPECT_EQ(parsed["buildVersion"], "v2.29.0-r81-org-dev-tier-whisper-fusion-and-corpus-miner");
  EXPECT_EQ(parsed["bundleId"], "com.kavrano.sorvik.desk");
  EXPECT_EQ(parsed["signingMode"], "ad-hoc");
  EXPECT_TRUE(parsed["teamId"].is_null());
  EXPECT_EQ(parsed["notarized"], false);
  EXPECT_EQ(parsed["minMacosVersion"], "13.0");
  EXPECT_EQ(parsed["dmgFilename"], kDiskImageName);
  EXPECT_EQ(parsed["dmgSizeBytes"], image_size_);
  EXPECT_EQ(parsed["dmgSha256"], *digest);
  EXPECT_TRUE(parsed["builtAtMs"].is_number_unsigned());

  // Sorted by key, not in hashing order: the upper-case launcher name first.
  const BundleLayout layout = BundleLayout::for_app_dir(paths_.dist_app);
  const std::vector<std::pair<std::string, fs::path>> expected_digests{
      {"Contents/MacOS/Kavrano Sorvik Vare", layout.launcher_exe},
      {"Contents/MacOS/kavrano-apple-vision", layout.apple_vision_exe},
      {"Contents/MacOS/kavrano-desk-shell", layout.shell_exe},
      {"Contents/MacOS/sorvik-camera-lab", layout.backend_exe},
      {"Contents/Resources/wasm/sorvik_cv.wasm", layout.resources_dir / "wasm/sorvik_cv.wasm"}};
  std::vector<std::pair<std::string, fs::path>> listed;
  for (const auto& item : parsed["bundleDigests"].items()) {
    listed.emplace_back(item.key(), fs::path());
    for (const auto& [key, file] : expected_digests)
      if (key == item.key()) {
        listed.back().second = file;
        EXPECT_EQ(item.value(), *compute_file_sha256(file)) << key;
      }
  }
  EXPECT_EQ(listed, expected_digests);
  std::vector<std::string> dist_files{kDiskImageName, provenance.filename().string(),
                                      std::string(kDiskImageName) + ".sha256", kBundleFolderName};
  std::sort(dist_files.begin(), dist_files.end());
  EXPECT_EQ(names_in(root_ / "dist"), dist_files);

  EXPECT_EQ(summary_,
            "Built distributable macOS DMG successfully:\n"
            "  Dist DMG:       " +
                paths_.dist_dmg.string() +
                "\n"
                "  Desktop mirror: " +
                paths_.desktop_dmg.string() +
                "\n"
                "  DMG size:       1.00 MB (1048577 bytes)\n"
                "  SHA-256:        " +
                *digest +
                "\n"
                "  Provenance:     " +
                provenance.string() +
                "\n"
                "  Desktop prov.:  " +
                (root_ / "Desktop" / provenance.filename()).string() +
                "\n"
                "  Codesign:       unsigned DMG (ad-hoc mode)\n"
                "  Notarized:      no (ad-hoc mode)\n"
                "  Gatekeeper:     skipped (ad-hoc mode)\n");
}

TEST_F(DiskImageTest, DeveloperIdImageIsSignedNotarizedWhenProfiledAndNamesItsTeam) {
  struct Case {
    std::optional<std::string> profile;
    std::vector<std::string> readme_lines;
    std::vector<std::string> summary_tail;
  };
  const std::string developer =
      std::string("Developer: ") + kDeveloperDisplayName + " (Team " + kTeam + ")";
  const Case cases[] = {
      {std::nullopt,
       {"Apple Developer ID Signed (Local Evaluation - Without Apple Notarization)\n" + developer +
            "\n\n",
        "This build is signed with Apple Developer ID (Team QX7R2M9K4P) for\n"},
       {"  Codesign:       OK (" + std::string(kIdentityName) +
            "; Team QX7R2M9K4P; secure timestamp)\n",
        "  Notarized:      skipped (--no-notarize / SORVIK_NOTARIZE=0)\n",
        "  Gatekeeper:     skipped (notarization disabled)\n"}},
      {"sorvik-notary",
       {"Apple Developer ID Signed, Notarized and Stapled\n" + developer + "\n\n",
        "(" + std::string(kDeveloperDisplayName) + ", Team QX7R2M9K4P) and\n"},
       {"  Codesign:       OK (" + std::string(kIdentityName) +
            "; Team QX7R2M9K4P; secure timestamp)\n",
        "  Notarized:      OK (Apple Notary accepted & stapled via profile 'sorvik-notary')\n",
        "  Gatekeeper:     OK (spctl accepted -- primary-signature)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.value_or("no profile"));
    fake_ = std::make_shared<FakeReleaseTools>();
    SetUp();
    fake_->on(platform::kCodesignProgram, {}, {});
    fake_->on(platform::kCodesignProgram, {"-dvvvv"},
              {.stderr_text = read_fixture("codesign-developer-id.txt")});
    fake_->on(platform::kXcrunProgram, {"notarytool", "submit"},
              {.stdout_text = read_fixture("notarytool-progress.txt")});
    fake_->on(platform::kXcrunProgram, {"stapler"},
              {.stdout_text = "The staple and validate action worked!"});
    fake_->on(platform::kSpctlProgram, {}, {.stderr_text = read_fixture("spctl-notarized.txt")});

    ASSERT_TRUE(run(developer_id(c.profile))) << summary_;

    const std::string dmg = paths_.dist_dmg.string();
    EXPECT_EQ(fake_->calls_to(platform::kCodesignProgram),
              (std::vector<std::vector<std::string>>{
                  {"--force", "--sign", kIdentityHash, "--timestamp", dmg},
                  {"--verify", "--verbose=2", dmg},
                  {"-dvvvv", dmg}}));
    std::vector<std::vector<std::string>> notary_calls;
    for (const auto& args : fake_->calls_to(platform::kXcrunProgram))
      notary_calls.push_back({args.begin(), args.begin() + 2});
    EXPECT_EQ(notary_calls,
              c.profile
                  ? (std::vector<std::vector<std::string>>{
                        {"notarytool", "submit"}, {"stapler", "staple"}, {"stapler", "validate"}})
                  : std::vector<std::vector<std::string>>{});
    EXPECT_EQ(fake_->calls_to(platform::kSpctlProgram).size(), c.profile ? 1u : 0u);
    for (const auto& line : c.readme_lines)
      EXPECT_NE(staged_readme_.find(line), std::string::npos) << line << staged_readme_;
    for (const auto& line : c.summary_tail)
      EXPECT_NE(summary_.find(line), std::string::npos) << line << summary_;
    const auto provenance = OrderedJson::parse(
        read_text(root_ / "dist" / "Kavrano-Sorvik-Vare-v2.29-r81-macOS-arm64.provenance.json"));
    EXPECT_EQ(provenance["signingMode"], "developer-id");
    EXPECT_EQ(provenance["teamId"], kTeam);
    EXPECT_EQ(provenance["notarized"], c.profile.has_value());
    expect_no_stage();
    TearDown();
  }
}

TEST_F(DiskImageTest, ImageOfExactlyOneMebibyteIsRefused) {
  image_size_ = kMinDiskImageBytes;
  const auto result = run(ad_hoc());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "built DMG is unexpectedly small (1048576 bytes <= 1048576 "
            "bytes) at " +
                paths_.dist_dmg.string());
  expect_no_stage();
  EXPECT_FALSE(fs::exists(paths_.dist_dmg.string() + ".sha256"));
  EXPECT_EQ(summary_, "");
}

// An image that failed to build must not keep an earlier image's digest and
// provenance beside it, nor beside its Desktop copy.
TEST_F(DiskImageTest, FailedImageCreationLeavesNoStageAndNoStaleMetadata) {
  std::vector<fs::path> stale;
  for (const fs::path& image : {paths_.dist_dmg, paths_.desktop_dmg}) {
    stale.push_back(sha256_sidecar_path(image));
    stale.push_back(provenance_sidecar_path(image));
  }
  for (const auto& file : stale) write_test_file(file, "earlier image");
  fake_->on(platform::kHdiutilProgram, {"create", "-volname"},
            {.exit_code = 1,
             .stdout_text = "\ncreating...\n",
             .stderr_text = "hdiutil: create failed - No space left on device\n"});

  const auto result = run(ad_hoc());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "hdiutil create failed (exit status: 1): creating... hdiutil: create failed - No space "
            "left on device");
  expect_no_stage();
  for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
}

TEST_F(DiskImageTest, MissingBundleFailsBeforeAnythingIsMade) {
  for (const bool file_in_place : {false, true}) {
    fs::remove_all(root_);
    if (file_in_place) write_test_file(paths_.dist_app, "not a bundle");
    const auto result = run(ad_hoc());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "cannot build DMG: app bundle missing at " +
                                          paths_.dist_app.string() +
                                          "; run `sorvik-desktop --bundle` first");
    EXPECT_EQ(fs::exists(root_ / "dist"), file_in_place);
    expect_no_stage();
  }
  EXPECT_TRUE(fake_->calls().empty());
}

// This host's own tools: the bundle is staged, then the image cannot be made.
TEST_F(DiskImageTest, HostWithoutHdiutilStopsAfterStaging) {
  guard_.reset();
  const auto result = run(ad_hoc());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "disk image creation is unavailable on this platform (needs /usr/bin/hdiutil)");
  expect_no_stage();
  EXPECT_FALSE(fs::exists(paths_.dist_dmg));
}

TEST(DiskImagePaths, SidecarAndProvenanceNames) {
  const struct {
    const char* image;
    const char* sha256;
    const char* provenance;
  } cases[] = {
      {"/d/x.dmg", "/d/x.dmg.sha256", "/d/x.provenance.json"},
      {"/d/x.DMG", "/d/x.DMG.sha256", "/d/x.DMG.provenance.json"},
      {"/d/x.dmg.zip", "/d/x.dmg.zip.sha256", "/d/x.dmg.zip.provenance.json"},
      {"/d/x.y.dmg", "/d/x.y.dmg.sha256", "/d/x.y.provenance.json"},
      {"/d/\xff.dmg", "/d/\xff.dmg.sha256", "/d/\xff.dmg.provenance.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_sidecar_path(c.image), c.sha256);
    EXPECT_EQ(provenance_sidecar_path(c.image), c.provenance);
  }
}

TEST(DiskImageDigest, TakesShasumsFirstTokenInLowerCase) {
  const std::string upper(64, 'A');
  const struct {
    FakeToolReply reply;
    const char* expected;  // the digest, or the error chain's end
    bool ok;
  } cases[] = {
      {{.stdout_text = upper + "  /t/x\n"},
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       true},
      {{.stdout_text = "abc123  /t/x\n"},
       "unexpected SHA-256 digest from shasum: abc123  /t/x",
       false},
      {{.stdout_text = upper + "0  /t/x"}, "unexpected SHA-256 digest from shasum: ", false},
      {{.stdout_text = " \n"}, "empty output from /usr/bin/shasum -a 256", false},
      {{.exit_code = 1, .stderr_text = "shasum: /t/x: No such file or directory"},
       "/usr/bin/shasum -a 256 /t/x failed (exit status: 1):  shasum: /t/x: No such file or "
       "directory",
       false},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeReleaseTools>();
    fake->on(platform::kShasumProgram, {"-a", "256"}, c.reply);
    ScopedReleaseTools guard(fake);
    const auto digest = compute_file_sha256("/t/x");
    if (c.ok) {
      ASSERT_TRUE(digest) << digest.error().chain();
      EXPECT_EQ(*digest, c.expected);
    } else {
      ASSERT_FALSE(digest) << c.expected;
      EXPECT_TRUE(digest.error().chain().starts_with(c.expected)) << digest.error().chain();
    }
  }
}

TEST(DiskImageDigest, HostShasumHashesTheFile) {
  const fs::path file = fs::path(::testing::TempDir()) / ("dmg-abc-" + std::to_string(::getpid()));
  write_test_file(file, "abc");
  const auto digest = compute_file_sha256(file);
  fs::remove(file);
  ASSERT_TRUE(digest) << digest.error().chain();
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class ReleaseAtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("dmg-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReleaseAtomicWriteTest, ManyWritesLeaveOnlyTheLastContent) {
  const fs::path target = dir_ / "made" / "x.provenance.json";
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(write_release_file_atomic(target, "content " + std::to_string(i)));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"x.provenance.json"});
  EXPECT_EQ(read_text(target), "content 999");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ReleaseAtomicWriteTest, FailedRenameLeavesTheTargetAsItWas) {
  const fs::path target = dir_ / "x.provenance.json";
  write_test_file(target / "inside", "kept");
  const auto result = write_release_file_atomic(target, "new");
  ASSERT_FALSE(result);
  const std::string message = result.error().message();
  const std::string temp_prefix = (dir_ / ".x.provenance.json.").string();
  EXPECT_TRUE(message.starts_with("atomically install " + temp_prefix)) << message;
  EXPECT_TRUE(message.ends_with(".tmp -> " + target.string())) << message;
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_text(target / "inside"), "kept");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"x.provenance.json"});
}

}  // namespace
}  // namespace sorvik::desktop
