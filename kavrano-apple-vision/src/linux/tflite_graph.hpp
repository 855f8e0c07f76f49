#pragma once
// The operators and tensors of a TFLite model file, read from its flatbuffer
// by the schema's field slots. The file is outside input: every offset is
// checked against its size, and a file that does not hold up is refused.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "sorvik_common/result.hpp"

namespace kavrano_vision::linux_backend {

// TFLite's builtin operator codes and tensor types, those the helper's models use.
enum class TfliteOp : std::int32_t {
  add = 0,
  concatenation = 2,
  conv_2d = 3,
  depthwise_conv_2d = 4,
  dequantize = 6,
  fully_connected = 9,
  logistic = 14,
  max_pool_2d = 17,
  reshape = 22,
  resize_bilinear = 23,
  pad = 34,
  mean = 40,
  prelu = 54,
};
enum class TfliteType : std::uint8_t { float32 = 0, float16 = 1, int32 = 2 };

struct TfliteTensor {
  std::vector<std::int32_t> shape;
  TfliteType type = TfliteType::float32;
  std::span<const std::uint8_t> data;  // into the file; empty for activations
};

// The builtin options the helper reads, one record per family of operators,
// the schema's defaults where a field or the whole table is absent. Padding
// is TFLite's SAME (0) or VALID (1); activation its fused activation code.
struct ConvOptions {  // CONV_2D, DEPTHWISE_CONV_2D
  std::int32_t padding = 0;
  std::int32_t stride_w = 1;
  std::int32_t stride_h = 1;
  std::int32_t depth_multiplier = 1;  // depthwise only
  std::int32_t activation = 0;
  std::int32_t dilation_w = 1;
  std::int32_t dilation_h = 1;
};
struct PoolOptions {  // MAX_POOL_2D
  std::int32_t padding = 0;
  std::int32_t stride_w = 1;
  std::int32_t stride_h = 1;
  std::int32_t filter_width = 0;
  std::int32_t filter_height = 0;
  std::int32_t activation = 0;
};
struct ActivationOptions {  // ADD, FULLY_CONNECTED
  std::int32_t activation = 0;
};
struct ResizeOptions {  // RESIZE_BILINEAR
  std::int32_t new_height = 0;
  std::int32_t new_width = 0;
  bool align_corners = false;
  bool half_pixel_centers = false;
};
struct MeanOptions {  // MEAN
  bool keep_dims = false;
};
struct ConcatOptions {  // CONCATENATION
  std::int32_t axis = 0;
  std::int32_t activation = 0;
};
using TfliteOptions = std::variant<std::monostate, ConvOptions, PoolOptions, ActivationOptions,
                                   ResizeOptions, MeanOptions, ConcatOptions>;

struct TfliteOperator {
  std::int32_t code = 0;
  std::vector<std::int32_t> inputs;  // tensor indices, -1 for an optional one left out
  std::vector<std::int32_t> outputs;
  // Read for the operators above only; none for the others.
  TfliteOptions options;
};

struct TfliteGraph {
  std::vector<TfliteTensor> tensors;
  std::vector<std::int32_t> inputs;
  std::vector<std::int32_t> outputs;
  std::vector<TfliteOperator> operators;
};

// The model's one subgraph; every tensor index it names is checked to be in
// range. The spans point into `file`, which must outlive the result.
sorvik::Result<TfliteGraph> read_tflite(std::span<const std::uint8_t> file);

}  // namespace kavrano_vision::linux_backend
