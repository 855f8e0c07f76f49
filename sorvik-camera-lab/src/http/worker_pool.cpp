#include "http/worker_pool.hpp"

#include <string>
#include <utility>

namespace sorvik::lab::http_detail {

std::size_t CpuSlots::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t CpuSlots::waiting() {
  std::lock_guard lock(mutex_);
  return line_.size();
}

CpuSlots::Taken CpuSlots::take(const std::atomic<bool>& cancelled,
                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (running_ < limit_ && line_.empty()) {
    ++running_;
    return Taken::yes;
  }
  const auto me = line_.emplace(line_.end());
  const bool woken = freed_.wait_until(lock, deadline, [&] {
    return cancelled.load() || (running_ < limit_ && line_.begin() == me);
  });
  line_.erase(me);
  const Taken taken = cancelled.load() ? Taken::cancelled
                      : woken          ? Taken::yes
                                       : Taken::past_deadline;
  if (taken == Taken::yes) ++running_;
  lock.unlock();
  // Whoever is first now may have a slot waiting for it.
  freed_.notify_all();
  return taken;
}

void CpuSlots::give_back() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  freed_.notify_all();
}

void CpuSlots::take_back() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void CpuSlots::wake_all() {
  { std::lock_guard lock(mutex_); }
  freed_.notify_all();
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::size_t threads, const char* name,
                                                      std::shared_ptr<CpuSlots> slots,
                                                      std::chrono::steady_clock::duration slot_wait) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->slots_ = std::move(slots);
  pool->slot_wait_ = slot_wait;
  pool->lend_.slots = pool->slots_.get();
  pool->places_.reserve(threads);
  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    Waiting& place = *pool->places_.emplace_back(std::make_unique<Waiting>());
    auto thread = start_thread(name, [raw = pool.get(), &place] { raw->run(place); });
    // Dropping the pool stops and joins the workers already started.
    if (!thread)
      return fail(std::move(thread.error())
                      .context("start worker thread " + std::to_string(i + 1) + " of " +
                               std::to_string(threads)));
    pool->threads_.push_back(std::move(*thread));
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
  Posted posted{std::move(job), std::chrono::steady_clock::now()};
  std::unique_lock lock(mutex_);
  if (stopped_ || idle_.empty()) {
    queued_.push_back(std::move(posted));
    return;
  }
  Waiting* worker = idle_.back();
  idle_.pop_back();
  worker->job = std::move(posted);
  worker->given = true;
  lock.unlock();
  worker->wake.notify_one();
}

void WorkerPool::stop() {
  std::vector<Waiting*> waiting;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cancelled_ = true;
    waiting.swap(idle_);
    for (Waiting* worker : waiting) worker->given = true;  // woken with no job
  }
  for (Waiting* worker : waiting) worker->wake.notify_one();
  if (slots_) slots_->wake_all();
}

std::size_t WorkerPool::idle_workers() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void WorkerPool::run(Waiting& self) {
  if (slots_) set_thread_wait_hooks(&lend_);
  for (;;) {
    Posted job;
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
        if (!self.job.job) return;  // stopped
        job = std::move(self.job);
        self.job.job = nullptr;
      }
    }
    if (slots_)
      run_with_slot(job);
    else
      job.job(Start::run);
  }
}

void WorkerPool::run_with_slot(Posted& job) {
  switch (slots_->take(cancelled_, job.at + slot_wait_)) {
    case CpuSlots::Taken::yes:
      break;
    case CpuSlots::Taken::past_deadline:
      job.job(Start::busy);
      return;
    case CpuSlots::Taken::cancelled: {
      // Stopped while it waited: dropped unrun with the others.
      std::lock_guard lock(mutex_);
      queued_.push_front(std::move(job));
      return;
    }
  }
  job.job(Start::run);
  slots_->give_back();
}

}  // namespace sorvik::lab::http_detail
