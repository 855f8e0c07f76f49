#include "sorvik_common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifndef __APPLE__
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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

// The OS's own text for an errno value, as the whole message.
Error os_error(int err) {
  return Error(errno_error(err, {}).root_message());
}

struct SpawnRequest {
  const std::filesystem::path& program;
  const std::vector<std::string>& args;
  const std::vector<std::pair<std::string, std::string>>& env;
  const std::optional<std::filesystem::path>& working_dir;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;  // negative: the null device
  bool dies_with_parent = true;
  int shared_fd = -1;  // the child's descriptor 3, or none
};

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

// The program's whole group, and the program itself should it have left
// that group: a time limit must end it either way.
void kill_process_tree(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

std::vector<std::string> argv_texts(const SpawnRequest& request) {
  std::vector<std::string> texts;
  texts.push_back(request.program.string());
  texts.insert(texts.end(), request.args.begin(), request.args.end());
  return texts;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> env_texts(const SpawnRequest& request) {
  std::vector<std::string> texts;
  for (const auto& [k, v] : request.env) texts.push_back(k + "=" + v);
  return texts;
}

#ifdef __APPLE__
// The one place a program is started: no shell, an absolute path, exactly the
// given environment, its own process group, default SIGPIPE and an empty
// signal mask in the child. The error is the OS's, without context.
Result<pid_t> spawn_process(const SpawnRequest& request) {
  if (!request.program.is_absolute()) return fail("program path is not absolute");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.shared_fd >= 0 && request.shared_fd < 3)
    posix_spawn_file_actions_adddup2(&actions, request.shared_fd, 3);
  // A negative descriptor puts the stream on the null device.
  if (request.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (request.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (request.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // After the streams' copies, so that a stream's source at 3 is copied
  // first; a shared descriptor in 0..2 goes to 3 before they replace it.
  if (request.shared_fd >= 3) posix_spawn_file_actions_adddup2(&actions, request.shared_fd, 3);
  if (request.working_dir)
    posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out also ends whatever the program started.
  posix_spawnattr_setpgroup(&attr, 0);
  // An ignored SIGPIPE would survive exec; a thread's blocked signals too.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  // Only the stdio actions' descriptors reach the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_CLOEXEC_DEFAULT);

  std::vector<std::string> argv_store = argv_texts(request);
  std::vector<std::string> env_store = env_texts(request);
  std::vector<char*> argv = pointers_to(argv_store);
  std::vector<char*> envp = pointers_to(env_store);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error(rc));
  return pid;
}
#else
// What the child does between clone and exec, prepared by the parent: the
// child shares the parent's memory until exec, so it only reads this and
// makes system calls.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // null: the parent's
  int stdio[3];             // negative: the null device
  int shared_fd;            // becomes descriptor 3; negative: none
  bool dies_with_parent;
  pid_t parent_pid;
  volatile int error;  // set by the child when it fails before exec
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_fails(
    ChildSetup& setup) {
  setup.error = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

// The kernel's own form of a signal action: the child calls the kernel
// directly where a sanitizer's wrapper of the library call could run code
// (and take locks) of the parent's in the memory they share.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Runs in the child on its own stack, with every signal blocked.
__attribute__((no_sanitize("address", "undefined"))) int child_setup_then_exec(void* arg) {
  ChildSetup& setup = *static_cast<ChildSetup*>(arg);
  // The parent's handlers live in memory that is about to be replaced; an
  // ignored SIGPIPE would survive exec.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, signal_number, nullptr, &current, sizeof current.mask) != 0)
      continue;
    if (current.handler == SIG_DFL) continue;
    if (current.handler == SIG_IGN && signal_number != SIGPIPE) continue;
    const KernelSigaction reset{};
    ::syscall(SYS_rt_sigaction, signal_number, &reset, nullptr, sizeof reset.mask);
  }
  // Own process group, so a time-out also ends whatever the program started.
  if (::setpgid(0, 0) != 0) child_fails(setup);
  // Ends with the thread that started it, however this process ends (the
  // engine has no shutdown path of its own); if the parent is already gone,
  // the signal would never come.
  if (setup.dies_with_parent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fails(setup);
    if (::getppid() != setup.parent_pid) ::_exit(127);
  }
  // The shared descriptor is moved past 3 first, out of the way of the
  // streams' copies and of its own place.
  int shared = setup.shared_fd;
  if (shared >= 0 && shared <= 3) {
    shared = ::fcntl(shared, F_DUPFD, 4);
    if (shared < 0) child_fails(setup);
  }
  // A source in 0..2 (this process ran with a standard stream closed) is
  // moved out of the way before the copies land there.
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = setup.stdio[i];
    if (sources[i] >= 0 && sources[i] < 3) {
      sources[i] = ::fcntl(sources[i], F_DUPFD, 3);
      if (sources[i] < 0) child_fails(setup);
    }
  }
  for (int target = 0; target < 3; ++target) {
    int source = sources[target];
    if (source < 0) {
      source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) child_fails(setup);
      if (source == target) continue;
    }
    if (::dup2(source, target) < 0) child_fails(setup);
  }
  // dup2 leaves the copy open across exec.
  if (shared >= 0 && ::dup2(shared, 3) < 0) child_fails(setup);
  if (setup.working_dir != nullptr && ::chdir(setup.working_dir) != 0) child_fails(setup);
  // Asio's sockets are not close-on-exec: a child must not keep a listener's
  // port open after the engine closes it.
  const unsigned first_closed = shared >= 0 ? 4U : 3U;
  if (::syscall(SYS_close_range, first_closed, ~0U, 0U) != 0) {
    rlimit limit{};
    const long open_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? static_cast<long>(limit.rlim_cur)
                              : 65'536;
    for (long fd = first_closed; fd < open_max; ++fd) ::close(static_cast<int>(fd));
  }
  const std::uint64_t no_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_mask, nullptr, sizeof no_mask);
  ::execve(setup.program, setup.argv, setup.envp);
  child_fails(setup);
}

