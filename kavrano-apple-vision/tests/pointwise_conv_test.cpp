// The 1x1 convolution kernels: each against a plain sum in double and
// against the plain kernel on the same inputs, on every edge of its tiles
// (rows and output channels that do not fill one, a single input channel),
// with and without bias, with activation bounds, on one thread and on a
// pool. A kernel this CPU does not run is skipped.

#include "linux/pointwise_conv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "linux/xnnpack_graph.hpp"

namespace kavrano_vision::linux_backend {
namespace {

struct Shape {
  std::size_t rows, in, out;
};

class EachKernel : public testing::TestWithParam<VectorKernel> {
 protected:
  void SetUp() override {
    if (!cpu_runs(GetParam()))
      GTEST_SKIP() << "this CPU does not run the " << kernel_name(GetParam()) << " kernel";
  }
};

TEST_P(EachKernel, MatchesAPlainSumAndThePlainKernelOnEveryTileEdge) {
  // Tiles: 6 rows by 16 channels (AVX2, NEON), 12 by 32 (AVX-512), and a
  // thread's share of 8 row groups by 64 channels.
  const Shape shapes[] = {{1, 1, 1},   {5, 3, 15},    {6, 16, 16},   {7, 17, 17},   {11, 5, 31},
                          {12, 8, 32}, {13, 9, 33},   {13, 24, 47},  {25, 2, 48},   {49, 192, 64},
                          {97, 7, 65}, {100, 8, 130}, {3, 1152, 20}, {144, 64, 24}, {8, 40, 40},
                          {50, 13, 8}, {98, 24, 72}};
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
        for (const InferencePool* pool : {&one, &two}) {
          SCOPED_TRACE(testing::Message()
                       << s.rows << "x" << s.in << "->" << s.out << " bias " << with_bias
                       << " bounds " << lo << ".." << hi << " threads " << (pool == &two ? 2 : 1));
          const std::span<const float> b =
              with_bias ? std::span<const float>(bias) : std::span<const float>();
          const PointwiseConv conv(s.in, s.out, w, b, lo, hi, GetParam());
          const PointwiseConv plain(s.in, s.out, w, b, lo, hi, VectorKernel::plain);
          ASSERT_EQ(conv.kernel(), GetParam());
          // One guard value past the end catches a store out of place.
          std::vector<float> y(s.rows * s.out + 1, 1234.5f), z(s.rows * s.out);
          conv.run(x.data(), y.data(), s.rows, pool->get());
          plain.run(x.data(), z.data(), s.rows, nullptr);
          EXPECT_EQ(y.back(), 1234.5f);
          for (std::size_t r = 0; r < s.rows; ++r)
            for (std::size_t o = 0; o < s.out; ++o) {
              double sum = with_bias ? bias[o] : 0.0;
              for (std::size_t i = 0; i < s.in; ++i)
                sum += static_cast<double>(x[r * s.in + i]) * w[o * s.in + i];
              const double want = std::clamp(sum, static_cast<double>(lo), static_cast<double>(hi));
              const std::size_t at = r * s.out + o;
              ASSERT_NEAR(y[at], want, 1e-4 * (1 + std::abs(want)))
                  << "row " << r << " channel " << o;
              ASSERT_NEAR(y[at], z[at], 1e-5 * (1 + std::abs(want)))
                  << "row " << r << " channel " << o;
            }
        }
  }
}

// A NaN sum comes out as the lower bound on every kernel, as the plain one
// gives it.
TEST_P(EachKernel, GivesTheLowerBoundForANanSum) {
  const std::size_t rows = 13, in = 3, out = 33;
  std::vector<float> x(rows * in, 1.0f), w(out * in, 0.5f);
  x[4 * in + 1] = std::numeric_limits<float>::quiet_NaN();
  const PointwiseConv conv(in, out, w, {}, -1.0f, 6.0f, GetParam());
  std::vector<float> y(rows * out);
  conv.run(x.data(), y.data(), rows, nullptr);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < out; ++o)
      ASSERT_EQ(y[r * out + o], r == 4 ? -1.0f : 1.5f) << "row " << r << " channel " << o;
}

