// Starting a program: the descriptor plan, clone and exec on Linux,
// posix_spawn on macOS, and the pipes and error texts every part shares.

#include "spawn.hpp"

#include <fcntl.h>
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
#include <cstdint>
#include <cstdlib>

#include "child_descriptors.hpp"

namespace sorvik::detail {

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

void Pipe::close_read() {
  close_fd(read_end);
}

void Pipe::close_write() {
  close_fd(write_end);
}

Status make_pipe(Pipe& p) {
  int fds[2];
#ifdef __APPLE__
  // No pipe2 there: a child started meanwhile could inherit the ends, but
  // posix_spawn's close-on-exec default gives it only the planned ones.
  if (::pipe(fds) != 0) return fail(errno_error(errno, "create pipe"));
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error(errno, "create pipe"));
#endif
  p.read_end = fds[0];
  p.write_end = fds[1];
  return {};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error os_error(int err) {
  return Error(errno_error(err, {}).root_message());
}

int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int millis_left(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Round up, so a wait never ends just before the deadline and spins.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

void kill_process_tree(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

SigpipeShield::SigpipeShield() {
  sigemptyset(&pipe_set_);
  sigaddset(&pipe_set_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeShield::~SigpipeShield() {
  if (raised_ && !was_pending_) {
    timespec zero{};
    while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

namespace {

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

}  // namespace

#ifdef __APPLE__
// Default SIGPIPE and an empty signal mask in the child.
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
namespace {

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

}  // namespace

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

}  // namespace sorvik::detail
