#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "sorvik_common/threads.hpp"
#include "support/thread_shortage.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab::http_detail {
namespace {

using testing::wait_until;

// Opened once; a wait on it ends when it opens or after the settle limit, so
// a lost wake-up fails the test instead of hanging it.
class Gate {
 public:
  // Under the lock: the waiter may destroy the gate as soon as it has woken.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, testing::kSettleLimit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

std::unique_ptr<WorkerPool> started_pool(std::size_t threads) {
  auto pool = WorkerPool::start(threads, "test worker");
  if (!pool) ADD_FAILURE() << pool.error().chain();
  return pool ? std::move(*pool) : nullptr;
}

bool idle_reaches(WorkerPool& pool, std::size_t count) {
  return wait_until([&] { return pool.idle_workers() == count; });
}

TEST(WorkerPool, JobsOneAfterAnotherStayOnTheWorkerIdleLast) {
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  auto pool = started_pool(4);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->idle_workers(), 4u) << "start returned before its workers were ready";
  for (int i = 0; i < 20; ++i) {
    pool->post([&](WorkerPool::Start) {
      std::lock_guard lock(mutex);
      ran_on.insert(std::this_thread::get_id());
    });
    // post() takes the worker from the idle at once: all four idle again
    // means the job is done.
    ASSERT_TRUE(idle_reaches(*pool, 4));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran_on.size(), 1u);
}

TEST(WorkerPool, BusyWorkersLeaveJobsQueuedForTheFirstFreeOne) {
  // Before the pool, so they outlive its workers.
  Gate release_first, release_second;
  std::atomic<int> holding{0};
  std::thread::id first_worker;
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> ran;  // each queued job and where it ran
  auto pool = started_pool(2);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(idle_reaches(*pool, 2));
  pool->post([&](WorkerPool::Start) {
    first_worker = std::this_thread::get_id();
    ++holding;
    EXPECT_TRUE(release_first.wait());
  });
  pool->post([&](WorkerPool::Start) {
    ++holding;
    EXPECT_TRUE(release_second.wait());
  });
  ASSERT_TRUE(wait_until([&] { return holding == 2; }));
  for (int i = 0; i < 3; ++i)
    pool->post([&, i](WorkerPool::Start) {
      std::lock_guard lock(mutex);
      ran.emplace_back(i, std::this_thread::get_id());
    });
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran.empty()) << "a queued job ran on the posting thread";
  }
  release_first.open();
  const bool all_ran = wait_until([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 3;
  });
  release_second.open();
  ASSERT_TRUE(all_ran) << "the freed worker left queued jobs unrun";
  // In the order posted, all on the worker freed: the other is still held.
  std::lock_guard lock(mutex);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ran[i].first, i);
    EXPECT_EQ(ran[i].second, first_worker) << "job " << i;
  }
}

struct CountsDrop {
  std::atomic<int>* dropped;
  bool moved = false;
  CountsDrop(std::atomic<int>* d) : dropped(d) {}
  CountsDrop(CountsDrop&& other) noexcept : dropped(other.dropped) { other.moved = true; }
  ~CountsDrop() {
    if (!moved) ++*dropped;
  }
};

TEST(WorkerPool, StopDropsWhatNeverStartedAndTakesNoMore) {
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  {
    Gate release;  // before the pool, so it outlives its worker
    std::atomic<bool> held{false};
    auto pool = started_pool(1);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(idle_reaches(*pool, 1));
    pool->post([&](WorkerPool::Start) {
      held = true;
      EXPECT_TRUE(release.wait());
      ++ran;
    });
    ASSERT_TRUE(wait_until([&] { return held.load(); }));
    pool->post([&, guard = CountsDrop(&dropped)](WorkerPool::Start) { ++ran; });
    pool->stop();
    pool->post([&, guard = CountsDrop(&dropped)](WorkerPool::Start) { ++ran; });
    release.open();
    // Kept while the pool is: they hold what their senders wait on.
    EXPECT_EQ(dropped.load(), 0);
  }
  EXPECT_EQ(dropped.load(), 2);
  EXPECT_EQ(ran.load(), 1);  // only the job already running
}

