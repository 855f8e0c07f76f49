// "pointwise_kernel_check KERNEL CASE": one of the 1x1 convolution's cases
// (pointwise_kernel_cases.hpp) on this build's KERNEL, against the plain
// kernel of the same build. Built from the helper's own convolution source
// for kernels the CPU running the suite may lack: through SIMDe, or for
// arm64 to run under qemu. Exits 0 when the case passes, 1 with the
// failures on standard error, 2 for a kernel or case it does not have; a
// fault (a misaligned vector, a touch past a buffer's end) stops it.

#include <pthreadpool.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "linux/pointwise_conv.hpp"
#include "pointwise_kernel_cases.hpp"

#ifdef KAVRANO_THREAD_PTHREADPOOL
// There is no arm64 build of pthreadpool here: the calls the convolution and
// this program make, on threads of their own. The threads start each call
// together and take alternate tiles, so that two of them run at once.
struct pthreadpool {
  std::size_t threads;
};

extern "C" pthreadpool_t pthreadpool_create(std::size_t threads) {
  return new pthreadpool{std::max<std::size_t>(threads, 1)};
}

extern "C" void pthreadpool_destroy(pthreadpool_t pool) {
  delete pool;
}

extern "C" void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t pool,
                                                   pthreadpool_task_2d_tile_2d_t task,
                                                   void* context, std::size_t range_i,
                                                   std::size_t range_j, std::size_t tile_i,
                                                   std::size_t tile_j, std::uint32_t flags) {
  const std::size_t threads = pool ? pool->threads : 1;
  const std::size_t across = (range_j + tile_j - 1) / tile_j;
  const std::size_t tiles = (range_i + tile_i - 1) / tile_i * across;
  std::latch started(static_cast<std::ptrdiff_t>(threads));
  const auto work = [&](std::size_t first) {
    // Denormals flushed on each thread, as pthreadpool's workers do.
    std::uint64_t saved = 0;
    if (flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) {
      asm volatile("mrs %0, fpcr" : "=r"(saved));
      asm volatile("msr fpcr, %0" : : "r"(saved | (std::uint64_t{1} << 24)));  // FZ
    }
    started.arrive_and_wait();
    for (std::size_t t = first; t < tiles; t += threads) {
      const std::size_t i = t / across * tile_i, j = t % across * tile_j;
      task(context, i, j, std::min(tile_i, range_i - i), std::min(tile_j, range_j - j));
    }
    if (flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) asm volatile("msr fpcr, %0" : : "r"(saved));
  };
  std::vector<std::thread> others;
  for (std::size_t n = 1; n < threads; ++n) others.emplace_back(work, n);
  work(0);
  for (std::thread& other : others) other.join();
}
#endif

int main(int argc, char** argv) {
  namespace lb = kavrano_vision::linux_backend;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KERNEL CASE\n", argv[0]);
    return 2;
  }
  const auto kernel = lb::kernel_named(argv[1]);
  if (!kernel || !lb::cpu_runs(*kernel)) {
    std::fprintf(stderr, "this build does not run a kernel named %s\n", argv[1]);
    return 2;
  }
  const lb::kernel_cases::Case* which = lb::kernel_cases::case_named(argv[2]);
  if (!which) {
    std::fprintf(stderr, "no case named %s\n", argv[2]);
    return 2;
  }
  // Each case on the caller alone and on two threads, as the suite runs
  // the kernels it has in its own process.
  const std::unique_ptr<pthreadpool, void (*)(pthreadpool_t)> two(pthreadpool_create(2),
                                                                  pthreadpool_destroy);
  pthreadpool* const pools[] = {nullptr, two.get()};
  lb::kernel_cases::Failures failures;
  which->run(*kernel, lb::kernel_cases::Pools(pools), failures);
  if (!failures.empty()) {
    std::fprintf(stderr, "%s %s: %s", argv[1], argv[2], failures.text().c_str());
    return 1;
  }
  std::printf("%s %s: passes\n", argv[1], argv[2]);
  return 0;
}
