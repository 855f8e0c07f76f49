#include "linux/depthwise_conv.hpp"

#include <pthreadpool.h>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVRANO_DEPTHWISE_AVX2 1
#endif

namespace kavrano_vision::linux_backend {

struct DepthwiseConv::Call {
  const DepthwiseConv* conv;
  const float* in;
  float* out;
  std::size_t first;     // the first output row
  std::size_t in_first;  // the input row `in` starts at, without a ring
  std::size_t ring;      // input row r at r % ring of `in`, or 0
};

namespace {

// One output row's call.
struct Row {
  const DepthwiseGeometry& g;
  const float* in;  // input row `in_first` and those after it, or a ring of `ring` rows
  std::size_t in_first;
  std::size_t ring;
  float* out;
  const float* w;
  const float* bias;
  float lo, hi;
};

#ifdef KAVRANO_DEPTHWISE_AVX2
alignas(32) constexpr float kZeros[8] = {};

// `count` (1..W) output pixels, eight channels at a time: the (W - 1) * S + K
// inputs of each input row loaded once, each weight once. At an edge,
// columns outside the row read as zeros.
template <std::size_t K, std::size_t S, std::size_t W, bool Edge>
__attribute__((target("avx2,fma"))) void strip(const Row& r, const float* const* rows,
                                               std::size_t ky_lo, std::size_t ky_hi, std::size_t ox,
                                               std::size_t count) {
  constexpr std::size_t kInputs = (W - 1) * S + K;
  const std::size_t channels = r.g.channels;
  [[maybe_unused]] const std::size_t in_w = r.g.in_w;
  const std::ptrdiff_t ix0 =
      static_cast<std::ptrdiff_t>(ox * S) - static_cast<std::ptrdiff_t>(r.g.pad_left);
  // Held apart from the stores, which could otherwise alias them.
  const __m256 lo = _mm256_set1_ps(r.lo), hi = _mm256_set1_ps(r.hi);
  const float* const weights = r.w;
  float* const out = r.out + ox * channels;
  for (std::size_t c = 0; c < channels; c += 8) {
    __m256 acc[W];
    const __m256 b = _mm256_loadu_ps(r.bias + c);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < W; ++j) acc[j] = b;
    for (std::size_t ky = ky_lo; ky < ky_hi; ++ky) {
      const float* x = rows[ky] + c;
      __m256 v[kInputs];
#pragma GCC unroll 16
      for (std::size_t i = 0; i < kInputs; ++i) {
        const std::ptrdiff_t ix = ix0 + static_cast<std::ptrdiff_t>(i);
        // A column outside reads eight zeros: a select, not a branch.
        const bool inside = !Edge || (ix >= 0 && ix < static_cast<std::ptrdiff_t>(in_w));
        v[i] = _mm256_loadu_ps(inside ? x + static_cast<std::size_t>(ix) * channels : kZeros);
      }
      const float* w = weights + ky * K * channels + c;
#pragma GCC unroll 5
      for (std::size_t kx = 0; kx < K; ++kx) {
        const __m256 wk = _mm256_loadu_ps(w + kx * channels);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < W; ++j) acc[j] = _mm256_fmadd_ps(v[j * S + kx], wk, acc[j]);
      }
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < W; ++j)
      if (!Edge || j < count)
        _mm256_storeu_ps(out + j * channels + c, _mm256_min_ps(_mm256_max_ps(acc[j], lo), hi));
  }
}

// Eight sums at stride 1, six at stride 2: enough independent chains to keep
// both FMA units busy through their latency; inputs past the registers are
// read again from L1.
template <std::size_t S>
constexpr std::size_t kStrip = S == 1 ? 8 : 6;

