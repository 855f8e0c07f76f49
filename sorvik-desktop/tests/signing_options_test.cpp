/*
 * Checks how command-line flags, environment variables and the output of /usr/bin/security combine
 * into a macOS signing choice: Developer ID with or without a notary profile, ad hoc with or
 * without a warning, or an error. A table drives the main test: its loop clears the variables,
 * applies a case, installs a fake tool, resolves, and compares the outcome with exact texts.
 * Environment and installed tools belong to the whole process, so both must be set before the
 * resolver is called. The tests after it cover a blank team, a host without security, multi-line
 * tool output and the identity parser called directly.
 */
#include "signing_options.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env_guard.hpp"
#include "release_commands.hpp"
#include "release_settings.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

using lab::testing::EnvGuard;
using testing::FakeReleaseTools;
using testing::FakeToolReply;
using testing::read_fixture;

constexpr const char* kTeam = "QX7R2M9K4P";
// The hashes are in capitals. The case that requests kHashCi in lower case still expects this
// spelling back, so the result comes from the listing and not from the request.
constexpr const char* kHashOne = "0BCDEF0123456789ABCDEF0123456789ABCDEF01";
constexpr const char* kHashCi = "1234567890ABCDEF1234567890ABCDEF12345678";
const std::string kNameOne = "Developer ID Application: Example Learning Ltd (QX7R2M9K4P)";
const std::string kNameCi = "Developer ID Application: Example Learning Ltd - CI (QX7R2M9K4P)";
// Names both candidates as hash and quoted name, so the order in which identities are reported is
// pinned as well.
const std::string kAmbiguous =
    std::string("found 2 ambiguous Developer ID Application identities for team 'QX7R2M9K4P': ") +
    kHashOne + " \"" + kNameOne + "\", " + kHashCi + " \"" + kNameCi +
    "\"; set SORVIK_CODESIGN_IDENTITY to a specific 40-hex SHA-1 hash";
// Ends in a colon and a space because the cause follows directly. The same cause in auto mode ends
// up in a warning instead.
const std::string kExplicit =
    "Developer ID signing was explicitly requested (--notarize or "
    "SORVIK_CODESIGN_MODE=developer-id) but no valid identity could be resolved: ";

std::string warning(const std::string& cause) {
  return "[sorvik-desktop] WARN: " + cause +
         "; falling back to local ad-hoc signing (un-notarized)";
}

FakeToolReply listing(const std::string& fixture) {
  return FakeToolReply{.stdout_text = read_fixture(fixture)};
}

// The loop and the later tests unset these before setting their own values. A variable the
// resolver reads but that is absent here would let the developer's shell or the CI job change the
// results.
constexpr const char* kEnvNames[] = {"SORVIK_CODESIGN_MODE", "SORVIK_APPLE_TEAM_ID",
                                     "SORVIK_CODESIGN_IDENTITY", "SORVIK_NOTARIZE",
                                     "SORVIK_NOTARY_PROFILE"};

// Read in order of precedence: a non-empty error means failure, otherwise a hash means Developer
// ID, otherwise ad hoc. A value left wholly empty therefore means ad hoc signing without any
// warning.
struct Expected {
  std::string error;                         // the failure, exactly
  std::optional<std::string> hash;           // Developer ID with this hash
  // Compared even when absent: a hash without a profile states that the build is signed but not
  // notarized.
  std::optional<std::string> profile;        // and this notary profile
  std::optional<std::string> warning_cause;  // ad hoc with this fallback cause
};

struct Case {
  const char* name;
  // Applied after the defaults, so a case may replace the team, as the one with ' ZZ1234567Y '
  // does.
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<std::string> args;
  std::optional<FakeToolReply> security;  // absent: the tool is unavailable
  Expected expected;
  // Zero shows that the outcome was settled without asking the tool. An attempt on an unavailable
  // tool counts too, which is why those cases keep the default of 1.
  std::size_t security_runs = 1;
};

