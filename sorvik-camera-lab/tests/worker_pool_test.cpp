#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace sorvik::lab::http_detail {
namespace {

void wait_for_idle(WorkerPool& pool, std::size_t count) {
  while (pool.idle_workers() != count) std::this_thread::yield();
}

TEST(WorkerPool, JobsOneAfterAnotherStayOnTheWorkerIdleLast) {
  WorkerPool pool(4);
  wait_for_idle(pool, 4);
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    pool.post([&] {
      ran_on.insert(std::this_thread::get_id());
      done.count_down();
    });
    done.wait();
    wait_for_idle(pool, 4);
  }
  EXPECT_EQ(ran_on.size(), 1u);
}

TEST(WorkerPool, BusyWorkersLeaveJobsQueuedForTheFirstFreeOne) {
  // Before the pool, so they outlive its workers.
  std::latch both_held(2), release(1);
  WorkerPool pool(2);
  wait_for_idle(pool, 2);
  for (int i = 0; i < 2; ++i)
    pool.post([&] {
      both_held.count_down();
      release.wait();
    });
  both_held.wait();
  std::atomic<bool> released{false};
  std::atomic<int> early{0};
  std::latch queued_ran(3);
  for (int i = 0; i < 3; ++i)
    pool.post([&] {
      if (!released) ++early;
      queued_ran.count_down();
    });
  released = true;
  release.count_down();
  queued_ran.wait();
  EXPECT_EQ(early.load(), 0);
}

TEST(WorkerPool, StopDropsWhatNeverStartedAndTakesNoMore) {
  std::atomic<int> ran{0};
  struct CountsDrop {
    std::atomic<int>* dropped;
    bool moved = false;
    CountsDrop(std::atomic<int>* d) : dropped(d) {}
    CountsDrop(CountsDrop&& other) noexcept : dropped(other.dropped) { other.moved = true; }
    ~CountsDrop() {
      if (!moved) ++*dropped;
    }
  };
  std::atomic<int> dropped{0};
  {
    std::latch held(1), release(1);  // before the pool, so they outlive its worker
    WorkerPool pool(1);
    wait_for_idle(pool, 1);
    pool.post([&] {
      held.count_down();
      release.wait();
      ++ran;
    });
    held.wait();
    pool.post([&, guard = CountsDrop(&dropped)] { ++ran; });
    pool.stop();
    pool.post([&, guard = CountsDrop(&dropped)] { ++ran; });
    release.count_down();
    // Kept while the pool is: they hold what their senders wait on.
    EXPECT_EQ(dropped.load(), 0);
  }
  EXPECT_EQ(dropped.load(), 2);
  EXPECT_EQ(ran.load(), 1);  // only the job already running
}

}  // namespace
}  // namespace sorvik::lab::http_detail
