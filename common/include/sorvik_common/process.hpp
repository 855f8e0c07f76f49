#pragma once
// The one way the system starts programs: an absolute program path and an
// argument vector (never a shell), an explicit environment, a time limit and
// bounded captured output.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik {

struct ProcessSpec {
  std::filesystem::path program;   // must be absolute
  std::vector<std::string> args;   // arguments after the program name
  // The child's whole environment; nothing is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> stdin_data;  // closed at once when absent
  std::optional<std::filesystem::path> working_dir;
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_stdout_bytes = 1 << 20;
  std::size_t max_stderr_bytes = 64 << 10;
};

struct ProcessResult {
  int exit_code = -1;              // -1 when ended by a signal
  std::optional<int> term_signal;  // the signal that ended it, if any
  bool timed_out = false;          // killed at the time limit
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;   // output past the cap was read and dropped
  bool stderr_truncated = false;

  bool succeeded() const { return exit_code == 0 && !timed_out && !term_signal; }
};

// An environment holding only PATH=/usr/bin:/bin, HOME and LANG from this process.
std::vector<std::pair<std::string, std::string>> minimal_environment();

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Fails only when the program could not be started; a non-zero exit, a
  // signal or the time limit are reported in the result.
  virtual Result<ProcessResult> run(const ProcessSpec& process_spec) = 0;
};

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec& process_spec) override;
};

std::shared_ptr<CommandRunner> system_command_runner();

}  // namespace sorvik
