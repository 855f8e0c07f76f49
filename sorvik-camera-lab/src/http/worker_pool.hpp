#pragma once
// The blocking handlers' threads. A job goes to the worker that went idle
// last, so a client posting one request after another keeps meeting the same
// warm thread (its stack, its malloc arena, the core it last ran on) instead
// of the one idle longest, as a shared wait would pick.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sorvik_common/result.hpp"
#include "sorvik_common/threads.hpp"

namespace sorvik::lab::http_detail {

// How many jobs of the pools that share it run at once. A job in a
// sorvik::WaitingScope lends its slot to the next in line and takes it back
// without waiting as the scope ends (so for a moment more may run), which
// lets a pool have more threads than cores without more frames computing at
// once than cores. A slot lent to other kinds only still counts as held for
// the jobs of the lender's kind.
class CpuSlots {
 public:
  // A job's kind (a frame route's); kNoKind for jobs of none.
  using Kind = std::size_t;
  static constexpr Kind kNoKind = 0;

  explicit CpuSlots(std::size_t limit) : limit_(limit) {}
  CpuSlots(const CpuSlots&) = delete;
  CpuSlots& operator=(const CpuSlots&) = delete;

  std::size_t limit() const { return limit_; }
  // Readings for tests: jobs holding a slot, workers waiting for one.
  std::size_t running();
  std::size_t waiting();

  enum class Taken { yes, cancelled, past_deadline, gave_way };
  // Whether a slot is free for a job of `kind`.
  using MayGo = std::function<bool(Kind)>;
  // Asked under the slots' lock while a waiter's own kind keeps it out: its
  // pool may give it a queued job a slot is free for instead (true), which
  // the waiter then takes a slot for in its job's place.
  using GiveWay = std::function<bool(const MayGo&)>;
  // In arrival order among the waiters a slot is free for, so one whose own
  // kind keeps the free slot holds up no waiter of another kind; without a
  // slot once `cancelled` is set (and wake_all() called) or by `deadline`.
  Taken take(Kind kind, const std::atomic<bool>& cancelled,
             std::chrono::steady_clock::time_point deadline, const GiveWay& give_way = {});
  void give_back();
  // A held slot lent while its job of `kind` waits, and taken back.
  void lend(Kind kind, LendTo to);
  void take_back(Kind kind, LendTo to);
  void wake_all();

 private:
  struct Waiter {
    Kind kind;
  };
  bool free_for(Kind kind) const;
  // Whether the next free slot goes to `me` (nullptr: a job not yet in line).
  bool goes_next(const Waiter* me, Kind kind) const;

  std::mutex mutex_;
  std::condition_variable freed_;
  const std::size_t limit_;
  std::size_t running_ = 0;
  std::map<Kind, std::size_t> kept_from_;  // slots lent to other kinds only, by the lenders' kind
  std::list<Waiter> line_;                 // one entry per worker waiting, in arrival order
};

class WorkerPool {
 public:
  // A job runs with its slot, or only to answer busy when none came within
  // the pool's slot wait (it must then do no work).
  enum class Start { run, busy };
  using Job = std::move_only_function<void(Start)>;
  using Kind = CpuSlots::Kind;

  // Starts `threads` workers, each named `name` (at most 15 characters, as
  // `top -H` and /proc show it). When the system gives no more threads,
  // those already running are stopped and joined and the error says so: a
  // listener that cannot have its workers fails its own start, not the
  // process.
  // With `slots`, a worker runs a job only with one of its slots, waited for
  // at most `slot_wait` from the job's post.
  static Result<std::unique_ptr<WorkerPool>> start(
      std::size_t threads, const char* name, std::shared_ptr<CpuSlots> slots = nullptr,
      std::chrono::steady_clock::duration slot_wait = {});
  // Stops, joins, and then drops the jobs that never started.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker; after stop() it is only kept, to be dropped unrun.
  // `kind`: what the job's slot is kept from when it lends to other kinds.
  void post(Job job, Kind kind = CpuSlots::kNoKind);
  // Workers finish the job they run and take no other.
  void stop();
  // Workers waiting for a job (a reading for tests).
  std::size_t idle_workers();

 private:
  WorkerPool() = default;

  // A worker's place among the idle. The pool owns it, so a worker that
  // wakes and ends before its waker's notify returns leaves nothing freed.
  struct Posted {
    Job job;
    std::chrono::steady_clock::time_point at;
    Kind kind = CpuSlots::kNoKind;
  };
  // Lends the slot of the job a worker runs (sorvik::WaitingScope on it).
  struct LendSlot final : WaitHooks {
    CpuSlots* slots = nullptr;
    Kind kind = CpuSlots::kNoKind;
    void wait_begins(LendTo to) override { slots->lend(kind, to); }
    void wait_ends(LendTo to) override { slots->take_back(kind, to); }
  };
  struct Waiting {
    std::condition_variable wake;
    Posted job;
    bool given = false;
    LendSlot lend;  // this worker's, for the job it runs
  };
  void run(Waiting& self);
  void run_with_slot(Waiting& self, Posted& job);
  // Puts a job its kind keeps out back in its place among the queued, for
  // the first queued job a slot is free for; false when there is none.
  bool give_way(Posted& job, const CpuSlots::MayGo& may_go);

  std::mutex mutex_;
  std::deque<Posted> queued_;   // no worker was idle
  std::vector<Waiting*> idle_;  // the last to go idle at the back
  bool stopped_ = false;
  std::atomic<bool> cancelled_{false};  // stopped_, read by workers waiting for a slot
  std::shared_ptr<CpuSlots> slots_;
  std::chrono::steady_clock::duration slot_wait_{};
  std::vector<std::unique_ptr<Waiting>> places_;  // one a thread, gone after the threads
  std::vector<std::thread> threads_;
};

}  // namespace sorvik::lab::http_detail
