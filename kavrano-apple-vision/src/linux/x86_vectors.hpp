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

#if SIMDE_VERSION < HEDLEY_VERSION_ENCODE(0, 8, 0)
// 0.7 has no masked store: the lanes whose bit is set, and no others.
inline void simde_mm512_mask_storeu_ps(void* to, simde__mmask16 mask, simde__m512 v) {
  float lanes[16];
  simde_mm512_storeu_ps(lanes, v);
  for (int i = 0; i < 16; ++i)
    if (mask >> i & 1) static_cast<float*>(to)[i] = lanes[i];
}
#endif

#else
#include <immintrin.h>

#define X86(name) _##name
#define X86_T(name) __##name
#define X86_HINT(name) _MM_HINT_##name
#define X86_TARGET(features) __attribute__((target(features)))
#define X86_CPU_HAS(feature) __builtin_cpu_supports(feature)
#endif
