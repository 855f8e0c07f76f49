// The 1x1 convolution kernel against a plain sum in double: every edge of
// its tiles (rows and output channels that do not fill one, a single input
// channel), with and without bias, with activation bounds, on one thread
// and on a pool, on the vector kernel and the portable one.

#include "linux/pointwise_conv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "linux/xnnpack_graph.hpp"

namespace kavrano_vision::linux_backend {
namespace {

struct Shape {
  std::size_t rows, in, out;
};

TEST(PointwiseConv, MatchesAPlainSumOnEveryTileEdge) {
  const Shape shapes[] = {{1, 1, 1},    {5, 3, 15},    {6, 16, 16},   {7, 17, 17},
                          {13, 24, 33}, {49, 192, 64}, {100, 8, 130}, {3, 1152, 20}};
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> bounds[] = {{-inf, inf}, {0.0f, 6.0f}};
  const InferencePool one(1), two(2);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Shape& s : shapes) {
    std::vector<float> x(s.rows * s.in), w(s.out * s.in), bias(s.out);
    for (float& v : x) v = value(random);
    for (float& v : w) v = value(random);
    for (float& v : bias) v = value(random);
    for (bool with_bias : {true, false})
      for (auto [lo, hi] : bounds)
        for (auto kernel : {PointwiseConv::Kernel::best, PointwiseConv::Kernel::portable})
          for (const InferencePool* pool : {&one, &two}) {
            SCOPED_TRACE(testing::Message()
                         << s.rows << "x" << s.in << "->" << s.out << " bias " << with_bias
                         << " bounds " << lo << ".." << hi << " portable "
                         << (kernel == PointwiseConv::Kernel::portable) << " threads "
                         << (pool == &two ? 2 : 1));
            const PointwiseConv conv(
                s.in, s.out, w, with_bias ? std::span<const float>(bias) : std::span<const float>(),
                lo, hi, kernel);
            // One guard value past the end catches a store out of place.
            std::vector<float> y(s.rows * s.out + 1, 1234.5f);
            conv.run(x.data(), y.data(), s.rows, pool->get());
            EXPECT_EQ(y.back(), 1234.5f);
            for (std::size_t r = 0; r < s.rows; ++r)
              for (std::size_t o = 0; o < s.out; ++o) {
                double sum = with_bias ? bias[o] : 0.0;
                for (std::size_t i = 0; i < s.in; ++i)
                  sum += static_cast<double>(x[r * s.in + i]) * w[o * s.in + i];
                const double want =
                    std::clamp(sum, static_cast<double>(lo), static_cast<double>(hi));
                ASSERT_NEAR(y[r * s.out + o], want, 1e-4 * (1 + std::abs(want)))
                    << "row " << r << " channel " << o;
              }
          }
  }
}

// A float model whose filter and bias are first read by the 1x1 convolution
// itself: loading the bias grows the list of constants the filter is in.
TEST(PointwiseConv, RunsInAGraphWhoseConstantsItReadsFirst) {
  const float filter[2][3] = {{1, 2, 3}, {-1, 0.5f, 4}};
  const float bias[2] = {0.25f, -8};
  const auto bytes = [](const auto& values) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&values),
                                         sizeof values);
  };
  TfliteGraph g;
  const auto f32 = static_cast<std::uint8_t>(TfliteType::float32);
  g.tensors = {{{1, 2, 2, 3}, f32, {}},
               {{2, 1, 1, 3}, f32, bytes(filter)},
               {{2}, f32, bytes(bias)},
               {{1, 2, 2, 2}, f32, {}}};
  g.inputs = {0};
  g.outputs = {3};
  TfliteOperator conv;
  conv.code = static_cast<std::int32_t>(TfliteOp::conv_2d);
  conv.inputs = {0, 1, 2};
  conv.outputs = {3};
  conv.options = {1, 1, 1, 3, 1, 1, 0, 0};  // VALID, stride 1, RELU6
  g.operators = {conv};
  const InferencePool pool(1);
  auto graph = XnnpackGraph::build(g, pool);
  ASSERT_TRUE(graph) << graph.error().message();
  const float x[4][3] = {{1, 1, 1}, {0, 0, 1}, {2, -1, 0}, {0.5f, 0.5f, 0.5f}};
  std::memcpy((*graph)->input().data(), x, sizeof x);
  ASSERT_TRUE((*graph)->run());
  const auto y = (*graph)->output(0);
  ASSERT_EQ(y.size(), 8u);
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t o = 0; o < 2; ++o) {
      double sum = bias[o];
      for (std::size_t i = 0; i < 3; ++i) sum += x[p][i] * filter[o][i];
      EXPECT_NEAR(y[p * 2 + o], std::clamp(sum, 0.0, 6.0), 1e-6)
          << "pixel " << p << " channel " << o;
    }
}

}  // namespace
}  // namespace kavrano_vision::linux_backend