TEST(WorkerPool, AThreadTheSystemWithholdsFailsTheStartAfterJoiningThoseStarted) {
  testing::ThreadShortage shortage(2);
  auto pool = WorkerPool::start(4, "test worker");
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message().find("worker thread 3 of 4"), std::string::npos)
      << pool.error().chain();
  // Joined before the failure came back: none runs on, none is left to end
  // the process as a joinable thread dropped.
  EXPECT_EQ(shortage.started(), 2u);
  EXPECT_EQ(shortage.ended(), 2u);
}

// A slot wait no test comes near.
constexpr std::chrono::hours kNoSlotEnd{1};

std::unique_ptr<WorkerPool> pool_on(const std::shared_ptr<CpuSlots>& slots, std::size_t threads,
                                    std::chrono::steady_clock::duration slot_wait = kNoSlotEnd) {
  auto pool = WorkerPool::start(threads, "test worker", slots, slot_wait);
  if (!pool) ADD_FAILURE() << pool.error().chain();
  return pool ? std::move(*pool) : nullptr;
}

TEST(WorkerPoolSlots, AJobBackFromAWaitWaitsForACoreAheadOfJobsNotYetBegun) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 3);
  ASSERT_TRUE(pool);
  Gate waiting_began, release_wait, release_second, release_first;
  std::atomic<int> computing{0}, most{0};
  std::mutex mutex;
  std::vector<int> order;  // which job computed, as each did
  const auto compute = [&](int job) {
    const int now = ++computing;
    most = std::max(most.load(), now);
    std::lock_guard lock(mutex);
    order.push_back(job);
  };
  pool->post([&](WorkerPool::Start) {
    {
      const sorvik::WaitingScope waiting;
      waiting_began.open();
      EXPECT_TRUE(release_wait.wait());
    }
    compute(1);
    EXPECT_TRUE(release_first.wait());
    --computing;
  });
  ASSERT_TRUE(waiting_began.wait());
  // Its core lent, the first job keeps no other from it.
  pool->post([&](WorkerPool::Start) {
    compute(2);
    EXPECT_TRUE(release_second.wait());
    --computing;
  });
  ASSERT_TRUE(wait_until([&] { return computing == 1; }));
  // Back from its wait, the first job waits for the core held...
  release_wait.open();
  ASSERT_TRUE(wait_until([&] { return slots->waiting() == 1; }));
  EXPECT_EQ(computing, 1);
  // ...and gets it before a job posted while it waited.
  pool->post([&](WorkerPool::Start) {
    compute(3);
    --computing;
  });
  ASSERT_TRUE(wait_until([&] { return slots->waiting() == 2; }));
  release_second.open();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return order.size() == 2u;
  }));
  EXPECT_EQ(slots->waiting(), 1u);
  release_first.open();
  ASSERT_TRUE(wait_until([&] { return slots->running() == 0 && slots->waiting() == 0; }));
  EXPECT_EQ(most, 1) << "more jobs computed at once than the core";
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

// Jobs for three daemons, each computing, then waiting for its daemon with
// its core lent, then computing again: never more computing than cores.
TEST(WorkerPoolSlots, AMixedBurstWithWaitsNeverComputesMoreThanTheLimit) {
  for (std::size_t limit : {1u, 2u, 4u}) {
    SCOPED_TRACE(limit);
    auto slots = std::make_shared<CpuSlots>(limit);
    auto pool = pool_on(slots, limit + 16);
    ASSERT_TRUE(pool);
    std::atomic<std::size_t> computing{0}, most{0};
    std::atomic<int> done{0};
    const auto compute = [&] {
      const std::size_t now = ++computing;
      std::size_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
      --computing;
    };
    constexpr int kJobs = 90;
    for (int i = 0; i < kJobs; ++i)
      pool->post(
          [&](WorkerPool::Start start) {
            EXPECT_EQ(start, WorkerPool::Start::run);
            compute();
            {
              const sorvik::WaitingScope waiting;
              for (int k = 0; k < 20; ++k) std::this_thread::yield();
            }
            compute();
            ++done;
          },
          static_cast<CpuSlots::Key>(1 + i % 3));
    ASSERT_TRUE(wait_until([&] { return done == kJobs; }));
    EXPECT_LE(most.load(), limit);
    EXPECT_TRUE(wait_until([&] { return slots->running() == 0; }));
  }
}

