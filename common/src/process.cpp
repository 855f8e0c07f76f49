#include "sorvik_common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifndef __APPLE__
#include <sched.h>
#include <sys/eventfd.h>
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
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "child_descriptors.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik {

namespace detail {

DescriptorPlan plan_child_descriptors(const std::array<int, 3>& stdio, int shared_fd) {
  DescriptorPlan plan;
  auto add = [&](DescriptorStep::Kind kind, int from, int to) {
    plan.steps[plan.count++] = {.kind = kind, .from = from, .to = to};
  };
  // Temporary places past every source, so a copy there overwrites none.
  const int first_free = std::max({3, shared_fd, stdio[0], stdio[1], stdio[2]}) + 1;
  int next_free = first_free;
  auto move_aside = [&](int& fd) {
    add(DescriptorStep::Kind::copy, fd, next_free);
    fd = next_free++;
  };
  // Out of the way of the streams' copies and of its own place.
  int shared = shared_fd;
  if (shared >= 0 && shared <= 3) move_aside(shared);
  // A source in 0..2 (this process ran with a standard stream closed) would
  // be overwritten by an earlier stream's copy.
  std::array<int, 3> sources = stdio;
  for (int& source : sources)
    if (source >= 0 && source < 3) move_aside(source);
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0)
      add(DescriptorStep::Kind::null_device, -1, target);
    else
      add(DescriptorStep::Kind::copy, sources[target], target);
  }
  // After the streams' copies, since a stream's source may be 3 itself.
  if (shared >= 0) add(DescriptorStep::Kind::copy, shared, 3);
  for (int fd = first_free; fd < next_free; ++fd) add(DescriptorStep::Kind::close, -1, fd);
  return plan;
}

}  // namespace detail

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
  const detail::DescriptorPlan plan = detail::plan_child_descriptors(
      {request.stdin_fd, request.stdout_fd, request.stderr_fd}, request.shared_fd);
  for (std::size_t i = 0; i < plan.count; ++i) {
    const detail::DescriptorStep& step = plan.steps[i];
    switch (step.kind) {
      case detail::DescriptorStep::Kind::copy:
        posix_spawn_file_actions_adddup2(&actions, step.from, step.to);
        break;
      case detail::DescriptorStep::Kind::null_device:
        posix_spawn_file_actions_addopen(&actions, step.to, "/dev/null",
                                         step.to == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case detail::DescriptorStep::Kind::close:
        posix_spawn_file_actions_addclose(&actions, step.to);
        break;
    }
  }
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
  detail::DescriptorPlan descriptors;
  unsigned first_closed;  // the first descriptor past those the plan placed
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
  for (std::size_t i = 0; i < setup.descriptors.count; ++i) {
    const detail::DescriptorStep& step = setup.descriptors.steps[i];
    switch (step.kind) {
      case detail::DescriptorStep::Kind::copy:
        if (::dup2(step.from, step.to) < 0) child_fails(setup);
        break;
      case detail::DescriptorStep::Kind::null_device: {
        const int null_fd = ::open("/dev/null", step.to == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) child_fails(setup);
        if (null_fd != step.to) {
          if (::dup2(null_fd, step.to) < 0) child_fails(setup);
          ::close(null_fd);
        }
        break;
      }
      case detail::DescriptorStep::Kind::close:
        ::close(step.to);
        break;
    }
  }
  if (setup.working_dir != nullptr && ::chdir(setup.working_dir) != 0) child_fails(setup);
  // Asio's sockets are not close-on-exec: a child must not keep a listener's
  // port open after the engine closes it.
  const unsigned first_closed = setup.first_closed;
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
                   .descriptors = detail::plan_child_descriptors(
                       {request.stdin_fd, request.stdout_fd, request.stderr_fd}, request.shared_fd),
                   .first_closed = request.shared_fd >= 0 ? 4U : 3U,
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

// One object of a kind for the process, made on first use and never freed:
// it serves until the process ends. A process forked from this one has none
// of its threads, so it makes its own.
template <typename T>
class ProcessOnce {
 public:
  // `make` gives the object, or null when it cannot (asked again next time).
  template <typename Make>
  static T* get(Make make) {
    std::lock_guard lock(creation_);
    if (!fork_handlers_) {
      ::pthread_atfork([] { creation_.lock(); }, [] { creation_.unlock(); },
                       [] {
                         instance_ = nullptr;
                         creation_.unlock();
                       });
      fork_handlers_ = true;
    }
    if (instance_ == nullptr) instance_ = make();
    return instance_;
  }

 private:
  static inline std::mutex creation_;
  static inline bool fork_handlers_ = false;
  static inline T* instance_ = nullptr;
};

// Long-lived children are started from one thread that lives as long as the
// process: the death signal follows the thread that started a child, and the
// threads that ask for children (a worker of a pool, a thread of one request)
// may end long before it.
class Spawner {
 public:
  // Null when no thread can be started.
  static Spawner* instance() {
    return ProcessOnce<Spawner>::get([]() -> Spawner* {
      auto made = std::unique_ptr<Spawner>(new Spawner());
      try {
        std::thread([spawner = made.get()] { spawner->serve(); }).detach();
      } catch (const std::system_error&) {
        return nullptr;
      }
      return made.release();
    });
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

#ifndef __APPLE__
// One thread for every child reaped at its exit: it waits on their process
// descriptors and runs each one's action once its process has ended. A
// descriptor of a child its handle reaped first is ready too, so every entry
// goes once its child ends.
class ExitWatcher {
 public:
  // Null when no thread can be started.
  static ExitWatcher* instance() {
    return ProcessOnce<ExitWatcher>::get([]() -> ExitWatcher* {
      const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) return nullptr;
      auto made = std::unique_ptr<ExitWatcher>(new ExitWatcher(wake));
      try {
        std::thread([watcher = made.get()] { watcher->serve(); }).detach();
      } catch (const std::system_error&) {
        ::close(wake);
        return nullptr;
      }
      return made.release();
    });
  }

  // Takes `pidfd`, closed once its process has ended and `ended` has run.
  void watch(int pidfd, std::function<void()> ended) {
    {
      std::lock_guard lock(mutex_);
      watched_.push_back({pidfd, std::move(ended)});
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  struct Watched {
    int pidfd;
    std::function<void()> ended;
  };

  explicit ExitWatcher(int wake_fd) : wake_fd_(wake_fd) {}

  void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& watched : watched_) fds.push_back({watched.pidfd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        // Out of memory, say: look again later rather than spin.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      std::vector<std::function<void()>> due;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          auto it = std::find_if(watched_.begin(), watched_.end(),
                                 [&](const Watched& w) { return w.pidfd == fds[i].fd; });
          if (it == watched_.end()) continue;
          ::close(it->pidfd);
          due.push_back(std::move(it->ended));
          watched_.erase(it);
        }
      }
      for (auto& ended : due) {
        try {
          ended();
        } catch (...) {
          // A failed note of an ending must not end the watcher.
        }
      }
    }
  }

  const int wake_fd_;
  std::mutex mutex_;
  std::vector<Watched> watched_;
};
#endif

}  // namespace

