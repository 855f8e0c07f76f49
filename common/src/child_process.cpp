// A long-lived child's handle: its pipes, its reads and writes, its end.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "child_core.hpp"
#include "exit_watcher.hpp"
#include "sorvik_common/process.hpp"
#include "spawn.hpp"

namespace sorvik {

using detail::kill_process_tree;
using detail::make_pipe;
using detail::millis_left;
using detail::os_error;
using detail::Pipe;
using detail::SigpipeShield;

namespace {

struct WatchHook {
  std::mutex mutex;
  std::function<void(ChildWatchStep, pid_t)> hook;
};

// Never destroyed: the watcher reads it on every reap, also while the
// process exits.
WatchHook& watch_hook() {
  static WatchHook& kept = *new WatchHook;
  return kept;
}

}  // namespace

// The hook is swapped under the lock, as the watcher or a waiting thread may be copying it at that
// moment.
void set_child_watch_hook_for_test(std::function<void(ChildWatchStep, pid_t)> hook) {
  WatchHook& kept = watch_hook();
  std::lock_guard lock(kept.mutex);
  kept.hook = std::move(hook);
}

void tell_child_watch_hook(ChildWatchStep step, pid_t pid) {
  WatchHook& kept = watch_hook();
  // Copied under the lock and called outside it, so a hook may replace itself without a deadlock.
  // A hook just replaced may therefore still run.
  std::function<void(ChildWatchStep, pid_t)> hook;
  {
    std::lock_guard lock(kept.mutex);
    hook = kept.hook;
  }
  if (hook) hook(step, pid);
}

// Picks one of three arrangements: no pipes for null or inherited stdio, a stdin pipe alone for
// null_stdout, otherwise pipes for stdin and stdout. The handle gets -1 for a pipe it lacks.
Result<ChildProcess> ChildProcess::spawn(const ChildLaunch& launch) {
  const std::string what = "start " + launch.program.string();
  auto start = [&](int stdin_fd, int stdout_fd, int stderr_fd) {
    return detail::spawn_long_lived({.program = launch.program,
                                     .args = launch.args,
                                     .env = launch.env,
                                     .working_dir = launch.working_dir,
                                     .stdin_fd = stdin_fd,
                                     .stdout_fd = stdout_fd,
                                     .stderr_fd = stderr_fd,
                                     .dies_with_parent = !launch.outlive_parent,
                                     .shared_fd = launch.shared_fd});
  };
  // Watching starts once the core holds the pid, which watch_exit reads from there. The watch
  // refers to the core, so moving the handle out afterwards does not disturb it.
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
  // Stdout goes to launch.stdout_fd here, which spawn_pipeline sets to a real pipe end. The handle
  // gets no read end, so there is nothing for read_line to read.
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
  // Both kept ends are non-blocking by now: a blocking write of more than the pipe can take would
  // hold write_all past its deadline. The exchange leaves -1 in each Pipe, so the handle alone
  // owns the ends.
  auto child = made(*spawned, std::exchange(in.write_end, -1), std::exchange(out.read_end, -1));
  return child;
}

// Starts the reader first. Should the writer then fail to start, leaving this function destroys
// the reader's handle, which ends the reader. Both launches are taken by value because their stdio
// settings are overwritten here.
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
  // This process must not keep a read end: while one is open, a writer whose reader has ended
  // would fill the pipe and block instead of failing with EPIPE.
  between.close_read();
  writer.null_stdio = false;
  writer.inherit_stdio = false;
  writer.null_stdout = true;
  writer.stdout_fd = between.write_end;
  auto first = spawn(writer);
  if (!first) return fail(std::move(first.error()));
  return ChildPipeline{std::move(*first), std::move(*second)};
}