// The one place a program is started: no shell, an absolute path, exactly the
// given environment, its own process group, default signal handlers and an
// empty signal mask, and (unless it must outlive us) a death signal tied to
// the calling thread. The error is the OS's, without context.
Result<pid_t> spawn_process(const SpawnRequest& request) {
  if (!request.program.is_absolute()) return fail("program path is not absolute");
  std::vector<std::string> argv_store = argv_texts(request);
  std::vector<std::string> env_store = env_texts(request);
  std::vector<char*> argv = pointers_to(argv_store);
  std::vector<char*> envp = pointers_to(env_store);
  const std::string working_dir = request.working_dir ? request.working_dir->string() : "";
  ChildSetup setup{.program = request.program.c_str(),
                   .argv = argv.data(),
                   .envp = envp.data(),
                   .working_dir = request.working_dir ? working_dir.c_str() : nullptr,
                   .stdio = {request.stdin_fd, request.stdout_fd, request.stderr_fd},
                   .shared_fd = request.shared_fd,
                   .dies_with_parent = request.dies_with_parent,
                   .parent_pid = ::getpid(),
                   .error = 0};

  // The child runs on its own stack in this memory until exec (as
  // posix_spawn does), so nothing of this process is copied.
  constexpr std::size_t kChildStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(os_error(errno));
  // No handler of ours may run in the child before it resets them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(child_setup_then_exec, static_cast<char*>(stack) + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kChildStackBytes);
  if (pid < 0) return fail(os_error(clone_errno));
  if (setup.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(setup.error));
  }
  return pid;
}
#endif

// Long-lived children are started from one thread that lives as long as the
// process: the death signal follows the thread that started a child, and the
// threads that ask for children (a worker of a pool, a thread of one request)
// may end long before it.
class Spawner {
 public:
  // Null when no thread can be started.
  static Spawner* instance() {
    std::lock_guard lock(g_creation);
    if (!g_fork_handlers) {
      // A process forked from this one has no spawner thread: it starts its own.
      ::pthread_atfork([] { g_creation.lock(); }, [] { g_creation.unlock(); },
                       [] {
                         g_instance = nullptr;
                         g_creation.unlock();
                       });
      g_fork_handlers = true;
    }
    if (g_instance == nullptr) {
      // Never freed: it serves until the process ends.
      auto made = std::unique_ptr<Spawner>(new Spawner());
      try {
        std::thread([spawner = made.get()] { spawner->serve(); }).detach();
      } catch (const std::system_error&) {
        return nullptr;
      }
      g_instance = made.release();
    }
    return g_instance;
  }

  Result<pid_t> spawn(const SpawnRequest& request) {
    Job job{.request = &request};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const SpawnRequest* request;
    std::optional<Result<pid_t>> result;
  };

  void serve() {
    // Signals for the process go to the threads that handle them.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> spawned = spawn_process(*job->request);
      lock.lock();
      job->result.emplace(std::move(spawned));
      done_.notify_all();
    }
  }

  static inline std::mutex g_creation;
  static inline bool g_fork_handlers = false;
  static inline Spawner* g_instance = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

