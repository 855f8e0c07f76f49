#include "linux/xnnpack_graph.hpp"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace kavrano_vision::linux_backend {

namespace {

// Output rows of a fused stage's depthwise convolution per step, per thread.
constexpr std::size_t kFusedBandRows = 3;
// Only a tensor larger than a core's L2 cache is worth not making whole;
// below that the shorter runs of the 1x1 kernel cost more than they save.
constexpr std::size_t kFusedMinFloats = 128 * 1024;

// Output rows of a fused stage's depthwise convolution per step: as many as
// its ring holds the input rows of.
std::size_t fused_band(const DepthwiseGeometry& g, std::size_t ring) {
  return std::max<std::size_t>(1, (ring - std::min(ring, g.kernel)) / g.stride + 1);
}

struct Refused {
  std::string why;
};

[[noreturn]] void refuse(std::string why) {
  throw Refused{std::move(why)};
}

void check(xnn_status status, const char* what) {
  if (status != xnn_status_success) refuse(std::string("XNNPACK refused ") + what);
}

using Dims = std::vector<std::size_t>;

std::size_t count_of(const Dims& dims) {
  std::size_t n = 1;
  for (std::size_t d : dims) n *= d;
  return n;
}

// Dimensions beyond this are no model of ours; it keeps every product in range.
constexpr std::size_t kMaxDim = 1 << 16;
constexpr std::size_t kMaxValues = std::size_t{1} << 28;

Dims dims_of(const TfliteTensor& tensor) {
  if (tensor.shape.empty() || tensor.shape.size() > XNN_MAX_TENSOR_DIMS)
    refuse("a tensor of rank " + std::to_string(tensor.shape.size()));
  Dims dims;
  std::size_t n = 1;
  for (std::int32_t d : tensor.shape) {
    if (d <= 0 || static_cast<std::size_t>(d) > kMaxDim) refuse("a tensor dimension out of range");
    dims.push_back(static_cast<std::size_t>(d));
    n *= dims.back();
    if (n > kMaxValues) refuse("a tensor too large");
  }
  return dims;
}

// Built from the bits: a model's hundred thousand FLOAT16 weights through
// ldexp took a visible share of its load.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  const std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    // Zero or subnormal: mantissa * 2^-24, exact in a float.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    std::memcpy(&bits, &magnitude, 4);
  } else if (exponent == 31) {
    bits = 0x7f800000u | (mantissa << 13) | (mantissa ? 0x00400000u : 0u);
  } else {
    bits = ((exponent + 112) << 23) | (mantissa << 13);
  }
  bits |= sign;
  float out = 0;
  std::memcpy(&out, &bits, 4);
  return out;
}

struct Activation {
  float min = -std::numeric_limits<float>::infinity();
  float max = std::numeric_limits<float>::infinity();
};

Activation activation(std::int32_t code) {
  switch (code) {
    case 0:
      return {};
    case 1:  // RELU
      return {0, std::numeric_limits<float>::infinity()};
    case 3:  // RELU6
      return {0, 6};
    default:
      refuse("fused activation " + std::to_string(code));
  }
}

// One spatial axis of a window: TFLite's SAME (padding 0) or VALID (1).
struct Window {
  std::size_t out = 0;
  std::size_t before = 0;
  std::size_t after = 0;
};

Window window(std::size_t in, std::int32_t kernel, std::int32_t stride, std::int32_t dilation,
              std::int32_t padding) {
  if (kernel < 1 || stride < 1 || dilation < 1 || static_cast<std::size_t>(kernel) > kMaxDim ||
      static_cast<std::size_t>(stride) > kMaxDim || static_cast<std::size_t>(dilation) > kMaxDim)
    refuse("a window out of range");
  const std::size_t s = static_cast<std::size_t>(stride);
  const std::size_t effective = (static_cast<std::size_t>(kernel) - 1) * dilation + 1;
  Window w;
  if (padding == 0) {
    w.out = (in + s - 1) / s;
    const std::size_t needed = (w.out - 1) * s + effective;
    const std::size_t total = needed > in ? needed - in : 0;
    w.before = total / 2;
    w.after = total - w.before;
  } else if (padding == 1) {
    if (in < effective) refuse("a window larger than its input");
    w.out = (in - effective) / s + 1;
  } else {
    refuse("padding " + std::to_string(padding));
  }
  return w;
}

bool is_op(const TfliteOperator& op, TfliteOp code) {
  return op.code == static_cast<std::int32_t>(code);
}

template <typename Options>
const Options& options_of(const TfliteOperator& op) {
  const Options* options = std::get_if<Options>(&op.options);
  if (!options) refuse("an operator without its options");
  return *options;
}

}  // namespace

ArenaPlan plan_arena(std::span<const ArenaValue> values) {
  ArenaPlan plan;
  plan.offsets.assign(values.size(), 0);
  std::vector<std::size_t> order(values.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a].size > values[b].size; });
  std::vector<std::size_t> placed;
  for (std::size_t k : order) {
    const ArenaValue& value = values[k];
    std::vector<std::pair<std::size_t, std::size_t>> taken;  // [begin, end) of live neighbours
    for (std::size_t p : placed)
      if (!(values[p].last < value.first || value.last < values[p].first))
        taken.emplace_back(plan.offsets[p], plan.offsets[p] + values[p].size);
    std::sort(taken.begin(), taken.end());
    std::size_t at = 0;
    for (const auto& [begin, end] : taken) {
      if (begin >= at + value.size) break;
      at = std::max(at, end);
    }
    plan.offsets[k] = at;
    plan.total = std::max(plan.total, at + value.size);
    placed.push_back(k);
  }
  return plan;
}

InferencePool::InferencePool(int threads)
    : pool_(threads > 1 ? pthreadpool_create(static_cast<std::size_t>(threads)) : nullptr) {}

