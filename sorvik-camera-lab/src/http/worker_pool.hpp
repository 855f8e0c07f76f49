#pragma once
// The blocking handlers' threads. A job goes to the worker that went idle
// last, so a client posting one request after another keeps meeting the same
// warm thread (its stack, its malloc arena, the core it last ran on) instead
// of the one idle longest, as a shared wait would pick.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sorvik_common/result.hpp"
#include "sorvik_common/threads.hpp"

namespace sorvik::lab::http_detail {

class WorkerPool;

// The cores the frame pools of a process share, and the one rule by which
// their jobs get one (applied in dispatch_locked(), and nowhere else):
//
// 1. A job holds a core from its start to its end, except while it waits for
//    another program (a sorvik::WaitingScope: a daemon's turn, its reply, a
//    helper's run), when it holds none. Every start and every return from
//    such a wait takes a core only while fewer than `limit` are held, so no
//    more than `limit` jobs compute at once, and a frame waiting for its
//    daemon keeps no other frame from a core.
// 2. When a core comes free, a job coming back from its wait goes first,
//    before any job not yet begun; those coming back go in the order they
//    came back, the jobs not yet begun in the order they were posted.
// 3. A job carries the key of the line it waits in at its daemon (a
//    stream's, or the daemon's own for frames of no stream; kNoKey: none).
//    At most allowance() jobs of one key are begun (hold a worker) at once:
//    the one its daemon computes, the one next in the line, and those a core
//    decodes or scores beside them; so a stream's newer frame can still begin
//    and take the place of its older one waiting in the line. A queued job
//    past its key's allowance is passed over, holding no worker and no core:
//    the first queued job that may begin goes, so a frame of another stream
//    or for another daemon never waits behind a burst, and the jobs of one
//    key begin in post order (within a pool). A key's first job begun takes
//    any idle worker; its further ones leave the pool's reserve idle (half
//    the workers beyond one key's allowance, at least one), which the first
//    jobs of other keys take: however many further jobs busy keys hold, the
//    first jobs of `reserve` keys find a worker.
// 4. A queued job still not begun by its slot wait from its post never
//    begins: its pool's watch answers it busy (WorkerPool::Start::busy) then,
//    holding no core and no worker. One whose caller has gone (its gone
//    check) when it would begin only answers busy, holding no core.
class CpuSlots {
 public:
  // The line a job waits in, one number for it in the whole process.
  using Key = std::size_t;
  static constexpr Key kNoKey = 0;
  // Whether nobody waits for a job's answer any more; asked under the slots'
  // lock, so it must be quick and take no lock a job may hold.
  using GoneCheck = std::function<bool()>;
  // A line that never holds a job back (a pool given no slots).
  static constexpr std::size_t kUnlimited = SIZE_MAX;

  explicit CpuSlots(std::size_t limit);
  CpuSlots(const CpuSlots&) = delete;
  CpuSlots& operator=(const CpuSlots&) = delete;

  std::size_t limit() const { return limit_; }
  // Jobs of one key begun at once, at most.
  std::size_t allowance() const { return allowance_; }
  // Readings for tests: jobs holding a core; jobs waiting for one (queued
  // or coming back from a wait).
  std::size_t running();
  std::size_t waiting();

 private:
  friend class WorkerPool;
  using Clock = std::chrono::steady_clock;
  struct Queued {
    std::move_only_function<void(bool)> job;  // true: run; false: answer busy
    Key key = kNoKey;
    GoneCheck gone;  // empty: never
    Clock::time_point deadline;
    WorkerPool* pool = nullptr;
    std::uint64_t number = 0;  // in post order
  };
  struct Returning {
    std::condition_variable granted_cv;
    bool granted = false;
  };

  // Hands cores and idle workers out by the rule above. `posting`: the
  // number of the job being posted, which may begin whatever its slot wait
  // (a zero one included).
  void dispatch_locked(std::uint64_t posting = 0);
  bool may_begin_locked(const Queued& job) const;
  // A job begun with a core ended (its worker dispatches next), lent its
  // core, or wants it back.
  void end_locked(Key key);
  void lend();
  void take_back();

  std::mutex mutex_;  // also guards every pool's idle workers and stop
  const std::size_t limit_;
  const std::size_t allowance_;
  std::size_t running_ = 0;
  std::map<Key, std::size_t> begun_;  // keyed jobs begun and not ended
  std::list<Queued> queued_;          // in post order
  std::uint64_t posted_ = 0;
  std::deque<Returning*> returning_;  // in the order they came back
};

class WorkerPool {
 public:
  // A job runs with its core, or only to answer busy when none came within
  // the pool's slot wait (it must then do no work).
  enum class Start { run, busy };
  using Job = std::move_only_function<void(Start)>;
  using Key = CpuSlots::Key;
  using GoneCheck = CpuSlots::GoneCheck;

  // Starts `threads` workers, each named `name` (at most 15 characters, as
  // `top -H` and /proc show it). When the system gives no more threads,
  // those already running are stopped and joined and the error says so: a
  // listener that cannot have its workers fails its own start, not the
  // process.
  // With `slots`, a job begins only by their rule, its slot wait counted
  // from its post on `clock` (a test's own; the steady clock by default). The
  // workers are idle, ready for jobs, when it returns.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static Result<std::unique_ptr<WorkerPool>> start(
      std::size_t threads, const char* name, std::shared_ptr<CpuSlots> slots = nullptr,
      std::chrono::steady_clock::duration slot_wait = {}, Clock clock = nullptr);
  // Stops, joins, and then drops the jobs that never started.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker; after stop() it is only kept, to be dropped unrun.
  // `key`: the line the job waits in; `gone`: whether its caller left.
  void post(Job job, Key key = CpuSlots::kNoKey, GoneCheck gone = nullptr);
  // Workers finish the job they run and take no other.
  void stop();
  // Workers waiting for a job (a reading for tests).
  std::size_t idle_workers();

 private:
  friend class CpuSlots;
  WorkerPool() = default;

  // A worker's place. The pool owns it, so a worker that wakes and ends
  // before its waker's notify returns leaves nothing freed.
  struct Worker final : WaitHooks {
    WorkerPool* pool = nullptr;
    std::condition_variable wake;
    std::optional<CpuSlots::Queued> given;
    bool run = false;         // the given job runs (holds a core), else answers busy
    bool holds_core = false;  // the job it runs, lent no more
    void wait_begins() override;
    void wait_ends() override;
  };
  void run(Worker& self);
  // Answers this pool's queued jobs past their slot wait busy: a busy answer
  // needs no worker, so it comes on time even while every worker waits for a
  // daemon.
  void watch();
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<CpuSlots> slots_;
  bool limited_ = false;
  std::chrono::steady_clock::duration slot_wait_{};
  Clock clock_;              // empty: the steady clock
  std::size_t reserve_ = 0;  // idle workers a key's further jobs leave
  std::size_t size_ = 0;     // workers
  // Guarded by the slots' lock.
  std::vector<Worker*> idle_;  // the last to go idle at the back
  std::size_t ready_ = 0;      // workers that have gone idle once
  std::condition_variable ready_cv_;
  std::condition_variable watch_cv_;
  // When the watch wakes next by itself: a job held back with an earlier
  // slot wait wakes it sooner.
  std::chrono::steady_clock::time_point watch_wakes_ = std::chrono::steady_clock::time_point::max();
  bool stopped_ = false;
  std::list<CpuSlots::Queued> kept_;             // posted after stop, dropped with the pool
  std::vector<std::unique_ptr<Worker>> places_;  // one a thread, gone after the threads
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace sorvik::lab::http_detail
