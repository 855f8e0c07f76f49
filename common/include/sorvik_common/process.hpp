#pragma once
// The one way the system starts programs: an absolute program path and an
// argument vector (never a shell), an explicit environment, a time limit and
// bounded captured output.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik {

struct ProcessSpec {
  std::filesystem::path program;  // must be absolute
  std::vector<std::string> args;  // arguments after the program name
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
  bool stdout_truncated = false;  // output past the cap was read and dropped
  bool stderr_truncated = false;
  // Whether the program took all of stdin_data; when a write failed, the OS
  // error ("Broken pipe (os error 32)" for a program that ended unread).
  bool stdin_written_fully = true;
  std::optional<Error> stdin_error;
  // Collecting the output or waiting for the exit failed after the start
  // (the program was killed then); the output may be partial.
  std::optional<Error> wait_error;
  bool core_dumped = false;

  bool succeeded() const { return exit_code == 0 && !timed_out && !term_signal && !wait_error; }
};

// How the program ended, as the OS words it: "exit status: 2",
// "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const ProcessResult& result);

// An environment holding only PATH=/usr/bin:/bin, HOME and LANG from this process.
std::vector<std::pair<std::string, std::string>> minimal_environment();

// This process's whole environment, for a child that should see what it sees.
std::vector<std::pair<std::string, std::string>> inherited_environment();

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

// For a command-line mode that runs commands to completion: from now on
// SIGINT, SIGTERM and SIGHUP do not end this process; they end every command
// the system runner is running (its whole process group) and are noted, so
// the mode can stop, clean up and exit. Installed once, at the mode's start.
void forward_stop_signals_to_commands();
// The first stop signal received since, if any.
std::optional<int> received_stop_signal();

struct ChildExit;

// A long-lived child (a helper daemon) started under the runner's rules, with
// standard input and output piped and standard error on the null device.
// Like every program the runner starts, it is killed when this process ends,
// however it ends, unless it is told to outlive it.
struct ChildLaunch {
  std::filesystem::path program;  // must be absolute
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment
  std::optional<std::filesystem::path> working_dir;
  // All three streams on the null device (an advertiser that is only ever
  // killed): no pipes, nothing to read or write.
  bool null_stdio = false;
  // Standard input piped, standard output on the null device too (a speech
  // program that only reads its text), or on stdout_fd when one is given.
  bool null_stdout = false;
  // With null_stdio: descriptors that take the streams in place of the null
  // device (a log file); the child gets its own copies.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // All three streams are this process's own (a program the user watches).
  bool inherit_stdio = false;
  // Keeps running after this process ends (a program that replaces it).
  bool outlive_parent = false;
  // A descriptor the child gets as its descriptor 3 (memory it shares with
  // this process); no other descriptor past the streams reaches it.
  int shared_fd = -1;
  // Reaped as soon as it ends, its pipes closed then (a daemon that dies
  // between frames leaves no zombie and no open pipes behind): from then on
  // its input writes as a broken pipe, and its output reads what it wrote
  // before it ended (the pipe stays open until that is read), then as ended.
  // On Linux; a child of a system without process descriptors is reaped as
  // any other.
  bool reap_at_exit = false;
  // With reap_at_exit, told (on the thread that watches the children) when
  // one ended without being killed through its handle, once it is reaped.
  std::function<void(pid_t pid, const ChildExit& ended)> on_exit;
};

// How a reaped child ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> exit_code;
  std::optional<int> term_signal;
  bool core_dumped = false;
  bool operator==(const ChildExit&) const = default;
};

// The same words as for a finished command: "exit status: 3",
// "signal: 9 (SIGKILL)".
std::string exit_status_text(const ChildExit& ended);

enum class LineOutcome {
  line,           // `line` holds the bytes up to and including "\n", or up to end of output
  end_of_output,  // the output ended before any byte of this line
  timed_out,
  too_long,    // more than the cap arrived without a "\n"
  read_error,  // `error` holds the OS error text
};

struct LineRead {
  LineOutcome outcome = LineOutcome::line;
  std::string line;
  Error error;
};

enum class WriteOutcome { written, timed_out, write_error };

struct WriteAll {
  WriteOutcome outcome = WriteOutcome::written;
  Error error;  // write_error: the OS error text
};

