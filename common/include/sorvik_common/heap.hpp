#pragma once
// Giving freed heap memory back to the system. glibc keeps what its
// per-thread arenas freed for later reuse: after large, short-lived buffers
// (decoded pictures, long messages) that is hundreds of MiB which nothing
// may ask for again soon.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/large_blocks.hpp"

namespace sorvik {

// Hands back every whole free page of every malloc arena (malloc_trim;
// nothing where the allocator is not glibc's). It walks the heaps, so
// callers bound how often it runs.
void trim_malloc_heap();
// The same, and every kept large block first.
void give_back_free_heap();

// Fixes glibc's mmap and trim thresholds at `kMallocThresholdBytes`. Left
// dynamic, one freed buffer of a few MiB raises them past the next: that one
// then lands at the top of a worker thread's arena, which no trim reaches,
// and an idle process keeps a burst's buffers in every arena. Buffers this
// large are mapped and unmapped instead (frames' pixels have the large-block
// list). Every process with a HeapTrimmer runs with it.
inline constexpr std::size_t kMallocThresholdBytes = std::size_t{1} << 20;
void hold_malloc_thresholds();

// This process's resident bytes (/proc/self/statm), 0 when unreadable.
std::size_t resident_bytes();

// Each period: hands back the large blocks kept for a whole period (a
// stream that takes its blocks back every frame keeps them), and trims the
// heap when there were some (the frames that took them have stopped), when
// the resident size has grown `growth` past what it was after the last
// trim, and once more when it then holds still (the burst is over). At most
// one trim a period, and none while a steady load reuses what it has.
struct HeapTrimPolicy {
  std::chrono::milliseconds period{1000};
  std::size_t growth = std::size_t{32} << 20;
};

// One period's look, apart from the thread that runs it.
class HeapTrimCheck {
 public:
  // `resident`, `trim` and `idle` (given the time before which a kept block
  // counts as idle) stand in for the real ones in tests.
  explicit HeapTrimCheck(
      HeapTrimPolicy policy = {}, std::function<std::size_t()> resident = resident_bytes,
      std::function<void()> trim = trim_malloc_heap,
      std::function<std::size_t(SteadyTime)> idle = give_back_large_blocks_kept_before);

  void check(SteadyTime now);

 private:
  HeapTrimPolicy policy_;
  std::function<std::size_t()> resident_;
  std::function<void()> trim_;
  std::function<std::size_t(SteadyTime)> idle_;
  // The size after the last trim, and at the last look.
  std::size_t mark_;
  std::size_t last_;
  bool settle_ = false;
};

// Holds the malloc thresholds, then runs a HeapTrimCheck every period on a
// thread that sleeps in between.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(HeapTrimPolicy policy = {});
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  ~HeapTrimmer();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sorvik
