#include "sorvik_common/heap.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sorvik {

void trim_malloc_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void hold_malloc_thresholds() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocThresholdBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMallocThresholdBytes));
#endif
}

void give_back_free_heap() {
  give_back_large_blocks();
  trim_malloc_heap();
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

HeapTrimCheck::HeapTrimCheck(HeapTrimPolicy policy, std::function<std::size_t()> resident,
                             std::function<void()> trim,
                             std::function<std::size_t(SteadyTime)> idle)
    : policy_(policy),
      resident_(std::move(resident)),
      trim_(std::move(trim)),
      idle_(std::move(idle)),
      mark_(resident_()),
      last_(mark_) {}

void HeapTrimCheck::check(SteadyTime now) {
  // A trim in the middle of a burst leaves its buffers in use; the one after
  // it settles frees them, and so does one once frames' blocks go unused.
  const bool frames_stopped = idle_(now - policy_.period) > 0;
  const std::size_t size = resident_();
  const bool grew = size >= mark_ + policy_.growth;
  const bool held = size <= last_ + policy_.growth / 4;
  last_ = size;
  if (size < mark_) mark_ = size;
  if (!grew && !(settle_ && held) && !frames_stopped) return;
  trim_();
  mark_ = last_ = resident_();
  settle_ = grew;
}

struct HeapTrimmer::State {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::jthread thread;
};

HeapTrimmer::HeapTrimmer(HeapTrimPolicy policy) : state_(std::make_unique<State>()) {
  hold_malloc_thresholds();
  // Started with every signal blocked: stop signals are for the threads
  // that wait on them (a miner's command runner), never this one.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  state_->thread = std::jthread([policy, state = state_.get()](std::stop_token stop) {
    // Named, so a count of a process's working threads can leave it out.
    ::pthread_setname_np(::pthread_self(), "heap-trimmer");
    HeapTrimCheck check(policy);
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->wake.wait_for(lock, stop, policy.period, [] { return false; });
      if (stop.stop_requested()) return;
      check.check(std::chrono::steady_clock::now());
    }
  });
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

HeapTrimmer::~HeapTrimmer() = default;

}  // namespace sorvik
