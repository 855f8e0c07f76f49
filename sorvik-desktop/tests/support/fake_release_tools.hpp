#pragma once
// A release tool table for tests: replays recorded outputs and exit statuses
// per program and leading arguments, and records every call.

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sorvik_platform/release_tools.hpp"

namespace sorvik::desktop::testing {

struct FakeToolReply {
  int exit_code = 0;
  std::optional<int> signal;  // ended by this signal instead of exiting
  bool core_dumped = false;
  bool timed_out = false;
  bool not_started = false;  // the program could not be started
  std::string stdout_text;
  std::string stderr_text;
  // Runs before the reply is given (a tool that writes its output file).
  std::function<void(const std::vector<std::string>& args)> effect;
};

// Reads a recorded output from the tests' fixtures folder.
std::string read_fixture(const std::string& name);

class FakeReleaseTools final : public platform::ReleaseTools {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };

  // Calls of `program` whose arguments begin with `leading` get `reply`. The
  // rule added last wins; replies added to one rule are given in turn, the
  // last one again for every later call.
  FakeReleaseTools& on(const std::string& program, std::vector<std::string> leading,
                       FakeToolReply reply);
  // The program answers as on a platform without it.
  FakeReleaseTools& unavailable(const std::string& program);

  bool available(const std::filesystem::path& program,
                 const std::vector<std::string>& args) const override;
  platform::ReleaseToolRun run(const std::filesystem::path& program,
                               const std::vector<std::string>& args) override;

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::vector<std::string>> calls_to(const std::string& program) const;

 private:
  struct Rule {
    std::string program;
    std::vector<std::string> leading;
    std::deque<FakeToolReply> replies;
  };
  std::vector<Rule> rules_;
  std::set<std::string> unavailable_;
  std::vector<Call> calls_;
};

}  // namespace sorvik::desktop::testing
