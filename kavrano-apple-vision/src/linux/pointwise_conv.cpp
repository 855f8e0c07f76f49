#include "linux/pointwise_conv.hpp"

#include <pthreadpool.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include "linux/x86_vectors.hpp"
#define KAVRANO_POINTWISE_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define KAVRANO_POINTWISE_NEON 1
#endif

namespace kavrano_vision::linux_backend {

namespace {

constexpr std::size_t kMaxPanel = 32;  // output channels per panel, at most
// A thread's share of output channels: several panels read from cache
// against the same rows.
constexpr std::size_t kTileCols = 64;

float* aligned_floats(std::size_t count) {
  void* p = std::aligned_alloc(64, (count * sizeof(float) + 63) / 64 * 64);
  if (!p) throw std::bad_alloc();
  return static_cast<float*>(p);
}

void free_floats(float* p) {
  std::free(p);
}

// `rows` (1..the kernel's rows) rows of `k` inputs against one packed
// panel, into `cols` (1..the panel's width) outputs each.
using PanelKernel = void (*)(std::size_t rows, std::size_t k, const float* in,
                             std::size_t in_stride, const float* panel, float* out,
                             std::size_t out_stride, std::size_t cols, float min, float max,
                             const float* ahead);

// `out` += `residual` over `rows` x `cols` at `stride`, then held to [min,
// max] as the kernels hold theirs (max, then min: a NaN sum gives `min`).
using ResidualAdd = void (*)(float* out, const float* residual, std::size_t rows, std::size_t cols,
                             std::size_t stride, float min, float max);

void add_residual_plain(float* out, const float* residual, std::size_t rows, std::size_t cols,
                        std::size_t stride, float min, float max) {
  for (std::size_t r = 0; r < rows; ++r, out += stride, residual += stride)
    for (std::size_t c = 0; c < cols; ++c) {
      const float sum = out[c] + residual[c];
      const float low = sum > min ? sum : min;
      out[c] = low < max ? low : max;
    }
}

#ifdef KAVRANO_POINTWISE_X86
X86_TARGET("avx2")
void add_residual_vector(float* out, const float* residual, std::size_t rows, std::size_t cols,
                         std::size_t stride, float min, float max) {
  const X86_T(m256) lo = X86(mm256_set1_ps)(min), hi = X86(mm256_set1_ps)(max);
  for (std::size_t r = 0; r < rows; ++r, out += stride, residual += stride) {
    std::size_t c = 0;
    for (; c + 8 <= cols; c += 8) {
      const X86_T(m256) sum =
          X86(mm256_add_ps)(X86(mm256_loadu_ps)(out + c), X86(mm256_loadu_ps)(residual + c));
      // max(sum, lo) gives lo for a NaN sum, as the plain form does.
      X86(mm256_storeu_ps)(out + c, X86(mm256_min_ps)(X86(mm256_max_ps)(sum, lo), hi));
    }
    if (c < cols) add_residual_plain(out + c, residual + c, 1, cols - c, stride, min, max);
  }
}
#endif

struct KernelShape {
  std::size_t panel;  // output channels per packed panel
  std::size_t rows;   // rows per call
  PanelKernel run;
  PanelKernel run_halves = nullptr;  // on panels of half weights, where the kernel has one
  ResidualAdd add_residual = add_residual_plain;
};

template <std::size_t Panel>
void panel_plain(std::size_t rows, std::size_t k, const float* in, std::size_t in_stride,
                 const float* panel, float* out, std::size_t out_stride, std::size_t cols,
                 float min, float max, const float*) {
  for (std::size_t r = 0; r < rows; ++r) {
    float acc[Panel];
    std::memcpy(acc, panel, sizeof acc);
    const float* x = in + r * in_stride;
    const float* w = panel + Panel;
    for (std::size_t i = 0; i < k; ++i, w += Panel)
      for (std::size_t c = 0; c < Panel; ++c) acc[c] += x[i] * w[c];
    // As the vector kernels' max then min: a NaN sum gives `min`.
    for (std::size_t c = 0; c < cols; ++c) {
      const float low = acc[c] > min ? acc[c] : min;
      out[r * out_stride + c] = low < max ? low : max;
    }
  }
}

// The row pointers of a call: rows past `rows` repeat the last one, and
// their results are never stored.
template <std::size_t Rows>
void row_pointers(const float* in, std::size_t in_stride, std::size_t rows,
                  const float* (&x)[Rows]) {
  x[0] = in;
  for (std::size_t r = 1; r < Rows; ++r) x[r] = r < rows ? x[r - 1] + in_stride : x[r - 1];
}

#ifdef KAVRANO_POINTWISE_X86
// Twelve accumulators, two weight vectors and one broadcast input: fifteen
// of the sixteen vector registers, none spilled. A call of fewer rows, or of
// a panel's first eight outputs only, computes only those. `Half`: the
// panel's weights after its biases are halves, widened as they are loaded.
template <std::size_t Rows, std::size_t Vectors, bool Half>
X86_TARGET("avx2,fma,f16c")
void panel_avx2_of(std::size_t k, const float* in, std::size_t in_stride, const float* panel,
                   float* out, std::size_t out_stride, std::size_t cols, float min, float max,
                   const float* ahead) {
  const float* x[Rows];
#pragma GCC unroll 6
  for (std::size_t r = 0; r < Rows; ++r) x[r] = in + r * in_stride;
  X86_T(m256) a[Rows][Vectors];
#pragma GCC unroll 6
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 2
    for (std::size_t v = 0; v < Vectors; ++v) a[r][v] = X86(mm256_load_ps)(panel + 8 * v);
  // A step's weights, in floats of the panel; a line of `ahead` every few
  // steps covers a quarter of the next panel over the call.
  constexpr std::size_t kStep = Half ? 8 : 16, kAheadEvery = Half ? 8 : 4;
  const float* w = panel + 16;
  for (std::size_t i = 0; i < k; ++i, w += kStep) {
    // So that the next panel is in cache by the time its calls start.
    if (i % kAheadEvery == 0)
      X86(mm_prefetch)(reinterpret_cast<const char*>(ahead + i * kStep / 4), X86_HINT(T1));
    X86_T(m256) wv[Vectors];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < Vectors; ++v) {
      if constexpr (Half)
        wv[v] =
            X86(mm256_cvtph_ps)(X86(mm_load_si128)(reinterpret_cast<const X86_T(m128i)*>(w) + v));
      else
        wv[v] = X86(mm256_load_ps)(w + 8 * v);
    }
#pragma GCC unroll 6
    for (std::size_t r = 0; r < Rows; ++r) {
      const X86_T(m256) b = X86(mm256_broadcast_ss)(x[r] + i);
#pragma GCC unroll 2
      for (std::size_t v = 0; v < Vectors; ++v) a[r][v] = X86(mm256_fmadd_ps)(b, wv[v], a[r][v]);
    }
  }
  const X86_T(m256) lo = X86(mm256_set1_ps)(min), hi = X86(mm256_set1_ps)(max);
#pragma GCC unroll 6
  for (std::size_t r = 0; r < Rows; ++r) {
    float* y = out + r * out_stride;
    alignas(32) float part[16];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < Vectors; ++v) {
      const X86_T(m256) z = X86(mm256_min_ps)(X86(mm256_max_ps)(a[r][v], lo), hi);
      if (cols == 8 * Vectors)
        X86(mm256_storeu_ps)(y + 8 * v, z);
      else
        X86(mm256_store_ps)(part + 8 * v, z);
    }
    if (cols != 8 * Vectors) std::memcpy(y, part, cols * sizeof(float));
  }
}