constexpr CpuSlots::Key kDaemonA = 1, kDaemonB = 2, kDaemonC = 3, kDaemonD = 4;

// Jobs for one daemon (A unless told) that each wait for it, their cores
// lent, until `release` opens.
struct WaitingFor {
  CpuSlots::Key key = kDaemonA;
  Gate release;
  std::atomic<int> begun{0};
  void post(WorkerPool& pool, int count) {
    for (int i = 0; i < count; ++i)
      pool.post(
          [this](WorkerPool::Start start) {
            if (start != WorkerPool::Start::run) return;
            const sorvik::WaitingScope waiting;
            ++begun;
            EXPECT_TRUE(release.wait());
          },
          key);
  }
};

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  WorkerPool::Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point(now_.load()); };
  }
  void advance(std::chrono::milliseconds by) { now_ = now_.load() + by; }

 private:
  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
};

TEST(WorkerPoolSlots, AJobForAnIdleDaemonBeginsAtOnceBehindABurstForABusyOne) {
  // A burst for daemon A larger than the workers: each begun one waits in
  // A's line, holding a worker.
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 1 + 16);
  ASSERT_TRUE(pool);
  WaitingFor burst;
  burst.post(*pool, 40);
  ASSERT_TRUE(wait_until([&] { return burst.begun == static_cast<int>(slots->allowance()); }));
  Gate other_ran;
  pool->post(
      [&](WorkerPool::Start start) {
        EXPECT_EQ(start, WorkerPool::Start::run);
        other_ran.open();
      },
      kDaemonB);
  EXPECT_TRUE(other_ran.wait()) << "waited behind the burst for another daemon";
  EXPECT_EQ(burst.begun, static_cast<int>(slots->allowance()));
  burst.release.open();
  EXPECT_TRUE(wait_until([&] { return burst.begun == 40 && slots->waiting() == 0; }));
}

TEST(WorkerPoolSlots, AJobPastItsDaemonsAllowanceIsAnsweredBusyAtItsSlotWait) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 8, std::chrono::steady_clock::duration::zero());
  ASSERT_TRUE(pool);
  // One for the daemon, one waiting in its line and one beside them, on one core.
  EXPECT_EQ(slots->allowance(), 3u);
  WaitingFor held;
  // One at a time: with no slot wait, one posted while the core is held
  // would be answered busy at once.
  for (int i = 1; i <= 3; ++i) {
    held.post(*pool, 1);
    ASSERT_TRUE(wait_until([&] { return held.begun == i; }));
  }
  std::mutex mutex;
  std::vector<std::pair<CpuSlots::Key, WorkerPool::Start>> starts;
  Gate answered;
  for (CpuSlots::Key key : {kDaemonA, kDaemonB})
    pool->post(
        [&, key](WorkerPool::Start start) {
          std::lock_guard lock(mutex);
          starts.emplace_back(key, start);
          if (starts.size() == 2) answered.open();
        },
        key);
  ASSERT_TRUE(answered.wait());
  {
    std::lock_guard lock(mutex);
    std::ranges::sort(starts);
    EXPECT_EQ(starts,
              (std::vector<std::pair<CpuSlots::Key, WorkerPool::Start>>{
                  {kDaemonA, WorkerPool::Start::busy}, {kDaemonB, WorkerPool::Start::run}}));
  }
  held.release.open();
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0 && slots->waiting() == 0; }));
}

