#include "sorvik_common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sorvik_common/text.hpp"

namespace sorvik {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() { close_both(); }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  void close_both() {
    close_read();
    close_write();
  }
};

Status make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error(errno, "create pipe"));
  p.read_end = fds[0];
  p.write_end = fds[1];
  return {};
}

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

}  // namespace

std::vector<std::pair<std::string, std::string>> minimal_environment() {
  std::vector<std::pair<std::string, std::string>> env{{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"HOME", "LANG"})
    if (auto v = env_var(name)) env.emplace_back(name, *v);
  return env;
}

Result<ProcessResult> SystemCommandRunner::run(const ProcessSpec& process_spec) {
  const std::string what = "run " + process_spec.program.string();
  if (!process_spec.program.is_absolute()) return fail(Error("program path is not absolute").context(what));

  Pipe in, out, err;
  SORVIK_TRY_STATUS(make_pipe(in));
  SORVIK_TRY_STATUS(make_pipe(out));
  SORVIK_TRY_STATUS(make_pipe(err));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  if (process_spec.working_dir) posix_spawn_file_actions_addchdir_np(&actions, process_spec.working_dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out also ends whatever the program started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.push_back(process_spec.program.string());
  argv_store.insert(argv_store.end(), process_spec.args.begin(), process_spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : process_spec.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, process_spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errno_error(rc, what));

  in.close_read();
  out.close_write();
  err.close_write();

  ProcessResult result;
  std::string_view pending = process_spec.stdin_data ? std::string_view(*process_spec.stdin_data) : std::string_view();
  if (pending.empty()) {
    in.close_write();
  } else {
    ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  }

  const auto deadline = std::chrono::steady_clock::now() + process_spec.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = static_cast<int>(n++)] = {out.read_end, POLLIN, 0};
    if (err_open) fds[err_i = static_cast<int>(n++)] = {err.read_end, POLLIN, 0};
    if (in.write_end >= 0) fds[in_i = static_cast<int>(n++)] = {in.write_end, POLLOUT, 0};
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents != 0)
      drain(out.read_end, result.stdout_text, process_spec.max_stdout_bytes, result.stdout_truncated, out_open);
    if (err_i >= 0 && fds[err_i].revents != 0)
      drain(err.read_end, result.stderr_text, process_spec.max_stderr_bytes, result.stderr_truncated, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::write(in.write_end, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.close_write();
    }
  }
  in.close_write();

  // The program may close its output and keep running: the time limit still holds.
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, "wait for " + process_spec.program.string()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
    } else {
      ::usleep(2000);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::shared_ptr<CommandRunner> system_command_runner() {
  static const auto runner = std::make_shared<SystemCommandRunner>();
  return runner;
}

}  // namespace sorvik