InferencePool::~InferencePool() {
  if (pool_) pthreadpool_destroy(pool_);
}

// The stages under construction. The graph is cut at each 1x1 convolution;
// between cuts, one XNNPACK subgraph with a value per TFLite tensor it uses,
// every activation an external value in the arena. Float constants
// (dequantized where stored as FLOAT16) live beside them.
struct XnnpackGraph::Built {
  struct Pending {
    xnn_subgraph_t sub = nullptr;
    std::vector<std::uint32_t> externals;  // the external values it reads or writes
    std::unique_ptr<PointwiseConv> conv;
    std::unique_ptr<DepthwiseConv> depthwise;
    std::int32_t in = -1, out = -1;
    std::size_t rows = 0;
    // A 1x1 convolution fused with the depthwise one after it: the ring's
    // rows, and the stage's output (`out` being the 1x1's): the depthwise
    // output, or that of the 1x1 convolution after it (`project`), which
    // then reads the depthwise rows band by band.
    std::size_t ring_rows = 0;
    std::int32_t fused_out = -1;
    std::unique_ptr<PointwiseConv> project;
    // The ADD after the stage's last 1x1 convolution, run in it: its other
    // operand, added to each tile as it is made, and its bounds.
    std::int32_t residual = -1;
    Activation residual_bounds;
  };
  static constexpr std::uint32_t kNone = XNN_INVALID_VALUE_ID;
  // What the build knows of one TFLite tensor.
  struct TensorState {
    std::uint32_t id = kNone;  // in the current subgraph
    bool computed = false;     // by an earlier operator, or the input
    Dims dims;
    std::uint32_t external = kNone;
    int constant = -1;                        // index into graph.weights_, or -1
    const TfliteOperator* made_by = nullptr;  // its operator
    bool in_arena = false;
  };

  const TfliteGraph& g;
  XnnpackGraph& graph;
  xnn_subgraph_t sub = nullptr;  // the current subgraph, once an operator needs one
  std::vector<std::uint32_t> externals;
  std::vector<Pending> stages;
  std::vector<TensorState> states;  // one per tensor of `g`
  std::vector<xnn_external_value> bindings;

  std::vector<std::size_t> readers;  // the operator inputs each tensor is, per tensor

  Built(const TfliteGraph& model, XnnpackGraph& target)
      : g(model), graph(target), states(model.tensors.size()), readers(model.tensors.size(), 0) {
    for (const TfliteOperator& op : model.operators) {
      for (std::int32_t o : op.outputs) state(o).made_by = &op;
      for (std::int32_t i : op.inputs)
        if (i >= 0) ++readers[static_cast<std::size_t>(i)];
    }
  }
  ~Built() {
    if (sub) xnn_delete_subgraph(sub);
    for (Pending& p : stages)
      if (p.sub) xnn_delete_subgraph(p.sub);
  }

  void open_subgraph() {
    if (sub) return;
    check(xnn_create_subgraph(static_cast<std::uint32_t>(g.tensors.size() + 1), 0, &sub),
          "a subgraph");
    for (TensorState& s : states) s.id = kNone;
  }

  void close_subgraph() {
    if (!sub) return;
    Pending& p = stages.emplace_back();
    p.sub = std::exchange(sub, nullptr);
    p.externals = std::move(externals);
    externals.clear();
  }

  const TfliteTensor& tensor(std::int32_t index) const {
    if (index < 0) refuse("a required operand is missing");
    return g.tensors[static_cast<std::size_t>(index)];
  }
  // Of a tensor index checked to be in range.
  TensorState& state(std::int32_t index) { return states[static_cast<std::size_t>(index)]; }

  // The float values of a constant tensor.
  const std::vector<float>* constant_values(std::int32_t index) {
    const TfliteTensor& t = tensor(index);
    int& slot = state(index).constant;
    if (slot < 0) {
      if (t.data.empty() || t.type != TfliteType::float32) return nullptr;
      const std::size_t n = count_of(dims_of(t));
      if (t.data.size() != n * sizeof(float)) refuse("a constant of the wrong size");
      std::vector<float> values(n);
      std::memcpy(values.data(), t.data.data(), n * sizeof(float));
      slot = keep(std::move(values));
    }
    return &graph.weights_[static_cast<std::size_t>(slot)];
  }

  const std::vector<float>& weights(std::int32_t index) {
    const std::vector<float>* values = constant_values(index);
    if (!values) refuse("an operand that must be a float constant is not one");
    return *values;
  }

  std::vector<std::int32_t> int_constant(std::int32_t index) {
    const TfliteTensor& t = tensor(index);
    if (t.type != TfliteType::int32) refuse("an operand that must be an INT32 constant is not one");
    const std::size_t n = count_of(dims_of(t));
    if (t.data.size() != n * 4) refuse("a constant of the wrong size");
    std::vector<std::int32_t> values(n);
    std::memcpy(values.data(), t.data.data(), n * 4);
    return values;
  }

  int keep(std::vector<float> values) {
    graph.weights_.push_back(std::move(values));
    return static_cast<int>(graph.weights_.size() - 1);
  }

  std::uint32_t static_value(std::int32_t index, const Dims& shape) {
    const std::vector<float>& values = weights(index);
    if (values.size() != count_of(shape)) refuse("a constant of an unexpected shape");
    std::uint32_t id = kNone;
    check(xnn_define_tensor_value(sub, xnn_datatype_fp32, shape.size(), shape.data(), values.data(),
                                  XNN_INVALID_VALUE_ID, 0, &id),
          "a constant");
    return id;
  }

  std::uint32_t optional_bias(const TfliteOperator& op, std::size_t channels) {
    if (op.inputs.size() < 3 || op.inputs[2] < 0) return kNone;
    return static_value(op.inputs[2], {channels});
  }