// Workers idle before a job that cannot begin was posted still answer it at
// its slot wait, while the core stays held.
TEST(WorkerPoolSlots, AJobHeldBackIsAnsweredBusyAtItsSlotWaitWhileTheCoreStaysHeld) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 3, std::chrono::milliseconds(50));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(wait_until([&] { return pool->idle_workers() == 3; }));
  Gate holding, release, answered;
  pool->post([&](WorkerPool::Start) {
    holding.open();
    EXPECT_TRUE(release.wait());
  });
  ASSERT_TRUE(holding.wait());
  std::atomic<bool> busy{false};
  pool->post([&](WorkerPool::Start start) {
    busy = start == WorkerPool::Start::busy;
    answered.open();
  });
  // Only the slot wait's end can answer it: the core is held until then.
  EXPECT_TRUE(answered.wait());
  EXPECT_TRUE(busy);
  release.open();
}

// Two daemons whose frames wait for them hold every worker they may: the
// pool's last one is kept for a frame of a third, idle daemon.
TEST(WorkerPoolSlots, ThePoolsLastWorkerIsKeptForADaemonWithNothingBegun) {
  const std::size_t limit = 2;
  auto slots = std::make_shared<CpuSlots>(limit);
  auto pool = pool_on(slots, limit + 4);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(wait_until([&] { return pool->idle_workers() == limit + 4; }));
  WaitingFor a;
  a.post(*pool, 10);
  Gate b_release;
  std::atomic<std::size_t> b_begun{0};
  for (int i = 0; i < 2; ++i)
    pool->post(
        [&](WorkerPool::Start start) {
          if (start != WorkerPool::Start::run) return;
          const sorvik::WaitingScope waiting;
          ++b_begun;
          EXPECT_TRUE(b_release.wait());
        },
        kDaemonB);
  // Settled: A at its allowance, and B's second frame begun or kept out.
  ASSERT_TRUE(wait_until([&] {
    return a.begun == static_cast<int>(slots->allowance()) && b_begun + pool->idle_workers() == 2 &&
           slots->running() == 0;
  }));
  Gate c_ran;
  pool->post(
      [&](WorkerPool::Start start) {
        EXPECT_EQ(start, WorkerPool::Start::run);
        c_ran.open();
      },
      kDaemonC);
  EXPECT_TRUE(c_ran.wait()) << "the idle daemon's frame found no worker";
  a.release.open();
  b_release.open();
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0 && slots->waiting() == 0; }));
}

TEST(WorkerPoolSlots, JobsForOneDaemonBeginInPostOrder) {
  // Many trials: an order left to which waiting worker wakes first would
  // show in some.
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    auto slots = std::make_shared<CpuSlots>(1);
    auto pool = pool_on(slots, 8);
    ASSERT_TRUE(pool);
    Gate holding, release;
    pool->post([&](WorkerPool::Start) {
      holding.open();
      EXPECT_TRUE(release.wait());
    });
    ASSERT_TRUE(holding.wait());
    std::mutex mutex;
    std::vector<int> began;
    const int posted[] = {1, 2, 10, 3, 11, 4};  // 1..4 for daemon A, 10 and 11 for B
    for (int job : posted)
      pool->post(
          [&, job](WorkerPool::Start) {
            std::lock_guard lock(mutex);
            began.push_back(job);
          },
          job < 10 ? kDaemonA : kDaemonB);
    ASSERT_TRUE(wait_until([&] { return slots->waiting() == std::size(posted); }));
    release.open();
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return began.size() == std::size(posted);
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(began, (std::vector<int>{1, 2, 10, 3, 11, 4}));
  }
}

TEST(WorkerPoolSlots, AJobWithNoSlotByTheSlotWaitOnlyAnswersBusy) {
  // No wait at all: a free slot is still taken, a held one never waited for.
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 2, std::chrono::steady_clock::duration::zero());
  ASSERT_TRUE(pool);
  Gate running, release, refused;
  std::atomic<int> first_start{-1}, second_start{-1};
  pool->post([&](WorkerPool::Start start) {
    first_start = static_cast<int>(start);
    running.open();
    EXPECT_TRUE(release.wait());
  });
  ASSERT_TRUE(running.wait());
  pool->post([&](WorkerPool::Start start) {
    second_start = static_cast<int>(start);
    refused.open();
  });
  EXPECT_TRUE(refused.wait()) << "the refusal waited for the held slot";
  EXPECT_EQ(first_start, static_cast<int>(WorkerPool::Start::run));
  EXPECT_EQ(second_start, static_cast<int>(WorkerPool::Start::busy));
  EXPECT_EQ(slots->running(), 1u) << "the refused job took a slot";
  EXPECT_EQ(slots->waiting(), 0u);
  release.open();
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0; }));
}

