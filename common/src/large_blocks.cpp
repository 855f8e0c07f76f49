#include "sorvik_common/large_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "sorvik_common/sanitizers.hpp"

namespace sorvik {
namespace {

constexpr std::size_t kPage = 4096;

#if defined(SORVIK_ASAN)
// The sanitizer's own heap: it sees every overrun past `bytes` and every
// use after a free, which a block waiting in a list would hide.
constexpr std::align_val_t kBlockAlignment{kPage};
#else
// Enough for the blocks of two streams' frames in flight at full HD (pixels
// in two forms, the detector's three planes) with room for a size change.
constexpr std::size_t kMaxKeptBlocks = 32;
constexpr std::size_t kMaxKeptBytes = std::size_t{96} << 20;
// A larger block is rare (a photo, not a frame): it is not kept.
constexpr std::size_t kMaxKeptBlock = kMaxKeptBytes / 4;

// Sizes rounded up to eight steps per power of two, so one frame size's
// blocks (and a detector plane a border larger) share a size and at most an
// eighth of a block goes unused.
std::size_t size_class(std::size_t bytes) {
  const std::size_t step = std::max(std::bit_floor(bytes) / 8, kPage);
  return (bytes + step - 1) / step * step;
}

void* map_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

struct Kept {
  void* block = nullptr;
  std::size_t bytes = 0;
  SteadyTime kept_at{};
};
using KeptList = std::array<Kept, kMaxKeptBlocks>;

// Oldest first. The lock covers a few moves in this list, never a mapping.
struct Pool {
  std::mutex mutex;
  KeptList kept{};
  std::size_t count = 0;
  std::size_t bytes = 0;
  // Taken and not yet handed back, now and at the most. The next frames
  // need no more than was in use at once, so the list keeps no more: a run
  // of sizes never asked for again (stills) leaves one frame's worth behind.
  std::size_t in_use = 0;
  std::size_t most_in_use = 0;

  Kept remove_at(std::size_t i) {
    const Kept out = kept[i];
    std::copy(kept.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              kept.begin() + static_cast<std::ptrdiff_t>(count),
              kept.begin() + static_cast<std::ptrdiff_t>(i));
    --count;
    bytes -= out.bytes;
    return out;
  }
};
// Still whole when static objects free their blocks at exit.
static_assert(std::is_trivially_destructible_v<Pool>);
constinit Pool pool;

void unmap_all(const KeptList& out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) ::munmap(out[i].block, out[i].bytes);
}
#endif

// The sources blocks may have come from, filled once and never emptied, so
// that a free reads them without a lock.
constexpr std::size_t kMaxBlockSources = 8;
std::array<std::atomic<BlockSource*>, kMaxBlockSources> block_sources{};
std::mutex block_sources_mutex;

thread_local BlockSource* scoped_source = nullptr;
thread_local std::size_t scoped_bytes = 0;

void* take_from_scoped_source(std::size_t bytes) noexcept {
  return scoped_source && bytes == scoped_bytes ? scoped_source->take(bytes) : nullptr;
}

bool give_back_to_source(void* block) noexcept {
  for (const auto& slot : block_sources) {
    BlockSource* source = slot.load(std::memory_order_acquire);
    if (!source) return false;
    if (source->give_back(block)) return true;
  }
  return false;
}

}  // namespace

bool register_block_source(BlockSource& source) noexcept {
  std::lock_guard lock(block_sources_mutex);
  for (auto& slot : block_sources) {
    if (slot.load() == &source) return true;
    if (!slot.load()) {
      slot.store(&source, std::memory_order_release);
      return true;
    }
  }
  return false;
}

ScopedBlockSource::ScopedBlockSource(BlockSource& source, std::size_t bytes) noexcept
    : previous_(scoped_source), previous_bytes_(scoped_bytes) {
  // A block of a source the frees cannot find would go to the list.
  if (!register_block_source(source)) return;
  scoped_source = &source;
  scoped_bytes = bytes;
}