// Everything the watcher may change, under one mutex; the read buffer is the
// handle's alone.
struct ChildProcess::Core {
  std::mutex mutex;
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::optional<int> exit_code;  // set when reaped
  std::optional<int> term_signal;
  bool core_dumped = false;
  bool killed = false;  // through the handle: its ending is no news
  // Writes and reads running now: a pipe one uses stays open until it ends.
  int pipes_in_use = 0;
  bool close_pipes_when_unused = false;
  // The watcher reaped the child: a closed input is a broken pipe, a closed
  // output has ended.
  bool pipes_closed_at_exit = false;
  std::function<void(pid_t, const ChildExit&)> on_exit;

  // The descriptor one write or read uses, kept open while it does.
  class PipeUse {
   public:
    PipeUse(Core& core, int Core::*fd) : core_(core) {
      std::lock_guard lock(core_.mutex);
      ++core_.pipes_in_use;
      fd_ = core_.*fd;
      closed_at_exit_ = core_.pipes_closed_at_exit;
    }
    ~PipeUse() {
      std::lock_guard lock(core_.mutex);
      if (--core_.pipes_in_use == 0 && core_.close_pipes_when_unused) core_.close_pipes_at_exit();
    }
    PipeUse(const PipeUse&) = delete;
    PipeUse& operator=(const PipeUse&) = delete;
    int fd() const { return fd_; }
    bool closed_at_exit() const { return closed_at_exit_; }

   private:
    Core& core_;
    int fd_ = -1;
    bool closed_at_exit_ = false;
  };

