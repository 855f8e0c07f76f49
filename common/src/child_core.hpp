#pragma once
// What a child's handle shares with the thread that watches its exit.
//
// Who may close a child's pipes and reap it (both sides hold `mutex` for
// every step below):
// - Reaping: whichever side sees the end first reaps it and sets `pid` to
//   -1; the other side then finds it reaped and leaves it be. Only the
//   handle kills, and what it kills is no news to `on_exit` (`killed`).
// - Pipes: the handle closes both when it kills and reaps (kill_and_reap)
//   or lets go; try_wait, wait and wait_for_exit reap without closing them,
//   so what the child wrote before it ended can still be read. The watcher
//   closes them only once it has reaped the child, never while a write or
//   read of the handle uses one (that use closes them as it ends), and
//   leaves the output open while it holds bytes the child wrote before it
//   ended.
// - So a pipe may close under the handle's caller at any moment: a closed
//   input writes as a broken pipe and a closed output reads as the end,
//   whoever closed it. Callers learn that the child ended from a failed
//   write or read and how it ended from `ending`, never by asking whether a
//   pipe is open.

#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

#include "sorvik_common/process.hpp"
#include "spawn.hpp"

namespace sorvik {

// Told of each step of a child reaped at exit (the test seam).
void tell_child_watch_hook(ChildWatchStep step, pid_t pid);

struct ChildProcess::Core {
  std::mutex mutex;
  pid_t pid = -1;
  // The pid it was started with, kept once it is reaped: whoever names the
  // child after the watcher reaped it, before its on_exit ran, names it.
  pid_t started_pid = -1;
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

  // The watcher's part, once the child's process descriptor says it ended.
  void reap_after_exit() {
    std::function<void(pid_t, const ChildExit&)> tell;
    pid_t reaped_pid = -1;
    ChildExit ended;
    {
      std::lock_guard lock(mutex);
      reaped_pid = pid;
      if (reaped_pid <= 0) return;  // its handle reaped it first
      const bool reaped = reap(WNOHANG).has_value();
      if (pid > 0) return;  // not ended after all: its handle reaps it as before
      if (pipes_in_use == 0)
        close_pipes_at_exit();
      else
        close_pipes_when_unused = true;
      if (reaped && !killed) {
        tell = on_exit;
        ended = ending();
      }
    }
    if (!tell) return;
    tell_child_watch_hook(ChildWatchStep::telling, reaped_pid);
    tell(reaped_pid, ended);
  }

  // The handle's part when it is done with the child: SIGKILL to its group,
  // then the reap and both pipes closed. How it ended when that was its own
  // doing: it had ended (even by a SIGKILL from elsewhere) or was ending (a
  // process that is exiting keeps its own status whatever signal comes), or
  // the watcher had reaped it. Nullopt when the kill ended it, or when there
  // was no child.
  std::optional<ChildExit> kill_and_reap() noexcept {
    std::lock_guard lock(mutex);
    bool sent = false;
    if (pid > 0) {
      // Whether it had ended says only whose end it is: a wrapper that
      // exited still leaves the helper it started in its group, and the
      // group's id stays ours until the reap.
      if (!has_ended()) killed = sent = true;
      detail::kill_process_tree(pid);
    }
    (void)reap(0);
    close_pipes();
    const ChildExit ended = ending();
    if (!ended.exit_code && !ended.term_signal) return std::nullopt;
    if (sent && ended.term_signal == SIGKILL) return std::nullopt;
    return ended;
  }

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
    detail::close_fd(stdin_fd);
    detail::close_fd(stdout_fd);
  }
  // The output stays open while what the child wrote before it ended is
  // unread: its handle reads that, then the end, and the pipe closes then.
  void close_pipes_at_exit() {
    detail::close_fd(stdin_fd);
    int unread = 0;
    if (stdout_fd >= 0 && (::ioctl(stdout_fd, FIONREAD, &unread) != 0 || unread == 0))
      detail::close_fd(stdout_fd);
    close_pipes_when_unused = stdout_fd >= 0;
    pipes_closed_at_exit = true;
  }

  void note_reaped(int status) {
    pid = -1;
    exit_code = detail::exit_code_of(status);
    if (WIFSIGNALED(status)) {
      term_signal = WTERMSIG(status);
      core_dumped = WCOREDUMP(status);
    }
  }

  // Ended and not reaped yet, looked at without reaping it.
  bool has_ended() const {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid;
      if (errno != EINTR) return false;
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

}  // namespace sorvik