// A window over few input channels, each output's patch gathered with
// zeros past the input's edges: SAME windows hang over every side, VALID
// ones over none; outputs past one tile of rows and one panel of channels.
TEST_P(EachKernel, MatchesAPlainSumOverAWindowOfPatches) {
  struct Case {
    std::size_t h, w, c, k, s, pad_top, pad_left, out;
  };
  // Output sizes follow: (h + pads - k) / s + 1 with the pads SAME gives.
  const Case cases[] = {{9, 11, 3, 3, 2, 0, 0, 24},
                        {10, 13, 3, 5, 2, 1, 2, 32},
                        {6, 5, 1, 3, 1, 1, 1, 17},
                        {23, 19, 3, 5, 2, 2, 2, 33},
                        {4, 4, 5, 5, 1, 2, 2, 8},
                        // Padding past the kernel: the first windows miss the input.
                        {5, 7, 3, 3, 1, 1, 4, 8}};
  const InferencePool one(1), two(2);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const Case& t : cases) {
    PatchWindow window{.in_h = t.h,
                       .in_w = t.w,
                       .in_c = t.c,
                       .kernel_h = t.k,
                       .kernel_w = t.k,
                       .stride_h = t.s,
                       .stride_w = t.s,
                       .pad_top = t.pad_top,
                       .pad_left = t.pad_left};
    // SAME pads both ends (the extra one after); zero pads make it VALID.
    const auto out_of = [&](std::size_t in, std::size_t pad) {
      return pad == 0 ? (in - t.k) / t.s + 1 : (in + t.s - 1) / t.s;
    };
    window.out_h = out_of(t.h, t.pad_top);
    window.out_w = out_of(t.w, t.pad_left);
    std::vector<float> x(t.h * t.w * t.c), f(t.out * window.patch()), bias(t.out);
    for (auto* v : {&x, &f, &bias})
      for (float& e : *v) e = value(random);
    const PointwiseConv conv(window, t.out, f, bias, 0.0f, 6.0f, GetParam());
    for (const InferencePool* pool : {&one, &two}) {
      SCOPED_TRACE(testing::Message()
                   << t.h << "x" << t.w << "x" << t.c << " k " << t.k << " stride " << t.s
                   << " threads " << (pool == &two ? 2 : 1));
      const std::size_t rows = window.out_h * window.out_w;
      std::vector<float> y(rows * t.out + 1, 1234.5f);
      conv.run(x.data(), y.data(), rows, pool->get());
      EXPECT_EQ(y.back(), 1234.5f);
      for (std::size_t oy = 0; oy < window.out_h; ++oy)
        for (std::size_t ox = 0; ox < window.out_w; ++ox)
          for (std::size_t o = 0; o < t.out; ++o) {
            double sum = bias[o];
            for (std::size_t ky = 0; ky < t.k; ++ky)
              for (std::size_t kx = 0; kx < t.k; ++kx) {
                const auto iy = static_cast<std::ptrdiff_t>(oy * t.s + ky) -
                                static_cast<std::ptrdiff_t>(t.pad_top);
                const auto ix = static_cast<std::ptrdiff_t>(ox * t.s + kx) -
                                static_cast<std::ptrdiff_t>(t.pad_left);
                if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(t.h) ||
                    ix >= static_cast<std::ptrdiff_t>(t.w))
                  continue;
                for (std::size_t c = 0; c < t.c; ++c)
                  sum += static_cast<double>(
                             x[(static_cast<std::size_t>(iy) * t.w + static_cast<std::size_t>(ix)) *
                                   t.c +
                               c]) *
                         f[((o * t.k + ky) * t.k + kx) * t.c + c];
              }
            const double want = std::clamp(sum, 0.0, 6.0);
            ASSERT_NEAR(y[(oy * window.out_w + ox) * t.out + o], want, 1e-4 * (1 + want))
                << "row " << oy << " column " << ox << " channel " << o;
          }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PointwiseConv, EachKernel,
                         testing::Values(VectorKernel::plain, VectorKernel::neon,
                                         VectorKernel::avx2, VectorKernel::avx512),
                         [](const testing::TestParamInfo<VectorKernel>& kernel) {
                           return std::string(kernel_name(kernel.param));
                         });

