#pragma once
// A depthwise convolution over NHWC activations of one picture, 3x3 or 5x5,
// stride 1 or 2, plus bias, then the fused activation's bounds. Debian's
// XNNPACK runs these on AVX2 one output pixel at a time through 25 input
// pointers it keeps on the stack, at a third of what the CPU can do; this
// kernel runs a strip of outputs of one row against each input row read
// once, with the weights and inputs in registers. In AVX2 beside the AVX2
// and the AVX-512 1x1 kernels alike.

#include <cstddef>
#include <span>
#include <vector>

#include "linux/pointwise_conv.hpp"

struct pthreadpool;

namespace kavrano_vision::linux_backend {

struct DepthwiseGeometry {
  std::size_t in_h = 0, in_w = 0, channels = 0;
  std::size_t kernel = 0, stride = 0;  // square window and stride
  std::size_t pad_top = 0, pad_left = 0;
  std::size_t out_h = 0, out_w = 0;
};

class DepthwiseConv {
 public:
  // Whether this kernel runs `g` beside the 1x1 convolutions of `kernel`;
  // otherwise XNNPACK runs it.
  static bool takes(const DepthwiseGeometry& g, VectorKernel kernel);

  // `filter` in TFLite's layout, kernel x kernel x channels; `bias` channels
  // values or none. `takes(g, process_kernel())` must hold.
  DepthwiseConv(const DepthwiseGeometry& g, std::span<const float> filter,
                std::span<const float> bias, float min, float max);

  // `out` gets out_h x out_w x channels values from in_h x in_w x channels
  // in `in`; the two never overlap. Rows are shared among the pool's
  // threads, which afterwards sleep rather than spin when `yield_workers` is
  // set.
  void run(const float* in, float* out, pthreadpool* pool, bool yield_workers = false) const;

  // Output rows [first, first + count), into `out` from row `first` on, from
  // input rows held in order from row `in_first` on, or (`ring` above 0)
  // input row r at row r % ring of `in`, which holds every row they read.
  void run_rows(const float* in, std::size_t in_first, std::size_t ring, float* out,
                std::size_t first, std::size_t count, pthreadpool* pool,
                bool yield_workers = false) const;
  // The input rows output row `out_row` reads from, and the end of those
  // the first `out_rows` read.
  std::size_t first_input_row(std::size_t out_row) const;
  std::size_t input_rows_for(std::size_t out_rows) const;
  const DepthwiseGeometry& geometry() const { return g_; }

 private:
  struct Call;
  static void run_row(void* call, std::size_t index);

  DepthwiseGeometry g_;
  float min_ = 0;
  float max_ = 0;
  std::vector<float> weights_;  // the filter as given
  std::vector<float> bias_;     // channels values, zeros where none was given
  std::vector<float> zeros_;    // channels values: the input beside a row's edge
};

}  // namespace kavrano_vision::linux_backend