// Built on call, so the fixtures are read while the test runs and not at program start. The flag
// --ad-hoc together with --notarize is a conflict, but SORVIK_CODESIGN_MODE=adhoc with --notarize
// is not: the flag outranks the mode, and the identity must then be resolved or the call fails.
// With --notarize, --no-notarize and --ad-hoc all given, the ad hoc conflict is the one reported.
std::vector<Case> cases() {
  const std::string profile = kDefaultNotaryProfile;
  // Values are trimmed and compared without regard to case: '  DEVELOPER_ID \t' is an explicit
  // developer-id, and ' Banana ' is refused as 'banana'. A blank mode means auto. What separates
  // auto from explicit is the handling of a failure: two matching identities give a warning and ad
  // hoc signing in auto mode, but an error under 'developerid' or --notarize. SORVIK_NOTARIZE set
  // to OFF or False drops the profile, while an empty value or 1 keeps it, and --notarize
  // overrides False.
  return {
      {"all three flags report ad hoc with notarize",
       {},
       {"--bundle", "--notarize", "--no-notarize", "--ad-hoc"},
       listing("security-find-identity-mixed.txt"),
       {.error = "conflicting flags: --ad-hoc cannot be combined with --notarize"},
       0},
      {"notarize with no-notarize",
       {},
       {"--notarize", "--dmg", "--no-notarize"},
       listing("security-find-identity-mixed.txt"),
       {.error = "conflicting flags: --notarize cannot be combined with --no-notarize"},
       0},
      {"flags count only as whole arguments",
       {},
       {"--ad-hoc=1", "--notarize-now"},
       listing("security-find-identity-mixed.txt"),
       {.hash = kHashOne, .profile = profile}},
      {"mode in capitals with blanks is explicit; revoked, other team and non-Developer ID "
       "lines skipped",
       {{"SORVIK_CODESIGN_MODE", "  DEVELOPER_ID \t"}},
       {"--bundle"},
       listing("security-find-identity-mixed.txt"),
       {.hash = kHashOne, .profile = profile}},
      {"unknown mode refused even with ad hoc",
       {{"SORVIK_CODESIGN_MODE", " Banana "}},
       {"--ad-hoc"},
       listing("security-find-identity-mixed.txt"),
       {.error = "invalid SORVIK_CODESIGN_MODE 'banana'; expected 'auto', 'developer-id', or "
                 "'adhoc'"},
       0},
      {"blank mode is auto and notarize off in capitals drops the profile",
       {{"SORVIK_CODESIGN_MODE", "   "}, {"SORVIK_NOTARIZE", " OFF "}},
       {},
       listing("security-find-identity-mixed.txt"),
       {.hash = kHashOne}},
      {"notarize off is overridden by the flag; the profile is trimmed",
       {{"SORVIK_NOTARIZE", "False"}, {"SORVIK_NOTARY_PROFILE", " ci-notary "}},
       {"--notarize"},
       listing("security-find-identity-mixed.txt"),
       {.hash = kHashOne, .profile = "ci-notary"}},
      {"notarize 1 keeps notarization on",
       {{"SORVIK_NOTARIZE", "1"}, {"SORVIK_NOTARY_PROFILE", "  "}},
       {},
       listing("security-find-identity-mixed.txt"),
       {.hash = kHashOne, .profile = profile}},
      {"empty notarize keeps notarization on",
       {{"SORVIK_NOTARIZE", ""}},
       {},
       listing("security-find-identity-mixed.txt"),
       {.hash = kHashOne, .profile = profile}},
      {"no-notarize drops the profile",
       {},
       {"--no-notarize"},
       listing("security-find-identity-mixed.txt"),
       {.hash = kHashOne}},
      {"mode ad-hoc without notarize asks nothing",
       {{"SORVIK_CODESIGN_MODE", "Ad-Hoc"}},
       {"--no-notarize"},
       listing("security-find-identity-mixed.txt"),
       {},
       0},
      {"ad hoc flag with no-notarize asks nothing",
       {{"SORVIK_CODESIGN_MODE", "developer-id"}},
       {"--ad-hoc", "--no-notarize"},
       listing("security-find-identity-mixed.txt"),
       {},
       0},
      {"mode adhoc with notarize resolves and fails hard",
       {{"SORVIK_CODESIGN_MODE", "adhoc"}},
       {"--notarize"},
       listing("security-find-identity-none.txt"),
       {.error = kExplicit + "no valid Developer ID Application identity found for Apple Team ID "
                             "'QX7R2M9K4P'"}},
      {"two identities in auto mode fall back naming both",
       {},
       {},
       listing("security-find-identity-two.txt"),
       {.warning_cause = kAmbiguous}},
      {"two identities with an explicit mode fail",
       {{"SORVIK_CODESIGN_MODE", "developerid"}},
       {},
       listing("security-find-identity-two.txt"),
       {.error = kExplicit + kAmbiguous}},
      {"lower-case hash request matches",
       {{"SORVIK_CODESIGN_IDENTITY", " 1234567890abcdef1234567890abcdef12345678 "}},
       {},
       listing("security-find-identity-two.txt"),
       {.hash = kHashCi, .profile = profile}},
      {"lower-case name request matches",
       {{"SORVIK_CODESIGN_IDENTITY", "learning ltd - ci"}},
       {},
       listing("security-find-identity-two.txt"),
       {.hash = kHashCi, .profile = profile}},
      {"request matching nothing",
       {{"SORVIK_CODESIGN_IDENTITY", "Nobody"}},
       {},
       listing("security-find-identity-two.txt"),
       {.warning_cause = "no valid Developer ID Application identity matched team 'QX7R2M9K4P' "
                         "and requested identity 'Nobody'"}},
      {"another team has no candidate",
       {{"SORVIK_APPLE_TEAM_ID", " ZZ1234567Y "}},
       {},
       listing("security-find-identity-mixed.txt"),
       {.warning_cause =
            "no valid Developer ID Application identity found for Apple Team ID 'ZZ1234567Y'"}},
      {"listing on standard error only",
       {},
       {},
       FakeToolReply{.stderr_text = read_fixture("security-find-identity-mixed.txt")},
       {.hash = kHashOne, .profile = profile}},
      {"security failing in auto mode",
       {},
       {},
       FakeToolReply{.exit_code = 44, .stderr_text = "security: no keychain\n"},
       {.warning_cause = "/usr/bin/security find-identity -v -p codesigning failed (exit status: "
                         "44):  security: no keychain"}},
      {"security not started",
       {},
       {},
       FakeToolReply{.not_started = true},
       {.warning_cause = "execute /usr/bin/security find-identity -v -p codesigning"}},
      {"security unavailable in auto mode",
       {},
       {"--no-notarize"},
       std::nullopt,
       {.warning_cause = "/usr/bin/security find-identity -v -p codesigning: unavailable on this "
                         "platform (needs /usr/bin/security)"}},
      {"security unavailable with notarize",
       {},
       {"--notarize"},
       std::nullopt,
       {.error = kExplicit +
                 "/usr/bin/security find-identity -v -p codesigning: unavailable on this "
                 "platform (needs /usr/bin/security)"}},
  };
}