  void close_pipes() {
    close_fd(stdin_fd);
    close_fd(stdout_fd);
  }
  // The output stays open while what the child wrote before it ended is
  // unread: its handle reads that, then the end, and the pipe closes then.
  void close_pipes_at_exit() {
    close_fd(stdin_fd);
    int unread = 0;
    if (stdout_fd >= 0 && (::ioctl(stdout_fd, FIONREAD, &unread) != 0 || unread == 0))
      close_fd(stdout_fd);
    close_pipes_when_unused = stdout_fd >= 0;
    pipes_closed_at_exit = true;
  }

  void note_reaped(int status) {
    pid = -1;
    exit_code = exit_code_of(status);
    if (WIFSIGNALED(status)) {
      term_signal = WTERMSIG(status);
      core_dumped = WCOREDUMP(status);
    }
  }

  // waitpid with these options; a child still running is left as it is.
  Status reap(int options) {
    if (pid <= 0) return {};
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) return {};
    if (reaped < 0) {
      const int err = errno;
      pid = -1;
      exit_code = -1;
      return fail(errno_error(err, "wait for child"));
    }
    note_reaped(status);
    return {};
  }

  ChildExit ending() const {
    ChildExit ended;
    if (term_signal) {
      ended.term_signal = term_signal;
      ended.core_dumped = core_dumped;
    } else if (exit_code && *exit_code >= 0) {
      ended.exit_code = exit_code;
    }
    return ended;
  }
};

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
  auto made = [&](pid_t pid, int stdin_fd, int stdout_fd) {
    ChildProcess child(pid, stdin_fd, stdout_fd);
    if (launch.reap_at_exit) child.watch_exit(launch.on_exit);
    return child;
  };
  if (launch.null_stdio || launch.inherit_stdio) {
    auto spawned = launch.inherit_stdio
                       ? start(0, 1, 2)
                       : start(launch.stdin_fd, launch.stdout_fd, launch.stderr_fd);
    if (!spawned) return fail(std::move(spawned.error()).context(what));
    return made(*spawned, -1, -1);
  }
  Pipe in, out;
  if (auto piped = make_pipe(in); !piped) return fail(std::move(piped.error()).context(what));
  if (launch.null_stdout) {
    auto spawned = start(in.read_end, launch.stdout_fd, -1);
    if (!spawned) return fail(std::move(spawned.error()).context(what));
    ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);
    auto child = made(*spawned, std::exchange(in.write_end, -1), -1);
    return child;
  }
  if (auto piped = make_pipe(out); !piped) return fail(std::move(piped.error()).context(what));
  auto spawned = start(in.read_end, out.write_end, -1);
  if (!spawned) return fail(std::move(spawned.error()).context(what));
  ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  ::fcntl(out.read_end, F_SETFL, O_NONBLOCK);
  auto child = made(*spawned, std::exchange(in.write_end, -1), std::exchange(out.read_end, -1));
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