TEST(WorkerPoolSlots, AQueuedJobWhoseCallerLeftOnlyAnswersAndTakesNoCore) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 4);
  ASSERT_TRUE(pool);
  Gate running, release, left_answered, live_ran;
  pool->post([&](WorkerPool::Start) {
    running.open();
    EXPECT_TRUE(release.wait());
  });
  ASSERT_TRUE(running.wait());
  std::atomic<bool> left{false};
  std::atomic<int> left_start{-1};
  pool->post(
      [&](WorkerPool::Start start) {
        left_start = static_cast<int>(start);
        left_answered.open();
      },
      kDaemonA, [&] { return left.load(); });
  // Behind it for the same daemon: it gets the core the job that left would have.
  pool->post(
      [&](WorkerPool::Start start) {
        EXPECT_EQ(start, WorkerPool::Start::run);
        EXPECT_TRUE(left_answered.wait()) << "the job whose caller left waited for a core";
        live_ran.open();
      },
      kDaemonA, [] { return false; });
  ASSERT_TRUE(wait_until([&] { return slots->waiting() == 2; }));
  left = true;  // its caller goes while it is queued
  release.open();
  EXPECT_TRUE(live_ran.wait());
  EXPECT_EQ(left_start, static_cast<int>(WorkerPool::Start::busy));
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0 && slots->waiting() == 0; }));
}

TEST(WorkerPoolSlots, PoolsSharingSlotsRunNoMoreJobsTogetherAndAStopDropsThoseWaiting) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto first = pool_on(slots, 2);
  auto second = pool_on(slots, 2);
  ASSERT_TRUE(first && second);
  Gate running, release;
  first->post([&](WorkerPool::Start) {
    running.open();
    EXPECT_TRUE(release.wait());
  });
  ASSERT_TRUE(running.wait());
  std::atomic<int> dropped{0}, ran{0};
  second->post([&, guard = CountsDrop(&dropped)](WorkerPool::Start) { ++ran; });
  EXPECT_TRUE(wait_until([&] { return slots->waiting() == 1; }));
  EXPECT_EQ(ran.load(), 0);
  // The waiting worker gives its job up to the stop and no slot is taken.
  second.reset();
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(slots->waiting(), 0u);
  release.open();
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0; }));
}

// Three daemons' bursts, each frame waiting for its daemon on a worker, one
// after the other on the desk's pool: a fourth, idle daemon's frame still
// finds a worker.
TEST(WorkerPoolSlots, AnIdleDaemonsFrameBeginsAtOnceBehindThreeBusyDaemons) {
  for (std::size_t limit : {11u, 14u}) {
    SCOPED_TRACE(limit);
    auto slots = std::make_shared<CpuSlots>(limit);
    auto pool = pool_on(slots, limit + 16);
    ASSERT_TRUE(pool);
    WaitingFor a{.key = kDaemonA}, b{.key = kDaemonB}, c{.key = kDaemonC};
    for (WaitingFor* burst : {&a, &b, &c}) burst->post(*pool, 40);
    Gate d_ran;
    pool->post(
        [&](WorkerPool::Start start) {
          EXPECT_EQ(start, WorkerPool::Start::run);
          d_ran.open();
        },
        kDaemonD);
    EXPECT_TRUE(d_ran.wait()) << "the idle daemon's frame found no worker";
    for (WaitingFor* burst : {&a, &b, &c}) burst->release.open();
    EXPECT_TRUE(wait_until([&] {
      return a.begun + b.begun + c.begun == 120 && slots->running() == 0 && slots->waiting() == 0;
    }));
  }
}