// A call on the kernel form of its rows (`Most` at most) and of the vectors
// of `Lanes` its outputs fill (one or two), so that no row or vector past
// the call's is computed: `form.template operator()<Rows, Vectors>()`.
template <std::size_t Most, std::size_t Lanes, typename Form>
void on_form_of(std::size_t rows, std::size_t cols, Form form) {
  const auto with_vectors = [&]<std::size_t Vectors>() {
    [&]<std::size_t... R>(std::index_sequence<R...>) {
      static_cast<void>(
          ((rows == R + 1 || R + 1 == Most ? (form.template operator()<R + 1, Vectors>(), true)
                                           : false) ||
           ...));
    }
    (std::make_index_sequence<Most>{});
  };
  if (cols <= Lanes)
    with_vectors.template operator()<1>();
  else
    with_vectors.template operator()<2>();
}

template <bool Half>
void panel_avx2(std::size_t rows, std::size_t k, const float* in, std::size_t in_stride,
                const float* panel, float* out, std::size_t out_stride, std::size_t cols, float min,
                float max, const float* ahead) {
  on_form_of<6, 8>(rows, cols, [&]<std::size_t Rows, std::size_t Vectors>() {
    panel_avx2_of<Rows, Vectors, Half>(k, in, in_stride, panel, out, out_stride, cols, min, max,
                                       ahead);
  });
}

