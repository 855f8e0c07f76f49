#pragma once
// A helper process with piped standard input and output, for tests and the
// benchmark: write frames, read reply lines with a time limit.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrano_test {

class PipeChild {
 public:
  // Starts program with args (after the program name) and this process's
  // environment plus `extra_env`; standard error goes to the null device.
  PipeChild(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& extra_env = {});
  ~PipeChild();
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;

  bool started() const { return pid_ > 0; }
  bool write_all(std::string_view bytes);
  void close_input();
  // One line without its "\n"; nullopt at end of output or when the time runs out
  // (timed_out() tells which). Bytes after the line stay buffered.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Everything until the output ends.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool timed_out() const { return timed_out_; }
  // Waits for the exit; the exit code, or -1 after a signal.
  int wait();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool timed_out_ = false;
  std::optional<int> status_;
};

}  // namespace kavrano_test
