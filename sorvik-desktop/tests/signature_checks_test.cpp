/*
 * Tests how recorded codesign and spctl output is judged, and then the whole signature check of a
 * disk image. The judges work on text alone, so their tables pass in fixtures and small variations
 * of them and compare the resulting error. The image check runs codesign --verify, codesign
 * -dvvvv, spctl and, where developer tools are found, the stapler; most of its tests start from a
 * tool table in which these steps pass and change one reply. Error text is compared closely, so a
 * change of wording in the checks has to be made in these tables too.
 */
#include "signature_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "release_commands.hpp"
#include "release_settings.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

using testing::FakeReleaseTools;
using testing::FakeToolReply;
using testing::read_fixture;

// The team that signed the recorded Developer ID output. The judge tests rely on the two agreeing.
constexpr const char* kTeam = "QX7R2M9K4P";
// The judge adds the whole text it was given after each of these three openings, so the table
// stores only the opening.
const std::string kNotConfirmed =
    "Gatekeeper spctl output did not confirm 'source=Notarized Developer ID': ";
const std::string kNoAccepted =
    "Gatekeeper spctl output did not contain an explicit 'accepted' status line: ";
const std::string kRejected = "Gatekeeper spctl rejected artifact: ";

// The recorded Developer ID output with the line starting `prefix` replaced
// (or removed when `line` is empty).
std::string developer_id_with(const std::string& prefix, const std::string& line) {
  const std::string text = read_fixture("codesign-developer-id.txt");
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string current = text.substr(start, end - start);
    start = end + 1;
    // Each line with the prefix is replaced, not just the first. Lines that are kept or put in end
    // in a newline, so callers can append another line directly.
    if (!current.starts_with(prefix))
      out += current + "\n";
    else if (!line.empty())
      out += line + "\n";
  }
  return out;
}

TEST(SpctlJudge, AcceptsOnlyNotarizedDeveloperId) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;  // empty: accepted
  };
  // A rejection outranks the rest, even after an accepted line and the right source. Otherwise the
  // text needs both an accepted line and the notarized source, in either order. Letter case,
  // blanks around the equals sign and CRLF endings make no difference. Sources that differ count
  // as unconfirmed, though one of them is the right one, while the same source in two letter cases
  // counts as one.
  const std::vector<Case> cases = {
      {"notarized sample", read_fixture("spctl-notarized.txt"), ""},
      {"Developer ID without notarization", read_fixture("spctl-developer-id.txt"), kNotConfirmed},
      {"rejected sample", read_fixture("spctl-rejected.txt"), kRejected},
      {"rejected ( form wins over an acceptance",
       "/x.dmg: accepted\nsource=Notarized Developer ID\nrejected (the code is not signed)\n",
       kRejected},
      {"inline rejected ( form", "/x.dmg: REJECTED (invalid)\n", kRejected},
      {"a word ending in rejected is no rejection",
       "/x.dmg: accepted\nnote=unrejected\nsource=Notarized Developer ID\n", ""},
      {"two different sources",
       "/x.dmg: accepted\nsource=Developer ID\nsource=Notarized Developer ID\n", kNotConfirmed},
      {"the same source in two letter cases",
       "source=Notarized Developer ID\nsource=NOTARIZED developer id\n/x.dmg: accepted\n", ""},
      {"key in capitals with blanks, CRLF lines",
       "\r\n/x.dmg: Accepted\r\n   SOURCE  =  notarized developer id  \r\n", ""},
      {"bare accepted", "accepted\nsource=Notarized Developer ID", ""},
      {"no acceptance line", "source=Notarized Developer ID\n", kNoAccepted},
      {"acceptance without a source", "/x.dmg: accepted\n", kNotConfirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status judged = verify_spctl_accepted(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(judged) << judged.error().message();
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message(), c.error_start + c.text);
    }
  }
}