// Panels of 32 outputs over twelve rows: 24 accumulators, two weight vectors
// and one broadcast input of the 32 registers. Each input read serves 32
// outputs, and each weight twelve rows. As the AVX2 form: fewer rows, or a
// panel's first 16 outputs, compute only those; half weights are widened as
// they are loaded; the sums are the AVX2 form's bit for bit, each output's
// multiply-adds fused in the same order.
template <std::size_t Rows, std::size_t Vectors, bool Half>
X86_TARGET("avx512f")
void panel_avx512_of(std::size_t k, const float* in, std::size_t in_stride, const float* panel,
                     float* out, std::size_t out_stride, std::size_t cols, float min, float max,
                     const float* ahead) {
  const float* x[Rows];
#pragma GCC unroll 12
  for (std::size_t r = 0; r < Rows; ++r) x[r] = in + r * in_stride;
  X86_T(m512) a[Rows][Vectors];
#pragma GCC unroll 12
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 2
    for (std::size_t v = 0; v < Vectors; ++v) a[r][v] = X86(mm512_load_ps)(panel + 16 * v);
  // A step's weights, in floats of the panel; a line of `ahead` every few
  // steps covers a quarter of the next panel over the call.
  constexpr std::size_t kStep = Half ? 16 : 32, kAheadEvery = Half ? 4 : 2;
  const float* w = panel + 32;
  for (std::size_t i = 0; i < k; ++i, w += kStep) {
    if (i % kAheadEvery == 0)
      X86(mm_prefetch)(reinterpret_cast<const char*>(ahead + i * kStep / 4), X86_HINT(T1));
    X86_T(m512) wv[Vectors];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < Vectors; ++v) {
      if constexpr (Half)
        // The zero-masking form: GCC 12's plain one warns of an undefined source.
        wv[v] = X86(mm512_maskz_cvtph_ps)(
            0xffff, X86(mm256_loadu_si256)(reinterpret_cast<const X86_T(m256i)*>(w) + v));
      else
        wv[v] = X86(mm512_load_ps)(w + 16 * v);
    }
#pragma GCC unroll 12
    for (std::size_t r = 0; r < Rows; ++r) {
      const X86_T(m512) b = X86(mm512_set1_ps)(x[r][i]);
#pragma GCC unroll 2
      for (std::size_t v = 0; v < Vectors; ++v) a[r][v] = X86(mm512_fmadd_ps)(b, wv[v], a[r][v]);
    }
  }
  const X86_T(m512) lo = X86(mm512_set1_ps)(min), hi = X86(mm512_set1_ps)(max);
  X86_T(mmask16) mask[Vectors];
#pragma GCC unroll 2
  for (std::size_t v = 0; v < Vectors; ++v) {
    const std::size_t lanes = std::min<std::size_t>(16, cols - std::min(cols, 16 * v));
    mask[v] = static_cast<X86_T(mmask16)>(lanes == 16 ? 0xffffu : (1u << lanes) - 1);
  }
#pragma GCC unroll 12
  for (std::size_t r = 0; r < Rows; ++r) {
    float* y = out + r * out_stride;
#pragma GCC unroll 2
    for (std::size_t v = 0; v < Vectors; ++v) {
      // The zero-masking forms: GCC 12's plain ones warn of an undefined source.
      const X86_T(m512) z =
          X86(mm512_maskz_min_ps)(mask[v], X86(mm512_maskz_max_ps)(mask[v], a[r][v], lo), hi);
      X86(mm512_mask_storeu_ps)(y + 16 * v, mask[v], z);
    }
  }
}

template <bool Half>
void panel_avx512(std::size_t rows, std::size_t k, const float* in, std::size_t in_stride,
                  const float* panel, float* out, std::size_t out_stride, std::size_t cols,
                  float min, float max, const float* ahead) {
  on_form_of<12, 16>(rows, cols, [&]<std::size_t Rows, std::size_t Vectors>() {
    panel_avx512_of<Rows, Vectors, Half>(k, in, in_stride, panel, out, out_stride, cols, min, max,
                                         ahead);
  });
}
#endif

