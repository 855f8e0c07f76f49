#include "linux/pointwise_conv.hpp"

#include <immintrin.h>
#include <pthreadpool.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kavrano_vision::linux_backend {

namespace {

constexpr std::size_t kPanel = 16;  // output channels per packed panel
constexpr std::size_t kRows = 6;    // rows per kernel call
// A thread's share: enough rows that a panel read from cache serves many.
constexpr std::size_t kTileRows = kRows * 8;
constexpr std::size_t kTilePanels = 4;

float* aligned_floats(std::size_t count) {
  void* p = std::aligned_alloc(64, (count * sizeof(float) + 63) / 64 * 64);
  if (!p) throw std::bad_alloc();
  return static_cast<float*>(p);
}

void free_floats(float* p) {
  std::free(p);
}

// `rows` (1..kRows) rows of `k` inputs against one packed panel, into
// `cols` (1..16) outputs each.
using PanelKernel = void (*)(std::size_t rows, std::size_t k, const float* in,
                             std::size_t in_stride, const float* panel, float* out,
                             std::size_t out_stride, std::size_t cols, float min, float max);

void panel_portable(std::size_t rows, std::size_t k, const float* in, std::size_t in_stride,
                    const float* panel, float* out, std::size_t out_stride, std::size_t cols,
                    float min, float max) {
  for (std::size_t r = 0; r < rows; ++r) {
    float acc[kPanel];
    std::memcpy(acc, panel, sizeof acc);
    const float* x = in + r * in_stride;
    const float* w = panel + kPanel;
    for (std::size_t i = 0; i < k; ++i, w += kPanel)
      for (std::size_t c = 0; c < kPanel; ++c) acc[c] += x[i] * w[c];
    // As the vector kernel's max then min: a NaN sum gives `min`.
    for (std::size_t c = 0; c < cols; ++c) {
      const float low = acc[c] > min ? acc[c] : min;
      out[r * out_stride + c] = low < max ? low : max;
    }
  }
}

// Twelve accumulators, two weight vectors and one broadcast input: fifteen
// of the sixteen vector registers, none spilled. Rows past `rows` repeat
// the last one, and their stores land on its own.
__attribute__((target("avx2,fma"))) void panel_avx2(std::size_t rows, std::size_t k,
                                                    const float* in, std::size_t in_stride,
                                                    const float* panel, float* out,
                                                    std::size_t out_stride, std::size_t cols,
                                                    float min, float max) {
  const float* x0 = in;
  const float* x1 = rows > 1 ? x0 + in_stride : x0;
  const float* x2 = rows > 2 ? x1 + in_stride : x1;
  const float* x3 = rows > 3 ? x2 + in_stride : x2;
  const float* x4 = rows > 4 ? x3 + in_stride : x3;
  const float* x5 = rows > 5 ? x4 + in_stride : x4;
  __m256 a00 = _mm256_load_ps(panel), a01 = _mm256_load_ps(panel + 8);
  __m256 a10 = a00, a11 = a01, a20 = a00, a21 = a01, a30 = a00, a31 = a01, a40 = a00, a41 = a01,
         a50 = a00, a51 = a01;
  const float* w = panel + kPanel;
  for (std::size_t i = 0; i < k; ++i, w += kPanel) {
    const __m256 w0 = _mm256_load_ps(w), w1 = _mm256_load_ps(w + 8);
    __m256 v = _mm256_broadcast_ss(x0 + i);
    a00 = _mm256_fmadd_ps(v, w0, a00);
    a01 = _mm256_fmadd_ps(v, w1, a01);
    v = _mm256_broadcast_ss(x1 + i);
    a10 = _mm256_fmadd_ps(v, w0, a10);
    a11 = _mm256_fmadd_ps(v, w1, a11);
    v = _mm256_broadcast_ss(x2 + i);
    a20 = _mm256_fmadd_ps(v, w0, a20);
    a21 = _mm256_fmadd_ps(v, w1, a21);
    v = _mm256_broadcast_ss(x3 + i);
    a30 = _mm256_fmadd_ps(v, w0, a30);
    a31 = _mm256_fmadd_ps(v, w1, a31);
    v = _mm256_broadcast_ss(x4 + i);
    a40 = _mm256_fmadd_ps(v, w0, a40);
    a41 = _mm256_fmadd_ps(v, w1, a41);
    v = _mm256_broadcast_ss(x5 + i);
    a50 = _mm256_fmadd_ps(v, w0, a50);
    a51 = _mm256_fmadd_ps(v, w1, a51);
  }
  const __m256 lo = _mm256_set1_ps(min), hi = _mm256_set1_ps(max);
  const __m256 row[kRows][2] = {{a00, a01}, {a10, a11}, {a20, a21},
                                {a30, a31}, {a40, a41}, {a50, a51}};
  for (std::size_t r = 0; r < rows; ++r) {
    const __m256 y0 = _mm256_min_ps(_mm256_max_ps(row[r][0], lo), hi);
    const __m256 y1 = _mm256_min_ps(_mm256_max_ps(row[r][1], lo), hi);
    float* y = out + r * out_stride;
    if (cols == kPanel) {
      _mm256_storeu_ps(y, y0);
      _mm256_storeu_ps(y + 8, y1);
    } else {
      alignas(32) float part[kPanel];
      _mm256_store_ps(part, y0);
      _mm256_store_ps(part + 8, y1);
      std::memcpy(y, part, cols * sizeof(float));
    }
  }
}

bool avx2_fma_present() {
  static const bool present = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return present;
}

}  // namespace

