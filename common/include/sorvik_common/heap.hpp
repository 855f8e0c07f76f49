#pragma once
// Giving freed heap memory back to the system. glibc keeps what its
// per-thread arenas freed for later reuse: after large, short-lived buffers
// (decoded pictures, long messages) that is hundreds of MiB which nothing
// may ask for again soon.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "sorvik_common/large_blocks.hpp"

namespace sorvik {

// Hands back every kept large block and every whole free page of every
// malloc arena (malloc_trim; nothing there where the allocator is not
// glibc's). It walks the heaps, so callers bound how often it runs.
void give_back_free_heap();

// This process's resident bytes (/proc/self/statm), 0 when unreadable.
std::size_t resident_bytes();

// Looks at the process's resident size every `period` and gives the free
// heap back when it has grown `growth` past what it was after the last
// trim, and once more when it then holds still (the burst is over): at most
// one trim a period, and none while a steady load reuses what it has. Each
// period it also hands back the large blocks the period left unused, and
// trims when there were some: the frames that took them have stopped.
struct HeapTrimPolicy {
  std::chrono::milliseconds period{1000};
  std::size_t growth = std::size_t{32} << 20;
};

class HeapTrimmer {
 public:
  // `resident`, `trim` and `idle` stand in for the real ones in tests.
  explicit HeapTrimmer(HeapTrimPolicy policy = {},
                       std::function<std::size_t()> resident = resident_bytes,
                       std::function<void()> trim = give_back_free_heap,
                       std::function<std::size_t()> idle = give_back_idle_large_blocks);
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  ~HeapTrimmer();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sorvik
