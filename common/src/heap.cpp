#include "sorvik_common/heap.hpp"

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

void give_back_free_heap() {
  give_back_large_blocks();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct HeapTrimmer::State {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::jthread thread;
};

HeapTrimmer::HeapTrimmer(HeapTrimPolicy policy, std::function<std::size_t()> resident,
                         std::function<void()> trim, std::function<std::size_t()> idle)
    : state_(std::make_unique<State>()) {
  state_->thread =
      std::jthread([policy, resident = std::move(resident), trim = std::move(trim),
                    idle = std::move(idle), state = state_.get()](std::stop_token stop) {
        // `mark`: the size after the last trim. A trim in the middle of a burst
        // leaves its buffers in use; the one after it settles frees them, and
        // so does one once frames' blocks go unused (the frames stopped).
        std::size_t mark = resident();
        std::size_t last = mark;
        bool settle = false;
        std::unique_lock lock(state->mutex);
        for (;;) {
          state->wake.wait_for(lock, stop, policy.period, [] { return false; });
          if (stop.stop_requested()) return;
          const bool frames_stopped = idle() > 0;
          const std::size_t now = resident();
          const bool grew = now >= mark + policy.growth;
          const bool held = now <= last + policy.growth / 4;
          last = now;
          if (now < mark) mark = now;
          if (!grew && !(settle && held) && !frames_stopped) continue;
          trim();
          mark = last = resident();
          settle = grew;
        }
      });
}

HeapTrimmer::~HeapTrimmer() = default;

}  // namespace sorvik
