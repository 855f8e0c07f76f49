#include "linux/depthwise_conv.hpp"

#include <pthreadpool.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include "linux/x86_vectors.hpp"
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
  const float* zeros;  // channels values
  float lo, hi;
};

#ifdef KAVRANO_DEPTHWISE_AVX2
// Output pixels per strip, at most: W accumulators, the K weights of one
// window row and the input being read take 14 of the 16 vector registers at
// W = 8 and K = 5, so nothing spills; eight chains of sums keep both FMA
// units busy through most of their latency. Wider strips, or each FMA
// reading its input from memory, measured slower.
constexpr std::size_t kMaxStrip = 8;

// W output pixels from column ox on, eight channels at a time. Each input of
// a window row is loaded once and added into every sum its column reaches,
// with that row's K weights held in registers. At an edge (`Edge`), columns
// outside the row are read from zeros: a test of each column in the loop
// cost more registers than the strip has, and several times the time.
template <std::size_t K, std::size_t S, std::size_t W, bool Edge>
X86_TARGET("avx2,fma")
void strip(const Row& r, const float* const* rows, std::size_t ky_lo, std::size_t ky_hi,
           std::size_t ox) {
  constexpr std::size_t kInputs = (W - 1) * S + K;
  const std::size_t channels = r.g.channels;
  const std::ptrdiff_t ix0 =
      static_cast<std::ptrdiff_t>(ox * S) - static_cast<std::ptrdiff_t>(r.g.pad_left);
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(channels);
  // At an edge, each window row's columns, those outside it the zeros.
  [[maybe_unused]] const float* column[Edge ? K : 1][Edge ? kInputs : 1];
  if constexpr (Edge)
    for (std::size_t ky = ky_lo; ky < ky_hi; ++ky)
      for (std::size_t i = 0; i < kInputs; ++i) {
        const std::ptrdiff_t ix = ix0 + static_cast<std::ptrdiff_t>(i);
        column[ky][i] =
            ix >= 0 && ix < static_cast<std::ptrdiff_t>(r.g.in_w) ? rows[ky] + ix * step : r.zeros;
      }
  const float lo_value = r.lo, hi_value = r.hi;
  const float* const weights = r.w;
  float* const out = r.out + ox * channels;
  for (std::size_t c = 0; c < channels; c += 8) {
    X86_T(m256) acc[W];
    const X86_T(m256) b = X86(mm256_loadu_ps)(r.bias + c);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < W; ++j) acc[j] = b;
    for (std::size_t ky = ky_lo; ky < ky_hi; ++ky) {
      // One pointer walked along the row: an offset held for each column
      // took more registers than there are.
      [[maybe_unused]] const float* x = rows[ky] + ix0 * step + c;
      const float* w = weights + ky * K * channels + c;
      X86_T(m256) wk[K];
#pragma GCC unroll 5
      for (std::size_t kx = 0; kx < K; ++kx) wk[kx] = X86(mm256_loadu_ps)(w + kx * channels);
#pragma GCC unroll 32
      for (std::size_t i = 0; i < kInputs; ++i) {
        X86_T(m256) v;
        if constexpr (Edge) {
          v = X86(mm256_loadu_ps)(column[ky][i] + c);
        } else {
          v = X86(mm256_loadu_ps)(x);
          x += step;
        }
#pragma GCC unroll 5
        for (std::size_t kx = 0; kx < K; ++kx)
          if (i >= kx && (i - kx) % S == 0 && (i - kx) / S < W)
            acc[(i - kx) / S] = X86(mm256_fmadd_ps)(v, wk[kx], acc[(i - kx) / S]);
      }
    }
    const X86_T(m256) lo = X86(mm256_set1_ps)(lo_value), hi = X86(mm256_set1_ps)(hi_value);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < W; ++j) {
      const X86_T(m256) y = X86(mm256_min_ps)(X86(mm256_max_ps)(acc[j], lo), hi);
      X86(mm256_storeu_ps)(out + j * channels + c, y);
    }
  }
}

using StripFn = void (*)(const Row&, const float* const*, std::size_t, std::size_t, std::size_t);

template <std::size_t K, std::size_t S, bool Edge, std::size_t... W>
constexpr std::array<StripFn, sizeof...(W)> strips_of(std::index_sequence<W...>) {
  return {strip<K, S, W + 1, Edge>...};
}
// Indexed by width - 1.
template <std::size_t K, std::size_t S, bool Edge>
constexpr std::array<StripFn, kMaxStrip> kStrips =
    strips_of<K, S, Edge>(std::make_index_sequence<kMaxStrip>{});

template <std::size_t K, std::size_t S>
X86_TARGET("avx2,fma")
void output_row(const Row& r, std::size_t oy) {
  const DepthwiseGeometry& g = r.g;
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
  // Strips of as even widths as kMaxStrip allows: a row of 14 runs as two
  // of 7, not as 8 and a 6 whose sums fill only three quarters of the lanes.
  const std::size_t strips = (g.out_w + kMaxStrip - 1) / kMaxStrip;
  const std::size_t narrow = g.out_w / strips, wide = g.out_w % strips;
  std::size_t ox = 0;
  for (std::size_t k = 0; k < strips; ++k) {
    const std::size_t width = narrow + (k < wide ? 1 : 0);
    // Inside the row: columns ox * S - pad_left to (ox + width - 1) * S - pad_left + K - 1.
    const bool inside = ox * S >= g.pad_left && (ox + width - 1) * S + K <= g.in_w + g.pad_left;
    (inside ? kStrips<K, S, false> : kStrips<K, S, true>)[width - 1](r, rows, ky_lo, ky_hi, ox);
    ox += width;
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
  // The AVX2 code beside the AVX-512 1x1 too: every CPU with AVX-512 runs
  // it, there it beats XNNPACK's AVX-512 one, and with it the AVX-512 choice
  // gives the same outputs as the AVX2 one, as their 1x1 kernels do.
  const bool beside = kernel == VectorKernel::avx2 || kernel == VectorKernel::avx512;
  return beside && cpu_runs(VectorKernel::avx2) && (g.kernel == 3 || g.kernel == 5) &&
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
  zeros_.assign(g.channels, 0.0f);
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
                conv.zeros_.data(),
                conv.min_,
                conv.max_};
#ifdef KAVRANO_DEPTHWISE_AVX2
  row_fn(g)(row, call.first + index);
#else
  (void)row;  // never taken: no CPU here runs this kernel
#endif
}

}  // namespace kavrano_vision::linux_backend