#ifdef KAVRANO_POINTWISE_NEON
// Panels of 16 outputs over six rows: 24 accumulators, four weight vectors
// and one broadcast input of the 32 registers.
void panel_neon(std::size_t rows, std::size_t k, const float* in, std::size_t in_stride,
                const float* panel, float* out, std::size_t out_stride, std::size_t cols, float min,
                float max, const float*) {
  constexpr std::size_t kRows = 6;
  const float* x[kRows];
  row_pointers(in, in_stride, rows, x);
  float32x4_t a[kRows][4];
  const float32x4_t b[4] = {vld1q_f32(panel), vld1q_f32(panel + 4), vld1q_f32(panel + 8),
                            vld1q_f32(panel + 12)};
#pragma GCC unroll 6
  for (std::size_t r = 0; r < kRows; ++r)
    for (std::size_t q = 0; q < 4; ++q) a[r][q] = b[q];
  const float* w = panel + 16;
  for (std::size_t i = 0; i < k; ++i, w += 16) {
    const float32x4_t w0 = vld1q_f32(w), w1 = vld1q_f32(w + 4), w2 = vld1q_f32(w + 8),
                      w3 = vld1q_f32(w + 12);
#pragma GCC unroll 6
    for (std::size_t r = 0; r < kRows; ++r) {
      const float32x4_t v = vld1q_dup_f32(x[r] + i);
      a[r][0] = vfmaq_f32(a[r][0], v, w0);
      a[r][1] = vfmaq_f32(a[r][1], v, w1);
      a[r][2] = vfmaq_f32(a[r][2], v, w2);
      a[r][3] = vfmaq_f32(a[r][3], v, w3);
    }
  }
  const float32x4_t lo = vdupq_n_f32(min), hi = vdupq_n_f32(max);
  for (std::size_t r = 0; r < rows; ++r) {
    float part[16];
    for (std::size_t q = 0; q < 4; ++q) {
      // vmaxq/vminq give NaN for a NaN sum; the plain kernel gives `min`.
      const float32x4_t low = vbslq_f32(vcgtq_f32(a[r][q], lo), a[r][q], lo);
      vst1q_f32(part + 4 * q, vbslq_f32(vcltq_f32(low, hi), low, hi));
    }
    std::memcpy(out + r * out_stride, part, cols * sizeof(float));
  }
}
#endif

KernelShape shape_of(VectorKernel kernel) {
  switch (kernel) {
#ifdef KAVRANO_POINTWISE_X86
    case VectorKernel::avx512:
      return {32, 12, panel_avx512<false>, panel_avx512<true>, add_residual_vector};
    case VectorKernel::avx2:
      return {16, 6, panel_avx2<false>, panel_avx2<true>, add_residual_vector};
#endif
#ifdef KAVRANO_POINTWISE_NEON
    case VectorKernel::neon:
      return {16, 6, panel_neon};
#endif
    default:
      return {16, 6, panel_plain<16>};
  }
}

constexpr std::pair<VectorKernel, std::string_view> kNames[] = {{VectorKernel::plain, "plain"},
                                                                {VectorKernel::neon, "neon"},
                                                                {VectorKernel::avx2, "avx2"},
                                                                {VectorKernel::avx512, "avx512"}};

std::atomic<VectorKernel>& chosen_kernel() {
  static std::atomic<VectorKernel> chosen{widest_kernel()};
  return chosen;
}

}  // namespace

std::string_view kernel_name(VectorKernel kernel) {
  for (const auto& [k, name] : kNames)
    if (k == kernel) return name;
  return "plain";
}

std::optional<VectorKernel> kernel_named(std::string_view name) {
  for (const auto& [k, n] : kNames)
    if (n == name) return k;
  return std::nullopt;
}

bool cpu_runs(VectorKernel kernel) {
  switch (kernel) {
    case VectorKernel::plain:
      return true;
    case VectorKernel::neon:
#ifdef KAVRANO_POINTWISE_NEON
      return true;  // every 64-bit ARM CPU has it
#else
      return false;
#endif
    case VectorKernel::avx2:
#ifdef KAVRANO_POINTWISE_X86
      return X86_CPU_HAS("avx2") && X86_CPU_HAS("fma");
#else
      return false;
#endif
    case VectorKernel::avx512:
#ifdef KAVRANO_POINTWISE_X86
      // GCC's check includes the operating system's saving of the 512-bit state.
      return X86_CPU_HAS("avx512f");
#else
      return false;
#endif
  }
  return false;
}

