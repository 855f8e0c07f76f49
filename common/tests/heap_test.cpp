#include "sorvik_common/heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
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
  std::size_t resident = 100 * kMiB;
  std::vector<std::size_t> trimmed_to{100 * kMiB};  // set before the size grows
  int trims = 0;
  std::size_t idle_blocks = 0;  // given back at the next look
  SteadyTime idle_cutoff{};
  HeapTrimCheck check{
      {.period = 1s, .growth = 32 * kMiB},
      [this] { return resident; },
      [this] {
        resident = trimmed_to[std::min(static_cast<std::size_t>(trims), trimmed_to.size() - 1)];
        ++trims;
      },
      [this](SteadyTime cutoff) {
        idle_cutoff = cutoff;
        return std::exchange(idle_blocks, 0);
      }};
  SteadyTime now{std::chrono::hours(1)};
  void look(int times = 1) {
    for (int i = 0; i < times; ++i) check.check(now += 1s);
  }
};

TEST(HeapTrimCheck, TrimsWhenTheHeapGrewPastTheBoundAndOnceMoreWhenItSettles) {
  FakeProcess process;            // its mark is taken from 100 MiB
  process.resident = 131 * kMiB;  // grown, but less than the bound
  process.look(5);
  EXPECT_EQ(process.trims, 0);
  // Blocks count as idle once kept for a whole period.
  EXPECT_EQ(process.idle_cutoff, process.now - 1s);

  // A burst: trimmed while its buffers are in use, then again once the size
  // holds still, which gives back what the burst freed meanwhile.
  process.trimmed_to = {180 * kMiB, 100 * kMiB};
  process.resident = 200 * kMiB;
  process.look();
  EXPECT_EQ(process.trims, 1);
  process.look();
  EXPECT_EQ(process.trims, 2);
  EXPECT_EQ(process.resident, 100 * kMiB);

  // A size that holds still after that is left alone.
  process.look(5);
  EXPECT_EQ(process.trims, 2);

  // Large blocks gone unused: the frames stopped, so their heap is free too.
  process.idle_blocks = 3;
  process.look();
  EXPECT_EQ(process.trims, 3);
  process.look(5);
  EXPECT_EQ(process.trims, 3);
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

// Mallocs and touches every page of `bytes`, then frees it: through a
// volatile pointer, so the compiler cannot drop the pair.
void malloc_touch_free(std::size_t bytes) {
  auto* block = static_cast<volatile std::uint8_t*>(std::malloc(bytes));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
  std::free(const_cast<std::uint8_t*>(block));
}

TEST(HeapTrimmer, ABufferOfAFewMiBFreedOnAWorkerThreadLeavesNothingResident) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's heap keeps freed memory";
  HeapTrimmer trimmer({.period = 3600s});
  std::size_t before = 0, after = 0;
  std::thread([&] {
    // A large frame freed first: left dynamic, that raises the thresholds
    // past the buffer below, which would then stay at the top of this
    // thread's arena.
    malloc_touch_free(24 * kMiB);
    before = resident_bytes();
    malloc_touch_free(6 * kMiB);
    after = resident_bytes();
  }).join();
  EXPECT_LT(after, before + 2 * kMiB);
}

using Block = std::vector<std::uint8_t, LargeBlockAllocator<std::uint8_t>>;

// Each case starts from an empty list (the process shares one).
class LargeBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's heap serves every block";
    give_back_large_blocks();
  }
  void TearDown() override { give_back_large_blocks(); }
};

// A time after every block kept so far, and before any kept from now on.
SteadyTime past_every_kept_block() {
  const SteadyTime then = std::chrono::steady_clock::now();
  SteadyTime now;
  do now = std::chrono::steady_clock::now();
  while (now <= then);
  return now;
}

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

TEST_F(LargeBlocks, StillsOfManySizesLeaveNoMoreThanWasInUseAtOnce) {
  // One at a time, each of a size no later one asks for.
  for (std::size_t i = 0; i < 16; ++i) {
    Block still(kMiB + i * 512 * 1024);
  }
  const LargeBlockStats kept = large_block_stats();
  EXPECT_GE(kept.kept_blocks, 1u);
  EXPECT_LE(kept.kept_bytes, 9 * kMiB);  // the largest still, rounded to its size
  // Two frames in flight at once are kept whole.
  give_back_large_blocks();
  { Block first(4 * kMiB), second(4 * kMiB); }
  EXPECT_EQ(large_block_stats().kept_bytes, 8 * kMiB);
}

