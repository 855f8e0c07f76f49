// The one-shot runner: a program run to its end within a time limit, its
// output captured up to a cap, and the stop signals that end what it runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "sorvik_common/process.hpp"
#include "sorvik_common/text.hpp"
#include "spawn.hpp"

namespace sorvik {

using detail::kill_process_tree;
using detail::make_pipe;
using detail::os_error;
using detail::Pipe;
using detail::SigpipeShield;
using detail::spawn_process;

namespace {

void drain(int fd, std::string& out, std::size_t cap, bool& truncated, bool& open) {
  char buf[16384];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    auto count = static_cast<std::size_t>(n);
    std::size_t room = out.size() < cap ? cap - out.size() : 0;
    if (count > room) truncated = true;
    out.append(buf, count < room ? count : room);
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

// The process groups of the commands running now, for a stop signal to end
// (a run's child sits in a group of its own, out of reach of the terminal's
// Ctrl+C). Lock-free, so the handler may read it.
constexpr std::size_t kRunningSlots = 64;
std::array<std::atomic<pid_t>, kRunningSlots> g_running_groups{};
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void end_running_commands(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
  for (auto& slot : g_running_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  errno = saved_errno;
}

// Lists a running command's group until it is reaped. A stop signal that
// came before the listing still ends it.
class RunningGroup {
 public:
  explicit RunningGroup(pid_t pid) {
    for (std::size_t i = 0; i < kRunningSlots; ++i) {
      pid_t empty = 0;
      if (g_running_groups[i].compare_exchange_strong(empty, pid)) {
        slot_ = static_cast<int>(i);
        break;
      }
    }
    if (g_stop_signal.load() != 0) ::kill(-pid, SIGKILL);
  }
  ~RunningGroup() { release(); }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;
  // Before the reap: a reaped id may name another process soon after.
  void release() {
    if (slot_ >= 0) g_running_groups[static_cast<std::size_t>(slot_)].store(0);
    slot_ = -1;
  }

 private:
  int slot_ = -1;
};

}  // namespace

std::string exit_status_text(const ProcessResult& result) {
  return exit_status_text(
      ChildExit{.exit_code = result.term_signal ? std::nullopt : std::optional(result.exit_code),
                .term_signal = result.term_signal,
                .core_dumped = result.core_dumped});
}

std::string exit_status_text(const ChildExit& ended) {
  if (ended.term_signal) {
    std::string text = "signal: " + std::to_string(*ended.term_signal);
    if (const char* name = ::sigabbrev_np(*ended.term_signal))
      text += std::string(" (SIG") + name + ")";
    if (ended.core_dumped) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(ended.exit_code.value_or(-1));
}

std::vector<std::pair<std::string, std::string>> minimal_environment() {
  std::vector<std::pair<std::string, std::string>> env{{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"HOME", "LANG"})
    if (auto v = env_var(name)) env.emplace_back(name, *v);
  return env;
}

std::vector<std::pair<std::string, std::string>> inherited_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  return env;
}

Result<ProcessResult> SystemCommandRunner::run(const ProcessSpec& process_spec) {
  const std::string what = "run " + process_spec.program.string();
  Pipe in, out, err;
  SORVIK_TRY_STATUS(make_pipe(in));
  SORVIK_TRY_STATUS(make_pipe(out));
  SORVIK_TRY_STATUS(make_pipe(err));

  auto spawned = spawn_process({.program = process_spec.program,
                                .args = process_spec.args,
                                .env = process_spec.env,
                                .working_dir = process_spec.working_dir,
                                .stdin_fd = in.read_end,
                                .stdout_fd = out.write_end,
                                .stderr_fd = err.write_end});
  if (!spawned) return fail(std::move(spawned.error()).context(what));
  const pid_t pid = *spawned;
  RunningGroup listed(pid);

  in.close_read();
  out.close_write();
  err.close_write();

  ProcessResult result;
  std::string_view pending =
      process_spec.stdin_data ? std::string_view(*process_spec.stdin_data) : std::string_view();
  if (pending.empty()) {
    in.close_write();
  } else {
    ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  }

  const auto deadline = std::chrono::steady_clock::now() + process_spec.timeout;
  bool out_open = true, err_open = true;
  // Input still pending keeps the loop going after the outputs close, so a
  // program that ended unread gives its write error rather than none.
  while (out_open || err_open || in.write_end >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill_process_tree(pid);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = static_cast<int>(n++)] = {out.read_end, POLLIN, 0};
    if (err_open) fds[err_i = static_cast<int>(n++)] = {err.read_end, POLLIN, 0};
    if (in.write_end >= 0) fds[in_i = static_cast<int>(n++)] = {in.write_end, POLLOUT, 0};
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      // Nothing more can be collected: end the program rather than wait on it blind.
      result.wait_error = os_error(errno);
      kill_process_tree(pid);
      break;
    }
    if (ready <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents != 0)
      drain(out.read_end, result.stdout_text, process_spec.max_stdout_bytes,
            result.stdout_truncated, out_open);
    if (err_i >= 0 && fds[err_i].revents != 0)
      drain(err.read_end, result.stderr_text, process_spec.max_stderr_bytes,
            result.stderr_truncated, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // A program that exits before reading all its input fails the write, not us.
      SigpipeShield shield;
      ssize_t w = ::write(in.write_end, pending.data(), pending.size());
      const int write_errno = errno;
      if (w < 0 && write_errno == EPIPE) shield.note_epipe();
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      const bool failed = w < 0 && write_errno != EAGAIN && write_errno != EINTR;
      if (failed) result.stdin_error = os_error(write_errno);
      if (failed || pending.empty()) in.close_write();
    }
  }
  in.close_write();
  result.stdin_written_fully = pending.empty();

  // The program may close its output and keep running: the time limit still holds.
  int status = 0;
  while (true) {
    // Seen ended first and reaped after, so the group leaves the list while
    // its id still names it.
    siginfo_t ended{};
    const int options = WEXITED | WNOWAIT | (result.timed_out || result.wait_error ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, options) < 0) {
      if (errno == EINTR) continue;
      result.wait_error = os_error(errno);
      kill_process_tree(pid);
      return result;
    }
    // A stopped child is reported too on some systems: only an ending counts.
    const bool over =
        ended.si_code == CLD_EXITED || ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED;
    if (ended.si_pid == pid && over) {
      listed.release();
      pid_t reaped;
      while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (reaped < 0) {
        result.wait_error = os_error(errno);
        return result;
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill_process_tree(pid);
    } else {
      ::usleep(2000);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

void forward_stop_signals_to_commands() {
  struct sigaction action {};
  action.sa_handler = end_running_commands;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked wait returns and looks again.
  action.sa_flags = 0;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

std::optional<int> received_stop_signal() {
  const int signal_number = g_stop_signal.load();
  if (signal_number == 0) return std::nullopt;
  return signal_number;
}

std::shared_ptr<CommandRunner> system_command_runner() {
  static const auto runner = std::make_shared<SystemCommandRunner>();
  return runner;
}

}  // namespace sorvik