  // An activation computed before this operator, as a value of the current
  // subgraph: an external input where an earlier stage made it.
  std::uint32_t value(std::int32_t index) {
    shape(index);
    TensorState& s = state(index);
    open_subgraph();
    if (s.id == kNone) {
      check(xnn_define_tensor_value(sub, xnn_datatype_fp32, s.dims.size(), s.dims.data(), nullptr,
                                    s.external, XNN_VALUE_FLAG_EXTERNAL_INPUT, &s.id),
            "a tensor");
      externals.push_back(s.external);
    }
    return s.id;
  }
  const Dims& shape(std::int32_t index) {
    if (index < 0 || !state(index).computed)
      refuse("an operand that is not computed before it is used");
    return state(index).dims;
  }

  // Marks an operator's output as computed, as `shape`, which must hold the
  // tensor's values.
  void claim(std::int32_t index, const Dims& shape) {
    const TfliteTensor& t = tensor(index);
    TensorState& s = state(index);
    if (s.computed || s.constant >= 0 || !t.data.empty())
      refuse("an operator output computed twice");
    if (t.type != TfliteType::float32) refuse("a non-float activation");
    if (count_of(dims_of(t)) != count_of(shape)) refuse("an output of an unexpected shape");
    if (s.external == kNone) refuse("an operator output with nowhere to go");
    s.computed = true;
    s.dims = shape;
  }

  // Defines an operator's output in the current subgraph.
  std::uint32_t define(std::int32_t index, const Dims& shape) {
    claim(index, shape);
    TensorState& s = state(index);
    open_subgraph();
    check(xnn_define_tensor_value(sub, xnn_datatype_fp32, shape.size(), shape.data(), nullptr,
                                  s.external, XNN_VALUE_FLAG_EXTERNAL_OUTPUT, &s.id),
          "a tensor");
    externals.push_back(s.external);
    return s.id;
  }

  std::uint32_t define_as_declared(std::int32_t index, const Dims& expected) {
    if (dims_of(tensor(index)) != expected) refuse("an output of an unexpected shape");
    return define(index, expected);
  }

  static const Dims& rank4(const Dims& d) {
    if (d.size() != 4) refuse("an operand that is not NHWC");
    return d;
  }

  void operands(const TfliteOperator& op, std::size_t inputs_min, std::size_t inputs_max) {
    if (op.inputs.size() < inputs_min || op.inputs.size() > inputs_max || op.outputs.size() != 1)
      refuse("an operator with other operands");
  }

  // The filter, of `filter_size` values, and the bias, of `channels` or
  // none, of a convolution one of our kernels runs. Spans, not references
  // into the list of constants, which loading the bias may grow.
  std::pair<std::span<const float>, std::span<const float>> conv_constants(const TfliteOperator& op,
                                                                           std::size_t filter_size,
                                                                           std::size_t channels) {
    const std::span<const float> filter = weights(op.inputs[1]);
    if (filter.size() != filter_size) refuse("a constant of an unexpected shape");
    std::span<const float> bias;
    if (op.inputs.size() > 2 && op.inputs[2] >= 0) {
      bias = weights(op.inputs[2]);
      if (bias.size() != channels) refuse("a constant of an unexpected shape");
    }
    return {filter, bias};
  }

  // A cut: the subgraph so far, then one of our convolutions, making `shape`.
  Pending& cut_for(const TfliteOperator& op, const Dims& shape) {
    const std::int32_t out = op.outputs[0];
    if (dims_of(tensor(out)) != shape) refuse("an output of an unexpected shape");
    close_subgraph();
    claim(out, shape);
    Pending& p = stages.emplace_back();
    p.in = op.inputs[0];
    p.out = out;
    return p;
  }

  // A 1x1 window of stride 1 pads nothing whichever the padding mode.
  void add_pointwise(const TfliteOperator& op, const Dims& in, const Dims& filter, Activation a) {
    const std::size_t channels = filter[0];
    const auto [w, bias] = conv_constants(op, channels * in[3], channels);
    Pending& p = cut_for(op, {in[0], in[1], in[2], channels});
    p.conv = std::make_unique<PointwiseConv>(in[3], channels, w, bias, a.min, a.max);
    p.rows = in[0] * in[1] * in[2];
  }

  // A first layer's window over few input channels, as the product of each
  // output's patch with the filter; false where XNNPACK runs it.
  bool add_patch_conv(const TfliteOperator& op, const Dims& in, const Dims& filter,
                      const ConvOptions& o, const Window& h, const Window& w, Activation a) {
    const PatchWindow window{.in_h = in[1],
                             .in_w = in[2],
                             .in_c = in[3],
                             .kernel_h = filter[1],
                             .kernel_w = filter[2],
                             .stride_h = static_cast<std::size_t>(o.stride_h),
                             .stride_w = static_cast<std::size_t>(o.stride_w),
                             .pad_top = h.before,
                             .pad_left = w.before,
                             .out_h = h.out,
                             .out_w = w.out};
    if (in[0] != 1 || o.dilation_h != 1 || o.dilation_w != 1 || window.patch() > kMaxPatch)
      return false;
    const std::size_t channels = filter[0];
    const auto [k, bias] = conv_constants(op, count_of(filter), channels);
    Pending& p = cut_for(op, {1, h.out, w.out, channels});
    p.conv = std::make_unique<PointwiseConv>(window, channels, k, bias, a.min, a.max);
    p.rows = h.out * w.out;
    return true;
  }