VectorKernel widest_kernel() {
  static const VectorKernel widest = [] {
    for (VectorKernel k : {VectorKernel::avx512, VectorKernel::avx2, VectorKernel::neon})
      if (cpu_runs(k)) return k;
    return VectorKernel::plain;
  }();
  return widest;
}

VectorKernel process_kernel() {
  return chosen_kernel().load(std::memory_order_relaxed);
}

sorvik::Status choose_process_kernel(std::string_view name) {
  const std::optional<VectorKernel> kernel = kernel_named(name);
  if (!kernel) return sorvik::fail("--kernels takes avx512, avx2, neon or plain");
  if (!cpu_runs(*kernel))
    return sorvik::fail("this CPU does not run the " + std::string(name) + " kernels");
  chosen_kernel().store(*kernel, std::memory_order_relaxed);
  return {};
}

struct PointwiseConv::Call {
  const PointwiseConv* conv;
  const float* in;
  float* out;
  std::size_t rows;
  std::size_t first;  // of a window: the output pixel `out` starts at
  Residual residual;
};

namespace {

// `f` as a half, where a half holds it exactly.
std::optional<std::uint16_t> exact_half(float f) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xffu, mantissa = bits & 0x7fffffu;
  if (exponent == 0 && mantissa == 0) return sign;
  if (exponent == 0xff)
    return mantissa == 0 ? std::optional<std::uint16_t>(sign | 0x7c00u) : std::nullopt;
  const int e = static_cast<int>(exponent) - 127;
  if (e >= -14 && e <= 15) {
    if (mantissa & 0x1fffu) return std::nullopt;
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(e + 15) << 10 |
                                      mantissa >> 13);
  }
  if (e >= -24 && e < -14) {
    const std::uint32_t whole = 0x800000u | mantissa;
    const int shift = -1 - e;
    if (exponent == 0 || (whole & ((1u << shift) - 1))) return std::nullopt;
    return static_cast<std::uint16_t>(sign | whole >> shift);
  }
  return std::nullopt;
}

bool cpu_widens_halves() {
#ifdef KAVRANO_POINTWISE_X86
  return X86_CPU_HAS("f16c");
#else
  return false;
#endif
}

}  // namespace

PointwiseConv::PointwiseConv(std::size_t in_channels, std::size_t out_channels,
                             std::span<const float> filter, std::span<const float> bias, float min,
                             float max, VectorKernel kernel)
    : in_(in_channels),
      out_(out_channels),
      min_(min),
      max_(max),
      kernel_(cpu_runs(kernel) ? kernel : VectorKernel::plain),
      packed_(nullptr, free_floats) {
  const KernelShape shape = shape_of(kernel_);
  const std::size_t width = shape.panel;
  const std::size_t panels = (out_ + width - 1) / width;
  // Weights a half holds exactly (a model's FLOAT16 constants) are packed as
  // halves where the kernel widens them: the same sums from half the bytes.
  std::vector<std::uint16_t> halves;
  if (shape.run_halves && cpu_widens_halves()) {
    halves.reserve(filter.size());
    for (const float f : filter) {
      const auto h = exact_half(f);
      if (!h) break;
      halves.push_back(*h);
    }
    halves_ = halves.size() == filter.size();
  }
  panel_floats_ = halves_ ? (width + width * in_ / 2 + 15) / 16 * 16 : width * (in_ + 1);
  packed_.reset(aligned_floats(panels * panel_floats_));
  std::fill_n(packed_.get(), panels * panel_floats_, 0.0f);
  for (std::size_t o = 0; o < out_; ++o) {
    float* panel = packed_.get() + (o / width) * panel_floats_;
    const std::size_t c = o % width;
    if (!bias.empty()) panel[c] = bias[o];
    for (std::size_t i = 0; i < in_; ++i) {
      if (halves_)
        std::memcpy(reinterpret_cast<std::byte*>(panel + width) + 2 * (width * i + c),
                    &halves[o * in_ + i], 2);
      else
        panel[width * (i + 1) + c] = filter[o * in_ + i];
    }
  }
}