// The checks have an order, and a row shows the first that fails: ad hoc signature, certificate
// chain, team, timestamp. A lone `SIGNATURE=AdHoc` is reported as ad hoc rather than as an
// incomplete chain, and a lone TeamIdentifier line as an incomplete chain rather than as a missing
// timestamp.
TEST(CodesignJudge, RequiresATimestampedDeveloperIdChainOfTheTeam) {
  const std::string chain_prefix = "codesign certificate chain incomplete for team QX7R2M9K4P; ";
  struct Case {
    const char* name;
    std::string text;
    // True only in rows that expect success; the failing rows leave it off, and the flag has a
    // test of its own below.
    bool require_runtime;
    std::string error;  // empty: accepted
  };
  // The chain is judged by what it contains, not by position, so moving the intermediate to the
  // end still passes. The leaf has to name the team: the foreign sample has a Developer ID leaf,
  // yet gives leaf=false because another ID stands in its parentheses. The TeamIdentifier key is
  // matched with its letter case, unlike the ad hoc line. Values are trimmed, which is why a
  // timestamp of two blanks is reported as ''.
  const std::vector<Case> cases = {
      {"Developer ID sample", read_fixture("codesign-developer-id.txt"), true, ""},
      {"ad hoc sample", read_fixture("codesign-adhoc.txt"), false,
       "codesign signature is ad-hoc; expected Developer ID Application for team QX7R2M9K4P"},
      {"ad hoc in other letters before the chain", "SIGNATURE=AdHoc\n", false,
       "codesign signature is ad-hoc; expected Developer ID Application for team QX7R2M9K4P"},
      {"foreign team sample", read_fixture("codesign-foreign-team.txt"), false,
       chain_prefix +
           "expected 3-level Developer ID chain (leaf=false, intermediate=true, root=true), found "
           "Authority=[\"Developer ID Application: Foreign Impostor LLC (EVIL123456)\", "
           "\"Developer ID Certification Authority\", \"Apple Root CA\"]"},
      {"no root", developer_id_with("Authority=Apple Root CA", ""), false,
       chain_prefix +
           "expected 3-level Developer ID chain (leaf=true, intermediate=true, root=false), found "
           "Authority=[\"Developer ID Application: Example Learning Ltd (QX7R2M9K4P)\", "
           "\"Developer ID Certification Authority\"]"},
      {"no authorities at all", "TeamIdentifier=QX7R2M9K4P\n", false,
       chain_prefix +
           "expected 3-level Developer ID chain (leaf=false, intermediate=false, root=false), "
           "found Authority=[]"},
      {"authorities in another order",
       developer_id_with("Authority=Developer ID Certification Authority", "") +
           "Authority=Developer ID Certification Authority\n",
       true, ""},
      {"lower-case prefix does not count",
       developer_id_with("TeamIdentifier=", "teamidentifier=QX7R2M9K4P"), false,
       "codesign output missing TeamIdentifier=QX7R2M9K4P"},
      {"team mismatch", developer_id_with("TeamIdentifier=", "TeamIdentifier= QX7R2M9K4Q "), false,
       "codesign TeamIdentifier mismatch: expected QX7R2M9K4P, found 'QX7R2M9K4Q'"},
      {"no timestamp line", developer_id_with("Timestamp=", ""), false,
       "codesign output missing Timestamp= line; secure Apple timestamp is required"},
      {"timestamp none", developer_id_with("Timestamp=", "Timestamp=None"), false,
       "codesign output has invalid Timestamp='None'; secure Apple timestamp is required"},
      {"empty timestamp", developer_id_with("Timestamp=", "Timestamp=  "), false,
       "codesign output has invalid Timestamp=''; secure Apple timestamp is required"},
      {"timestamp not set", developer_id_with("Timestamp=", "Timestamp=not set"), false,
       "codesign output has invalid Timestamp='not set'; secure Apple timestamp is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The team is passed with blanks around it and the errors show it without them, so it has to
    // be trimmed before it is compared.
    const Status judged =
        verify_developer_id_codesign_details(c.text, " QX7R2M9K4P ", c.require_runtime);
    if (c.error.empty()) {
      EXPECT_TRUE(judged) << judged.error().message();
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message(), c.error);
    }
  }
  // A team made of blanks is empty once trimmed. It is refused by itself instead of being compared
  // with the signature.
  const Status no_team =
      verify_developer_id_codesign_details(read_fixture("codesign-developer-id.txt"), "  ", false);
  ASSERT_FALSE(no_team);
  EXPECT_EQ(no_team.error().message(), "Apple Team ID must not be empty");
}

