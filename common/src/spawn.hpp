#pragma once
// What the parts of starting and holding a child share: the one call that
// starts a program, its pipes, and the OS's error texts.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::detail {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() { close_both(); }
  void close_read();
  void close_write();
  void close_both() {
    close_read();
    close_write();
  }
};

// Both ends close-on-exec.
Status make_pipe(Pipe& p);

void close_fd(int& fd);

// The OS's own text for an errno value, as the whole message.
Error os_error(int err);

// The exit code of a waitpid status, -1 after a signal.
int exit_code_of(int status);

// Milliseconds to the deadline for one poll, rounded up and at most a minute.
int millis_left(std::chrono::steady_clock::time_point deadline);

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

// The one place a program is started: no shell, an absolute path, exactly the
// given environment, its own process group, default signal handlers and an
// empty signal mask, and (on Linux, unless it must outlive us) a death signal
// tied to the calling thread. The error is the OS's, without context.
Result<pid_t> spawn_process(const SpawnRequest& request);

// A child that may outlive the thread asking for it (spawner.cpp).
Result<pid_t> spawn_long_lived(const SpawnRequest& request);

// The program's whole group, and the program itself should it have left
// that group: a time limit must end it either way.
void kill_process_tree(pid_t pid);

// Blocks SIGPIPE on this thread for a write and swallows the one that a write
// to a closed pipe raises, so the caller sees EPIPE whatever the process's
// SIGPIPE disposition is.
class SigpipeShield {
 public:
  SigpipeShield();
  ~SigpipeShield();
  SigpipeShield(const SigpipeShield&) = delete;
  SigpipeShield& operator=(const SigpipeShield&) = delete;
  void note_epipe() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace sorvik::detail
