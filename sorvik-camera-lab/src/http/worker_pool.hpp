#pragma once
// The blocking handlers' threads. A job goes to the worker that went idle
// last, so a client posting one request after another keeps meeting the same
// warm thread (its stack, its malloc arena, the core it last ran on) instead
// of the one idle longest, as a shared wait would pick.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::lab::http_detail {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // Starts `threads` workers, each named `name` (at most 15 characters, as
  // `top -H` and /proc show it). When the system gives no more threads,
  // those already running are stopped and joined and the error says so: a
  // listener that cannot have its workers fails its own start, not the
  // process.
  static Result<std::unique_ptr<WorkerPool>> start(std::size_t threads, const char* name);
  // Stops, joins, and then drops the jobs that never started.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker; after stop() it is only kept, to be dropped unrun.
  void post(Job job);
  // Workers finish the job they run and take no other.
  void stop();
  // Workers waiting for a job (a reading for tests).
  std::size_t idle_workers();

 private:
  WorkerPool() = default;

  // A worker's place among the idle. The pool owns it, so a worker that
  // wakes and ends before its waker's notify returns leaves nothing freed.
  struct Waiting {
    std::condition_variable wake;
    Job job;
    bool given = false;
  };
  void run(Waiting& self);

  std::mutex mutex_;
  std::deque<Job> queued_;      // no worker was idle
  std::vector<Waiting*> idle_;  // the last to go idle at the back
  bool stopped_ = false;
  std::vector<std::unique_ptr<Waiting>> places_;  // one a thread, gone after the threads
  std::vector<std::thread> threads_;
};

// Starts a worker's thread. A test sets one from code that throws
// std::system_error, as std::thread does when the system has no thread to
// give (RLIMIT_NPROC, which root ignores); empty: std::thread itself.
using WorkerThreadStarter = std::function<std::thread(std::move_only_function<void()>)>;
void set_worker_thread_starter_for_test(WorkerThreadStarter starter);

}  // namespace sorvik::lab::http_detail