TEST(CodesignJudge, HardenedRuntimeFlagForms) {
  const std::string missing = "codesign output missing Hardened Runtime flag (flags=...runtime...)";
  struct Case {
    const char* flags_line;
    bool passes;
  };
  // The word runtime has to stand in the flags= field itself, in either letter case. After a blank
  // it no longer belongs to the field, and `runtimes` is a different word. The number is not
  // decoded: 0x10000 without the name fails, while the name passes even with no parentheses or
  // with the closing one absent.
  const std::vector<Case> cases = {
      {"CodeDirectory v=20500 size=1024 flags=0x10000(runtime) hashes=24+7", true},
      {"CodeDirectory v=20500 flags=0x10000(restrict,Runtime) hashes=24+7", true},
      {"CodeDirectory v=20400 flags=0x2(adhoc) hashes=12+7", false},
      {"CodeDirectory v=20400 flags=0x2(adhoc) runtime", false},
      {"CodeDirectory v=20400 flags=0x2(runtimes) hashes=12+7", false},
      {"CodeDirectory v=20500 flags=0x10000RUNTIME hashes=24+7", true},
      {"CodeDirectory v=20500 flags=0x10000 hashes=24+7", false},
      {"CodeDirectory v=20500 flags=0x10000(runtime hashes=24+7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags_line);
    const std::string text = developer_id_with("CodeDirectory", c.flags_line);
    const Status judged = verify_developer_id_codesign_details(text, kTeam, true);
    if (c.passes) {
      EXPECT_TRUE(judged) << judged.error().message();
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message(), missing);
    }
    // Each of these lines passes when the runtime is not required, so the failures above come from
    // the flag and from nothing else in the text.
    EXPECT_TRUE(verify_developer_id_codesign_details(text, kTeam, false));
  }
  // A later line may satisfy it when an earlier one does not.
  const std::string two_lines =
      developer_id_with("CodeDirectory", "CodeDirectory flags=0x2(adhoc)") +
      "Sealed flags=0x10000(runtime)\n";
  // The flag is on an appended line that does not start with CodeDirectory, so the search covers
  // other lines with a flags= field as well.
  EXPECT_TRUE(verify_developer_id_codesign_details(two_lines, kTeam, true));
}

// The path contains blanks, and the call lists below expect it as one argument.
constexpr const char* kDmg = "/tmp/dist/Kavrano Sorvik Vare.dmg";

// Program and leading arguments together name a step, as codesign is in the table twice, told
// apart by --verify and -dvvvv.
struct ToolReply {
  std::string program;
  std::vector<std::string> leading;
  FakeToolReply reply;
};

