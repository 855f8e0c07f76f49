#pragma once
// The x86 vector names a kernel source is written with: X86(mm256_add_ps),
// X86_T(m256), X86_HINT(T1), X86_TARGET("avx2"), X86_CPU_HAS("avx2"). The
// helper gets the compiler's own intrinsics, token for token. A test build
// that defines KAVRANO_X86_SIMDE gets SIMDe's portable forms of the same
// instructions instead, so that the same source runs on any x86-64 CPU.

#ifdef KAVRANO_X86_SIMDE
#include <simde/x86/avx512.h>
#include <simde/x86/f16c.h>
#include <simde/x86/fma.h>

#define X86(name) simde_##name
#define X86_T(name) simde__##name
#define X86_HINT(name) SIMDE_MM_HINT_##name
#define X86_TARGET(features)
#define X86_CPU_HAS(feature) true

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// SIMDe's aligned forms take any address, where the instructions fault; and
// its masked store differs by release (none in Debian's 0.7.4~rc2, one that
// zeroes the masked-off lanes in 0.8.0 to 0.8.2). These stand in for them,
// under names of this build's own, so that a case fails where the CPU would.
namespace kavrano_x86_simde {

template <std::size_t Bytes>
void check_aligned(const void* at, const char* form) {
  if (reinterpret_cast<std::uintptr_t>(at) % Bytes == 0) return;
  std::fprintf(stderr, "%s at %p, off a %zu-byte boundary: the CPU faults on it\n", form, at,
               Bytes);
  std::abort();
}

inline simde__m128i mm_load_si128(const simde__m128i* from) {
  check_aligned<16>(from, "_mm_load_si128");
  return simde_mm_load_si128(from);
}
inline simde__m256 mm256_load_ps(const float* from) {
  check_aligned<32>(from, "_mm256_load_ps");
  return simde_mm256_load_ps(from);
}
inline void mm256_store_ps(float* to, simde__m256 v) {
  check_aligned<32>(to, "_mm256_store_ps");
  simde_mm256_store_ps(to, v);
}
inline simde__m512 mm512_load_ps(const void* from) {
  check_aligned<64>(from, "_mm512_load_ps");
  return simde_mm512_load_ps(from);
}
inline void mm512_store_ps(void* to, simde__m512 v) {
  check_aligned<64>(to, "_mm512_store_ps");
  simde_mm512_store_ps(to, v);
}
// The lanes whose bit is set, and no others: the CPU touches no other.
inline void mm512_mask_storeu_ps(void* to, simde__mmask16 mask, simde__m512 v) {
  float lanes[16];
  simde_mm512_storeu_ps(lanes, v);
  for (int i = 0; i < 16; ++i)
    if (mask >> i & 1) static_cast<float*>(to)[i] = lanes[i];
}

// Sixteen halves widened, those whose bit is clear zeroed: Debian's release
// has no 512-bit form.
inline simde__m512 mm512_maskz_cvtph_ps(simde__mmask16 mask, simde__m256i halves) {
  simde__m128i part[2];
  simde_mm256_storeu_si256(reinterpret_cast<simde__m256i*>(part), halves);
  float lanes[16];
  simde_mm256_storeu_ps(lanes, simde_mm256_cvtph_ps(part[0]));
  simde_mm256_storeu_ps(lanes + 8, simde_mm256_cvtph_ps(part[1]));
  for (int i = 0; i < 16; ++i)
    if (!(mask >> i & 1)) lanes[i] = 0.0f;
  return simde_mm512_loadu_ps(lanes);
}

}  // namespace kavrano_x86_simde

// X86(name) gives SIMDe's name, and these send it on to the stand-ins.
#define simde_mm_load_si128 kavrano_x86_simde::mm_load_si128
#define simde_mm256_load_ps kavrano_x86_simde::mm256_load_ps
#define simde_mm256_store_ps kavrano_x86_simde::mm256_store_ps
#define simde_mm512_load_ps kavrano_x86_simde::mm512_load_ps
#define simde_mm512_store_ps kavrano_x86_simde::mm512_store_ps
#define simde_mm512_mask_storeu_ps kavrano_x86_simde::mm512_mask_storeu_ps
#define simde_mm512_maskz_cvtph_ps kavrano_x86_simde::mm512_maskz_cvtph_ps

#else
#include <immintrin.h>

#define X86(name) _##name
#define X86_T(name) __##name
#define X86_HINT(name) _MM_HINT_##name
#define X86_TARGET(features) __attribute__((target(features)))
#define X86_CPU_HAS(feature) __builtin_cpu_supports(feature)
#endif
