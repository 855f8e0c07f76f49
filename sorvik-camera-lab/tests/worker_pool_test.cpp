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
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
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
  ASSERT_TRUE(idle_reaches(*pool, 4));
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

TEST(WorkerPoolSlots, AJobThatOnlyWaitsLendsItsCoreAndTakesItBackWithoutWaiting) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 3);
  ASSERT_TRUE(pool);
  Gate waiting_began, release_wait, wait_ended, release_job, second_ran, third_ran;
  pool->post([&](WorkerPool::Start) {
    {
      const sorvik::WaitingScope waiting;
      waiting_began.open();
      EXPECT_TRUE(release_wait.wait());
    }
    wait_ended.open();
    EXPECT_TRUE(release_job.wait());
  });
  ASSERT_TRUE(waiting_began.wait());
  // Runs while the first job waits, though the pool has one core.
  pool->post([&](WorkerPool::Start) { second_ran.open(); });
  EXPECT_TRUE(second_ran.wait());
  release_wait.open();
  ASSERT_TRUE(wait_ended.wait());
  // Past its wait the first job holds the core again: the next one waits for it.
  std::atomic<bool> third_started{false};
  pool->post([&](WorkerPool::Start) {
    third_started = true;
    third_ran.open();
  });
  EXPECT_TRUE(wait_until([&] { return slots->waiting() == 1; }));
  EXPECT_FALSE(third_started.load());
  release_job.open();
  EXPECT_TRUE(third_ran.wait());
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0; }));
}

constexpr CpuSlots::Kind kKindA = 1, kKindB = 2;

// Posts a job of kind A that lends its slot to other kinds only until
// `release` opens; true once it lends.
bool post_lending_to_other_kinds(WorkerPool& pool, Gate& lending, Gate& release) {
  pool.post(
      [&lending, &release](WorkerPool::Start) {
        const sorvik::WaitingScope waiting(sorvik::LendTo::other_kinds);
        lending.open();
        EXPECT_TRUE(release.wait());
      },
      kKindA);
  return lending.wait();
}

TEST(WorkerPoolSlots, ASlotLentToOtherKindsOnlyIsKeptFromItsOwnKind) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 4);
  ASSERT_TRUE(pool);
  Gate lending, release_wait, wait_ended, release_lender, other_running, release_other, own_ran;
  pool->post(
      [&](WorkerPool::Start) {
        {
          const sorvik::WaitingScope waiting(sorvik::LendTo::other_kinds);
          lending.open();
          EXPECT_TRUE(release_wait.wait());
        }
        wait_ended.open();
        EXPECT_TRUE(release_lender.wait());
      },
      kKindA);
  ASSERT_TRUE(lending.wait());
  std::atomic<bool> own_started{false}, other_done{false};
  pool->post(
      [&](WorkerPool::Start) {
        own_started = true;
        own_ran.open();
      },
      kKindA);
  ASSERT_TRUE(wait_until([&] { return slots->waiting() == 1; }));
  // First in line but kept out: it does not hold up another kind behind it.
  pool->post(
      [&](WorkerPool::Start) {
        other_running.open();
        EXPECT_TRUE(release_other.wait());
        other_done = true;
      },
      kKindB);
  EXPECT_TRUE(other_running.wait());
  EXPECT_FALSE(own_started.load());
  // The lender takes its slot back without waiting, beside the other kind.
  release_wait.open();
  ASSERT_TRUE(wait_ended.wait());
  release_other.open();
  EXPECT_TRUE(wait_until([&] { return other_done.load() && slots->running() == 1; }));
  EXPECT_FALSE(own_started.load()) << "went in while the lender still held its slot";
  release_lender.open();
  EXPECT_TRUE(own_ran.wait());
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0; }));
}

TEST(WorkerPoolSlots, AWorkerWhoseJobItsKindKeepsOutRunsAQueuedJobOfAnotherKind) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 2);
  ASSERT_TRUE(pool);
  Gate lending, release, other_ran, own_ran;
  ASSERT_TRUE(post_lending_to_other_kinds(*pool, lending, release));
  std::atomic<bool> own_started{false};
  pool->post(
      [&](WorkerPool::Start start) {
        own_started = true;
        EXPECT_EQ(start, WorkerPool::Start::run);
        own_ran.open();
      },
      kKindA);
  ASSERT_TRUE(wait_until([&] { return slots->waiting() == 1; }));
  // Every worker taken: the other kind's job is queued behind the kept-out one.
  pool->post([&](WorkerPool::Start) { other_ran.open(); }, kKindB);
  EXPECT_TRUE(other_ran.wait()) << "waited behind a job its kind keeps out";
  EXPECT_FALSE(own_started.load());
  release.open();
  EXPECT_TRUE(own_ran.wait());
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0 && slots->waiting() == 0; }));
}

TEST(WorkerPoolSlots, AJobKeptOutByItsKindIsAnsweredBusyAtItsSlotWait) {
  auto slots = std::make_shared<CpuSlots>(1);
  auto pool = pool_on(slots, 3, std::chrono::steady_clock::duration::zero());
  ASSERT_TRUE(pool);
  Gate lending, release, answered;
  ASSERT_TRUE(post_lending_to_other_kinds(*pool, lending, release));
  std::mutex mutex;
  std::vector<std::pair<CpuSlots::Kind, WorkerPool::Start>> starts;
  for (CpuSlots::Kind kind : {kKindA, kKindB})
    pool->post(
        [&, kind](WorkerPool::Start start) {
          std::lock_guard lock(mutex);
          starts.emplace_back(kind, start);
          if (starts.size() == 2) answered.open();
        },
        kind);
  ASSERT_TRUE(answered.wait());
  {
    std::lock_guard lock(mutex);
    std::ranges::sort(starts);
    EXPECT_EQ(starts, (std::vector<std::pair<CpuSlots::Kind, WorkerPool::Start>>{
                          {kKindA, WorkerPool::Start::busy}, {kKindB, WorkerPool::Start::run}}));
  }
  release.open();
  EXPECT_TRUE(wait_until([&] { return slots->running() == 0 && slots->waiting() == 0; }));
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

}  // namespace
}  // namespace sorvik::lab::http_detail
