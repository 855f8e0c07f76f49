#pragma once
// The project's own thread starts, and the mark a pool's job sets while it
// only waits.

#include <functional>
#include <thread>

#include "sorvik_common/result.hpp"

namespace sorvik {

// Starts `body` on a thread named `name` (at most 15 characters, as /proc and
// `top -H` show it), so a thread started from a pool's worker does not pass
// for one of the pool's. When the system has no thread to give, the error
// says so instead of std::thread's throw ending the caller.
Result<std::thread> start_thread(const char* name, std::move_only_function<void()> body);

// Starts start_thread's threads. A test sets one from code that throws
// std::system_error, as std::thread does when the system has no thread to
// give (RLIMIT_NPROC, which root ignores); empty: std::thread itself.
using ThreadStarter = std::function<std::thread(std::move_only_function<void()>)>;
void set_thread_starter_for_test(ThreadStarter starter);

// What a pool does when a job on one of its workers starts and ends a wait
// that burns no CPU: the job holds no core meanwhile, and waits for one
// again as the wait ends.
class WaitHooks {
 public:
  virtual void wait_begins() = 0;
  virtual void wait_ends() = 0;

 protected:
  ~WaitHooks() = default;
};
// Installed by a pool on each worker thread, for the thread's whole life.
void set_thread_wait_hooks(WaitHooks* hooks);

// Marks a wait for another program (a helper's run, its turn and reply):
// on a pool's worker, the job's core goes to the next job until the scope
// ends, which waits for a core again. A no-op on other threads and inside
// another scope.
class WaitingScope {
 public:
  WaitingScope();
  ~WaitingScope();
  WaitingScope(const WaitingScope&) = delete;
  WaitingScope& operator=(const WaitingScope&) = delete;

 private:
  WaitHooks* hooks_;
};

}  // namespace sorvik