// A tool table where every step of the disk-image check passes, except
// where `replaced` answers instead; xcode-select answers `xcode_select`, or
// is unavailable.
std::shared_ptr<FakeReleaseTools> passing_tools(std::optional<FakeToolReply> xcode_select,
                                                std::optional<ToolReply> replaced = {}) {
  // The codesign and spctl texts are put on standard error, so the check has to read that stream
  // in order to pass.
  std::vector<ToolReply> replies = {
      {"/usr/bin/codesign",
       {"--verify"},
       FakeToolReply{.stderr_text = std::string(kDmg) + ": valid on disk\n"}},
      {"/usr/bin/codesign",
       {"-dvvvv"},
       FakeToolReply{.stderr_text = read_fixture("codesign-developer-id.txt")}},
      {"/usr/sbin/spctl", {}, FakeToolReply{.stderr_text = read_fixture("spctl-notarized.txt")}},
      {"/usr/bin/xcrun", {}, FakeToolReply{.stdout_text = "The validate action worked!\n"}},
  };
  auto fake = std::make_shared<FakeReleaseTools>();
  for (const ToolReply& r : replies) {
    // A replacement takes effect only when both fields equal an entry above. One that matches no
    // entry leaves the passing replies in place, so rows have to copy the keys exactly, down to
    // the empty list for spctl and xcrun.
    const bool swap = replaced && replaced->program == r.program && replaced->leading == r.leading;
    fake->on(r.program, r.leading, swap ? replaced->reply : r.reply);
  }
  if (xcode_select)
    fake->on("/usr/bin/xcode-select", {}, *xcode_select);
  else
    fake->unavailable("/usr/bin/xcode-select");
  return fake;
}

// Both codesign steps and spctl are reported as a single entry; the stapler adds one of its own.
const std::string kPassed =
    "codesign --verify, Developer ID Team QX7R2M9K4P + timestamp, spctl accepted (Notarized "
    "Developer ID)";

