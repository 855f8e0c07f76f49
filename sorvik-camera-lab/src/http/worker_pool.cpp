#include "http/worker_pool.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace sorvik::lab::http_detail {
namespace {

constexpr const char* kSlotWatchThreadName = "slot watch";

}  // namespace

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

bool CpuSlots::may_begin_locked(const Queued& job) const {
  const WorkerPool& pool = *job.pool;
  if (pool.stopped_ || pool.idle_.empty()) return false;
  if (job.key == kNoKey) return true;
  const auto begun = begun_.find(job.key);
  if (begun == begun_.end()) return true;  // a key's first job takes any idle worker
  return begun->second < allowance_ && pool.idle_.size() > pool.reserve_;
}

void CpuSlots::dispatch_locked(std::uint64_t posting) {
  while (running_ < limit_ && !returning_.empty()) {
    Returning* first = returning_.front();
    returning_.pop_front();
    ++running_;
    first->granted = true;
    first->granted_cv.notify_one();
  }
  for (auto it = queued_.begin(); it != queued_.end() && running_ < limit_;) {
    WorkerPool& pool = *it->pool;
    // Past its slot wait it is its pool's watch's to answer, never to begin.
    if (!may_begin_locked(*it) || (it->number != posting && pool.now() >= it->deadline)) {
      ++it;
      continue;
    }
    // Nobody waits for its answer: it takes no core, only the worker to say so.
    const bool runs = !(it->gone && it->gone());
    if (runs) {
      ++running_;
      if (it->key != kNoKey) ++begun_[it->key];
    }
    WorkerPool::Worker* worker = pool.idle_.back();
    pool.idle_.pop_back();
    worker->run = runs;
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

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::size_t threads, const char* name,
                                                      std::shared_ptr<CpuSlots> slots,
                                                      std::chrono::steady_clock::duration slot_wait,
                                                      Clock clock) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->limited_ = slots != nullptr;
  pool->slots_ = slots ? std::move(slots) : std::make_shared<CpuSlots>(CpuSlots::kUnlimited);
  pool->slot_wait_ = slot_wait;
  pool->clock_ = std::move(clock);
  if (pool->limited_) {
    const std::size_t allowance = std::min(threads, pool->slots_->allowance());
    pool->reserve_ = std::max<std::size_t>((threads - allowance) / 2, 1);
  }
  pool->size_ = threads;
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
  if (pool->limited_) {
    auto watcher = start_thread(kSlotWatchThreadName, [raw = pool.get()] { raw->watch(); });
    if (!watcher) return fail(std::move(watcher.error()).context("start the slot wait's watch"));
    pool->watcher_ = std::move(*watcher);
  }
  // A job posted now meets every worker idle, not a pool still starting.
  std::unique_lock lock(pool->slots_->mutex_);
  pool->ready_cv_.wait(lock, [&] { return pool->ready_ == threads; });
  return pool;
}

WorkerPool::~WorkerPool() {
  stop();
  for (auto& thread : threads_) thread.join();
  if (watcher_.joinable()) watcher_.join();
  // The jobs never started go only now, with every thread that could have
  // run them gone, and outside the lock: they may hold what posts again,
  // which is kept to go likewise.
  for (;;) {
    std::list<CpuSlots::Queued> mine;
    {
      std::lock_guard lock(slots_->mutex_);
      for (auto it = slots_->queued_.begin(); it != slots_->queued_.end();) {
        const auto next = std::next(it);
        if (it->pool == this) mine.splice(mine.end(), slots_->queued_, it);
        it = next;
      }
      mine.splice(mine.end(), kept_);
    }
    if (mine.empty()) break;
  }
}

std::chrono::steady_clock::time_point WorkerPool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void WorkerPool::post(Job job, Key key, GoneCheck gone) {
  CpuSlots::Queued queued{
      .job = [job = std::move(job)](bool run) mutable { job(run ? Start::run : Start::busy); },
      .key = key,
      .gone = std::move(gone),
      .deadline = limited_ ? now() + slot_wait_ : std::chrono::steady_clock::time_point::max(),
      .pool = this};
  std::lock_guard lock(slots_->mutex_);
  if (stopped_) {
    kept_.push_back(std::move(queued));
    return;
  }
  const std::uint64_t number = queued.number = ++slots_->posted_;
  const auto deadline = queued.deadline;
  slots_->queued_.push_back(std::move(queued));
  slots_->dispatch_locked(number);
  // Held back (still last in the queue), it has a slot wait to be answered
  // at, which the watch may not wake for by itself.
  if (limited_ && !slots_->queued_.empty() && slots_->queued_.back().number == number &&
      deadline < watch_wakes_)
    watch_cv_.notify_one();
}

void WorkerPool::stop() {
  std::lock_guard lock(slots_->mutex_);
  stopped_ = true;
  for (Worker* worker : idle_) worker->wake.notify_one();
  idle_.clear();
  watch_cv_.notify_one();
}

std::size_t WorkerPool::idle_workers() {
  std::lock_guard lock(slots_->mutex_);
  return idle_.size();
}

void WorkerPool::watch() {
  std::unique_lock lock(slots_->mutex_);
  while (!stopped_) {
    std::list<CpuSlots::Queued> due;
    auto next = std::chrono::steady_clock::time_point::max();
    const auto now = this->now();
    for (auto it = slots_->queued_.begin(); it != slots_->queued_.end();) {
      const auto following = std::next(it);
      if (it->pool == this) {
        if (now >= it->deadline)
          due.splice(due.end(), slots_->queued_, it);
        else
          next = std::min(next, it->deadline);
      }
      it = following;
    }
    if (!due.empty()) {
      // Outside the lock: an answer may post again.
      lock.unlock();
      for (auto& job : due) job.job(false);
      due.clear();
      lock.lock();
      continue;
    }
    if (clock_) {  // a test's clock moves without telling: look again soon
      watch_wakes_ = std::chrono::steady_clock::time_point::min();
      watch_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                   next - now, std::chrono::milliseconds(5)));
    } else {
      watch_wakes_ = next;
      if (next == std::chrono::steady_clock::time_point::max())
        watch_cv_.wait(lock);
      else
        watch_cv_.wait_until(lock, next);
    }
    watch_wakes_ = std::chrono::steady_clock::time_point::min();  // awake: it looks anyway
  }
}

void WorkerPool::run(Worker& self) {
  if (limited_) set_thread_wait_hooks(&self);
  std::unique_lock lock(slots_->mutex_);
  bool first = true;
  while (!stopped_) {
    idle_.push_back(&self);
    if (std::exchange(first, false) && ++ready_ == size_) ready_cv_.notify_all();
    // This worker, idle last, is the first one handed a job.
    slots_->dispatch_locked();
    self.wake.wait(lock, [&] { return self.given || stopped_; });
    if (!self.given) break;  // stopped
    CpuSlots::Queued job = std::move(*self.given);
    self.given.reset();
    self.holds_core = self.run;
    lock.unlock();
    job.job(self.run);
    // What it holds goes outside the lock (a gone check may hold the last of
    // its client's signal).
    job.job = nullptr;
    job.gone = nullptr;
    lock.lock();
    // Its core goes out again once this worker is idle: it may get it.
    if (self.run) slots_->end_locked(job.key);
    self.holds_core = false;
  }
  std::erase(idle_, &self);
  slots_->dispatch_locked();
}

}  // namespace sorvik::lab::http_detail
