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

namespace sorvik::lab::http_detail {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t threads);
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

}  // namespace sorvik::lab::http_detail
