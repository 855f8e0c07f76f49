/*
 * Checks how an artefact is submitted for Apple notarization and how the answer is read, using a
 * fake in place of the real tools. The first test feeds text straight to the JSON parser. The
 * others script replies for xcrun, install the fake through a scoped guard, and call the function
 * that submits and waits. They compare the result and, where a submission ran, the exact list of
 * xcrun runs, because a refusal with an id must fetch the log and an acceptance must not. Failure
 * messages are compared in full, since they carry the status, the raw output and the log.
 */
#include "notarization.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "release_commands.hpp"
#include "sorvik_common/text.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop {
namespace {

using testing::FakeReleaseTools;
using testing::FakeToolReply;
using testing::read_fixture;

TEST(NotarytoolJson, ReadsStatusAndIdOrSaysWhyNot) {
  // An empty status marks a case that must fail. The root message is filled in only where the
  // error has an inner cause, and an empty one skips that check.
  struct Case {
    const char* name;
    std::string text;
    std::string status;  // empty: fails
    std::string id;
    std::string error;  // the outermost message
    std::string root;   // the innermost, when it differs
  };
  const std::string progress = read_fixture("notarytool-progress.txt");
  const std::string in_front = "parse notarytool submit JSON output: ";
  // The JSON may be surrounded by other text, so the braces are located first, and each way of not
  // finding a usable pair has its own message. A missing or blank status is an error, while an id
  // that is not a string only becomes empty.
  const std::vector<Case> cases = {
      {"plain object", "{\"id\":\"abc\",\"status\":\"Accepted\"}", "Accepted", "abc"},
      {"progress lines first", progress, "Accepted", "2efe2717-52ef-43a5-96dc-0797e4ca1041"},
      {"trimmed values, an id that is no string", " {\"status\":\" Invalid \",\"id\":7}\n",
       "Invalid", ""},
      {"no status", "{\"id\":\"abc\"}", "", "",
       "notarytool JSON missing 'status' field: {\"id\":\"abc\"}"},
      {"blank status", "{\"status\":\"  \",\"id\":\"abc\"}", "", "",
       "notarytool JSON missing 'status' field: {\"status\":\"  \",\"id\":\"abc\"}"},
      {"not an object", "[\"Accepted\"]", "", "",
       "notarytool JSON missing 'status' field: [\"Accepted\"]"},
      {"no braces", " upload failed \n", "", "", in_front + "upload failed",
       "notarytool output did not contain a JSON object"},
      {"no closing brace", "waiting {\"status\":", "", "",
       in_front + "waiting {\"status\":", "notarytool output did not contain a closing JSON brace"},
      {"reversed braces", "} then {", "", "", in_front + "} then {",
       "malformed JSON braces in notarytool output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_notarytool_submit_json(c.text);
    if (!c.status.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().chain();
      EXPECT_EQ(parsed->status, c.status);
      EXPECT_EQ(parsed->id, c.id);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
    if (!c.root.empty()) {
      EXPECT_EQ(parsed.error().root_message(), c.root);
    }
  }
  // Here the braces exist and are in the right order, so the failure comes from the text between
  // them. That adds an inner context, which is first in the list, while the message still quotes
  // the whole output.
  auto broken = parse_notarytool_submit_json("x {\"status\": } y");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), in_front + "x {\"status\": } y");
  EXPECT_EQ(broken.error().contexts().front(), "parse embedded notarytool JSON payload");
}

// The path contains spaces, so it has to reach the tool as one argument.
constexpr const char* kArtefact = "/tmp/dist/Kavrano Sorvik Vare.zip";
constexpr const char* kProfile = "ci-notary";
constexpr const char* kInvalidId = "6a9c2e4f-0d1b-4c3e-9f2a-71b8c5d4e3f2";

// The whole argument list in order. "--wait" makes the tool block until there is a verdict, and
// the JSON output format is what the parser relies on.
const std::vector<std::string> kSubmitArgs = {"notarytool",         "submit", kArtefact,
                                              "--keychain-profile", kProfile, "--wait",
                                              "--output-format",    "json"};
// The log is requested with the id taken from the submit reply and with the same keychain profile.
const std::vector<std::string> kLogArgs = {"notarytool", "log", kInvalidId, "--keychain-profile",
                                           kProfile};

// The id is found whichever stream carries the JSON. In the last case standard output has text but
// no JSON, so its failure to parse must not end the search.
TEST(Notarization, AcceptedSubmissionsReturnTheirId) {
  struct Case {
    const char* name;
    FakeToolReply submit;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"plain JSON", FakeToolReply{.stdout_text = "{\"id\":\"abc\",\"status\":\"Accepted\"}\n"},
       "abc"},
      {"progress lines before it",
       FakeToolReply{.stdout_text = read_fixture("notarytool-progress.txt")},
       "2efe2717-52ef-43a5-96dc-0797e4ca1041"},
      {"JSON on standard error",
       FakeToolReply{.stderr_text = "{\"status\":\"Accepted\",\"id\":\"e1\"}"}, "e1"},
      {"progress on standard output, JSON on standard error",
       FakeToolReply{.stdout_text = "Submitting...\n",
                     .stderr_text = "{\"status\":\"Accepted\",\"id\":\"e2\"}"},
       "e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeReleaseTools>();
    // The fake matches on the leading arguments, so two words are enough here. The full list is
    // checked after the call.
    fake->on("/usr/bin/xcrun", {"notarytool", "submit"}, c.submit);
    ScopedReleaseTools guard(fake);
    auto id = submit_and_wait_notarization(kArtefact, kProfile);
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(*id, c.id);
    // Exactly one run is expected, which also shows that no log is fetched after an acceptance.
    EXPECT_EQ(fake->calls_to("/usr/bin/xcrun"), std::vector<std::vector<std::string>>{kSubmitArgs});
  }
}

// Success needs both the exact word "Accepted" and exit status 0. Lower case fails despite exit 0,
// and "Accepted" with exit 2 fails too.
TEST(Notarization, RefusedSubmissionsCarryStatusOutputAndLog) {
  const std::string invalid = "{\"id\":\"" + std::string(kInvalidId) + "\",\"status\":\"Invalid\"}";
  const std::string log = read_fixture("notarytool-log.json");
  const std::string head = "Apple notarization failed for " + std::string(kArtefact);
  struct Case {
    const char* name;
    FakeToolReply submit;
    // An absent value covers two situations: the reply had no id to ask about, or it could not be
    // parsed at all.
    std::optional<FakeToolReply> log;  // absent: no log run expected
    std::string message;
  };
  // The raw output joins both streams, trimmed, with a newline between them when both have text.
  // The log part is filled even when there is no log: without an id, with empty output or when the
  // tool does not start, a note in parentheses takes its place. If neither stream parses, the
  // message gives the parse error and the output, with no status or log. A timeout takes the place
  // of the exit status.
  const std::vector<Case> cases = {
      {"invalid with an id", FakeToolReply{.exit_code = 1, .stdout_text = invalid},
       FakeToolReply{.stdout_text = log},
       head + " (status=Invalid, id=" + kInvalidId + ", exit=exit status: 1):\nRaw output: " +
           invalid + "\nNotary log:\n" + std::string(trim(log))},
      {"invalid without an id",
       FakeToolReply{.exit_code = 1, .stdout_text = "{\"status\":\"Invalid\"}"}, std::nullopt,
       head + " (status=Invalid, id=, exit=exit status: 1):\nRaw output: {\"status\":\"Invalid\"}\n"
              "Notary log:\n(no submission id available to fetch notarytool log)"},
      {"accepted in lower case",
       FakeToolReply{.stdout_text =
                         "{\"status\":\"accepted\",\"id\":\"" + std::string(kInvalidId) + "\"}"},
       FakeToolReply{.stdout_text = "log out", .stderr_text = "log err"},
       head + " (status=accepted, id=" + kInvalidId +
           ", exit=exit status: 0):\nRaw output: {\"status\":\"accepted\",\"id\":\"" + kInvalidId +
           "\"}\nNotary log:\nlog out\nlog err"},
      {"accepted but the tool failed",
       FakeToolReply{
           .exit_code = 2,
           .stdout_text = "{\"status\":\"Accepted\",\"id\":\"" + std::string(kInvalidId) + "\"}",
           .stderr_text = "keychain locked"},
       FakeToolReply{.exit_code = 1},
       head + " (status=Accepted, id=" + kInvalidId +
           ", exit=exit status: 2):\nRaw output: {\"status\":\"Accepted\",\"id\":\"" + kInvalidId +
           "\"}\nkeychain locked\nNotary log:\n(empty notarytool log; exit=exit status: 1)"},
      {"log run not started", FakeToolReply{.exit_code = 1, .stdout_text = invalid},
       FakeToolReply{.not_started = true},
       head + " (status=Invalid, id=" + kInvalidId + ", exit=exit status: 1):\nRaw output: " +
           invalid + "\nNotary log:\n(failed to run xcrun notarytool log " + kInvalidId +
           ": No such file or directory (os error 2))"},
      {"neither stream parses",
       FakeToolReply{.exit_code = 69, .stdout_text = "garbage\n", .stderr_text = "HTTP 401\n"},
       std::nullopt,
       head + " (exit=exit status: 69): parse notarytool submit JSON output: garbage\nHTTP 401\n"
              "Output: garbage\nHTTP 401"},
      {"the wait timed out", FakeToolReply{.timed_out = true}, std::nullopt,
       head + " (exit=timed out after 3600 s): parse notarytool submit JSON output: \nOutput: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeReleaseTools>();
    fake->on("/usr/bin/xcrun", {"notarytool", "submit"}, c.submit);
    // The log reply is scripted only where a log run is expected.
    if (c.log) fake->on("/usr/bin/xcrun", {"notarytool", "log"}, *c.log);
    ScopedReleaseTools guard(fake);
    auto id = submit_and_wait_notarization(kArtefact, kProfile);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.message);
    // The expected runs are the submission and, where a log is due, the log request after it. The
    // comparison therefore fixes their order and rules out retries.
    std::vector<std::vector<std::string>> runs{kSubmitArgs};
    if (c.log) runs.push_back(kLogArgs);
    EXPECT_EQ(fake->calls_to("/usr/bin/xcrun"), runs);
  }
}

// Separates two failures: a tool that exists on the platform but does not start, and a tool that
// the platform does not offer.
TEST(Notarization, SubmitThatCannotRun) {
  auto fake = std::make_shared<FakeReleaseTools>();
  // The empty list matches whatever arguments are passed.
  fake->on("/usr/bin/xcrun", {}, FakeToolReply{.not_started = true});
  {
    // The inner block ends this guard's life before the second guard installs the same fake again.
    ScopedReleaseTools guard(fake);
    auto id = submit_and_wait_notarization(kArtefact, kProfile);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(),
              "execute /usr/bin/xcrun notarytool submit for " + std::string(kArtefact));
    EXPECT_EQ(id.error().root_message(), "No such file or directory (os error 2)");
  }
  // The earlier reply is still registered, yet being unavailable takes precedence. The message
  // then names the program that is needed and has no operating system error.
  fake->unavailable("/usr/bin/xcrun");
  ScopedReleaseTools guard(fake);
  auto id = submit_and_wait_notarization(kArtefact, kProfile);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "xcrun notarytool submit for " + std::string(kArtefact) +
                                      ": unavailable on this platform (needs /usr/bin/xcrun)");
}

}  // namespace
}  // namespace sorvik::desktop