TEST(SigningOptions, ResolvesFlagsEnvironmentAndIdentities) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    for (const char* name : kEnvNames) env.unset(name);
    env.set("SORVIK_APPLE_TEAM_ID", kTeam);
    for (const auto& [name, value] : c.env) env.set(name, value);
    // Shared, because the recorded calls are read from the fake after the resolver has used it.
    auto fake = std::make_shared<FakeReleaseTools>();
    if (c.security)
      fake->on("/usr/bin/security", {}, *c.security);
    else
      fake->unavailable("/usr/bin/security");
    ScopedReleaseTools guard(fake);

    auto options = resolve_macos_signing_options(c.args);
    const auto runs = fake->calls_to("/usr/bin/security");
    // Checked before the outcome, so a conflict or a bad mode that is reported correctly but only
    // after running the tool still fails.
    ASSERT_EQ(runs.size(), c.security_runs);
    if (!runs.empty()) {
      EXPECT_EQ(runs.front(),
                (std::vector<std::string>{"find-identity", "-v", "-p", "codesigning"}));
    }
    if (!c.expected.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().message(), c.expected.error);
      // Moves on to the next case. A failed ASSERT instead leaves the whole test, and the
      // remaining cases do not run.
      continue;
    }
    ASSERT_TRUE(options) << options.error().chain();
    if (c.expected.hash) {
      const auto* id = std::get_if<DeveloperIdSigning>(&options->mode);
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->identity_hash, *c.expected.hash);
      // The table holds just the hash, so the expected name is derived from it; a third identity
      // would need a further branch here.
      EXPECT_EQ(id->identity_name, *c.expected.hash == kHashOne ? kNameOne : kNameCi);
      EXPECT_EQ(id->team_id, kTeam);
      EXPECT_EQ(id->notary_profile, c.expected.profile);
      EXPECT_EQ(options->fallback_warning, std::nullopt);
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<AdHocSigning>(options->mode));
    // Ad hoc signing that was asked for by flag or mode carries no warning; a warning appears just
    // when it replaces a failed resolution.
    const std::optional<std::string> expected_warning =
        c.expected.warning_cause ? std::optional(warning(*c.expected.warning_cause)) : std::nullopt;
    EXPECT_EQ(options->fallback_warning, expected_warning);
  }
}

