#pragma once
// A TFLite graph of float operators run on XNNPACK in TFLite's own layouts
// (NHWC activations, OHWI filters), its 1x1 convolutions (and, where ours
// beat XNNPACK's, its depthwise ones) on our own kernels between XNNPACK
// runtimes. Built once: the packed weights, the input, the
// outputs and one planned arena for the activations between them live as
// long as the graph, and each run reuses them.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "linux/depthwise_conv.hpp"
#include "linux/pointwise_conv.hpp"
#include "linux/tflite_graph.hpp"
#include "sorvik_common/result.hpp"

struct pthreadpool;
struct xnn_runtime;

namespace kavrano_vision::linux_backend {

// One activation in the arena: its size in floats, and the operators from
// the one that makes it (`first`) to the last that reads it.
struct ArenaValue {
  std::size_t size = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};
struct ArenaPlan {
  std::vector<std::size_t> offsets;  // in floats, one per value
  std::size_t total = 0;
};
// Each value at the lowest offset clear of every other whose span of
// operators overlaps its own, the largest placed first.
ArenaPlan plan_arena(std::span<const ArenaValue> values);

// XNNPACK's worker pool: `threads` counts the calling thread. With one
// thread there is no pool and everything runs on the caller.
class InferencePool {
 public:
  explicit InferencePool(int threads);
  ~InferencePool();
  InferencePool(const InferencePool&) = delete;
  InferencePool& operator=(const InferencePool&) = delete;
  pthreadpool* get() const { return pool_; }

 private:
  pthreadpool* pool_ = nullptr;
};

class XnnpackGraph {
 public:
  ~XnnpackGraph();
  XnnpackGraph(const XnnpackGraph&) = delete;
  XnnpackGraph& operator=(const XnnpackGraph&) = delete;

  // Any operator, option or shape outside what is supported is refused.
  static sorvik::Result<std::unique_ptr<XnnpackGraph>> build(const TfliteGraph& graph,
                                                             const InferencePool& pool);

  // The one input tensor, to fill before run(), and its shape.
  std::span<float> input() { return input_; }
  const std::vector<std::size_t>& input_shape() const { return input_shape_; }
  // The graph's outputs in its order, valid after run().
  std::size_t output_count() const { return outputs_.size(); }
  std::span<const float> output(std::size_t index) const { return outputs_.at(index).values; }

  sorvik::Status run();

  // How many depthwise convolutions run on our kernel rather than XNNPACK's.
  std::size_t depthwise_stages() const;
  // How many of those a 1x1 convolution runs into, through a ring of rows.
  std::size_t fused_stages() const;
  // How many of those run on into the 1x1 convolution after them.
  std::size_t projected_stages() const;
  // How many stages add an ADD's other operand into their last 1x1 output.
  std::size_t residual_stages() const;

 private:
  struct Part {
    std::vector<float> values;
    std::size_t chunk = 0;  // values per outer step
  };
  struct Output {
    std::vector<float> values;
    std::vector<Part> parts;  // a concatenation put together after the run
    std::size_t outer = 1;
  };
  // Run in order: an XNNPACK runtime, or a 1x1 or depthwise convolution of
  // ours.
  struct Stage {
    xnn_runtime* runtime = nullptr;
    std::unique_ptr<PointwiseConv> conv;
    std::unique_ptr<DepthwiseConv> depthwise;
    // With a ring: the 1x1 convolution that reads the depthwise output band
    // by band from `band_` and makes `out`.
    std::unique_ptr<PointwiseConv> project;
    const float* in = nullptr;
    float* out = nullptr;
    std::size_t rows = 0;
    // Above 0: the 1x1 convolution's rows go through a ring of this many
    // image rows straight into the depthwise one, which makes `out`.
    std::size_t ring_rows = 0;
    Residual residual;           // added to the last 1x1 convolution's output
    bool yield_workers = false;  // the run's last parallel call lets the pool's threads sleep
  };
  struct Built;
  XnnpackGraph() = default;
  void run_fused(const Stage& stage);

  std::vector<std::vector<float>> weights_;  // unpacked, until the runtime has packed them
  std::vector<float> input_;
  std::vector<float> arena_;  // the activations between input and outputs
  std::vector<float> ring_;   // a fused stage's rows between its two convolutions
  std::vector<float> band_;   // a fused stage's depthwise rows before its last 1x1
  std::vector<std::size_t> input_shape_;
  std::vector<Output> outputs_;
  std::vector<Stage> stages_;
  pthreadpool* pool_ = nullptr;
  friend struct Built;
};

}  // namespace kavrano_vision::linux_backend
