#pragma once
// A 1x1 convolution of stride 1 over NHWC activations: one matrix product
// of the pixels (rows of `in_channels`) with the OHWI filter, plus bias, then
// the fused activation's bounds. The models spend most of their time here;
// Debian's XNNPACK runs these on a 5x16 kernel whose build keeps one
// accumulator on the stack, and on AVX-512 on a 7x16 one that reloads each
// input for every 16 outputs, so they run on these kernels instead, with the
// filter packed once at load for the kernel chosen.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "sorvik_common/result.hpp"

struct pthreadpool;

namespace kavrano_vision::linux_backend {

// The vector code a kernel is written for. `plain` is C++ any CPU runs.
enum class VectorKernel { plain, neon, avx2, avx512 };

// "plain", "neon", "avx2", "avx512".
std::string_view kernel_name(VectorKernel kernel);
std::optional<VectorKernel> kernel_named(std::string_view name);
// Whether this CPU (and its operating system) runs `kernel`.
bool cpu_runs(VectorKernel kernel);
// The widest kernel this CPU runs.
VectorKernel widest_kernel();

// What models loaded from now on run on: the widest kernel, unless the
// helper was started with a narrower one (its "--kernels NAME"). A name this
// CPU cannot run is refused and changes nothing.
VectorKernel process_kernel();
sorvik::Status choose_process_kernel(std::string_view name);

// The window of a convolution run as the product of each output pixel's
// patch (window rows x columns x input channels, gathered a tile at a time)
// with the filter: for a first layer's few input channels, where a patch is
// short enough to gather on the stack.
struct PatchWindow {
  std::size_t in_h = 0, in_w = 0, in_c = 0;
  std::size_t kernel_h = 0, kernel_w = 0, stride_h = 0, stride_w = 0;
  std::size_t pad_top = 0, pad_left = 0;
  std::size_t out_h = 0, out_w = 0;
  std::size_t patch() const { return kernel_h * kernel_w * in_c; }
};
constexpr std::size_t kMaxPatch = 128;

// Values added to each output once its own bounds are applied, the sums then
// held to these: a residual ADD done while the output is still in cache.
// `values` has the output's layout.
struct Residual {
  const float* values = nullptr;
  float min = -std::numeric_limits<float>::infinity();
  float max = std::numeric_limits<float>::infinity();
};

class PointwiseConv {
 public:
  // `filter` holds out_channels x in_channels values; `bias` out_channels or
  // none. A kernel the CPU cannot run falls back to the plain one.
  PointwiseConv(std::size_t in_channels, std::size_t out_channels, std::span<const float> filter,
                std::span<const float> bias, float min, float max,
                VectorKernel kernel = process_kernel());
  // A convolution over `window`, its patch at most kMaxPatch values, with
  // `filter` in TFLite's OHWI layout; run() then takes the window's input
  // and out_h x out_w rows.
  PointwiseConv(const PatchWindow& window, std::size_t out_channels, std::span<const float> filter,
                std::span<const float> bias, float min, float max,
                VectorKernel kernel = process_kernel());
  ~PointwiseConv();
  PointwiseConv(const PointwiseConv&) = delete;
  PointwiseConv& operator=(const PointwiseConv&) = delete;

  // `out` gets rows x out_channels values from rows x in_channels in `in`;
  // the two never overlap. Rows are shared among the pool's threads (none:
  // the caller alone), which afterwards sleep rather than spin when
  // `yield_workers` is set. A window's `in` is its whole input, and `out`
  // gets its output pixels from `first` on. `residual`'s values, when given,
  // are added to `out`'s as each tile is made.
  void run(const float* in, float* out, std::size_t rows, pthreadpool* pool,
           bool yield_workers = false, std::size_t first = 0, Residual residual = {}) const;
  bool windowed() const { return window_.has_value(); }

  std::size_t in_channels() const { return in_; }
  std::size_t out_channels() const { return out_; }
  VectorKernel kernel() const { return kernel_; }
  // Whether its weights are packed as halves.
  bool halves() const { return halves_; }

 private:
  struct Call;
  static void run_tile(void* call, std::size_t row, std::size_t col, std::size_t rows,
                       std::size_t cols);
  static void run_patch_tile(void* call, std::size_t row, std::size_t col, std::size_t rows,
                             std::size_t cols);
  static void run_panels(const Call& call, const float* in, std::size_t row, std::size_t col,
                         std::size_t rows, std::size_t cols);

  std::size_t in_ = 0;
  std::size_t out_ = 0;
  float min_ = 0;
  float max_ = 0;
  VectorKernel kernel_ = VectorKernel::plain;
  std::optional<PatchWindow> window_;
  bool halves_ = false;
  std::size_t panel_floats_ = 0;
  // Panels of the kernel's width in output channels, `panel_floats_` apart:
  // the panel's biases, then its weights (floats, or halves) for each input
  // channel; the last panel padded with zeros.
  std::unique_ptr<float[], void (*)(float*)> packed_;
};

}  // namespace kavrano_vision::linux_backend