TEST_F(LargeBlocks, OnlyBlocksKeptBeforeTheCutoffAreGivenBack) {
  { Block unused(2 * kMiB), used(4 * kMiB), later(8 * kMiB); }
  const SteadyTime cutoff = past_every_kept_block();
  {
    Block used(4 * kMiB), later(8 * kMiB);  // taken and handed back again
  }
  EXPECT_EQ(give_back_large_blocks_kept_before(cutoff), 1u);
  LargeBlockStats kept = large_block_stats();
  EXPECT_EQ(kept.kept_blocks, 2u);
  EXPECT_EQ(kept.kept_bytes, 12 * kMiB);
  EXPECT_EQ(give_back_large_blocks_kept_before(cutoff), 0u);
  EXPECT_EQ(give_back_large_blocks_kept_before(past_every_kept_block()), 2u);
  EXPECT_EQ(large_block_stats().kept_blocks, 0u);
}

TEST_F(LargeBlocks, TheTrimmerKeepsARunningStreamsBlocksAndGivesBackIdleOnes) {
  // The real trim and list; only the clock is the test's.
  HeapTrimCheck check({.period = 1s, .growth = std::size_t{1} << 40});
  { Block photo(2 * kMiB); }  // a still nobody posts again
  const void* frame_block = nullptr;
  for (int frame = 0; frame < 4; ++frame) {
    // Each look comes a period after the previous frame's block went back.
    const SteadyTime look = past_every_kept_block() + 1s;
    {
      Block pixels(4 * kMiB);
      if (frame == 0) frame_block = pixels.data();
      // The same mapping every frame: the looks (one of them trimming, as
      // the still's block went idle) never took it away.
      EXPECT_EQ(static_cast<const void*>(pixels.data()), frame_block) << "frame " << frame;
    }
    check.check(look);
    const LargeBlockStats kept = large_block_stats();
    EXPECT_EQ(kept.kept_blocks, 1u) << "frame " << frame;
    EXPECT_EQ(kept.kept_bytes, 4 * kMiB) << "frame " << frame;
  }
  // The stream stops: its block goes back too.
  check.check(past_every_kept_block() + 1s);
  EXPECT_EQ(large_block_stats().kept_blocks, 0u);
}

TEST_F(LargeBlocks, TheTrimmerGivesBackWhatNoOneTookAgain) {
  { Block unused(2 * kMiB); }
  ASSERT_EQ(large_block_stats().kept_blocks, 1u);
  HeapTrimmer trimmer({.period = 1ms, .growth = std::size_t{1} << 40});
  EXPECT_TRUE(eventually([] { return large_block_stats().kept_blocks == 0; }));
}

TEST_F(LargeBlocks, GivingBackLowersTheResidentSize) {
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

// A source serves the blocks of its one size a thread takes in its scope, and
// has them back wherever they are freed; other sizes, other threads and a
// source with none free go to the list as before.
TEST(LargeBlockSources, ServeTheirSizeInTheirScopeAndHaveTheirBlocksBack) {
  struct TwoBlocks final : BlockSource {
    alignas(4096) std::uint8_t memory[2][kMiB];
    bool used[2] = {false, false};
    int given = 0;
    void* take(std::size_t) noexcept override {
      for (int i = 0; i < 2; ++i)
        if (!used[i]) {
          used[i] = true;
          return memory[i];
        }
      return nullptr;
    }
    bool give_back(void* block) noexcept override {
      for (int i = 0; i < 2; ++i)
        if (block == memory[i]) {
          used[i] = false;
          ++given;
          return true;
        }
      return false;
    }
  };
  static TwoBlocks source;  // outlives every block it gives
  ASSERT_TRUE(register_block_source(source));
  ASSERT_TRUE(register_block_source(source));  // once is enough
  auto ours = [](const Block& b) {
    const void* p = b.data();
    return p == source.memory[0] || p == source.memory[1];
  };
  {
    ScopedBlockSource scope(source, kMiB);
    Block first(kMiB), second(kMiB), third(kMiB), other_size(2 * kMiB);
    EXPECT_TRUE(ours(first) && ours(second));
    EXPECT_FALSE(ours(third));
    EXPECT_FALSE(ours(other_size));
    std::thread([&] {
      Block elsewhere(kMiB);
      EXPECT_FALSE(ours(elsewhere));
    }).join();
  }
  EXPECT_EQ(source.given, 2);
  EXPECT_FALSE(source.used[0] || source.used[1]);
  Block after(kMiB);
  EXPECT_FALSE(ours(after));
}

// Under the sanitizer a freed block goes back to its heap, which reports a
// read after the free instead of a list handing the block out again.
TEST(LargeBlocksSanitized, AReadAfterTheFreeIsReported) {
  if (!kSanitizedHeap) GTEST_SKIP() << "only the sanitizer sees the read";
  EXPECT_DEATH(
      {
        LargeBlockAllocator<std::uint8_t> allocator;
        std::uint8_t* block = allocator.allocate(kMiB);
        block[0] = 1;
        allocator.deallocate(block, kMiB);
        Block next(kMiB);  // the size a list would hand this block out for
        std::printf("%d\n", *static_cast<volatile std::uint8_t*>(block));
      },
      "use-after-free");
}

}  // namespace
}  // namespace sorvik
