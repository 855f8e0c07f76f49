// "pointwise_kernel_check KERNEL CASE": one of the 1x1 convolution's cases
// (pointwise_kernel_cases.hpp) on this build's KERNEL, against the plain
// kernel of the same build. Built from the helper's own convolution source
// for kernels the CPU running the suite may lack: through SIMDe, or for
// arm64 to run under qemu. Exits 0 when every value matches, 1 with the
// failures on standard error, 2 for a kernel or case it does not have.

#include <pthreadpool.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "linux/pointwise_conv.hpp"
#include "pointwise_kernel_cases.hpp"

#ifdef KAVRANO_SERIAL_PTHREADPOOL
// There is no arm64 build of pthreadpool here: the one call the convolution
// makes, run as pthreadpool runs it without a pool, denormals flushed.
extern "C" void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t,
                                                   pthreadpool_task_2d_tile_2d_t task,
                                                   void* context, std::size_t range_i,
                                                   std::size_t range_j, std::size_t tile_i,
                                                   std::size_t tile_j, std::uint32_t flags) {
  std::uint64_t saved = 0;
  if (flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) {
    asm volatile("mrs %0, fpcr" : "=r"(saved));
    asm volatile("msr fpcr, %0" : : "r"(saved | (std::uint64_t{1} << 24)));  // FZ
  }
  for (std::size_t i = 0; i < range_i; i += tile_i)
    for (std::size_t j = 0; j < range_j; j += tile_j)
      task(context, i, j, std::min(tile_i, range_i - i), std::min(tile_j, range_j - j));
  if (flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) asm volatile("msr fpcr, %0" : : "r"(saved));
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
  pthreadpool* const alone[] = {nullptr};
  lb::kernel_cases::Failures failures;
  which->run(*kernel, lb::kernel_cases::Pools(alone), failures);
  if (!failures.empty()) {
    std::fprintf(stderr, "%s %s: %s", argv[1], argv[2], failures.text().c_str());
    return 1;
  }
  std::printf("%s %s: every value matches the plain kernel's\n", argv[1], argv[2]);
  return 0;
}
