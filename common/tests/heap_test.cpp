#include "sorvik_common/heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "sorvik_test_support/eventually.hpp"

namespace sorvik {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The trimmer's view of the process: a resident size the test sets, and
// trims that leave the sizes the test gives, in turn (the last repeating).
struct FakeProcess {
  std::atomic<std::size_t> resident{100 * kMiB};
  std::vector<std::size_t> trimmed_to{100 * kMiB};  // set before the size grows
  std::atomic<int> reads{0};
  std::atomic<int> trims{0};
  HeapTrimmer start() {
    return HeapTrimmer(
        {.period = 1ms, .growth = 32 * kMiB},
        [this] {
          ++reads;
          return resident.load();
        },
        [this] {
          const auto k = static_cast<std::size_t>(trims.load());
          resident = trimmed_to[std::min(k, trimmed_to.size() - 1)];
          ++trims;
        });
  }
  // Waits until the trimmer has looked `n` more times.
  bool looked(int n) {
    const int from = reads.load();
    return eventually([&] { return reads.load() >= from + n; });
  }
};

TEST(HeapTrimmer, TrimsWhenTheHeapGrewPastTheBoundAndOnceMoreWhenItSettles) {
  FakeProcess process;
  auto trimmer = process.start();
  ASSERT_TRUE(process.looked(2));  // its mark is taken from 100 MiB
  process.resident = 131 * kMiB;   // grown, but less than the bound
  ASSERT_TRUE(process.looked(5));
  EXPECT_EQ(process.trims.load(), 0);

  // A burst: trimmed while its buffers are in use, then again once the size
  // holds still, which gives back what the burst freed meanwhile.
  process.trimmed_to = {180 * kMiB, 100 * kMiB};
  process.resident = 200 * kMiB;
  ASSERT_TRUE(eventually([&] { return process.trims.load() == 2; }));
  EXPECT_EQ(process.resident.load(), 100 * kMiB);

  // A size that holds still after that is left alone.
  ASSERT_TRUE(process.looked(5));
  EXPECT_EQ(process.trims.load(), 2);
}

TEST(HeapTrimmer, TheRealOnesReadThisProcessAndTrimIt) {
  const std::size_t before = resident_bytes();
  EXPECT_GT(before, 0u);
  give_back_free_heap();
  // An hour's period: the owner's end must not wait for it.
  HeapTrimmer idle({.period = 3600s});
}

}  // namespace
}  // namespace sorvik
