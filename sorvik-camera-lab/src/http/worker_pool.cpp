#include "http/worker_pool.hpp"

#include <utility>

namespace sorvik::lab::http_detail {

WorkerPool::WorkerPool(std::size_t threads) {
  places_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    Waiting& place = *places_.emplace_back(std::make_unique<Waiting>());
    threads_.emplace_back([this, &place] { run(place); });
  }
}

WorkerPool::~WorkerPool() {
  stop();
  for (auto& thread : threads_) thread.join();
  // The jobs never started go only now, with every thread that could have
  // run them gone.
  queued_.clear();
}

void WorkerPool::post(Job job) {
  std::unique_lock lock(mutex_);
  if (stopped_ || idle_.empty()) {
    queued_.push_back(std::move(job));
    return;
  }
  Waiting* worker = idle_.back();
  idle_.pop_back();
  worker->job = std::move(job);
  worker->given = true;
  lock.unlock();
  worker->wake.notify_one();
}

void WorkerPool::stop() {
  std::vector<Waiting*> waiting;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiting.swap(idle_);
    for (Waiting* worker : waiting) worker->given = true;  // woken with no job
  }
  for (Waiting* worker : waiting) worker->wake.notify_one();
}

std::size_t WorkerPool::idle_workers() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void WorkerPool::run(Waiting& self) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (stopped_) return;
      if (!queued_.empty()) {
        job = std::move(queued_.front());
        queued_.pop_front();
      } else {
        self.given = false;
        idle_.push_back(&self);
        self.wake.wait(lock, [&] { return self.given; });
        if (!self.job) return;  // stopped
        job = std::move(self.job);
        self.job = nullptr;
      }
    }
    job();
  }
}

}  // namespace sorvik::lab::http_detail