PointwiseConv::PointwiseConv(const PatchWindow& window, std::size_t out_channels,
                             std::span<const float> filter, std::span<const float> bias, float min,
                             float max, VectorKernel kernel)
    : PointwiseConv(window.patch(), out_channels, filter, bias, min, max, kernel) {
  window_ = window;
}

PointwiseConv::~PointwiseConv() = default;

namespace {

constexpr std::size_t kMaxTileRows = 12 * 8;         // the widest kernel's rows, eight times
constexpr std::size_t kCachedRowBytes = 256 * 1024;  // half a core's L2, as desk CPUs have

// A patch row of a few floats: inline, where a call of memcpy for each cost
// more than the copy.
void copy_short(float* to, const float* from, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(to + i, from + i, 8 * sizeof(float));
  if (i + 4 <= n) {
    std::memcpy(to + i, from + i, 4 * sizeof(float));
    i += 4;
  }
  switch (n - i) {
    case 3:
      to[i + 2] = from[i + 2];
      [[fallthrough]];
    case 2:
      to[i + 1] = from[i + 1];
      [[fallthrough]];
    case 1:
      to[i] = from[i];
      break;
    default:
      break;
  }
}

// The patches of output pixels [row, row + rows) side by side, zeros where
// the window hangs over the input's edge.
void gather_patches(const PatchWindow& window, const float* in, std::size_t row, std::size_t rows,
                    float* patches) {
  const PatchWindow w = window;  // a copy the patches' stores cannot alias
  const std::size_t span = w.kernel_w * w.in_c;
  std::size_t oy = row / w.out_w, ox = row % w.out_w;
  for (std::size_t r = 0; r < rows; ++r, ox = ox + 1 == w.out_w ? (++oy, 0) : ox + 1) {
    float* to = patches + r * w.patch();
    const auto iy0 =
        static_cast<std::ptrdiff_t>(oy * w.stride_h) - static_cast<std::ptrdiff_t>(w.pad_top);
    const auto ix0 =
        static_cast<std::ptrdiff_t>(ox * w.stride_w) - static_cast<std::ptrdiff_t>(w.pad_left);
    // Most windows lie wholly inside: their rows are copied as they stand.
    if (iy0 >= 0 && ix0 >= 0 && static_cast<std::size_t>(iy0) + w.kernel_h <= w.in_h &&
        static_cast<std::size_t>(ix0) + w.kernel_w <= w.in_w) {
      const float* from =
          in + (static_cast<std::size_t>(iy0) * w.in_w + static_cast<std::size_t>(ix0)) * w.in_c;
      const std::size_t line = w.in_w * w.in_c;
      if (span >= 8 && span <= 16) {
        // Two overlapping moves of eight: a first layer's 3 x 3 window of
        // three channels is nine floats a row.
        for (std::size_t ky = 0; ky < w.kernel_h; ++ky, to += span, from += line) {
          std::memcpy(to, from, 8 * sizeof(float));
          std::memcpy(to + span - 8, from + span - 8, 8 * sizeof(float));
        }
      } else {
        for (std::size_t ky = 0; ky < w.kernel_h; ++ky, to += span, from += line)
          copy_short(to, from, span);
      }
      continue;
    }
    for (std::size_t ky = 0; ky < w.kernel_h; ++ky, to += span) {
      const std::ptrdiff_t iy = iy0 + static_cast<std::ptrdiff_t>(ky);
      if (iy < 0 || iy >= static_cast<std::ptrdiff_t>(w.in_h)) {
        std::fill_n(to, span, 0.0f);
        continue;
      }
      // The columns of this window row inside the input, copied at once;
      // zeros only for those outside.
      // A window wholly left of the input (padding past the kernel) has none.
      const std::ptrdiff_t first = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(w.kernel_w),
                                                            std::max<std::ptrdiff_t>(0, -ix0));
      const std::ptrdiff_t last =
          std::max(first, std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(w.kernel_w),
                                                   static_cast<std::ptrdiff_t>(w.in_w) - ix0));
      const auto begin = static_cast<std::size_t>(first) * w.in_c;
      const auto end = static_cast<std::size_t>(last) * w.in_c;
      if (begin > 0) std::fill(to, to + begin, 0.0f);
      if (end < span) std::fill(to + end, to + span, 0.0f);
      if (begin == end) continue;
      copy_short(
          to + begin,
          in + (static_cast<std::size_t>(iy) * w.in_w + static_cast<std::size_t>(ix0 + first)) *
                   w.in_c,
          end - begin);
    }
  }
}

}  // namespace