// The default team is a build setting and may be empty, so the test accepts both kinds of build
// and checks the matching outcome.
TEST(SigningOptions, BlankTeamUsesTheBuildDefault) {
  EnvGuard env;
  for (const char* name : kEnvNames) env.unset(name);
  env.set("SORVIK_APPLE_TEAM_ID", "  \t ");
  const std::string team = kDefaultTeamId;
  auto fake = std::make_shared<FakeReleaseTools>();
  // The listing is made from the default team itself, so its one identity matches whatever team
  // the build was given.
  fake->on("/usr/bin/security", {},
           FakeToolReply{.stdout_text = "  1) " + std::string(kHashOne) +
                                        " \"Developer ID Application: Example Learning Ltd (" +
                                        team + ")\"\n"});
  ScopedReleaseTools guard(fake);
  auto options = resolve_macos_signing_options({"--bundle"});
  ASSERT_TRUE(options) << options.error().chain();
  // An empty default is an ordinary failure of auto mode: the call succeeds, with the cause in the
  // warning.
  if (team.empty()) {
    EXPECT_EQ(options->fallback_warning, warning("Apple Team ID must not be empty"));
  } else {
    const auto* id = std::get_if<DeveloperIdSigning>(&options->mode);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->team_id, team);
  }
}

#ifndef __APPLE__
// No fake is installed here, so the resolver meets the real host, which has no security tool
// outside macOS.
TEST(SigningOptions, HostWithoutSecurityFallsBackOrFails) {
  EnvGuard env;
  for (const char* name : kEnvNames) env.unset(name);
  env.set("SORVIK_APPLE_TEAM_ID", kTeam);
  auto options = resolve_macos_signing_options({"--bundle"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(std::holds_alternative<AdHocSigning>(options->mode));
  ASSERT_TRUE(options->fallback_warning);
  EXPECT_TRUE(options->fallback_warning->starts_with(
      "[sorvik-desktop] WARN: /usr/bin/security find-identity -v -p codesigning: unavailable on "
      "this platform"));
  // The environment is unchanged; --notarize alone turns the fallback into a failure.
  EXPECT_FALSE(resolve_macos_signing_options({"--bundle", "--notarize"}));
}
#endif

// The warning is printed as one line whatever security wrote.
TEST(SigningOptions, TheFallbackWarningIsOneLine) {
  EnvGuard env;
  for (const char* name : kEnvNames) env.unset(name);
  env.set("SORVIK_APPLE_TEAM_ID", kTeam);
  auto fake = std::make_shared<FakeReleaseTools>();
  fake->on("/usr/bin/security", {},
           FakeToolReply{.exit_code = 1, .stderr_text = "line one\nline two\n"});
  ScopedReleaseTools guard(fake);
  auto options = resolve_macos_signing_options({"--dmg"});
  ASSERT_TRUE(options);
  // The inner line feed becomes a space and the last one disappears: 'line one\nline two\n' reads
  // 'line one line two'. The two spaces after the colon belong to the expected text.
  EXPECT_EQ(options->fallback_warning,
            warning("/usr/bin/security find-identity -v -p codesigning failed (exit status: 1):  "
                    "line one line two"));
}

// The listing is a full one, so the refusal comes from the blank team and not from a lack of
// identities.
TEST(SigningOptions, IdentityParsingNeedsATeam) {
  auto parsed = parse_developer_id_identity(read_fixture("security-find-identity-mixed.txt"), " ",
                                            std::nullopt);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "Apple Team ID must not be empty");
}

}  // namespace
}  // namespace sorvik::desktop