struct ChildPipeline;

// Destruction kills the child (SIGKILL), reaps it and closes the pipes. After
// a timed-out or over-long read the stream is out of step: kill the child.
class ChildProcess {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  static Result<ChildProcess> spawn(const ChildLaunch& launch);
  // Two programs, the writer's standard output feeding the reader's standard
  // input (synthesis into a player), without a shell. The writer's input is
  // piped as with null_stdout; the reader's streams are otherwise on the null
  // device.
  static Result<ChildPipeline> spawn_pipeline(ChildLaunch writer, ChildLaunch reader);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // -1 once reaped.
  pid_t pid() const;
  // The pid it was started with, also once reaped; -1 for no child.
  pid_t started_pid() const;
  bool stdin_open() const;
  bool stdout_open() const;
  // Output read past the last line handed out.
  bool has_buffered_output() const { return buffer_begin_ < buffer_end_; }

  // Writes every byte before the deadline. A child that no longer reads gives
  // the OS error (EPIPE), never a signal.
  WriteAll write_all(std::span<const std::uint8_t> bytes, Deadline deadline);

  // Reads one line of at most max_bytes (counting its "\n") before the
  // deadline, through a buffer that keeps what follows the line.
  LineRead read_line(Deadline deadline, std::size_t max_bytes);

  // Ends the child's input, as a program reading to end of input expects.
  void close_stdin() noexcept;

  // Reaps the child once it exits before the deadline: its exit code, -1 after
  // a signal. nullopt while it still runs, or when there never was a child.
  std::optional<int> wait_for_exit(Deadline deadline);

  // Reaps the child if it has exited, without waiting: nullopt while it runs,
  // its ending once reaped (also on later calls). Fails when the child cannot
  // be waited for (no longer ours); it then counts as gone.
  Result<std::optional<ChildExit>> try_wait();

  // Blocks until the child exits and reaps it (an earlier ending is given
  // again). Fails when the child cannot be waited for; it then counts as gone.
  Result<ChildExit> wait();

  // Waits, reaping nothing, until the child has ended or is reaped: true
  // then, false at the deadline while it still runs. A child whose pipes
  // closed as it was killed from elsewhere may still be exiting.
  bool wait_until_ended(Deadline deadline);

  // SIGKILL to its group unless already reaped, then waitpid and close the
  // pipes; errors are ignored.
  void kill_and_reap() noexcept;
  // kill_and_reap, telling how the child ended when it ended of itself: it
  // had ended or was already ending when killed (a write or read that failed
  // as it exited), or was reaped at its exit. Nullopt when the kill ended it.
  std::optional<ChildExit> end_and_reap() noexcept;
  // SIGKILL unless already reaped, without waiting for the child to go.
  void kill() noexcept;
  // Lets the child run on unwatched (a program that must outlive this
  // handle): the pipes close, and a detached thread reaps it once it exits.
  void release_to_reaper() noexcept;

 private:
  // What the child's handle shares with the thread that watches it.
  struct Core;
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd);
  void watch_exit(std::function<void(pid_t, const ChildExit&)> on_exit);
  // What a moved-from handle holds: no child, no pipes.
  static std::shared_ptr<Core> no_child() noexcept;

  static constexpr std::size_t kReadBufferBytes = 8192;

  std::shared_ptr<Core> core_;
  std::unique_ptr<std::array<char, kReadBufferBytes>> buffer_;
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
};

struct ChildPipeline {
  ChildProcess writer;
  ChildProcess reader;
};

// For tests that must order the exit watcher against a child's handle: told
// of each step of a child reaped at exit, on the thread that takes it
// (watched: the spawning thread, before spawn returns; reaping and reaped:
// the watcher's, before and after its look at the child, which may find it
// reaped by its handle; telling: the watcher's, once it has reaped the child
// and before its on_exit is told; waiting_for_end: the handle's, in
// wait_until_ended, once it found the child still running and before it
// looks again). A hook that waits holds up that thread. Null: none.
enum class ChildWatchStep { watched, reaping, telling, reaped, waiting_for_end };
void set_child_watch_hook_for_test(std::function<void(ChildWatchStep step, pid_t pid)> hook);

}  // namespace sorvik
