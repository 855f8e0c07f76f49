/*
 * Answers tool calls from replies a test has set up, without starting a program. Setup calls
 * return the object so they can be chained; run() then logs the call, checks availability and
 * searches the rules from newest to oldest. Nothing locks the rules or the log, so calls must come
 * from one thread at a time.
 */
#include "support/fake_release_tools.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace sorvik::desktop::testing {

std::string read_fixture(const std::string& name) {
  std::ifstream in(
      std::filesystem::path(DESKTOP_SOURCE_DIR) / "sorvik-desktop/tests/fixtures" / name,
      std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

FakeReleaseTools& FakeReleaseTools::on(const std::string& program, std::vector<std::string> leading,
                                       FakeToolReply reply) {
  for (auto& rule : rules_) {
    // A repeated rule keeps its old place in the list. After rules for {"a"}, then {}, then {"a"}
    // again, a call with "a" is still answered by the {} rule.
    if (rule.program == program && rule.leading == leading) {
      rule.replies.push_back(std::move(reply));
      return *this;
    }
  }
  rules_.push_back(Rule{program, std::move(leading), {std::move(reply)}});
  return *this;
}

FakeReleaseTools& FakeReleaseTools::unavailable(const std::string& program) {
  unavailable_.insert(program);
  return *this;
}

bool FakeReleaseTools::available(const std::filesystem::path& program,
                                 const std::vector<std::string>&) const {
  return !unavailable_.contains(program.string());
}

platform::ReleaseToolRun FakeReleaseTools::run(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  // Logged before the availability check, so calls to an unavailable program show up in calls_to()
  // as well.
  calls_.push_back(Call{program.string(), args});
  if (!available(program, args)) return platform::ReleaseToolRun::unavailable(program);
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    // The size test must come first, since std::equal reads as many arguments as leading has. An
    // empty leading matches any call of the program.
    if (rule->program != program.string() || rule->leading.size() > args.size() ||
        !std::equal(rule->leading.begin(), rule->leading.end(), args.begin()))
      continue;
    // Copied, since the last reply stays queued: replies A and B answer three calls with A, B, B.
    // A rule is created with one reply, so front() is valid.
    FakeToolReply reply = rule->replies.front();
    if (rule->replies.size() > 1) rule->replies.pop_front();
    platform::ReleaseToolRun run;
    // Returns before the effect, as a program that did not start can have written nothing.
    if (reply.not_started) {
      run.outcome = platform::ReleaseToolOutcome::not_started;
      run.start_error = Error("No such file or directory (os error 2)");
      return run;
    }
    if (reply.effect) reply.effect(args);
    run.result.exit_code = reply.signal ? -1 : reply.exit_code;
    run.result.term_signal = reply.signal;
    run.result.core_dumped = reply.core_dumped;
    run.result.timed_out = reply.timed_out;
    run.result.stdout_text = std::move(reply.stdout_text);
    run.result.stderr_text = std::move(reply.stderr_text);
    return run;
  }
  // An unexpected call fails loudly rather than passing.
  platform::ReleaseToolRun run;
  run.result.exit_code = 127;
  run.result.stderr_text = "fake: no reply recorded for " + program.string();
  return run;
}

std::vector<std::vector<std::string>> FakeReleaseTools::calls_to(const std::string& program) const {
  std::vector<std::vector<std::string>> found;
  for (const auto& call : calls_)
    if (call.program == program) found.push_back(call.args);
  return found;
}

}  // namespace sorvik::desktop::testing
