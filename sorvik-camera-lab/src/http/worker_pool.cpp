#include "http/worker_pool.hpp"

#include <algorithm>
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

bool CpuSlots::free_for(Kind kind) const {
  const auto kept = kept_from_.find(kind);
  return running_ + (kept == kept_from_.end() ? 0 : kept->second) < limit_;
}

bool CpuSlots::goes_next(const Waiter* me, Kind kind) const {
  if (!free_for(kind)) return false;
  for (const Waiter& ahead : line_) {
    if (&ahead == me) return true;
    if (free_for(ahead.kind)) return false;
  }
  return true;
}

CpuSlots::Taken CpuSlots::take(Kind kind, const std::atomic<bool>& cancelled,
                               std::chrono::steady_clock::time_point deadline,
                               const GiveWay& give_way) {
  std::unique_lock lock(mutex_);
  if (goes_next(nullptr, kind)) {
    ++running_;
    return Taken::yes;
  }
  const MayGo may_go = [this](Kind other) { return free_for(other); };
  bool gave_way = false;
  const auto me = line_.insert(line_.end(), Waiter{kind});
  const bool woken = freed_.wait_until(lock, deadline, [&] {
    if (cancelled.load() || goes_next(&*me, kind)) return true;
    gave_way = give_way && !free_for(kind) && give_way(may_go);
    return gave_way;
  });
  line_.erase(me);
  const Taken taken = cancelled.load() ? Taken::cancelled
                      : gave_way       ? Taken::gave_way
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

void CpuSlots::lend(Kind kind, LendTo to) {
  {
    std::lock_guard lock(mutex_);
    --running_;
    if (to == LendTo::other_kinds) ++kept_from_[kind];
  }
  freed_.notify_all();
}

void CpuSlots::take_back(Kind kind, LendTo to) {
  std::lock_guard lock(mutex_);
  ++running_;
  if (to == LendTo::other_kinds) {
    const auto kept = kept_from_.find(kind);
    if (--kept->second == 0) kept_from_.erase(kept);
  }
}

void CpuSlots::wake_all() {
  { std::lock_guard lock(mutex_); }
  freed_.notify_all();
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(
    std::size_t threads, const char* name, std::shared_ptr<CpuSlots> slots,
    std::chrono::steady_clock::duration slot_wait) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->slots_ = std::move(slots);
  pool->slot_wait_ = slot_wait;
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

void WorkerPool::post(Job job, Kind kind) {
  Posted posted{std::move(job), std::chrono::steady_clock::now(), kind};
  std::unique_lock lock(mutex_);
  if (stopped_ || idle_.empty()) {
    queued_.push_back(std::move(posted));
    lock.unlock();
    // A worker whose job its kind keeps out may run this one meanwhile.
    if (slots_) slots_->wake_all();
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
  if (slots_) {
    self.lend.slots = slots_.get();
    set_thread_wait_hooks(&self.lend);
  }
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
      run_with_slot(self, job);
    else
      job.job(Start::run);
  }
}

bool WorkerPool::give_way(Posted& job, const CpuSlots::MayGo& may_go) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  const auto other = std::ranges::find_if(queued_, [&](const Posted& p) { return may_go(p.kind); });
  if (other == queued_.end()) return false;
  Posted instead = std::move(*other);
  queued_.erase(other);
  // Back in arrival order, so it is next among its kind.
  const auto place = std::ranges::find_if(queued_, [&](const Posted& p) { return p.at > job.at; });
  queued_.insert(place, std::move(job));
  job = std::move(instead);
  return true;
}

void WorkerPool::run_with_slot(Waiting& self, Posted& job) {
  // Taken under the slots' lock, so the pool's lock is taken only after it.
  const CpuSlots::GiveWay give_way = [&](const CpuSlots::MayGo& may_go) {
    return this->give_way(job, may_go);
  };
  CpuSlots::Taken taken;
  do {
    self.lend.kind = job.kind;
    taken = slots_->take(job.kind, cancelled_, job.at + slot_wait_, give_way);
  } while (taken == CpuSlots::Taken::gave_way);
  switch (taken) {
    case CpuSlots::Taken::yes:
    case CpuSlots::Taken::gave_way:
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
