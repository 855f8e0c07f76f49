#pragma once
// SORVIK_ASAN is defined under the address sanitizer, whichever compiler;
// memory a program keeps for itself (a pool's free blocks) is then poisoned,
// so that a read after its free is reported as the heap's would be.

#include <cstddef>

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

inline void poison_memory([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) {
#if defined(SORVIK_ASAN)
  ASAN_POISON_MEMORY_REGION(block, bytes);
#endif
}

inline void unpoison_memory([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) {
#if defined(SORVIK_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
}

}  // namespace sorvik