// Weights a half holds exactly (those of a model's FLOAT16 constants: every
// kind of half, subnormal and signed zero among them) run on half panels
// where the kernel has them, with sums bit for bit those of float panels;
// one weight a half cannot hold keeps the whole filter in floats. The float
// panels here are a filter with one channel more, of such a weight.
TEST_P(EachKernel, RunsHalfWeightsAsTheirFloats) {
  const Shape shapes[] = {{1, 1, 1}, {7, 3, 9}, {13, 17, 24}, {49, 192, 40}, {100, 64, 33}};
  std::mt19937 random(9);
  std::uniform_int_distribution<int> mantissa(-2047, 2047), exponent(-14, 5);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const float kinds[] = {0.0f,
                         -0.0f,
                         65504.0f,
                         -65504.0f,
                         std::ldexp(1.0f, -24),
                         std::ldexp(-1023.0f, -24),
                         std::ldexp(1.0f, -14)};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.rows << "x" << s.in << "->" << s.out);
    std::vector<float> x(s.rows * s.in), w((s.out + 1) * s.in), bias(s.out + 1);
    for (float& v : x) v = value(random);
    for (float& v : bias) v = value(random);
    // Eleven bits of mantissa at most, in multiples of 2^-24: halves, some
    // of them subnormal.
    for (float& v : w) v = std::ldexp(static_cast<float>(mantissa(random)), exponent(random) - 10);
    for (std::size_t k = 0; k < std::size(kinds) && k < s.out * s.in; ++k)
      w[k * 7 % (s.out * s.in)] = kinds[k];
    w.back() = 0.1f;  // in the extra channel only
    const PointwiseConv halves(s.in, s.out, std::span(w).first(s.out * s.in),
                               std::span(bias).first(s.out), -1e30f, 1e30f, GetParam());
    const PointwiseConv floats(s.in, s.out + 1, w, bias, -1e30f, 1e30f, GetParam());
    EXPECT_FALSE(floats.halves());
#if defined(__x86_64__) || defined(__i386__)
    if (GetParam() == VectorKernel::avx2 && __builtin_cpu_supports("f16c")) {
      EXPECT_TRUE(halves.halves());
    }
#endif
    std::vector<float> y(s.rows * s.out), z(s.rows * (s.out + 1));
    halves.run(x.data(), y.data(), s.rows, nullptr);
    floats.run(x.data(), z.data(), s.rows, nullptr);
    for (std::size_t r = 0; r < s.rows; ++r)
      for (std::size_t o = 0; o < s.out; ++o)
        ASSERT_EQ(y[r * s.out + o], z[r * (s.out + 1) + o]) << "row " << r << " channel " << o;
  }
}

// The process's choice: the widest by default; a name this CPU cannot run,
// or no kernel's name, is refused and leaves the choice as it was. A kernel
// asked of a conv that the CPU lacks falls back to the plain one.
TEST(PointwiseConv, ChoosesOnlyKernelsTheCpuRuns) {
  const VectorKernel before = process_kernel();
  EXPECT_EQ(before, widest_kernel());
  EXPECT_TRUE(cpu_runs(VectorKernel::plain));
  EXPECT_FALSE(choose_process_kernel("avx3"));
  EXPECT_FALSE(choose_process_kernel(""));
  for (VectorKernel k : {VectorKernel::neon, VectorKernel::avx2, VectorKernel::avx512}) {
    if (cpu_runs(k)) continue;
    EXPECT_FALSE(choose_process_kernel(kernel_name(k))) << kernel_name(k);
    const float w[1] = {2.0f};
    EXPECT_EQ(PointwiseConv(1, 1, w, {}, 0, 1, k).kernel(), VectorKernel::plain);
  }
  EXPECT_EQ(process_kernel(), before);
  ASSERT_TRUE(choose_process_kernel("plain"));
  EXPECT_EQ(process_kernel(), VectorKernel::plain);
  ASSERT_TRUE(choose_process_kernel(kernel_name(before)));
  EXPECT_EQ(process_kernel(), before);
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
  const auto f32 = TfliteType::float32;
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
  conv.options = ConvOptions{.padding = 1, .activation = 3};  // VALID, stride 1, RELU6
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