struct PointwiseConv::Call {
  const PointwiseConv* conv;
  const float* in;
  float* out;
  std::size_t rows;
};

PointwiseConv::PointwiseConv(std::size_t in_channels, std::size_t out_channels,
                             std::span<const float> filter, std::span<const float> bias, float min,
                             float max, Kernel kernel)
    : in_(in_channels),
      out_(out_channels),
      min_(min),
      max_(max),
      simd_(kernel == Kernel::best && avx2_fma_present()),
      packed_(nullptr, free_floats) {
  const std::size_t panels = (out_ + kPanel - 1) / kPanel;
  const std::size_t per_panel = kPanel * (in_ + 1);
  packed_.reset(aligned_floats(panels * per_panel));
  std::fill_n(packed_.get(), panels * per_panel, 0.0f);
  for (std::size_t o = 0; o < out_; ++o) {
    float* panel = packed_.get() + (o / kPanel) * per_panel;
    const std::size_t c = o % kPanel;
    if (!bias.empty()) panel[c] = bias[o];
    for (std::size_t i = 0; i < in_; ++i) panel[kPanel * (i + 1) + c] = filter[o * in_ + i];
  }
}

PointwiseConv::~PointwiseConv() = default;

void PointwiseConv::run_tile(void* context, std::size_t row, std::size_t col, std::size_t rows,
                             std::size_t cols) {
  const Call& call = *static_cast<const Call*>(context);
  const PointwiseConv& conv = *call.conv;
  const PanelKernel kernel = conv.simd_ ? panel_avx2 : panel_portable;
  const std::size_t per_panel = kPanel * (conv.in_ + 1);
  for (std::size_t c = col; c < col + cols; c += kPanel) {
    const float* panel = conv.packed_.get() + (c / kPanel) * per_panel;
    const std::size_t width = std::min(kPanel, conv.out_ - c);
    for (std::size_t r = row; r < row + rows; r += kRows)
      kernel(std::min(kRows, row + rows - r), conv.in_, call.in + r * conv.in_, conv.in_, panel,
             call.out + r * conv.out_ + c, conv.out_, width, conv.min_, conv.max_);
  }
}

void PointwiseConv::run(const float* in, float* out, std::size_t rows, pthreadpool* pool,
                        bool yield_workers) const {
  if (rows == 0 || out_ == 0) return;
  Call call{this, in, out, rows};
  // Denormals flushed, as XNNPACK runs its own operators.
  const std::uint32_t flags =
      PTHREADPOOL_FLAG_DISABLE_DENORMALS | (yield_workers ? PTHREADPOOL_FLAG_YIELD_WORKERS : 0u);
  pthreadpool_parallelize_2d_tile_2d(pool, &PointwiseConv::run_tile, &call, rows, out_, kTileRows,
                                     kPanel * kTilePanels, flags);
}

}  // namespace kavrano_vision::linux_backend
