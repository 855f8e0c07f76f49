#pragma once
// Large buffers (a frame's pixels, a detector's working planes) kept for the
// next frame instead of going back through malloc. Every camera frame needs
// the same few multi-megabyte blocks again: malloc serves them from arenas
// that keep what they freed, or from one shared lock when the arenas are
// few. Here a freed block waits, already mapped, in a small list by size;
// what the list cannot keep goes back to the system at once, and what it
// kept goes back once nothing has asked for it for a while. Under the
// address sanitizer nothing is kept: every block comes from the heap and
// goes back to it, so each use after a free is seen.

#include <cstddef>
#include <new>
#include <utility>

#include "sorvik_common/clock.hpp"

namespace sorvik {

// Blocks from this size on come from the list; smaller ones from malloc.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{256} << 10;

// `bytes` >= kLargeBlockBytes, page aligned; throws std::bad_alloc. A block
// is handed back with the same `bytes`.
void* take_large_block(std::size_t bytes);
void return_large_block(void* block, std::size_t bytes) noexcept;

// Unmaps every kept block.
void give_back_large_blocks() noexcept;
// Unmaps the blocks kept since before `cutoff` (no one took them since);
// a block a running stream hands back every frame stays. Returns how many.
std::size_t give_back_large_blocks_kept_before(SteadyTime cutoff) noexcept;

// Memory of its own that serves, within a ScopedBlockSource, the blocks of
// one size a thread takes (a frame's pixels that another process reads in
// place). A source must outlive every block it gave.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // A block of `bytes`, or null when none is free (the list serves it then).
  virtual void* take(std::size_t bytes) noexcept = 0;
  // Whether `block` is one of its own; if so it has it back.
  virtual bool give_back(void* block) noexcept = 0;
};

// Registers a source for the blocks it gave to come back to it (at most
// eight sources, never unregistered); false when there is no room.
bool register_block_source(BlockSource& source) noexcept;

// While it lives, blocks of exactly `bytes` this thread takes come from
// `source` when it has one free (and it is registered, or can be).
class ScopedBlockSource {
 public:
  ScopedBlockSource(BlockSource& source, std::size_t bytes) noexcept;
  ~ScopedBlockSource();
  ScopedBlockSource(const ScopedBlockSource&) = delete;
  ScopedBlockSource& operator=(const ScopedBlockSource&) = delete;

 private:
  BlockSource* previous_;
  std::size_t previous_bytes_;
};

struct LargeBlockStats {
  std::size_t kept_blocks = 0;
  std::size_t kept_bytes = 0;
};
LargeBlockStats large_block_stats() noexcept;

// A container allocator over the list for large sizes. Elements built
// without arguments are left unwritten: a decoder or detector writes every
// byte it reads, so clearing them first would be wasted work.
template <typename T>
struct LargeBlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBlockBytes) return static_cast<T*>(take_large_block(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBlockBytes)
      return_large_block(p, bytes);
    else
      ::operator delete(p, bytes);
  }

  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace sorvik
