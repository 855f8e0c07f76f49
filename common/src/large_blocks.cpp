#include "sorvik_common/large_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#define SORVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVIK_ASAN 1
#endif
#endif
#if defined(SORVIK_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace sorvik {
namespace {

// Enough for the blocks of two streams' frames in flight at full HD (pixels
// in two forms, the detector's three planes) with room for a size change.
constexpr std::size_t kMaxKeptBlocks = 32;
constexpr std::size_t kMaxKeptBytes = std::size_t{96} << 20;
// A larger block is rare (a photo, not a frame): it is not kept.
constexpr std::size_t kMaxKeptBlock = kMaxKeptBytes / 4;
constexpr std::size_t kPage = 4096;

// Sizes rounded up to eight steps per power of two, so one frame size's
// blocks (and a detector plane a border larger) share a size and at most an
// eighth of a block goes unused.
std::size_t size_class(std::size_t bytes) {
  const std::size_t step = std::max(std::bit_floor(bytes) / 8, kPage);
  return (bytes + step - 1) / step * step;
}

// The system's pages; under the address sanitizer its own heap, whose
// checks (leaks, overruns past a block) do not see mapped memory.
void* map_block(std::size_t bytes) {
#if defined(SORVIK_ASAN)
  return std::aligned_alloc(kPage, bytes);
#else
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
#endif
}

// A kept block is unreadable until taken again, and so is the rounding
// slack past what its taker asked for.
void poison(void* block, std::size_t bytes) noexcept {
#if defined(SORVIK_ASAN)
  ASAN_POISON_MEMORY_REGION(block, bytes);
#else
  (void)block, (void)bytes;
#endif
}
void unpoison(void* block, std::size_t bytes) noexcept {
#if defined(SORVIK_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
  (void)block, (void)bytes;
#endif
}

void unmap_block(void* block, std::size_t bytes) noexcept {
#if defined(SORVIK_ASAN)
  unpoison(block, bytes);
  std::free(block);
#else
  ::munmap(block, bytes);
#endif
}

struct Kept {
  void* block = nullptr;
  std::size_t bytes = 0;
  std::uint64_t round = 0;  // the idle round in which it was handed back
};
using KeptList = std::array<Kept, kMaxKeptBlocks>;

// Oldest first. The lock covers a few moves in this list, never a mapping.
struct Pool {
  std::mutex mutex;
  KeptList kept{};
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::uint64_t round = 0;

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
  for (std::size_t i = 0; i < n; ++i) unmap_block(out[i].block, out[i].bytes);
}

}  // namespace

void* take_large_block(std::size_t bytes) {
  const std::size_t size = size_class(bytes);
  void* block = nullptr;
  {
    std::lock_guard lock(pool.mutex);
    // The newest of its size: the likeliest still in the caches.
    for (std::size_t i = pool.count; i-- > 0;)
      if (pool.kept[i].bytes == size) {
        block = pool.remove_at(i).block;
        break;
      }
  }
  if (!block && !(block = map_block(size))) throw std::bad_alloc();
  unpoison(block, bytes);
  poison(static_cast<std::uint8_t*>(block) + bytes, size - bytes);
  return block;
}

void return_large_block(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  const std::size_t size = size_class(bytes);
  if (size > kMaxKeptBlock) {
    unmap_block(block, size);
    return;
  }
  poison(block, size);
  KeptList out;
  std::size_t evicted = 0;
  {
    std::lock_guard lock(pool.mutex);
    while (pool.count == kMaxKeptBlocks || pool.bytes + size > kMaxKeptBytes)
      out[evicted++] = pool.remove_at(0);
    pool.kept[pool.count++] = {block, size, pool.round};
    pool.bytes += size;
  }
  unmap_all(out, evicted);
}

void give_back_large_blocks() noexcept {
  KeptList out;
  std::size_t evicted = 0;
  {
    std::lock_guard lock(pool.mutex);
    while (pool.count > 0) out[evicted++] = pool.remove_at(pool.count - 1);
  }
  unmap_all(out, evicted);
}

std::size_t give_back_idle_large_blocks() noexcept {
  KeptList out;
  std::size_t evicted = 0;
  {
    std::lock_guard lock(pool.mutex);
    const std::uint64_t now = ++pool.round;
    for (std::size_t i = pool.count; i-- > 0;)
      if (pool.kept[i].round + 1 < now) out[evicted++] = pool.remove_at(i);
  }
  unmap_all(out, evicted);
  return evicted;
}

LargeBlockStats large_block_stats() noexcept {
  std::lock_guard lock(pool.mutex);
  return {.kept_blocks = pool.count, .kept_bytes = pool.bytes};
}

}  // namespace sorvik