// Gives a moved-from handle a core with no child instead of a null pointer, so its methods can
// still lock core_->mutex.
std::shared_ptr<ChildProcess::Core> ChildProcess::no_child() noexcept {
  // Shared by every moved-from handle; nothing in it ever changes.
  static const auto none = std::make_shared<Core>();
  return none;
}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, int stdout_fd)
    : core_(std::make_shared<Core>()),
      buffer_(std::make_unique<std::array<char, kReadBufferBytes>>()) {
  core_->pid = pid;
  core_->started_pid = pid;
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

// Destroying a handle ends its child; a child meant to go on running needs release_to_reaper
// first, which leaves no pid here.
ChildProcess::~ChildProcess() {
  kill_and_reap();
}

pid_t ChildProcess::pid() const {
  std::lock_guard lock(core_->mutex);
  return core_->pid;
}

pid_t ChildProcess::started_pid() const {
  // Set before the handle is shared and never changed.
  return core_->started_pid;
}

bool ChildProcess::stdin_open() const {
  std::lock_guard lock(core_->mutex);
  return core_->stdin_fd >= 0;
}

bool ChildProcess::stdout_open() const {
  std::lock_guard lock(core_->mutex);
  return core_->stdout_fd >= 0;
}

// Stores the callback before registering, since the child may end at once. The watch holds only a
// weak pointer: once the core is gone, an ending does no more than tell the test hook.
void ChildProcess::watch_exit(std::function<void(pid_t, const ChildExit&)> on_exit) {
  pid_t pid = -1;
  {
    std::lock_guard lock(core_->mutex);
    core_->on_exit = std::move(on_exit);
    pid = core_->pid;
  }
  const bool watched = detail::watch_exit_of(pid, [pid, core = std::weak_ptr<Core>(core_)] {
    tell_child_watch_hook(ChildWatchStep::reaping, pid);
    if (auto alive = core.lock()) alive->reap_after_exit();
    tell_child_watch_hook(ChildWatchStep::reaped, pid);
  });
  if (watched) tell_child_watch_hook(ChildWatchStep::watched, pid);
}

void ChildProcess::kill() noexcept {
  std::lock_guard lock(core_->mutex);
  // The whole group: a helper started through a wrapper must not outlive it.
  if (core_->pid > 0) {
    // The lock is held from the pid check to the signal, so a wait on this handle cannot reap the
    // child in between and free its id for another process.
    core_->killed = true;
    kill_process_tree(core_->pid);
  }
}

void ChildProcess::kill_and_reap() noexcept {
  (void)end_and_reap();
}

std::optional<ChildExit> ChildProcess::end_and_reap() noexcept {
  // Drops output that was read but not yet returned. These offsets are outside the lock, so this
  // must not run while another thread is in read_line.
  buffer_begin_ = buffer_end_ = 0;
  return core_->kill_and_reap();
}

void ChildProcess::release_to_reaper() noexcept {
  pid_t pid = -1;
  {
    std::lock_guard lock(core_->mutex);
    core_->close_pipes();
    // With the pid set to -1, neither kill nor the destructor can reach the child any more; the
    // thread below keeps its own copy.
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
  detail::close_fd(core_->stdin_fd);
}

// Looks before it checks the time, so a deadline already past still gets one try. An empty result
// means the deadline passed or the child is gone with no exit code recorded.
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

bool ChildProcess::wait_until_ended(Deadline deadline) {
  constexpr auto kPollInterval = std::chrono::milliseconds(1);
  bool told = false;
  for (;;) {
    pid_t pid = -1;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->pid <= 0 || core_->has_ended()) return true;
      pid = core_->pid;
    }
    // The first round tells the hook and looks again before the time is checked, so an ending the
    // hook brings about counts even with the deadline past.
    if (!std::exchange(told, true)) {
      tell_child_watch_hook(ChildWatchStep::waiting_for_end, pid);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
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

// Writes first and polls when the pipe is full. If 65536 of 100000 bytes go in, the span shrinks
// to the last 34464 and the loop goes on. After a timeout or an error, part of the input may
// already be written.
WriteAll ChildProcess::write_all(std::span<const std::uint8_t> bytes, Deadline deadline) {
  Core::PipeUse pipe(*core_, &Core::stdin_fd);
  // A pipe closed because the child was reaped reports EPIPE, as a write to an ended child would;
  // otherwise a missing pipe reports EBADF.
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

// Returns one line with its newline. Output that ends without one gives the last part as a line,
// and the next call reports end_of_output. Timeouts, errors and overlong lines return no text.
LineRead ChildProcess::read_line(Deadline deadline, std::size_t max_bytes) {
  LineRead result;
  Core::PipeUse pipe(*core_, &Core::stdout_fd);
  // A pipe closed at the child's exit is no error here, because the buffer may still hold lines to
  // hand out before end_of_output.
  if (pipe.fd() < 0 && !pipe.closed_at_exit())
    return {LineOutcome::read_error, {}, os_error(EBADF)};
  char* const buffer = buffer_->data();
  for (;;) {
    if (buffer_begin_ < buffer_end_) {
      const char* start = buffer + buffer_begin_;
      std::size_t available = buffer_end_ - buffer_begin_;
      const void* newline = std::memchr(start, '\n', available);
      // With "ab\ncd" in the buffer the newline is at 2, so 3 bytes are taken and "cd" waits for
      // the next call.
      std::size_t take =
          newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
                  : available;
      // Checked before the append, so the line never outgrows max_bytes, newline included: "ab\n"
      // fits a limit of 3 but not 2.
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