  // Where our depthwise kernel takes the window; false where XNNPACK runs it.
  bool add_depthwise(const TfliteOperator& op, const Dims& in, const Dims& filter,
                     const ConvOptions& o, const Window& h, const Window& w, Activation a) {
    if (in[0] != 1 || o.depth_multiplier != 1 || o.dilation_h != 1 || o.dilation_w != 1 ||
        filter[1] != filter[2] || o.stride_h != o.stride_w)
      return false;
    const DepthwiseGeometry window{.in_h = in[1],
                                   .in_w = in[2],
                                   .channels = in[3],
                                   .kernel = filter[1],
                                   .stride = static_cast<std::size_t>(o.stride_h),
                                   .pad_top = h.before,
                                   .pad_left = w.before,
                                   .out_h = h.out,
                                   .out_w = w.out};
    if (!DepthwiseConv::takes(window, process_kernel())) return false;
    const auto [k, bias] = conv_constants(op, count_of(filter), in[3]);
    Pending& p = cut_for(op, {1, h.out, w.out, in[3]});
    p.depthwise = std::make_unique<DepthwiseConv>(window, k, bias, a.min, a.max);
    return true;
  }

  // An ADD of the last stage's 1x1 output, which nothing else reads, and an
  // activation made earlier: the stage adds it to its tiles while they are
  // in cache and writes the sum, so the 1x1's own output is never made.
  // Only when no XNNPACK operator came since that stage, which would read
  // the 1x1's output or write what the stage then adds.
  bool add_residual(const TfliteOperator& op, const Activation& a) {
    if (sub || stages.empty()) return false;
    Pending& p = stages.back();
    if (!p.conv || p.depthwise || p.residual >= 0) return false;
    const std::int32_t made = p.out;
    const std::int32_t other = op.inputs[0] == made   ? op.inputs[1]
                               : op.inputs[1] == made ? op.inputs[0]
                                                      : -1;
    if (other < 0 || other == made || readers[static_cast<std::size_t>(made)] != 1 ||
        !state(made).in_arena || !state(other).computed || state(other).constant >= 0)
      return false;
    // Declared as the sum is, as an ADD that XNNPACK runs must be.
    if (dims_of(tensor(op.outputs[0])) != shape(made)) refuse("an output of an unexpected shape");
    claim(op.outputs[0], shape(made));
    state(made).in_arena = false;
    p.out = op.outputs[0];
    p.residual = other;
    p.residual_bounds = a;
    return true;
  }