TEST(NotarizedDmgCheck, PassesAndProbesTheStapler) {
  struct Case {
    const char* name;
    std::optional<FakeToolReply> xcode_select;  // absent: unavailable
    std::string stapler_check;
  };
  // Absent developer tools lead to a skip and not to a failure, in three forms: xcode-select is
  // unavailable, ends with status 2, or does not start. Only when it succeeds is the stapler run.
  const std::vector<Case> cases = {
      {"no xcode-select", std::nullopt, "stapler=skipped_no_clt"},
      {"no developer tools", FakeToolReply{.exit_code = 2}, "stapler=skipped_no_clt"},
      {"xcode-select not started", FakeToolReply{.not_started = true}, "stapler=skipped_no_clt"},
      {"developer tools present",
       FakeToolReply{.stdout_text = "/Library/Developer/CommandLineTools\n"}, "stapler=validated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = passing_tools(c.xcode_select);
    ScopedReleaseTools guard(fake);
    // This entry has to survive, since the check appends to the caller's list and does not clear
    // it.
    std::vector<std::string> checks{"earlier"};
    const Status checked = verify_notarized_dmg_signature_for_team("dist dmg", kDmg, kTeam, checks);
    ASSERT_TRUE(checked) << checked.error().chain();
    EXPECT_EQ(checks, (std::vector<std::string>{"earlier", kPassed, c.stapler_check}));
    // The whole call list is compared, so an added, dropped or reordered codesign call shows up
    // here. The signature is verified before its details are read.
    EXPECT_EQ(fake->calls_to("/usr/bin/codesign"),
              (std::vector<std::vector<std::string>>{{"--verify", "--verbose=2", kDmg},
                                                     {"-dvvvv", kDmg}}));
    EXPECT_EQ(fake->calls_to("/usr/sbin/spctl"),
              (std::vector<std::vector<std::string>>{{"--assess", "--type", "open", "--context",
                                                      "context:primary-signature", "--verbose=4",
                                                      kDmg}}));
    EXPECT_EQ(fake->calls_to("/usr/bin/xcode-select"),
              (std::vector<std::vector<std::string>>{{"-p"}}));
    // The comparison on the right yields 0 or 1: xcrun is expected once when the stapler validated
    // and not at all when it was skipped.
    EXPECT_EQ(fake->calls_to("/usr/bin/xcrun").size(), c.stapler_check == "stapler=validated");
  }
}

TEST(NotarizedDmgCheck, EachFailurePutsItsStepInFront) {
  const std::string tail = " failed for " + std::string(kDmg);
  struct Case {
    const char* program;
    std::vector<std::string> leading;
    FakeToolReply reply;
    std::string context;
    std::string cause_start;
  };
  // codesign -dvvvv and spctl each have two rows: one where the program itself fails, and one
  // where it succeeds with text that the judge refuses. The contexts keep these apart, for
  // instance `codesign -dvvvv` against `Developer ID signature check`.
  const std::vector<Case> cases = {
      {"/usr/bin/codesign",
       {"--verify"},
       FakeToolReply{.exit_code = 1, .stderr_text = "invalid"},
       "[FAIL] dist dmg: codesign --verify" + tail,
       "/usr/bin/codesign --verify --verbose=2 "},
      {"/usr/bin/codesign",
       {"-dvvvv"},
       FakeToolReply{.signal = 9},
       "[FAIL] dist dmg: codesign -dvvvv" + tail,
       "/usr/bin/codesign -dvvvv "},
      {"/usr/bin/codesign",
       {"-dvvvv"},
       FakeToolReply{.stderr_text = read_fixture("codesign-foreign-team.txt")},
       "[FAIL] dist dmg: Developer ID signature check" + tail,
       "codesign certificate chain"},
      {"/usr/sbin/spctl",
       {},
       FakeToolReply{.exit_code = 3, .stderr_text = "rejected"},
       "[FAIL] dist dmg: spctl Gatekeeper assessment" + tail,
       "/usr/sbin/spctl --assess"},
      {"/usr/sbin/spctl",
       {},
       FakeToolReply{.stdout_text = read_fixture("spctl-developer-id.txt")},
       "[FAIL] dist dmg: spctl notarized Developer ID check" + tail,
       kNotConfirmed},
      {"/usr/bin/xcrun",
       {},
       FakeToolReply{.exit_code = 65, .stderr_text = "no ticket"},
       "[FAIL] dist dmg: xcrun stapler validate" + tail,
       "/usr/bin/xcrun stapler validate " + std::string(kDmg) + " failed (exit status: 65)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    // A default reply from xcode-select, with no output, is enough to count as developer tools
    // present. If it were unavailable the stapler would be skipped, and the xcrun row could not
    // fail.
    auto fake = passing_tools(FakeToolReply{}, ToolReply{c.program, c.leading, c.reply});
    ScopedReleaseTools guard(fake);
    std::vector<std::string> checks;
    const Status checked = verify_notarized_dmg_signature_for_team("dist dmg", kDmg, kTeam, checks);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.context);
    // The last of the contexts is the outermost message, so the one before it is the layer just
    // beneath. With a single context there is no such layer, and the root message is the cause:
    // two contexts give index 0, one gives the root.
    const auto& inner = checked.error().contexts();
    const std::string cause =
        inner.size() > 1 ? inner[inner.size() - 2] : checked.error().root_message();
    EXPECT_TRUE(cause.starts_with(c.cause_start)) << cause;
  }
}

TEST(NotarizedDmgCheck, PinsTheBuildTeamWhateverTheEnvironmentSays) {
  lab::testing::EnvGuard env;
  // The variable names the team that signed the fixture. A check that followed it would pass here,
  // so the expected failure shows that the built-in team decides.
  env.set("SORVIK_APPLE_TEAM_ID", kTeam);
  ScopedReleaseTools guard(passing_tools(std::nullopt));
  std::vector<std::string> checks;
  const Status checked = verify_notarized_developer_id_dmg_signature("dist dmg", kDmg, checks);
  // If the two teams are equal, the signature matches and the failure expected below cannot occur.
  // The skip therefore has to come before the assertions.
  if (std::string(kDefaultTeamId) == kTeam) GTEST_SKIP() << "the build pins the fixture's team";
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "[FAIL] dist dmg: Developer ID signature check failed for " + std::string(kDmg));
  // A failing check adds nothing to the list, not even for the codesign --verify step that had
  // already passed.
  EXPECT_TRUE(checks.empty());
}

}  // namespace
}  // namespace sorvik::desktop
