#pragma once
// The helper as the tests and the benchmark drive it: a sorvik::ChildProcess
// with blocking-style calls, reply lines without their "\n" and generous time
// limits.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvik_common/process.hpp"
#include "sorvik_test_support/eventually.hpp"

namespace kavrano_test {

using sorvik::test_support::kModelLoadPatience;

class PipeChild {
 public:
  // Starts program with args (after the program name) and this process's
  // environment plus `extra_env`; standard error goes to the null device.
  // `shared_fd` becomes its descriptor 3 (ChildLaunch::shared_fd).
  PipeChild(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& extra_env = {},
            int shared_fd = -1);

  bool started() const { return child_.has_value(); }
  // -1 when it never started or once reaped.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool write_all(std::string_view bytes);
  void close_input();
  // One line without its "\n"; nullopt at end of output or when the time runs out
  // (timed_out() tells which). Bytes after the line stay buffered.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kModelLoadPatience);
  // Everything until the output ends.
  std::string read_all(std::chrono::milliseconds limit = kModelLoadPatience);
  bool timed_out() const { return timed_out_; }
  // Waits for the exit; the exit code, or -1 after a signal or when it still runs.
  int wait(std::chrono::milliseconds limit = kModelLoadPatience);

 private:
  std::optional<sorvik::ChildProcess> child_;
  bool timed_out_ = false;
};

}  // namespace kavrano_test