  void add_operator(const TfliteOperator& op) {
    const std::int32_t out = op.outputs.empty() ? -1 : op.outputs[0];
    switch (static_cast<TfliteOp>(op.code)) {
      case TfliteOp::dequantize: {
        operands(op, 1, 1);
        const TfliteTensor& source = tensor(op.inputs[0]);
        if (source.type != TfliteType::float16)
          refuse("DEQUANTIZE of a tensor that is not a FLOAT16 constant");
        const Dims d = dims_of(source);
        const std::size_t n = count_of(d);
        if (source.data.size() != n * 2) refuse("a constant of the wrong size");
        if (count_of(dims_of(tensor(out))) != n) refuse("DEQUANTIZE to another shape");
        std::vector<float> values(n);
        for (std::size_t k = 0; k < n; ++k) {
          std::uint16_t h = 0;
          std::memcpy(&h, source.data.data() + 2 * k, 2);
          values[k] = half_to_float(h);
        }
        TensorState& s = state(out);
        if (s.constant >= 0 || s.computed) refuse("an operator output computed twice");
        s.constant = keep(std::move(values));
        return;
      }
      case TfliteOp::conv_2d:
      case TfliteOp::depthwise_conv_2d: {
        operands(op, 2, 3);
        const bool depthwise = is_op(op, TfliteOp::depthwise_conv_2d);
        const Dims in = rank4(shape(op.inputs[0]));
        const Dims filter = rank4(dims_of(tensor(op.inputs[1])));
        const ConvOptions& o = options_of<ConvOptions>(op);
        const std::size_t channels = filter[depthwise ? 3 : 0];
        if (depthwise ? (filter[0] != 1 || o.depth_multiplier < 1 ||
                         channels != in[3] * static_cast<std::size_t>(o.depth_multiplier))
                      : filter[3] != in[3])
          refuse("a convolution filter that does not fit its input");
        const Window h = window(in[1], static_cast<std::int32_t>(filter[1]), o.stride_h,
                                o.dilation_h, o.padding);
        const Window w = window(in[2], static_cast<std::int32_t>(filter[2]), o.stride_w,
                                o.dilation_w, o.padding);
        const Activation a = activation(o.activation);
        if (!depthwise && filter[1] == 1 && filter[2] == 1 && o.stride_h == 1 && o.stride_w == 1) {
          add_pointwise(op, in, filter, a);
          return;
        }
        if (depthwise ? add_depthwise(op, in, filter, o, h, w, a)
                      : add_patch_conv(op, in, filter, o, h, w, a))
          return;
        const std::uint32_t x = value(op.inputs[0]);
        const std::uint32_t k = static_value(op.inputs[1], filter);
        const std::uint32_t b = optional_bias(op, channels);
        const std::uint32_t y = define_as_declared(out, {in[0], h.out, w.out, channels});
        const auto u = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
        if (depthwise)
          check(xnn_define_depthwise_convolution_2d(
                    sub, u(h.before), u(w.after), u(h.after), u(w.before), u(filter[1]),
                    u(filter[2]), u(o.stride_h), u(o.stride_w), u(o.dilation_h), u(o.dilation_w),
                    u(o.depth_multiplier), in[3], a.min, a.max, x, k, b, y, 0),
                "a depthwise convolution");
        else
          check(xnn_define_convolution_2d(sub, u(h.before), u(w.after), u(h.after), u(w.before),
                                          u(filter[1]), u(filter[2]), u(o.stride_h), u(o.stride_w),
                                          u(o.dilation_h), u(o.dilation_w), 1, in[3], channels,
                                          a.min, a.max, x, k, b, y, 0),
                "a convolution");
        return;
      }
      case TfliteOp::max_pool_2d: {
        operands(op, 1, 1);
        const Dims in = rank4(shape(op.inputs[0]));
        const PoolOptions& o = options_of<PoolOptions>(op);
        const Window h = window(in[1], o.filter_height, o.stride_h, 1, o.padding);
        const Window w = window(in[2], o.filter_width, o.stride_w, 1, o.padding);
        const Activation a = activation(o.activation);
        const std::uint32_t x = value(op.inputs[0]);
        const std::uint32_t y = define_as_declared(out, {in[0], h.out, w.out, in[3]});
        const auto u = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
        check(xnn_define_max_pooling_2d(sub, u(h.before), u(w.after), u(h.after), u(w.before),
                                        u(o.filter_height), u(o.filter_width), u(o.stride_h),
                                        u(o.stride_w), 1, 1, a.min, a.max, x, y, 0),
              "a max pooling");
        return;
      }
      case TfliteOp::add: {
        operands(op, 2, 2);
        const Dims d = shape(op.inputs[0]);
        if (shape(op.inputs[1]) != d) refuse("ADD of tensors of two shapes");
        const Activation a = activation(options_of<ActivationOptions>(op).activation);
        if (add_residual(op, a)) return;
        const std::uint32_t x = value(op.inputs[0]), z = value(op.inputs[1]);
        check(xnn_define_add2(sub, a.min, a.max, x, z, define_as_declared(out, d), 0), "an add");
        return;
      }
      case TfliteOp::prelu: {
        operands(op, 2, 2);
        const Dims d = rank4(shape(op.inputs[0]));
        const Dims slope = dims_of(tensor(op.inputs[1]));
        if (slope.back() != d[3] || count_of(slope) != d[3])
          refuse("a PRELU slope per channel only");
        const std::uint32_t x = value(op.inputs[0]);
        const std::uint32_t s = static_value(op.inputs[1], {d[3]});
        check(xnn_define_prelu(sub, x, s, define_as_declared(out, d), 0), "a PRELU");
        return;
      }
      case TfliteOp::pad: {
        operands(op, 2, 2);
        const Dims in = shape(op.inputs[0]);
        const std::vector<std::int32_t> paddings = int_constant(op.inputs[1]);
        if (paddings.size() != 2 * in.size()) refuse("PAD with paddings of another rank");
        Dims pre(in.size()), post(in.size()), padded(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
          if (paddings[2 * i] < 0 || paddings[2 * i + 1] < 0 ||
              static_cast<std::size_t>(paddings[2 * i]) > kMaxDim ||
              static_cast<std::size_t>(paddings[2 * i + 1]) > kMaxDim)
            refuse("PAD with paddings out of range");
          pre[i] = static_cast<std::size_t>(paddings[2 * i]);
          post[i] = static_cast<std::size_t>(paddings[2 * i + 1]);
          padded[i] = in[i] + pre[i] + post[i];
        }
        const std::uint32_t x = value(op.inputs[0]);
        check(xnn_define_static_constant_pad(sub, pre.data(), post.data(), 0.0f, x,
                                             define_as_declared(out, padded), 0),
              "a PAD");
        return;
      }
      case TfliteOp::resize_bilinear: {
        operands(op, 2, 2);
        const Dims in = rank4(shape(op.inputs[0]));
        const std::vector<std::int32_t> size = int_constant(op.inputs[1]);
        if (size.size() != 2 || size[0] < 1 || size[1] < 1 ||
            static_cast<std::size_t>(size[0]) > kMaxDim ||
            static_cast<std::size_t>(size[1]) > kMaxDim)
          refuse("RESIZE_BILINEAR to a size out of range");
        const ResizeOptions& o = options_of<ResizeOptions>(op);
        const bool align = o.align_corners, half_pixel = o.half_pixel_centers;
        if (align && half_pixel) refuse("RESIZE_BILINEAR with both corner modes");
        const std::uint32_t flags = align        ? XNN_FLAG_ALIGN_CORNERS
                                    : half_pixel ? 0
                                                 : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        const auto nh = static_cast<std::size_t>(size[0]), nw = static_cast<std::size_t>(size[1]);
        const std::uint32_t x = value(op.inputs[0]);
        check(xnn_define_static_resize_bilinear_2d(
                  sub, nh, nw, x, define_as_declared(out, {in[0], nh, nw, in[3]}), flags),
              "a RESIZE_BILINEAR");
        return;
      }
      case TfliteOp::reshape: {
        operands(op, 1, 2);
        const Dims target = dims_of(tensor(out));
        if (count_of(shape(op.inputs[0])) != count_of(target)) refuse("RESHAPE to another size");
        const std::uint32_t x = value(op.inputs[0]);
        check(
            xnn_define_static_reshape(sub, target.size(), target.data(), x, define(out, target), 0),
            "a RESHAPE");
        return;
      }
      case TfliteOp::mean: {
        // Global average pooling only: over height and width of NHWC.
        operands(op, 2, 2);
        const Dims in = rank4(shape(op.inputs[0]));
        std::vector<std::int32_t> axes = int_constant(op.inputs[1]);
        for (std::int32_t& a : axes)
          if (a < 0) a += 4;
        std::sort(axes.begin(), axes.end());
        if (axes != std::vector<std::int32_t>{1, 2}) refuse("MEAN over other axes than H and W");
        const Dims declared = dims_of(tensor(out));
        if (declared != Dims{in[0], in[3]} && declared != Dims{in[0], 1, 1, in[3]})
          refuse("MEAN to an unexpected shape");
        const std::uint32_t x = value(op.inputs[0]);
        check(xnn_define_global_average_pooling_2d(sub, -std::numeric_limits<float>::infinity(),
                                                   std::numeric_limits<float>::infinity(), x,
                                                   define(out, {in[0], 1, 1, in[3]}), 0),
              "a MEAN");
        return;
      }
      case TfliteOp::fully_connected: {
        operands(op, 2, 3);
        const Dims in = shape(op.inputs[0]);
        const Dims filter = dims_of(tensor(op.inputs[1]));
        if (filter.size() != 2 || in.back() != filter[1])
          refuse("a FULLY_CONNECTED filter that does not fit its input");
        const Activation a = activation(options_of<ActivationOptions>(op).activation);
        const std::uint32_t x = value(op.inputs[0]);
        const std::uint32_t k = static_value(op.inputs[1], filter);
        const std::uint32_t b = optional_bias(op, filter[0]);
        const std::uint32_t y = define_as_declared(out, {count_of(in) / filter[1], filter[0]});
        check(xnn_define_fully_connected(sub, a.min, a.max, x, k, b, y, 0), "a FULLY_CONNECTED");
        return;
      }
      case TfliteOp::logistic: {
        operands(op, 1, 1);
        const Dims d = shape(op.inputs[0]);
        const std::uint32_t x = value(op.inputs[0]);
        check(xnn_define_sigmoid(sub, x, define_as_declared(out, d), 0), "a LOGISTIC");
        return;
      }
      case TfliteOp::concatenation:
        // Put together from its parts after each run (see prepare_outputs).
        return;
    }
    refuse("operator " + std::to_string(op.code));
  }