// A child that may outlive the thread asking for it.
Result<pid_t> spawn_long_lived(const SpawnRequest& request) {
  if (!request.dies_with_parent) return spawn_process(request);
  Spawner* spawner = Spawner::instance();
  if (spawner == nullptr) return spawn_process(request);
  return spawner->spawn(request);
}

// Blocks SIGPIPE on this thread for a write and swallows the one that a write
// to a closed pipe raises, so the caller sees EPIPE whatever the process's
// SIGPIPE disposition is.
class SigpipeShield {
 public:
  SigpipeShield() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeShield() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeShield(const SigpipeShield&) = delete;
  SigpipeShield& operator=(const SigpipeShield&) = delete;
  void note_epipe() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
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

namespace {

int millis_left(ChildProcess::Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Round up, so a wait never ends just before the deadline and spins.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const ChildLaunch& launch) {
  const std::string what = "start " + launch.program.string();
  auto start = [&](int stdin_fd, int stdout_fd, int stderr_fd) {
    return spawn_long_lived({.program = launch.program,
                             .args = launch.args,
                             .env = launch.env,
                             .working_dir = launch.working_dir,
                             .stdin_fd = stdin_fd,
                             .stdout_fd = stdout_fd,
                             .stderr_fd = stderr_fd,
                             .dies_with_parent = !launch.outlive_parent,
                             .shared_fd = launch.shared_fd});
  };
  if (launch.null_stdio || launch.inherit_stdio) {
    auto spawned = launch.inherit_stdio
                       ? start(0, 1, 2)
                       : start(launch.stdin_fd, launch.stdout_fd, launch.stderr_fd);
    if (!spawned) return fail(std::move(spawned.error()).context(what));
    return ChildProcess(*spawned, -1, -1);
  }
  Pipe in, out;
  if (auto made = make_pipe(in); !made) return fail(std::move(made.error()).context(what));
  if (launch.null_stdout) {
    auto spawned = start(in.read_end, launch.stdout_fd, -1);
    if (!spawned) return fail(std::move(spawned.error()).context(what));
    ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);
    ChildProcess child(*spawned, in.write_end, -1);
    in.write_end = -1;
    return child;
  }
  if (auto made = make_pipe(out); !made) return fail(std::move(made.error()).context(what));
  auto spawned = start(in.read_end, out.write_end, -1);
  if (!spawned) return fail(std::move(spawned.error()).context(what));
  ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  ::fcntl(out.read_end, F_SETFL, O_NONBLOCK);
  ChildProcess child(*spawned, in.write_end, out.read_end);
  in.write_end = -1;
  out.read_end = -1;
  return child;
}

Result<ChildPipeline> ChildProcess::spawn_pipeline(ChildLaunch writer, ChildLaunch reader) {
  Pipe between;
  if (auto made = make_pipe(between); !made)
    return fail(std::move(made.error()).context("start " + reader.program.string()));
  reader.null_stdio = true;
  reader.inherit_stdio = false;
  reader.stdin_fd = between.read_end;
  reader.stdout_fd = -1;
  reader.stderr_fd = -1;
  auto second = spawn(reader);
  if (!second) return fail(std::move(second.error()));
  between.close_read();
  writer.null_stdio = false;
  writer.inherit_stdio = false;
  writer.null_stdout = true;
  writer.stdout_fd = between.write_end;
  auto first = spawn(writer);
  if (!first) return fail(std::move(first.error()));
  return ChildPipeline{std::move(*first), std::move(*second)};
}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, int stdout_fd)
    : pid_(pid),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd),
      buffer_(std::make_unique<std::array<char, kReadBufferBytes>>()) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      term_signal_(std::exchange(other.term_signal_, std::nullopt)),
      core_dumped_(std::exchange(other.core_dumped_, false)),
      buffer_(std::move(other.buffer_)),
      buffer_begin_(std::exchange(other.buffer_begin_, 0)),
      buffer_end_(std::exchange(other.buffer_end_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    term_signal_ = std::exchange(other.term_signal_, std::nullopt);
    core_dumped_ = std::exchange(other.core_dumped_, false);
    buffer_ = std::move(other.buffer_);
    buffer_begin_ = std::exchange(other.buffer_begin_, 0);
    buffer_end_ = std::exchange(other.buffer_end_, 0);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

void ChildProcess::kill() noexcept {
  // The whole group: a helper started through a wrapper must not outlive it.
  if (pid_ > 0) kill_process_tree(pid_);
}

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ > 0) {
    kill();
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    exit_code_ = reaped == pid_ ? exit_code_of(status) : -1;
    if (reaped == pid_ && WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    pid_ = -1;
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  buffer_begin_ = buffer_end_ = 0;
}

void ChildProcess::release_to_reaper() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  buffer_begin_ = buffer_end_ = 0;
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child still runs and is reaped when this process ends.
  }
}

