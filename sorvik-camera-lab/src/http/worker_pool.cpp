#include "http/worker_pool.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <utility>

namespace sorvik::lab::http_detail {

namespace {

std::mutex starter_mutex;
WorkerThreadStarter& thread_starter() {
  static WorkerThreadStarter starter;
  return starter;
}

}  // namespace

void set_worker_thread_starter_for_test(WorkerThreadStarter starter) {
  std::lock_guard lock(starter_mutex);
  thread_starter() = std::move(starter);
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::size_t threads, const char* name) {
  WorkerThreadStarter starter;
  {
    std::lock_guard lock(starter_mutex);
    starter = thread_starter();
  }
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->places_.reserve(threads);
  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    Waiting& place = *pool->places_.emplace_back(std::make_unique<Waiting>());
    auto body = [raw = pool.get(), &place] { raw->run(place); };
    try {
      auto& thread = pool->threads_.emplace_back(starter ? starter(body) : std::thread(body));
      (void)::pthread_setname_np(thread.native_handle(), name);
    } catch (const std::system_error& e) {
      // Dropping the pool stops and joins the workers already started.
      return fail("cannot start worker thread " + std::to_string(i + 1) + " of " +
                  std::to_string(threads) + ": " + e.what());
    }
  }
  return pool;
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