  // A 1x1 convolution whose output only the depthwise one after it reads
  // runs as one stage with it: its rows go through a ring of the few the
  // depthwise window reads, still in cache, and never make the whole tensor.
  // Its 1x1s keep the chosen kernel, AVX-512 included: that kernel makes
  // each sum in the AVX2 one's order, so either gives the same stage.
  void fuse_stages(std::size_t threads) {
    for (std::size_t k = 0; k + 1 < stages.size(); ++k) {
      Pending& p = stages[k];
      Pending& q = stages[k + 1];
      if (!p.conv || p.depthwise || p.residual >= 0 || !q.depthwise || q.in != p.out ||
          !state(p.out).in_arena || readers[static_cast<std::size_t>(p.out)] != 1)
        continue;
      const DepthwiseGeometry& d = q.depthwise->geometry();
      if (p.conv->out_channels() != d.channels || p.rows != d.in_h * d.in_w ||
          p.rows * d.channels < kFusedMinFloats)
        continue;
      state(p.out).in_arena = false;
      p.ring_rows = std::min(d.in_h, (kFusedBandRows * threads - 1) * d.stride + d.kernel);
      p.fused_out = q.out;
      p.depthwise = std::move(q.depthwise);
      stages.erase(stages.begin() + static_cast<std::ptrdiff_t>(k + 1));
      // The 1x1 convolution that alone reads the depthwise output takes its
      // rows band by band, while they are still in cache, so that output is
      // never made whole either. Only without a pool: there each band's
      // extra parallel call waits for the slowest thread, and a thread whose
      // core a busy program holds stalls it for a time slice.
      if (threads > 1 || k + 1 >= stages.size()) continue;
      Pending& r = stages[k + 1];
      if (!r.conv || r.depthwise || r.conv->windowed() || r.in != p.fused_out ||
          !state(p.fused_out).in_arena || readers[static_cast<std::size_t>(p.fused_out)] != 1 ||
          r.conv->in_channels() != d.channels || r.rows != d.out_h * d.out_w)
        continue;
      state(p.fused_out).in_arena = false;
      p.fused_out = r.out;
      p.project = std::move(r.conv);
      p.residual = r.residual;
      p.residual_bounds = r.residual_bounds;
      stages.erase(stages.begin() + static_cast<std::ptrdiff_t>(k + 1));
    }
  }

  // External ids: 0 the input, then each output, or each part of an output
  // that a concatenation makes.
  void prepare_outputs() {
    if (g.inputs.size() != 1) refuse("a graph without exactly one input");
    std::uint32_t next = 1;
    for (const TfliteOperator& op : g.operators)
      if (is_op(op, TfliteOp::concatenation) &&
          (op.outputs.size() != 1 ||
           std::find(g.outputs.begin(), g.outputs.end(), op.outputs[0]) == g.outputs.end()))
        refuse("a CONCATENATION inside the graph");
    auto mark = [&](std::int32_t t) {
      if (t < 0) refuse("a CONCATENATION with an operand left out");
      auto& e = state(t).external;
      if (e != kNone || t == g.inputs[0]) refuse("a tensor given out twice");
      e = next++;
    };
    for (std::int32_t o : g.outputs) {
      const TfliteOperator* op = state(o).made_by;
      if (op && is_op(*op, TfliteOp::concatenation)) {
        if (op->outputs.size() != 1 || op->inputs.empty() ||
            options_of<ConcatOptions>(*op).activation != 0)
          refuse("a CONCATENATION with other operands");
        for (std::int32_t part : op->inputs) mark(part);
      } else {
        mark(o);
      }
    }
    // Every other activation lives in the arena planned below.
    for (const TfliteOperator& op : g.operators) {
      if (is_op(op, TfliteOp::dequantize) || is_op(op, TfliteOp::concatenation)) continue;
      for (std::int32_t o : op.outputs) {
        TensorState& s = state(o);
        if (s.external != kNone || o == g.inputs[0]) continue;
        s.external = next++;
        s.in_arena = true;
      }
    }
  }

