#pragma once
// A 1x1 convolution of stride 1 over NHWC activations: one matrix product
// of the pixels (rows of `in_channels`) with the OHWI filter, plus bias, then
// the fused activation's bounds. The models spend most of their time here;
// Debian's XNNPACK runs these on a 5x16 kernel whose build keeps one
// accumulator on the stack, so they run on this kernel instead, with the
// filter packed once at load.

#include <cstddef>
#include <memory>
#include <span>

struct pthreadpool;

namespace kavrano_vision::linux_backend {

class PointwiseConv {
 public:
  // `portable` keeps to plain C++ even where AVX2 and FMA are present.
  enum class Kernel { best, portable };

  // `filter` holds out_channels x in_channels values; `bias` out_channels or
  // none.
  PointwiseConv(std::size_t in_channels, std::size_t out_channels, std::span<const float> filter,
                std::span<const float> bias, float min, float max, Kernel kernel = Kernel::best);
  ~PointwiseConv();
  PointwiseConv(const PointwiseConv&) = delete;
  PointwiseConv& operator=(const PointwiseConv&) = delete;

  // `out` gets rows x out_channels values from rows x in_channels in `in`;
  // the two never overlap. Rows are shared among the pool's threads (none:
  // the caller alone), which afterwards sleep rather than spin when
  // `yield_workers` is set.
  void run(const float* in, float* out, std::size_t rows, pthreadpool* pool,
           bool yield_workers = false) const;

  std::size_t in_channels() const { return in_; }
  std::size_t out_channels() const { return out_; }

 private:
  struct Call;
  static void run_tile(void* call, std::size_t row, std::size_t col, std::size_t rows,
                       std::size_t cols);

  std::size_t in_ = 0;
  std::size_t out_ = 0;
  float min_ = 0;
  float max_ = 0;
  bool simd_ = false;
  // Panels of 16 output channels: the panel's 16 biases, then 16 weights per
  // input channel; the last panel padded with zeros.
  std::unique_ptr<float[], void (*)(float*)> packed_;
};

}  // namespace kavrano_vision::linux_backend
