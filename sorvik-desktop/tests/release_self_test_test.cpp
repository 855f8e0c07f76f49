/*
 * Drives the release self-test and its disk-image check against a temporary release tree and
 * compares the printed lines and error text. The fixture builds the tree, puts a scripted tool
 * table in force and holds a port with no engine behind it; a test then adds bundles, an image, a
 * sidecar or tool replies before it calls self_test or verify_dmg_with_policy. Passing checks are
 * expected on the output stream and failing ones on the error stream, with the returned status
 * counting the failures. Tests reach the installed table through fake_, so that pointer and guard_
 * have to be replaced together.
 */
#include "release_self_test.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disk_image.hpp"
#include "release_commands.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/dmg_test_tools.hpp"
#include "support/fake_release_tools.hpp"
#include "support/scripted_server.hpp"

namespace sorvik::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeReleaseTools;
using testing::FakeToolReply;
using testing::printed;
using testing::read_fixture;
using testing::write_test_file;

// toupper needs a value in the range of unsigned char, so the cast keeps bytes above 127 from
// arriving as negative numbers.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Keeps only text that ends in a newline: `a\nb` gives the single line `a`. The line counts in the
// tests therefore also notice a last line printed without its newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

class SelfTestTest : public ::testing::Test {
 protected:
  // paths_ is filled here, so the helpers that read dist_dmg work only after this has run. The
  // wrapper is given the same object that fake_ points to, so replies a test adds later still
  // count.
  void SetUp() override {
    root_ = testing::fresh_release_root("dmg-selftest", paths_);
    fs::create_directories(root_ / "dist");
    guard_.emplace(std::make_shared<testing::HostShasumTools>(fake_));
  }
  // The tool table is taken out before the tree is deleted, so the fake does not stay installed
  // for a later test.
  void TearDown() override {
    guard_.reset();
    fs::remove_all(root_);
  }

  std::string dmg() const { return paths_.dist_dmg.string(); }
  std::string sidecar() const { return dmg() + ".sha256"; }
  // The content is filler, as the tests depend on the size and the digest alone.
  void make_image(std::size_t size) { write_test_file(paths_.dist_dmg, std::string(size, 'd')); }
  std::string image_digest() const { return compute_file_sha256(paths_.dist_dmg).value(); }

  // Runs the whole self-test; out_ and err_ hold what it printed.
  Status self_test(std::uint16_t port, const std::vector<std::string>& args) {
    // The capture of standard error sits inside the capture of standard output, so a single run
    // fills both. Each call overwrites out_ and err_, and a test that compares two runs has to
    // copy them in between.
    Status result;
    out_ = printed([&](std::FILE* out) {
      err_ = printed(
          [&](std::FILE* err) { result = run_release_self_test(paths_, port, args, out, err); });
    });
    return result;
  }

  fs::path root_;
  DesktopPaths paths_;
  // A port where no engine answers, held so that none can come.
  const test_support::ReservedPort down_;
  std::shared_ptr<FakeReleaseTools> fake_ = std::make_shared<FakeReleaseTools>();
  // Optional, so that a test can take the table out early or install another one halfway through.
  std::optional<ScopedReleaseTools> guard_;
  std::string out_;
  std::string err_;
};