ScopedBlockSource::~ScopedBlockSource() {
  scoped_source = previous_;
  scoped_bytes = previous_bytes_;
}

#if defined(SORVIK_ASAN)

void* take_large_block(std::size_t bytes) {
  if (void* block = take_from_scoped_source(bytes)) return block;
  return ::operator new(bytes, kBlockAlignment);
}

void return_large_block(void* block, std::size_t) noexcept {
  if (give_back_to_source(block)) return;
  ::operator delete(block, kBlockAlignment);
}

void give_back_large_blocks() noexcept {}

std::size_t give_back_large_blocks_kept_before(SteadyTime) noexcept {
  return 0;
}

LargeBlockStats large_block_stats() noexcept {
  return {};
}

#else

void* take_large_block(std::size_t bytes) {
  if (void* block = take_from_scoped_source(bytes)) return block;
  const std::size_t size = size_class(bytes);
  void* block = nullptr;
  {
    std::lock_guard lock(pool.mutex);
    pool.in_use += size;
    pool.most_in_use = std::max(pool.most_in_use, pool.in_use);
    // The newest of its size: the likeliest still in the caches.
    for (std::size_t i = pool.count; i-- > 0;)
      if (pool.kept[i].bytes == size) {
        block = pool.remove_at(i).block;
        break;
      }
  }
  if (!block && !(block = map_block(size))) {
    std::lock_guard lock(pool.mutex);
    pool.in_use -= size;
    throw std::bad_alloc();
  }
  return block;
}

void return_large_block(void* block, std::size_t bytes) noexcept {
  if (!block || give_back_to_source(block)) return;
  const std::size_t size = size_class(bytes);
  KeptList out;
  std::size_t evicted = 0;
  const bool keep = size <= kMaxKeptBlock;
  {
    std::lock_guard lock(pool.mutex);
    pool.in_use -= size;
    if (keep) {
      // Read under the lock, so the list stays in the order of these times.
      const SteadyTime now = std::chrono::steady_clock::now();
      const std::size_t most = std::min(kMaxKeptBytes, pool.most_in_use);
      while (pool.count > 0 && (pool.count == kMaxKeptBlocks || pool.bytes + size > most))
        out[evicted++] = pool.remove_at(0);
      pool.kept[pool.count++] = {block, size, now};
      pool.bytes += size;
    }
  }
  if (!keep) ::munmap(block, size);
  unmap_all(out, evicted);
}

void give_back_large_blocks() noexcept {
  KeptList out;
  std::size_t evicted = 0;
  {
    std::lock_guard lock(pool.mutex);
    while (pool.count > 0) out[evicted++] = pool.remove_at(pool.count - 1);
    // The list starts afresh, sized by what is taken from now on.
    pool.most_in_use = pool.in_use;
  }
  unmap_all(out, evicted);
}

std::size_t give_back_large_blocks_kept_before(SteadyTime cutoff) noexcept {
  KeptList out;
  std::size_t evicted = 0;
  {
    std::lock_guard lock(pool.mutex);
    // The list is in the order blocks were kept: the idle ones lead it.
    while (evicted < pool.count && pool.kept[evicted].kept_at < cutoff) ++evicted;
    std::copy_n(pool.kept.begin(), evicted, out.begin());
    for (std::size_t i = 0; i < evicted; ++i) pool.bytes -= out[i].bytes;
    // With nothing evicted the list stays where it is (a copy onto itself
    // would overlap its source).
    if (evicted > 0) {
      std::copy(pool.kept.begin() + static_cast<std::ptrdiff_t>(evicted),
                pool.kept.begin() + static_cast<std::ptrdiff_t>(pool.count), pool.kept.begin());
      pool.count -= evicted;
    }
  }
  unmap_all(out, evicted);
  return evicted;
}

LargeBlockStats large_block_stats() noexcept {
  std::lock_guard lock(pool.mutex);
  return {.kept_blocks = pool.count, .kept_bytes = pool.bytes};
}

#endif

}  // namespace sorvik
