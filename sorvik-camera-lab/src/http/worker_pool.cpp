#include "http/worker_pool.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace sorvik::lab::http_detail {

CpuSlots::CpuSlots(std::size_t limit)
    : limit_(limit), allowance_(limit > kUnlimited - 2 ? kUnlimited : limit + 2) {}

std::size_t CpuSlots::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t CpuSlots::waiting() {
  std::lock_guard lock(mutex_);
  return queued_.size() + returning_.size();
}

bool CpuSlots::may_begin_locked(Key key) const {
  if (!returning_.empty() || running_ >= limit_) return false;
  if (key == kNoKey) return true;
  const auto begun = begun_.find(key);
  return begun == begun_.end() || begun->second < allowance_;
}

void CpuSlots::dispatch_locked() {
  while (running_ < limit_ && !returning_.empty()) {
    Returning* first = returning_.front();
    returning_.pop_front();
    ++running_;
    first->granted = true;
    first->granted_cv.notify_one();
  }
  const auto now = Clock::now();
  for (auto it = queued_.begin(); it != queued_.end();) {
    WorkerPool& pool = *it->pool;
    // The pool's last idle worker is kept for a job whose daemon has none
    // begun, however many other daemons are busy.
    const bool keeps_last = it->key != kNoKey && pool.idle_.size() == 1 && begun_.contains(it->key);
    bool begins = may_begin_locked(it->key) && !keeps_last;
    if (pool.stopped_ || pool.idle_.empty() || (!begins && now < it->deadline)) {
      ++it;
      continue;
    }
    if (begins && it->gone && it->gone()) begins = false;
    if (begins) {
      ++running_;
      if (it->key != kNoKey) ++begun_[it->key];
    }
    WorkerPool::Worker* worker = pool.idle_.back();
    pool.idle_.pop_back();
    worker->run = begins;
    worker->given = std::move(*it);
    worker->wake.notify_one();
    it = queued_.erase(it);
  }
}

void CpuSlots::end_locked(Key key) {
  --running_;
  if (key != kNoKey) {
    const auto begun = begun_.find(key);
    if (--begun->second == 0) begun_.erase(begun);
  }
}

void CpuSlots::lend() {
  std::lock_guard lock(mutex_);
  --running_;
  dispatch_locked();
}

void CpuSlots::take_back() {
  std::unique_lock lock(mutex_);
  if (returning_.empty() && running_ < limit_) {
    ++running_;
    return;
  }
  Returning me;
  returning_.push_back(&me);
  me.granted_cv.wait(lock, [&] { return me.granted; });
}

void WorkerPool::Worker::wait_begins() {
  if (!holds_core) return;
  holds_core = false;
  pool->slots_->lend();
}

void WorkerPool::Worker::wait_ends() {
  if (!run || holds_core) return;
  pool->slots_->take_back();
  holds_core = true;
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(
    std::size_t threads, const char* name, std::shared_ptr<CpuSlots> slots,
    std::chrono::steady_clock::duration slot_wait) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->limited_ = slots != nullptr;
  pool->slots_ = slots ? std::move(slots) : std::make_shared<CpuSlots>(CpuSlots::kUnlimited);
  pool->slot_wait_ = slot_wait;
  pool->places_.reserve(threads);
  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    Worker& place = *pool->places_.emplace_back(std::make_unique<Worker>());
    place.pool = pool.get();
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
  // run them gone, and outside the lock: they may hold what posts again.
  std::list<CpuSlots::Queued> mine;
  {
    std::lock_guard lock(slots_->mutex_);
    for (auto it = slots_->queued_.begin(); it != slots_->queued_.end();) {
      const auto next = std::next(it);
      if (it->pool == this) mine.splice(mine.end(), slots_->queued_, it);
      it = next;
    }
  }
}

void WorkerPool::post(Job job, Key key, GoneCheck gone) {
  const auto now = std::chrono::steady_clock::now();
  CpuSlots::Queued queued{
      .job = [job = std::move(job)](bool run) mutable { job(run ? Start::run : Start::busy); },
      .key = key,
      .gone = std::move(gone),
      .deadline = limited_ ? now + slot_wait_ : std::chrono::steady_clock::time_point::max(),
      .pool = this};
  std::lock_guard lock(slots_->mutex_);
  const auto it = slots_->queued_.insert(slots_->queued_.end(), std::move(queued));
  slots_->dispatch_locked();
  // Held back: an idle worker may sleep with no deadline to wake at, and
  // must answer it busy at its slot wait.
  if (!idle_.empty() && std::ranges::find(slots_->queued_, this, &CpuSlots::Queued::pool) == it)
    idle_.back()->wake.notify_one();
}

void WorkerPool::stop() {
  std::lock_guard lock(slots_->mutex_);
  stopped_ = true;
  for (Worker* worker : idle_) worker->wake.notify_one();
  idle_.clear();
}

std::size_t WorkerPool::idle_workers() {
  std::lock_guard lock(slots_->mutex_);
  return idle_.size();
}

void WorkerPool::run(Worker& self) {
  if (limited_) set_thread_wait_hooks(&self);
  std::unique_lock lock(slots_->mutex_);
  while (!stopped_) {
    idle_.push_back(&self);
    // This worker, idle last, is the first one handed a job.
    slots_->dispatch_locked();
    while (!self.given && !stopped_) {
      // Idle beside a queued job of this pool held back: it is answered
      // busy at its slot wait.
      const auto held_back = std::ranges::find(slots_->queued_, this, &CpuSlots::Queued::pool);
      if (held_back == slots_->queued_.end()) {
        self.wake.wait(lock);
      } else if (const auto until = held_back->deadline;  // the job may go meanwhile
                 self.wake.wait_until(lock, until) == std::cv_status::timeout) {
        slots_->dispatch_locked();
      }
    }
    if (!self.given) break;  // stopped
    CpuSlots::Queued job = std::move(*self.given);
    self.given.reset();
    self.holds_core = self.run;
    lock.unlock();
    job.job(self.run);
    job.job = nullptr;
    lock.lock();
    // Its core goes out again once this worker is idle: it may get it.
    if (self.run) slots_->end_locked(job.key);
    self.holds_core = false;
  }
  std::erase(idle_, &self);
  slots_->dispatch_locked();
}

}  // namespace sorvik::lab::http_detail