TEST_F(SelfTestTest, ConflictingFlagsStopBeforeAnyCheck) {
  // The flags are judged before anything else: although the tree has neither bundles nor an image,
  // no failure is printed and no tool is called.
  const auto result = self_test(down_.port(), {"--self-test", "--notarize", "--ad-hoc"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            "conflicting flags: --ad-hoc cannot be combined with --notarize");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(SelfTestTest, DiskImagePolicies) {
  // Exit status 1 alone does not make an image unsigned. This recorded text does, while the row
  // with another message and the same status expects a failure.
  const FakeToolReply unsigned_image{.exit_code = 1,
                                     .stderr_text = read_fixture("dmg-codesign-unsigned.txt")};
  const FakeToolReply ad_hoc_signature{.stderr_text = read_fixture("codesign-adhoc.txt")};
  struct Case {
    const char* name;
    std::optional<std::size_t> image_size;  // none: no image; 0: a folder in its place
    std::optional<std::string> sidecar;     // "{digest}" stands for the image's digest
    bool ad_hoc;
    // Left empty when the check should stop before it reaches codesign; the end of the loop then
    // expects no codesign call.
    std::optional<FakeToolReply> details_reply;
    std::optional<FakeToolReply> verify_reply;
    std::vector<std::string> details;  // expected on success
    std::string error;                 // expected outermost message on failure
    std::string cause;                 // expected root message, when there is one to check
  };
  // The limit is exclusive: exactly 1048576 bytes are refused and one byte more is enough, though
  // the size still shows as 1.00 MB.
  const std::size_t big = kMinDiskImageBytes + 1;
  // The checks go from path to size to sidecar to signature, and the rows follow them roughly. The
  // ad hoc policy forgives a missing sidecar, but one that is present has to match. Its digest
  // comes from the first line that is not blank and is compared without regard to case, so
  // `abc123` fails even with the right digest on the line below it.
  const Case cases[] = {
      {"missing",
       std::nullopt,
       std::nullopt,
       true,
       {},
       {},
       {},
       "[FAIL] dist-dmg: DMG missing at " + dmg(),
       ""},
      {"folder",
       0,
       std::nullopt,
       true,
       {},
       {},
       {},
       "[FAIL] dist-dmg: DMG path is not a file at " + dmg(),
       ""},
      {"one MiB",
       kMinDiskImageBytes,
       std::nullopt,
       true,
       {},
       {},
       {},
       "[FAIL] dist-dmg: DMG size (1048576 bytes) is not > 1 MB at " + dmg(),
       ""},
      {"production without sidecar",
       big,
       std::nullopt,
       false,
       {},
       {},
       {},
       "[FAIL] dist-dmg: required SHA-256 sidecar missing at " + sidecar() +
           " (production notarized policy)",
       ""},
      {"ad hoc, unsigned, no sidecar",
       big,
       std::nullopt,
       true,
       unsigned_image,
       {},
       {"1.00 MB, > 1 MB", "sha256=skipped_dev_policy", "dev_policy=unsigned_allowed"},
       "",
       ""},
      {"upper-case sidecar digest",
       big,
       "\n  \n{DIGEST}  " + std::string(kDiskImageName) + "\n",
       true,
       ad_hoc_signature,
       FakeToolReply{},
       {"1.00 MB, > 1 MB", "sha256 verified ({digest12})", "dev_policy=unsigned_allowed"},
       "",
       ""},
      {"sidecar of another image",
       big,
       std::string(64, '0') + "  x.dmg\n",
       true,
       {},
       {},
       {},
       "[FAIL] dist-dmg: SHA-256 mismatch for " + dmg() + " (sidecar " + sidecar() + " expected " +
           std::string(64, '0') + ", actual {digest})",
       ""},
      {"blank sidecar",
       big,
       " \n\t\n",
       true,
       {},
       {},
       {},
       "[FAIL] dist-dmg: invalid SHA-256 sidecar at " + sidecar(),
       "SHA-256 sidecar is empty"},
      {"short digest",
       big,
       "abc123 x.dmg\n{digest}\n",
       true,
       {},
       {},
       {},
       "[FAIL] dist-dmg: invalid SHA-256 sidecar at " + sidecar(),
       "SHA-256 sidecar does not start with a 64-character hex digest: 'abc123'"},
      {"codesign fails otherwise",
       big,
       std::nullopt,
       true,
       FakeToolReply{.exit_code = 1, .stderr_text = "codesign: internal error\n"},
       {},
       {},
       "[FAIL] dist-dmg: codesign -dvvvv failed (exit status: 1) for " + dmg() +
           ": codesign: internal error",
       ""},
      {"ad hoc signature that does not verify",
       big,
       std::nullopt,
       true,
       ad_hoc_signature,
       FakeToolReply{.exit_code = 1, .stderr_text = "invalid signature"},
       {},
       "[FAIL] dist-dmg: codesign --verify failed for " + dmg(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "dist");
    fs::create_directories(root_ / "dist");
    // A new fake for each row keeps the replies and recorded calls of one row out of the next. The
    // guard has to be replaced along with it, since the installed table still refers to the
    // previous fake.
    fake_ = std::make_shared<FakeReleaseTools>();
    guard_.reset();
    guard_.emplace(std::make_shared<testing::HostShasumTools>(fake_));
    // An empty optional is neither equal to 0 nor greater than it, so the row without an image
    // takes neither branch and the path stays absent.
    if (c.image_size == 0u) fs::create_directories(paths_.dist_dmg);
    if (c.image_size > 0u) make_image(*c.image_size);
    std::string digest;
    if (c.image_size > 0u) digest = image_digest();
    // Replaces the first occurrence of each slot. The search heeds case and the braces belong to
    // the slot, so `{digest}` cannot match inside `{digest12}` or `{DIGEST}`. Without an image the
    // digest is empty, which does no harm because those rows use no slot.
    const auto fill = [&](std::string text) {
      for (const auto& [slot, value] :
           {std::pair<std::string, std::string>{"{DIGEST}", upper(digest)},
            {"{digest12}", digest.substr(0, 12)},
            {"{digest}", digest}})
        if (auto at = text.find(slot); at != std::string::npos)
          text.replace(at, slot.size(), value);
      return text;
    };
    // Written after the image, because the text may hold the image's digest.
    if (c.sidecar) write_test_file(sidecar(), fill(*c.sidecar));
    if (c.details_reply) fake_->on(platform::kCodesignProgram, {"-dvvvv"}, *c.details_reply);
    if (c.verify_reply) fake_->on(platform::kCodesignProgram, {"--verify"}, *c.verify_reply);

    const auto result = verify_dmg_with_policy("dist-dmg", paths_.dist_dmg, c.ad_hoc);

    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().chain();
      std::vector<std::string> expected;
      for (const auto& detail : c.details) expected.push_back(fill(detail));
      EXPECT_EQ(*result, expected);
    } else {
      ASSERT_FALSE(result);
      // The outermost message has to match in full; the reason at the root is compared only where
      // the row names one.
      EXPECT_EQ(result.error().message(), fill(c.error));
      if (!c.cause.empty()) {
        EXPECT_EQ(result.error().root_message(), c.cause);
      }
    }
    if (!c.details_reply) {
      EXPECT_TRUE(fake_->calls_to(platform::kCodesignProgram).empty());
    }
  }
}

// An image that says it is Developer ID signed gets the production check
// even under the ad hoc policy.
TEST_F(SelfTestTest, DeveloperIdImageUnderAdHocPolicyGetsTheProductionCheck) {
  make_image(kMinDiskImageBytes + 1);
  // Serves the codesign calls other than -dvvvv, which gets its own reply below. No sidecar is
  // written, yet the expected error comes from --verify: the Developer ID signature brings in the
  // stricter signature check, while the sidecar stays optional under the ad hoc flag.
  fake_->on(platform::kCodesignProgram, {},
            {.exit_code = 1, .stderr_text = "code object modified"});
  fake_->on(platform::kCodesignProgram, {"-dvvvv"},
            {.stderr_text = read_fixture("codesign-developer-id.txt")});

  const auto result = verify_dmg_with_policy("dist-dmg", paths_.dist_dmg, true);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "[FAIL] dist-dmg: codesign --verify failed for " + dmg());
  EXPECT_NE(result.error().chain().find("code object modified"), std::string::npos)
      << result.error().chain();
}

// Every check runs whatever the others found; the engine comes last.
TEST_F(SelfTestTest, PassesOnlyWithTheEngineUpAndListsItLastWhenDown) {
  testing::write_valid_bundle(paths_.dist_app);
  testing::write_valid_bundle(paths_.desktop_app);
  make_image(kMinDiskImageBytes + 1);
  fake_->on(platform::kPlutilProgram, {}, {});
  fake_->on(platform::kCodesignProgram, {"--verify"}, {});
  fake_->on(platform::kCodesignProgram, {"-dvvvv"},
            {.exit_code = 1, .stderr_text = read_fixture("dmg-codesign-unsigned.txt")});
  const std::string dmg_pass =
      "[PASS] dist-dmg: " + dmg() +
      " (1.00 MB, > 1 MB, sha256=skipped_dev_policy, dev_policy=unsigned_allowed)";

  const std::uint16_t down = down_.port();
  // With the engine down, three checks pass and one fails, which gives three output lines and no
  // summary. The second run changes only the port and gets five lines: four passes and the
  // summary.
  const auto failed = self_test(down, {"--self-test", "--ad-hoc"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "self-test failed with 1 error(s)");
  EXPECT_EQ(err_, "[FAIL] backend-health: http://127.0.0.1:" + std::to_string(down) +
                      "/api/sorvik/desktop/status did not return ok=true\n");
  auto lines = lines_of(out_);
  ASSERT_EQ(lines.size(), 3u) << out_;
  EXPECT_TRUE(lines[0].starts_with("[PASS] dist-bundle: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[PASS] desktop-bundle: ")) << lines[1];
  EXPECT_EQ(lines[2], dmg_pass);

  // No Content-Length is sent, so the end of the body is marked by closing the connection, as the
  // header announces.
  testing::ScriptedServer engine({.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                                           R"({"ok":true,"buildVersion":"2.29.0-r81"})"});
  ASSERT_TRUE(self_test(engine.port(), {"--self-test", "--ad-hoc"})) << err_;
  EXPECT_EQ(err_, "");
  lines = lines_of(out_);
  ASSERT_EQ(lines.size(), 5u) << out_;
  EXPECT_EQ(lines[2], dmg_pass);
  EXPECT_EQ(lines[3], "[PASS] backend-health: http://127.0.0.1:" + std::to_string(engine.port()) +
                          "/api/sorvik/desktop/status ok=true (version=2.29.0-r81)");
  EXPECT_EQ(lines[4],
            "Self-test PASSED: all bundle, standalone asset, DMG, signature, plist, icon, and "
            "backend health checks succeeded.");
}

TEST_F(SelfTestTest, NoNotarizeChangesNothing) {
  make_image(kMinDiskImageBytes + 1);
  fake_->on(platform::kCodesignProgram, {"-dvvvv"},
            {.exit_code = 1, .stderr_text = read_fixture("dmg-codesign-unsigned.txt")});
  // With no bundles and no engine both runs fail, and that is what allows error() to be read on
  // both results below.
  const std::uint16_t port = down_.port();
  for (const bool ad_hoc : {false, true}) {
    std::vector<std::string> args{"--self-test"};
    if (ad_hoc) args.push_back("--ad-hoc");
    const std::size_t before = fake_->calls().size();
    const auto plain = self_test(port, args);
    // Copied because the second run overwrites both members.
    const std::string plain_out = out_, plain_err = err_;
    const std::size_t plain_calls = fake_->calls().size() - before;
    args.push_back("--no-notarize");
    const auto with_flag = self_test(port, args);
    EXPECT_EQ(with_flag.error().chain(), plain.error().chain());
    EXPECT_EQ(out_, plain_out);
    EXPECT_EQ(err_, plain_err);
    // The fake goes on recording across runs, so if the plain run made n calls, the total since
    // `before` has to be 2n.
    EXPECT_EQ(fake_->calls().size() - before, 2 * plain_calls);
  }
}

TEST_F(SelfTestTest, HealthLineShowsTheReportedBuildVersionAsGiven) {
  // buildVersion wins when it is a string and is printed with its blanks. When it has another type
  // the result is `unknown`, without a look at version, so 81 does not lead to `v1`. version
  // serves only when buildVersion is absent, and platformVersion is not used as a substitute.
  const struct {
    const char* body;
    const char* version;
  } cases[] = {
      {R"({"ok":true,"buildVersion":" 2.29.0-r81 dev","version":"v1"})", " 2.29.0-r81 dev"},
      {R"({"ok":true,"buildVersion":81,"version":"v1"})", "unknown"},
      {R"({"ok":true,"version":"v1","platformVersion":"2.29.0-r81"})", "v1"},
      {R"({"ok":true,"platformVersion":"2.29.0-r81"})", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testing::ScriptedServer engine(
        {.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(c.body)});
    const auto result = self_test(engine.port(), {"--self-test"});
    ASSERT_FALSE(result);  // no bundles and no image here
    const std::string pass =
        "[PASS] backend-health: http://127.0.0.1:" + std::to_string(engine.port()) +
        "/api/sorvik/desktop/status ok=true (version=" + c.version + ")\n";
    EXPECT_EQ(out_, pass);
    EXPECT_EQ(err_.find("backend-health"), std::string::npos) << err_;
  }
}

// This host's own tools: what cannot be checked here fails, never passes.
TEST_F(SelfTestTest, HostRunCountsUnavailableChecksAsFailures) {
  // With the guard gone, calls reach the tools of the host. The expected texts suppose a host
  // without /usr/bin/codesign.
  guard_.reset();
  make_image(kMinDiskImageBytes + 1);
  // A matching sidecar lets both policies get as far as codesign; the production one would
  // otherwise stop at the missing sidecar.
  write_test_file(sidecar(), image_digest() + "  " + kDiskImageName + "\n");
  const auto result = self_test(down_.port(), {"--self-test", "--ad-hoc"});

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "self-test failed with 4 error(s)");
  const auto failures = lines_of(err_);
  ASSERT_EQ(failures.size(), 4u) << err_;
  // Index 2 is the image: the two bundles, which this test does not write, fail before it and the
  // engine fails after it.
  EXPECT_EQ(failures[2], "[FAIL] dist-dmg: codesign -dvvvv " + dmg() +
                             ": unavailable on this platform (needs /usr/bin/codesign)");
  EXPECT_EQ(out_, "");

  const auto production = verify_dmg_with_policy("dist-dmg", paths_.dist_dmg, false);
  ASSERT_FALSE(production);
  EXPECT_EQ(production.error().message(), "[FAIL] dist-dmg: codesign --verify failed for " + dmg());
  // Under the production policy the unavailable tool is a cause beneath the message of the step,
  // so it is looked for in the whole chain.
  EXPECT_NE(
      production.error().chain().find("unavailable on this platform (needs /usr/bin/codesign)"),
      std::string::npos)
      << production.error().chain();
}

}  // namespace
}  // namespace sorvik::desktop
