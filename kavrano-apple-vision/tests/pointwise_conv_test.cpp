// The 1x1 convolution kernel against a plain sum in double: every edge of
// its tiles (rows and output channels that do not fill one, a single input
// channel), with and without bias, with activation bounds, on one thread
// and on a pool, on the vector kernel and the portable one.

#include "linux/pointwise_conv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "linux/xnnpack_graph.hpp"

namespace kavrano_vision::linux_backend {
namespace {

struct Shape {
  std::size_t rows, in, out;
};

TEST(PointwiseConv, MatchesAPlainSumOnEveryTileEdge) {
  const Shape shapes[] = {{1, 1, 1},    {5, 3, 15},   {6, 16, 16},  {7, 17, 17},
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
            const PointwiseConv conv(s.in, s.out, w,
                                     with_bias ? std::span<const float>(bias) : std::span<const float>(),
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
                const double want = std::clamp(sum, static_cast<double>(lo), static_cast<double>(hi));
                ASSERT_NEAR(y[r * s.out + o], want, 1e-4 * (1 + std::abs(want)))
                    << "row " << r << " channel " << o;
              }
          }
  }
}

}  // namespace
}  // namespace kavrano_vision::linux_backend