void PointwiseConv::run_panels(const Call& call, const float* in, std::size_t row, std::size_t col,
                               std::size_t rows, std::size_t cols) {
  const PointwiseConv& conv = *call.conv;
  const KernelShape shape = shape_of(conv.kernel_);
  const PanelKernel kernel = conv.halves_ ? shape.run_halves : shape.run;
  const std::size_t per_panel = conv.panel_floats_;
  const std::size_t panels = (conv.out_ + shape.panel - 1) / shape.panel;
  const std::size_t quarter = per_panel / 4 / 16 * 16;
  for (std::size_t c = col; c < col + cols; c += shape.panel) {
    const float* panel = conv.packed_.get() + (c / shape.panel) * per_panel;
    const float* next = conv.packed_.get() + ((c / shape.panel + 1) % panels) * per_panel;
    const std::size_t width = std::min(shape.panel, conv.out_ - c);
    // Calls of as even sizes as the kernel's rows allow: 14 rows as 5 + 5 +
    // 4, not 6 + 6 + 2, whose two rows' few sums wait on the FMA latency.
    const std::size_t calls = (rows + shape.rows - 1) / shape.rows;
    const std::size_t narrow = rows / calls, wide = rows % calls;
    for (std::size_t k = 0, r = 0; k < calls; ++k) {
      const std::size_t n = narrow + (k < wide ? 1 : 0);
      const float* ahead = k < 4 ? next + k * quarter : panel;
      float* out = call.out + (row + r) * conv.out_ + c;
      kernel(n, conv.in_, in + r * conv.in_, conv.in_, panel, out, conv.out_, width, conv.min_,
             conv.max_, ahead);
      if (call.residual.values)
        shape.add_residual(out, call.residual.values + (row + r) * conv.out_ + c, n, width,
                           conv.out_, call.residual.min, call.residual.max);
      r += n;
    }
  }
}

void PointwiseConv::run_tile(void* context, std::size_t row, std::size_t col, std::size_t rows,
                             std::size_t cols) {
  const Call& call = *static_cast<const Call*>(context);
  run_panels(call, call.in + row * call.conv->in_, row, col, rows, cols);
}

// A window's rows are its pixels' patches, gathered once for every panel.
void PointwiseConv::run_patch_tile(void* context, std::size_t row, std::size_t col,
                                   std::size_t rows, std::size_t cols) {
  const Call& call = *static_cast<const Call*>(context);
  alignas(64) float patches[kMaxTileRows * kMaxPatch];
  gather_patches(*call.conv->window_, call.in, call.first + row, rows, patches);
  run_panels(call, patches, row, col, rows, cols);
}

void PointwiseConv::run(const float* in, float* out, std::size_t rows, pthreadpool* pool,
                        bool yield_workers, std::size_t first, Residual residual) const {
  if (rows == 0 || out_ == 0) return;
  Call call{this, in, out, rows, first, residual};
  const KernelShape shape = shape_of(kernel_);
  static_assert(kTileCols % kMaxPanel == 0);
  // Denormals flushed, as XNNPACK runs its own operators.
  const std::uint32_t flags =
      PTHREADPOOL_FLAG_DISABLE_DENORMALS | (yield_workers ? PTHREADPOOL_FLAG_YIELD_WORKERS : 0u);
  // A thread's share: enough rows that a panel read from cache serves many,
  // in tiles of even heights, so that 49 rows run as 25 + 24 rather than
  // 48 + a single row.
  static_assert(kMaxTileRows >= 6 * 8);
  std::size_t most = std::min(shape.rows * 8, kMaxTileRows);
  // On one thread, a layer of more weights than inputs (a 7 x 7 one of 1152
  // channels) whose rows stay in cache runs as one tile of rows: each panel
  // then comes from memory once, not once a tile.
  if (!pool && !window_ && out_ > rows && rows * in_ * sizeof(float) <= kCachedRowBytes)
    most = std::max(most, std::min(rows, kMaxTileRows));
  const std::size_t tiles = (rows + most - 1) / most;
  pthreadpool_parallelize_2d_tile_2d(
      pool, window_ ? &PointwiseConv::run_patch_tile : &PointwiseConv::run_tile, &call, rows, out_,
      (rows + tiles - 1) / tiles, kTileCols, flags);
}

}  // namespace kavrano_vision::linux_backend
