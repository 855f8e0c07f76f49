#include "sorvik_common/heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "sorvik_common/large_blocks.hpp"
#include "sorvik_test_support/eventually.hpp"

namespace sorvik {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr std::size_t kMiB = std::size_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif

// The trimmer's view of the process: a resident size the test sets, and
// trims that leave the sizes the test gives, in turn (the last repeating).
struct FakeProcess {
  std::atomic<std::size_t> resident{100 * kMiB};
  std::vector<std::size_t> trimmed_to{100 * kMiB};  // set before the size grows
  std::atomic<int> reads{0};
  std::atomic<int> trims{0};
  std::atomic<int> idles{0};
  std::atomic<std::size_t> idle_blocks{0};  // given back at the next look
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
        },
        [this] {
          ++idles;
          return idle_blocks.exchange(0);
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
  // Unused large blocks go back every period, trimmed or not.
  EXPECT_GE(process.idles.load(), 5);

  // A burst: trimmed while its buffers are in use, then again once the size
  // holds still, which gives back what the burst freed meanwhile.
  process.trimmed_to = {180 * kMiB, 100 * kMiB};
  process.resident = 200 * kMiB;
  ASSERT_TRUE(eventually([&] { return process.trims.load() == 2; }));
  EXPECT_EQ(process.resident.load(), 100 * kMiB);

  // A size that holds still after that is left alone.
  ASSERT_TRUE(process.looked(5));
  EXPECT_EQ(process.trims.load(), 2);

  // Large blocks gone unused: the frames stopped, so their heap is free too.
  process.idle_blocks = 3;
  ASSERT_TRUE(eventually([&] { return process.trims.load() == 3; }));
  ASSERT_TRUE(process.looked(5));
  EXPECT_EQ(process.trims.load(), 3);
}

TEST(HeapTrimmer, TheRealOnesReadThisProcessAndTrimIt) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's heap keeps freed memory";
  // 64 MiB in heap-sized blocks, every other one freed: holes between
  // blocks in use, which malloc never hands back on its own.
  std::vector<void*> blocks(2048);
  for (void*& block : blocks) {
    block = std::malloc(32 << 10);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 32 << 10);
  }
  for (std::size_t i = 0; i < blocks.size(); i += 2) std::free(std::exchange(blocks[i], nullptr));
  const std::size_t holding = resident_bytes();
  give_back_free_heap();
  const std::size_t trimmed = resident_bytes();
  for (void* block : blocks) std::free(block);
  EXPECT_LE(trimmed + 24 * kMiB, holding);
  // An hour's period: the owner's end must not wait for it.
  HeapTrimmer idle({.period = 3600s});
}

using Block = std::vector<std::uint8_t, LargeBlockAllocator<std::uint8_t>>;

// Each case starts from an empty list (the process shares one).
class LargeBlocks : public ::testing::Test {
 protected:
  void SetUp() override { give_back_large_blocks(); }
  void TearDown() override { give_back_large_blocks(); }
};

TEST_F(LargeBlocks, AFreedBlockServesTheNextOfItsSizeOnly) {
  const void* first = nullptr;
  {
    Block frame(1280 * 720);
    first = frame.data();
  }
  EXPECT_EQ(large_block_stats().kept_blocks, 1u);
  // A plane a border larger shares its size; one of another size does not.
  Block other(1280 * 720 * 4);
  EXPECT_NE(static_cast<const void*>(other.data()), first);
  Block again(1282 * 722);
  EXPECT_EQ(static_cast<const void*>(again.data()), first);
  EXPECT_EQ(large_block_stats().kept_blocks, 0u);
  // Small blocks stay malloc's.
  { Block small(kLargeBlockBytes - 1); }
  EXPECT_EQ(large_block_stats().kept_blocks, 0u);
}

TEST_F(LargeBlocks, TheListStaysBoundedAndKeepsTheNewest) {
  std::vector<Block> frames;
  for (int i = 0; i < 40; ++i) frames.emplace_back(kMiB);
  const void* newest = frames.back().data();
  frames.clear();  // oldest first
  const LargeBlockStats kept = large_block_stats();
  EXPECT_LE(kept.kept_blocks, 32u);
  EXPECT_GE(kept.kept_blocks, 16u);
  EXPECT_EQ(kept.kept_bytes, kept.kept_blocks * kMiB);
  Block again(kMiB);
  EXPECT_EQ(static_cast<const void*>(again.data()), newest);
  // A photo's block is not kept at all.
  give_back_large_blocks();
  { Block photo(64 * kMiB); }
  EXPECT_EQ(large_block_stats().kept_blocks, 0u);
}

TEST_F(LargeBlocks, ABlockUnusedForAWholeRoundIsGivenBack) {
  give_back_idle_large_blocks();
  { Block unused(2 * kMiB); }
  { Block used(4 * kMiB); }
  give_back_idle_large_blocks();  // both handed back within this round
  EXPECT_EQ(large_block_stats().kept_blocks, 2u);
  { Block used(4 * kMiB); }  // taken and handed back again
  give_back_idle_large_blocks();
  const LargeBlockStats kept = large_block_stats();
  EXPECT_EQ(kept.kept_blocks, 1u);
  EXPECT_EQ(kept.kept_bytes, 4 * kMiB);
  give_back_idle_large_blocks();
  EXPECT_EQ(large_block_stats().kept_blocks, 0u);
}

TEST_F(LargeBlocks, TheTrimmerGivesBackWhatNoOneTookAgain) {
  { Block unused(2 * kMiB); }
  ASSERT_EQ(large_block_stats().kept_blocks, 1u);
  HeapTrimmer trimmer({.period = 1ms, .growth = std::size_t{1} << 40});
  EXPECT_TRUE(eventually([] { return large_block_stats().kept_blocks == 0; }));
}

TEST_F(LargeBlocks, GivingBackLowersTheResidentSize) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's heap keeps freed memory";
  {
    std::vector<Block> frames;
    for (int i = 0; i < 8; ++i) {
      frames.emplace_back(4 * kMiB);
      std::memset(frames.back().data(), 1, frames.back().size());
    }
  }
  ASSERT_EQ(large_block_stats().kept_bytes, 32 * kMiB);
  const std::size_t kept = resident_bytes();
  give_back_large_blocks();
  EXPECT_LE(resident_bytes() + 24 * kMiB, kept);
  EXPECT_EQ(large_block_stats().kept_bytes, 0u);
}

}  // namespace
}  // namespace sorvik