std::shared_ptr<ChildProcess::Core> ChildProcess::no_child() noexcept {
  // Shared by every moved-from handle; nothing in it ever changes.
  static const auto none = std::make_shared<Core>();
  return none;
}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, int stdout_fd)
    : core_(std::make_shared<Core>()),
      buffer_(std::make_unique<std::array<char, kReadBufferBytes>>()) {
  core_->pid = pid;
  core_->stdin_fd = stdin_fd;
  core_->stdout_fd = stdout_fd;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : core_(std::exchange(other.core_, no_child())),
      buffer_(std::move(other.buffer_)),
      buffer_begin_(std::exchange(other.buffer_begin_, 0)),
      buffer_end_(std::exchange(other.buffer_end_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    core_ = std::exchange(other.core_, no_child());
    buffer_ = std::move(other.buffer_);
    buffer_begin_ = std::exchange(other.buffer_begin_, 0);
    buffer_end_ = std::exchange(other.buffer_end_, 0);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

pid_t ChildProcess::pid() const {
  std::lock_guard lock(core_->mutex);
  return core_->pid;
}

bool ChildProcess::stdin_open() const {
  std::lock_guard lock(core_->mutex);
  return core_->stdin_fd >= 0;
}

bool ChildProcess::stdout_open() const {
  std::lock_guard lock(core_->mutex);
  return core_->stdout_fd >= 0;
}

void ChildProcess::watch_exit(std::function<void(pid_t, const ChildExit&)> on_exit) {
#ifdef __APPLE__
  (void)on_exit;
#else
  pid_t pid = -1;
  {
    std::lock_guard lock(core_->mutex);
    core_->on_exit = std::move(on_exit);
    pid = core_->pid;
  }
  // An ended child that nobody has reaped yet still has its descriptor.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;  // a kernel without them: reaped as any other child
  ExitWatcher* watcher = ExitWatcher::instance();
  if (watcher == nullptr) {
    ::close(pidfd);
    return;
  }
  watcher->watch(pidfd, [core = std::weak_ptr<Core>(core_)] {
    if (auto alive = core.lock()) reap_at_exit(alive);
  });
#endif
}

void ChildProcess::reap_at_exit(const std::shared_ptr<Core>& core) {
  std::function<void(pid_t, const ChildExit&)> tell;
  pid_t pid = -1;
  ChildExit ended;
  {
    std::lock_guard lock(core->mutex);
    pid = core->pid;
    if (pid <= 0) return;  // its handle reaped it first
    const bool reaped = core->reap(WNOHANG).has_value();
    if (core->pid > 0) return;  // not ended after all: its handle reaps it as before
    if (core->pipes_in_use == 0)
      core->close_pipes_at_exit();
    else
      core->close_pipes_when_unused = true;
    if (reaped && !core->killed) {
      tell = core->on_exit;
      ended = core->ending();
    }
  }
  if (tell) tell(pid, ended);
}

void ChildProcess::kill() noexcept {
  std::lock_guard lock(core_->mutex);
  // The whole group: a helper started through a wrapper must not outlive it.
  if (core_->pid > 0) {
    core_->killed = true;
    kill_process_tree(core_->pid);
  }
}

void ChildProcess::kill_and_reap() noexcept {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->pid > 0) {
      core_->killed = true;
      kill_process_tree(core_->pid);
      (void)core_->reap(0);
    }
    core_->close_pipes();
  }
  buffer_begin_ = buffer_end_ = 0;
}

void ChildProcess::release_to_reaper() noexcept {
  pid_t pid = -1;
  {
    std::lock_guard lock(core_->mutex);
    core_->close_pipes();
    pid = std::exchange(core_->pid, -1);
  }
  buffer_begin_ = buffer_end_ = 0;
  if (pid <= 0) return;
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
  std::lock_guard lock(core_->mutex);
  close_fd(core_->stdin_fd);
}

std::optional<int> ChildProcess::wait_for_exit(Deadline deadline) {
  // waitpid has no time limit, so poll it; a helper asked to stop exits within milliseconds.
  constexpr auto kPollInterval = std::chrono::milliseconds(2);
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      // Any failure means the child is no longer ours to wait for.
      (void)core_->reap(WNOHANG);
      if (core_->pid <= 0) return core_->exit_code;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_until(std::min<Deadline>(now + kPollInterval, deadline));
  }
}

Result<std::optional<ChildExit>> ChildProcess::try_wait() {
  std::lock_guard lock(core_->mutex);
  SORVIK_TRY_STATUS(core_->reap(WNOHANG));
  if (!core_->exit_code) return std::optional<ChildExit>{};
  return std::optional<ChildExit>{core_->ending()};
}

Result<ChildExit> ChildProcess::wait() {
  std::lock_guard lock(core_->mutex);
  SORVIK_TRY_STATUS(core_->reap(0));
  if (!core_->exit_code) return fail("no child to wait for");
  return core_->ending();
}

WriteAll ChildProcess::write_all(std::span<const std::uint8_t> bytes, Deadline deadline) {
  Core::PipeUse pipe(*core_, &Core::stdin_fd);
  if (pipe.fd() < 0)
    return {WriteOutcome::write_error, os_error(pipe.closed_at_exit() ? EPIPE : EBADF)};
  SigpipeShield shield;
  while (!bytes.empty()) {
    ssize_t n = ::write(pipe.fd(), bytes.data(), bytes.size());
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
    pollfd pfd{pipe.fd(), POLLOUT, 0};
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
  Core::PipeUse pipe(*core_, &Core::stdout_fd);
  if (pipe.fd() < 0 && !pipe.closed_at_exit())
    return {LineOutcome::read_error, {}, os_error(EBADF)};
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
    // Closed when the child was reaped with nothing of its output unread.
    if (pipe.fd() < 0) {
      if (result.line.empty()) result.outcome = LineOutcome::end_of_output;
      return result;
    }
    pollfd pfd{pipe.fd(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, millis_left(deadline));
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return {LineOutcome::timed_out, {}, {}};
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {LineOutcome::read_error, {}, os_error(errno)};
    }
    ssize_t n = ::read(pipe.fd(), buffer, kReadBufferBytes);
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