  // One buffer for the activations, each live from the operator that makes
  // it to the last that reads it.
  void bind_arena() {
    std::vector<ArenaValue> values;
    std::vector<std::int32_t> tensor_of;  // per value
    std::vector<std::size_t> value_of(g.tensors.size(), SIZE_MAX);
    for (std::size_t n = 0; n < g.operators.size(); ++n) {
      for (std::int32_t o : g.operators[n].outputs) {
        const TensorState& s = state(o);
        const auto t = static_cast<std::size_t>(o);
        if (!s.in_arena || !s.computed || value_of[t] != SIZE_MAX) continue;
        // Rounded to 64 bytes, with room for XNNPACK's reads past the end.
        const std::size_t size =
            (count_of(s.dims) + XNN_EXTRA_BYTES / sizeof(float) + 15) / 16 * 16;
        value_of[t] = values.size();
        values.push_back({size, n, n});
        tensor_of.push_back(o);
      }
      for (std::int32_t i : g.operators[n].inputs)
        if (i >= 0 && value_of[static_cast<std::size_t>(i)] != SIZE_MAX)
          values[value_of[static_cast<std::size_t>(i)]].last = n;
    }
    // A stage reads its input, and the residual it adds, while it writes its
    // output, which a fused stage or an ADD run in it makes only operators
    // later.
    for (const Pending& p : stages) {
      if (!p.conv && !p.depthwise) continue;
      const std::size_t out =
          value_of[static_cast<std::size_t>(p.fused_out >= 0 ? p.fused_out : p.out)];
      if (out == SIZE_MAX) continue;
      for (const std::int32_t read : {p.in, p.residual}) {
        if (read < 0) continue;
        const std::size_t in = value_of[static_cast<std::size_t>(read)];
        if (in != SIZE_MAX) values[in].last = std::max(values[in].last, values[out].first);
      }
    }
    const ArenaPlan plan = plan_arena(values);
    graph.arena_.assign(plan.total, 0.0f);
    for (std::size_t k = 0; k < values.size(); ++k)
      bindings.push_back({state(tensor_of[k]).external, graph.arena_.data() + plan.offsets[k]});
  }

  // The outputs' buffers, bound once; extra room for XNNPACK's wide reads.
  void bind_outputs() {
    constexpr std::size_t kSlack = XNN_EXTRA_BYTES / sizeof(float);
    for (std::int32_t o : g.outputs) {
      Output output;
      const Dims declared = dims_of(tensor(o));
      const TfliteOperator* op = state(o).made_by;
      if (op && is_op(*op, TfliteOp::concatenation)) {
        const auto rank = static_cast<std::int32_t>(declared.size());
        std::int32_t axis = options_of<ConcatOptions>(*op).axis;
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) refuse("a CONCATENATION axis out of range");
        const auto ax = static_cast<std::size_t>(axis);
        std::size_t along = 0;
        for (std::int32_t part : op->inputs) {
          const Dims& d = shape(part);
          if (d.size() != declared.size()) refuse("a CONCATENATION of tensors of other ranks");
          for (std::size_t i = 0; i < d.size(); ++i)
            if (i != ax && d[i] != declared[i]) refuse("a CONCATENATION of tensors that differ");
          along += d[ax];
          Part p;
          p.chunk = count_of(Dims(d.begin() + axis, d.end()));
          p.values.resize(count_of(d) + kSlack);
          output.parts.push_back(std::move(p));
        }
        if (along != declared[ax]) refuse("a CONCATENATION to an unexpected shape");
        output.outer = count_of(Dims(declared.begin(), declared.begin() + axis));
      } else {
        if (count_of(shape(o)) != count_of(declared)) refuse("an output of an unexpected shape");
      }
      output.values.resize(count_of(declared) + kSlack);
      graph.outputs_.push_back(std::move(output));
    }
    // Bound only once every vector has its final place.
    for (std::size_t k = 0; k < g.outputs.size(); ++k) {
      Output& output = graph.outputs_[k];
      const std::int32_t o = g.outputs[k];
      const TfliteOperator* op = state(o).made_by;
      if (output.parts.empty()) {
        bindings.push_back({state(o).external, output.values.data()});
      } else {
        for (std::size_t p = 0; p < output.parts.size(); ++p)
          bindings.push_back({state(op->inputs[p]).external, output.parts[p].values.data()});
      }
      output.values.resize(output.values.size() - kSlack);
    }
  }
};

XnnpackGraph::~XnnpackGraph() {
  for (Stage& stage : stages_)
    if (stage.runtime) xnn_delete_runtime(stage.runtime);
}