// The worker that waited for the first held-back job's slot wait is handed
// that job: the next one is still answered busy at its own, while the first
// computes.
TEST(WorkerPoolSlots, AHeldBackJobIsAnsweredBusyAtItsSlotWaitWhileAnEarlierOneComputes) {
  ManualClock clock;
  auto slots = std::make_shared<CpuSlots>(1);
  auto started =
      WorkerPool::start(3, "test worker", slots, std::chrono::milliseconds(100), clock.clock());
  ASSERT_TRUE(started) << started.error().chain();
  auto& pool = *started;
  Gate holding, lend, release_holder, first_computing, release_first, second_answered;
  pool->post([&](WorkerPool::Start) {
    holding.open();
    EXPECT_TRUE(lend.wait());
    const sorvik::WaitingScope waiting;
    EXPECT_TRUE(release_holder.wait());
  });
  ASSERT_TRUE(holding.wait());
  std::atomic<int> first_start{-1}, second_start{-1};
  pool->post([&](WorkerPool::Start start) {
    first_start = static_cast<int>(start);
    if (start != WorkerPool::Start::run) return;
    first_computing.open();
    EXPECT_TRUE(release_first.wait());
  });
  clock.advance(std::chrono::milliseconds(50));
  pool->post([&](WorkerPool::Start start) {
    second_start = static_cast<int>(start);
    second_answered.open();
  });
  EXPECT_EQ(slots->waiting(), 2u);
  lend.open();  // the first held-back job takes the core within its slot wait
  ASSERT_TRUE(first_computing.wait());
  clock.advance(std::chrono::milliseconds(150));  // past the second's slot wait
  EXPECT_TRUE(second_answered.wait()) << "not answered at its slot wait";
  EXPECT_EQ(second_start, static_cast<int>(WorkerPool::Start::busy));
  EXPECT_EQ(first_start, static_cast<int>(WorkerPool::Start::run));
  EXPECT_EQ(slots->running(), 1u);
  release_first.open();
  release_holder.open();
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0 && slots->waiting() == 0; }));
}

// A busy answer needs no worker: with every one waiting for a daemon, a job
// held back is answered at its slot wait, not computed once one comes back.
TEST(WorkerPoolSlots, AHeldBackJobIsAnsweredBusyAtItsSlotWaitWhileEveryWorkerWaits) {
  ManualClock clock;
  auto slots = std::make_shared<CpuSlots>(1);
  auto started =
      WorkerPool::start(2, "test worker", slots, std::chrono::milliseconds(100), clock.clock());
  ASSERT_TRUE(started) << started.error().chain();
  auto& pool = *started;
  WaitingFor waiting{.key = CpuSlots::kNoKey};
  waiting.post(*pool, 2);
  ASSERT_TRUE(wait_until([&] { return waiting.begun == 2 && slots->running() == 0; }));
  Gate answered;
  std::atomic<int> start_seen{-1};
  pool->post([&](WorkerPool::Start start) {
    start_seen = static_cast<int>(start);
    answered.open();
  });
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(answered.wait()) << "waited for a worker to answer busy";
  EXPECT_EQ(start_seen, static_cast<int>(WorkerPool::Start::busy));
  EXPECT_EQ(slots->running(), 0u) << "the busy answer took a core";
  waiting.release.open();
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0 && slots->waiting() == 0; }));
}

// A pool with no slots has no watch: a worker still answers a job whose
// caller left, so its session ends.
TEST(WorkerPool, AQueuedJobWhoseCallerLeftIsAnsweredWithNoSlots) {
  Gate running, release, answered;
  auto pool = started_pool(1);
  ASSERT_TRUE(pool);
  pool->post([&](WorkerPool::Start) {
    running.open();
    EXPECT_TRUE(release.wait());
  });
  ASSERT_TRUE(running.wait());
  std::atomic<int> start_seen{-1};
  pool->post(
      [&](WorkerPool::Start start) {
        start_seen = static_cast<int>(start);
        answered.open();
      },
      kDaemonA, [] { return true; });
  release.open();
  EXPECT_TRUE(answered.wait()) << "never answered";
  EXPECT_EQ(start_seen, static_cast<int>(WorkerPool::Start::busy));
}

}  // namespace
}  // namespace sorvik::lab::http_detail