void ChildProcess::close_stdin() noexcept {
  close_fd(stdin_fd_);
}

std::optional<int> ChildProcess::wait_for_exit(Deadline deadline) {
  // waitpid has no time limit, so poll it; a helper asked to stop exits within milliseconds.
  constexpr auto kPollInterval = std::chrono::milliseconds(2);
  while (pid_ > 0) {
    int status = 0;
    pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped != 0) {
      // Any other failure means the child is no longer ours to wait for.
      exit_code_ = reaped == pid_ ? exit_code_of(status) : -1;
      if (reaped == pid_ && WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
      pid_ = -1;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_until(std::min<Deadline>(now + kPollInterval, deadline));
  }
  return exit_code_;
}

Status ChildProcess::reap(int options) {
  if (pid_ <= 0) return {};
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
  }
  if (reaped == 0) return {};
  if (reaped < 0) {
    const int err = errno;
    pid_ = -1;
    exit_code_ = -1;
    return fail(errno_error(err, "wait for child"));
  }
  note_reaped(status);
  return {};
}

Result<std::optional<ChildExit>> ChildProcess::try_wait() {
  SORVIK_TRY_STATUS(reap(WNOHANG));
  if (!exit_code_) return std::optional<ChildExit>{};
  return std::optional<ChildExit>{reaped_exit()};
}

Result<ChildExit> ChildProcess::wait() {
  SORVIK_TRY_STATUS(reap(0));
  if (!exit_code_) return fail("no child to wait for");
  return reaped_exit();
}

void ChildProcess::note_reaped(int status) {
  pid_ = -1;
  exit_code_ = exit_code_of(status);
  if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
    core_dumped_ = WCOREDUMP(status);
  }
}

ChildExit ChildProcess::reaped_exit() const {
  ChildExit ended;
  if (term_signal_) {
    ended.term_signal = term_signal_;
    ended.core_dumped = core_dumped_;
  } else if (exit_code_ && *exit_code_ >= 0) {
    ended.exit_code = exit_code_;
  }
  return ended;
}

WriteAll ChildProcess::write_all(std::span<const std::uint8_t> bytes, Deadline deadline) {
  if (stdin_fd_ < 0) return {WriteOutcome::write_error, os_error(EBADF)};
  SigpipeShield shield;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      int err = errno;
      if (err == EPIPE) shield.note_epipe();
      return {WriteOutcome::write_error, os_error(err)};
    }
    pollfd pfd{stdin_fd_, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, millis_left(deadline));
    // One poll waits at most a minute; only the deadline ends the wait.
    if (ready == 0 && std::chrono::steady_clock::now() >= deadline)
      return {WriteOutcome::timed_out, {}};
    if (ready < 0 && errno != EINTR) return {WriteOutcome::write_error, os_error(errno)};
  }
  return {};
}

LineRead ChildProcess::read_line(Deadline deadline, std::size_t max_bytes) {
  LineRead result;
  if (stdout_fd_ < 0) return {LineOutcome::read_error, {}, os_error(EBADF)};
  char* const buffer = buffer_->data();
  for (;;) {
    if (buffer_begin_ < buffer_end_) {
      const char* start = buffer + buffer_begin_;
      std::size_t available = buffer_end_ - buffer_begin_;
      const void* newline = std::memchr(start, '\n', available);
      std::size_t take =
          newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
                  : available;
      if (result.line.size() + take > max_bytes) return {LineOutcome::too_long, {}, {}};
      result.line.append(start, take);
      buffer_begin_ += take;
      if (newline) return result;
      continue;
    }
    buffer_begin_ = buffer_end_ = 0;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, millis_left(deadline));
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return {LineOutcome::timed_out, {}, {}};
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {LineOutcome::read_error, {}, os_error(errno)};
    }
    ssize_t n = ::read(stdout_fd_, buffer, kReadBufferBytes);
    if (n > 0) {
      buffer_end_ = static_cast<std::size_t>(n);
    } else if (n == 0) {
      if (result.line.empty()) result.outcome = LineOutcome::end_of_output;
      return result;
    } else if (errno != EINTR && errno != EAGAIN) {
      return {LineOutcome::read_error, {}, os_error(errno)};
    }
  }
}

}  // namespace sorvik