template <std::size_t K, std::size_t S>
__attribute__((target("avx2,fma"))) void output_row(const Row& r, std::size_t oy) {
  const DepthwiseGeometry& g = r.g;
  constexpr std::size_t W = kStrip<S>;
  const std::ptrdiff_t iy0 =
      static_cast<std::ptrdiff_t>(oy * S) - static_cast<std::ptrdiff_t>(g.pad_top);
  const std::size_t ky_lo = iy0 < 0 ? static_cast<std::size_t>(-iy0) : 0;
  const std::ptrdiff_t rows_left = static_cast<std::ptrdiff_t>(g.in_h) - iy0;
  const std::size_t ky_hi = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(rows_left, 0, K));
  // The window's input rows, found once for the whole output row.
  const float* rows[K] = {};
  for (std::size_t ky = ky_lo; ky < ky_hi; ++ky) {
    const std::size_t iy = static_cast<std::size_t>(iy0 + static_cast<std::ptrdiff_t>(ky));
    rows[ky] = r.in + (r.ring ? iy % r.ring : iy - r.in_first) * g.in_w * g.channels;
  }
  for (std::size_t ox = 0; ox < g.out_w; ox += W) {
    const std::size_t count = std::min(W, g.out_w - ox);
    // Inside the row: from column ox * S - pad_left to (ox + W - 1) * S - pad_left + K - 1.
    if (count == W && ox * S >= g.pad_left && (ox + W - 1) * S + K <= g.in_w + g.pad_left)
      strip<K, S, W, false>(r, rows, ky_lo, ky_hi, ox, count);
    else
      strip<K, S, W, true>(r, rows, ky_lo, ky_hi, ox, count);
  }
}

using RowFn = void (*)(const Row&, std::size_t);

RowFn row_fn(const DepthwiseGeometry& g) {
  if (g.kernel == 3) return g.stride == 1 ? output_row<3, 1> : output_row<3, 2>;
  return g.stride == 1 ? output_row<5, 1> : output_row<5, 2>;
}
#endif

}  // namespace

bool DepthwiseConv::takes(const DepthwiseGeometry& g, VectorKernel kernel) {
  return kernel == VectorKernel::avx2 && cpu_runs(kernel) && (g.kernel == 3 || g.kernel == 5) &&
         (g.stride == 1 || g.stride == 2) && g.channels > 0 && g.channels % 8 == 0 &&
         g.pad_top < g.kernel && g.pad_left < g.kernel && g.out_h > 0 && g.out_w > 0;
}

DepthwiseConv::DepthwiseConv(const DepthwiseGeometry& g, std::span<const float> filter,
                             std::span<const float> bias, float min, float max)
    : g_(g),
      min_(min),
      max_(max),
      weights_(filter.begin(), filter.end()),
      bias_(bias.begin(), bias.end()) {
  bias_.resize(g.channels, 0.0f);
}

void DepthwiseConv::run(const float* in, float* out, pthreadpool* pool, bool yield_workers) const {
  run_rows(in, 0, 0, out, 0, g_.out_h, pool, yield_workers);
}

std::size_t DepthwiseConv::first_input_row(std::size_t out_row) const {
  const std::size_t at = out_row * g_.stride;
  return std::min(at > g_.pad_top ? at - g_.pad_top : 0, g_.in_h);
}

std::size_t DepthwiseConv::input_rows_for(std::size_t out_rows) const {
  if (out_rows == 0) return 0;
  const std::size_t end = (out_rows - 1) * g_.stride + g_.kernel;
  return std::min(end > g_.pad_top ? end - g_.pad_top : 0, g_.in_h);
}

void DepthwiseConv::run_rows([[maybe_unused]] const float* in,
                             [[maybe_unused]] std::size_t in_first,
                             [[maybe_unused]] std::size_t ring, [[maybe_unused]] float* out,
                             [[maybe_unused]] std::size_t first, [[maybe_unused]] std::size_t count,
                             [[maybe_unused]] pthreadpool* pool,
                             [[maybe_unused]] bool yield_workers) const {
#ifdef KAVRANO_DEPTHWISE_AVX2
  Call call{this, in, out, first, in_first, ring};
  // Denormals flushed, as XNNPACK runs its own operators.
  const std::uint32_t flags =
      PTHREADPOOL_FLAG_DISABLE_DENORMALS | (yield_workers ? PTHREADPOOL_FLAG_YIELD_WORKERS : 0u);
  pthreadpool_parallelize_1d(pool, &DepthwiseConv::run_row, &call, count, flags);
#endif
}

void DepthwiseConv::run_row(void* context, std::size_t index) {
  const Call& call = *static_cast<const Call*>(context);
  const DepthwiseConv& conv = *call.conv;
  const DepthwiseGeometry& g = conv.g_;
  const Row row{g,
                call.in,
                call.in_first,
                call.ring,
                call.out + index * g.out_w * g.channels,
                conv.weights_.data(),
                conv.bias_.data(),
                conv.min_,
                conv.max_};
#ifdef KAVRANO_DEPTHWISE_AVX2
  row_fn(g)(row, call.first + index);
#else
  (void)row;  // never taken: no CPU here runs this kernel
#endif
}

}  // namespace kavrano_vision::linux_backend