sorvik::Result<std::unique_ptr<XnnpackGraph>> XnnpackGraph::build(const TfliteGraph& model,
                                                                  const InferencePool& pool) {
  static const bool initialized = xnn_initialize(nullptr) == xnn_status_success;
  if (!initialized) return sorvik::fail("XNNPACK does not run on this processor");
  std::unique_ptr<XnnpackGraph> graph(new XnnpackGraph());
  graph->pool_ = pool.get();
  try {
    Built b(model, *graph);
    b.prepare_outputs();
    const std::int32_t in = model.inputs[0];
    const Dims input_dims = Built::rank4(dims_of(b.tensor(in)));
    if (b.tensor(in).type != TfliteType::float32 || !b.tensor(in).data.empty())
      refuse("an input that is not a float activation");
    Built::TensorState& input = b.state(in);
    input.external = 0;
    input.computed = true;
    input.dims = input_dims;
    for (const TfliteOperator& op : model.operators) b.add_operator(op);
    b.close_subgraph();
    b.fuse_stages(pool.get() ? pthreadpool_get_threads_count(pool.get()) : 1);
    b.bind_outputs();
    b.bind_arena();
    graph->input_shape_ = input_dims;
    graph->input_.resize(count_of(input_dims) + XNN_EXTRA_BYTES / sizeof(float));
    b.bindings.push_back({0, graph->input_.data()});
    std::vector<float*> at(model.tensors.size() + 1, nullptr);
    std::size_t ring_floats = 0, band_floats = 0;
    for (const xnn_external_value& v : b.bindings) at[v.id] = static_cast<float*>(v.data);
    for (Built::Pending& p : b.stages) {
      Stage& stage = graph->stages_.emplace_back();
      // Between runs the pool's threads sleep instead of spinning, so a daemon
      // waiting for its next frame takes no CPU from another process.
      stage.yield_workers = &p == &b.stages.back();
      if (p.conv || p.depthwise) {
        stage.in = at[b.state(p.in).external];
        stage.out = at[b.state(p.fused_out >= 0 ? p.fused_out : p.out).external];
        stage.ring_rows = p.ring_rows;
        if (p.ring_rows > 0) {
          const DepthwiseGeometry& d = p.depthwise->geometry();
          ring_floats = std::max(ring_floats, p.ring_rows * d.in_w * d.channels);
          if (p.project)
            band_floats = std::max(band_floats, fused_band(d, p.ring_rows) * d.out_w * d.channels);
        }
        stage.project = std::move(p.project);
        if (p.residual >= 0) {
          stage.residual = {at[b.state(p.residual).external], p.residual_bounds.min,
                            p.residual_bounds.max};
          if (!stage.residual.values) refuse("a residual with no buffer");
        }
        if (!stage.in || !stage.out) refuse("a convolution of ours with no buffers");
        stage.rows = p.rows;
        stage.conv = std::move(p.conv);
        stage.depthwise = std::move(p.depthwise);
        continue;
      }
      check(xnn_create_runtime_v2(p.sub, pool.get(),
                                  stage.yield_workers ? XNN_FLAG_YIELD_WORKERS : 0, &stage.runtime),
            "the runtime");
      std::vector<xnn_external_value> bound;
      for (std::uint32_t id : p.externals) {
        if (!at[id]) refuse("a value with no buffer");
        bound.push_back({id, at[id]});
      }
      check(xnn_setup_runtime(stage.runtime, bound.size(), bound.data()), "the buffers");
    }
    graph->ring_.assign(ring_floats, 0.0f);
    graph->band_.assign(band_floats, 0.0f);
    // XNNPACK 2022 packs every filter, bias and slope into its operators when
    // a runtime is created, and this graph gives it no other static data; our
    // 1x1 convolutions pack their own. With the buffers bound once above, the
    // unpacked weights are not read again (a run with them overwritten by NaN
    // matches the recorded outputs).
    std::vector<std::vector<float>>().swap(graph->weights_);
  } catch (const Refused& r) {
    return sorvik::fail(r.why);
  } catch (const std::exception& e) {
    return sorvik::fail(e.what());
  }
  graph->input_.resize(count_of(graph->input_shape_));
  return graph;
}

std::size_t XnnpackGraph::depthwise_stages() const {
  return static_cast<std::size_t>(std::count_if(
      stages_.begin(), stages_.end(), [](const Stage& s) { return s.depthwise != nullptr; }));
}

void XnnpackGraph::run_fused(const Stage& stage) {
  const PointwiseConv& conv = *stage.conv;
  const DepthwiseConv& depthwise = *stage.depthwise;
  const DepthwiseGeometry& g = depthwise.geometry();
  const std::size_t ring = stage.ring_rows, row_floats = g.in_w * g.channels;
  const std::size_t band = fused_band(g, ring);
  float* held = ring_.data();
  std::size_t made = 0;  // the 1x1's rows made so far
  for (std::size_t first = 0; first < g.out_h; first += band) {
    const std::size_t count = std::min(band, g.out_h - first);
    const bool last = first + count == g.out_h;
    // The rows this band reads, in at most two runs that each fill the ring in order.
    for (const std::size_t need = depthwise.input_rows_for(first + count); made < need;) {
      const std::size_t slot = made % ring;
      const std::size_t rows = std::min(need - made, ring - slot);
      const float* from =
          conv.windowed() ? stage.in : stage.in + made * g.in_w * conv.in_channels();
      conv.run(from, held + slot * row_floats, rows * g.in_w, pool_, false, made * g.in_w);
      made += rows;
    }
    if (!stage.project) {
      depthwise.run_rows(held, 0, ring, stage.out + first * g.out_w * g.channels, first, count,
                         pool_, stage.yield_workers && last);
      continue;
    }
    depthwise.run_rows(held, 0, ring, band_.data(), first, count, pool_, false);
    const std::size_t at = first * g.out_w * stage.project->out_channels();
    Residual residual = stage.residual;
    if (residual.values) residual.values += at;
    stage.project->run(band_.data(), stage.out + at, count * g.out_w, pool_,
                       stage.yield_workers && last, 0, residual);
  }
}

std::size_t XnnpackGraph::fused_stages() const {
  return static_cast<std::size_t>(std::count_if(stages_.begin(), stages_.end(),
                                                [](const Stage& s) { return s.ring_rows > 0; }));
}

std::size_t XnnpackGraph::residual_stages() const {
  return static_cast<std::size_t>(std::count_if(
      stages_.begin(), stages_.end(), [](const Stage& s) { return s.residual.values != nullptr; }));
}

std::size_t XnnpackGraph::projected_stages() const {
  return static_cast<std::size_t>(std::count_if(
      stages_.begin(), stages_.end(), [](const Stage& s) { return s.project != nullptr; }));
}

sorvik::Status XnnpackGraph::run() {
  for (const Stage& stage : stages_) {
    if (stage.ring_rows > 0)
      run_fused(stage);
    else if (stage.conv)
      stage.conv->run(stage.in, stage.out, stage.rows, pool_, stage.yield_workers, 0,
                      stage.residual);
    else if (stage.depthwise)
      stage.depthwise->run(stage.in, stage.out, pool_, stage.yield_workers);
    else if (xnn_invoke_runtime(stage.runtime) != xnn_status_success)
      return sorvik::fail("XNNPACK could not run the model");
  }
  for (Output& output : outputs_) {
    if (output.parts.empty()) continue;
    float* to = output.values.data();
    for (std::size_t o = 0; o < output.outer; ++o)
      for (const Part& p : output.parts) {
        std::memcpy(to, p.values.data() + o * p.chunk, p.chunk * sizeof(float));
        to += p.chunk;
      }
  }
  return {};
}

}  // namespace kavrano_vision::linux_backend
