// The depthwise kernel against a plain sum in double on every edge of its
// strips (rows narrower than one, one past it, rows split into strips of
// unequal widths, SAME padding on each side,
// VALID windows, stride 2 on odd sizes), with and without bias and bounds,
// on one thread and on a pool; and in a graph, against XNNPACK's own
// kernel on the same model, and with a residual ADD run in the stage
// before it against the same sum made apart.

#include "linux/depthwise_conv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "linux/xnnpack_graph.hpp"

namespace kavrano_vision::linux_backend {
namespace {

// TFLite's SAME padding of one axis: output size and padding before.
std::pair<std::size_t, std::size_t> same(std::size_t in, std::size_t k, std::size_t s) {
  const std::size_t out = (in + s - 1) / s;
  const std::size_t need = (out - 1) * s + k;
  return {out, need > in ? (need - in) / 2 : 0};
}

// A constant's bytes, as a TFLite buffer holds them.
template <typename T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

TfliteOperator tflite_op(TfliteOp code, std::vector<std::int32_t> in, std::int32_t out,
                         TfliteOptions options) {
  TfliteOperator o;
  o.code = static_cast<std::int32_t>(code);
  o.inputs = std::move(in);
  o.outputs = {out};
  o.options = options;
  return o;
}

DepthwiseGeometry geometry(std::size_t h, std::size_t w, std::size_t c, std::size_t k,
                           std::size_t s, bool valid) {
  DepthwiseGeometry g{.in_h = h, .in_w = w, .channels = c, .kernel = k, .stride = s};
  if (valid) {
    g.out_h = (h - k) / s + 1;
    g.out_w = (w - k) / s + 1;
  } else {
    std::tie(g.out_h, g.pad_top) = same(h, k, s);
    std::tie(g.out_w, g.pad_left) = same(w, k, s);
  }
  return g;
}

TEST(DepthwiseConv, MatchesAPlainSumOnEveryStripEdge) {
  if (!DepthwiseConv::takes(geometry(8, 8, 8, 3, 1, false), VectorKernel::avx2))
    GTEST_SKIP() << "this CPU does not run the avx2 kernel";
  struct Case {
    std::size_t h, w, c, k, s;
    bool valid;
  };
  const Case cases[] = {
      {1, 1, 8, 3, 1, false},   {3, 2, 8, 5, 1, false},    {7, 7, 16, 5, 1, false},
      {6, 8, 8, 3, 1, false},   {5, 9, 24, 3, 1, false},   {9, 17, 8, 5, 1, false},
      {12, 12, 8, 5, 2, false}, {13, 13, 16, 3, 2, false}, {7, 14, 8, 5, 2, false},
      {11, 25, 8, 3, 2, false}, {9, 20, 8, 5, 1, true},    {10, 15, 16, 3, 2, true},
      {5, 14, 8, 5, 1, false},  {6, 41, 8, 3, 2, false},   {4, 23, 16, 5, 1, false}};
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> bounds[] = {{-inf, inf}, {0.0f, 6.0f}};
  const InferencePool one(1), two(2);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Case& t : cases) {
    const DepthwiseGeometry g = geometry(t.h, t.w, t.c, t.k, t.s, t.valid);
    ASSERT_TRUE(DepthwiseConv::takes(g, VectorKernel::avx2));
    std::vector<float> x(t.h * t.w * t.c), w(t.k * t.k * t.c), bias(t.c);
    for (float& v : x) v = value(random);
    for (float& v : w) v = value(random);
    for (float& v : bias) v = value(random);
    for (bool with_bias : {true, false})
      for (auto [lo, hi] : bounds)
        for (const InferencePool* pool : {&one, &two}) {
          SCOPED_TRACE(testing::Message()
                       << t.h << "x" << t.w << "x" << t.c << " k " << t.k << " stride " << t.s
                       << (t.valid ? " valid" : " same") << " bias " << with_bias << " bounds "
                       << lo << ".." << hi << " threads " << (pool == &two ? 2 : 1));
          const DepthwiseConv conv(
              g, w, with_bias ? std::span<const float>(bias) : std::span<const float>(), lo, hi);
          // One guard value past the end catches a store out of place.
          std::vector<float> y(g.out_h * g.out_w * t.c + 1, 1234.5f);
          conv.run(x.data(), y.data(), pool->get());
          EXPECT_EQ(y.back(), 1234.5f);
          for (std::size_t oy = 0; oy < g.out_h; ++oy)
            for (std::size_t ox = 0; ox < g.out_w; ++ox)
              for (std::size_t c = 0; c < t.c; ++c) {
                double sum = with_bias ? bias[c] : 0.0;
                for (std::size_t ky = 0; ky < t.k; ++ky)
                  for (std::size_t kx = 0; kx < t.k; ++kx) {
                    const auto iy = static_cast<std::ptrdiff_t>(oy * t.s + ky) -
                                    static_cast<std::ptrdiff_t>(g.pad_top);
                    const auto ix = static_cast<std::ptrdiff_t>(ox * t.s + kx) -
                                    static_cast<std::ptrdiff_t>(g.pad_left);
                    if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(t.h) ||
                        ix >= static_cast<std::ptrdiff_t>(t.w))
                      continue;
                    sum +=
                        static_cast<double>(
                            x[(static_cast<std::size_t>(iy) * t.w + static_cast<std::size_t>(ix)) *
                                  t.c +
                              c]) *
                        w[(ky * t.k + kx) * t.c + c];
                  }
                const double want =
                    std::clamp(sum, static_cast<double>(lo), static_cast<double>(hi));
                ASSERT_NEAR(y[(oy * g.out_w + ox) * t.c + c], want, 1e-4 * (1 + std::abs(want)))
                    << "row " << oy << " column " << ox << " channel " << c;
              }
        }
  }
}

// It runs beside either x86 1x1 choice, the AVX-512 one included; what it
// does not take is left to XNNPACK.
TEST(DepthwiseConv, TakesItsWindowsBesideEitherX86KernelAndLeavesTheRestToXnnpack) {
  if (!cpu_runs(VectorKernel::avx2)) GTEST_SKIP() << "this CPU does not run the avx2 kernel";
  const DepthwiseGeometry fits = geometry(8, 8, 16, 5, 1, false);
  for (VectorKernel k : {VectorKernel::avx2, VectorKernel::avx512})
    EXPECT_TRUE(DepthwiseConv::takes(fits, k)) << kernel_name(k);
  DepthwiseGeometry seven = fits, odd_channels = fits, stride_three = fits;
  seven.kernel = 7;
  odd_channels.channels = 12;
  stride_three.stride = 3;
  for (const DepthwiseGeometry& g : {seven, odd_channels, stride_three})
    for (VectorKernel k : {VectorKernel::avx2, VectorKernel::avx512})
      EXPECT_FALSE(DepthwiseConv::takes(g, k)) << kernel_name(k);
  for (VectorKernel k : {VectorKernel::plain, VectorKernel::neon})
    EXPECT_FALSE(DepthwiseConv::takes(fits, k)) << kernel_name(k);
}

// Band by band from input rows held in order from a later row, or in a
// ring of as few rows as the band reads: the same values as the whole run.
TEST(DepthwiseConv, RunsBandsOfRowsFromARingAsFromTheWholeInput) {
  if (!cpu_runs(VectorKernel::avx2)) GTEST_SKIP() << "this CPU does not run the avx2 kernel";
  struct Case {
    std::size_t h, w, c, k, s, band;
  };
  const Case cases[] = {{9, 7, 8, 3, 1, 1},
                        {13, 10, 16, 5, 1, 3},
                        {14, 9, 8, 5, 2, 2},
                        {11, 12, 8, 3, 2, 4},
                        {4, 5, 8, 5, 1, 2}};
  std::mt19937 random(13);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.h << "x" << t.w << "x" << t.c << " k " << t.k << " stride "
                                    << t.s << " band " << t.band);
    const DepthwiseGeometry g = geometry(t.h, t.w, t.c, t.k, t.s, false);
    std::vector<float> x(t.h * t.w * t.c), w(t.k * t.k * t.c), bias(t.c);
    for (auto* v : {&x, &w, &bias})
      for (float& f : *v) f = value(random);
    const DepthwiseConv conv(g, w, bias, 0.0f, 6.0f);
    const std::size_t row = t.w * t.c, out_row = g.out_w * t.c;
    std::vector<float> whole(g.out_h * out_row), held(g.out_h * out_row, -1.0f),
        ringed(g.out_h * out_row, -1.0f);
    conv.run(x.data(), whole.data(), nullptr);
    const std::size_t ring = std::min(t.h, (t.band - 1) * t.s + t.k);
    std::vector<float> rows(ring * row, NAN);
    for (std::size_t first = 0; first < g.out_h; first += t.band) {
      const std::size_t count = std::min(t.band, g.out_h - first);
      const std::size_t from = conv.first_input_row(first), to = conv.input_rows_for(first + count);
      ASSERT_LE(to - from, ring);
      conv.run_rows(x.data() + from * row, from, 0, held.data() + first * out_row, first, count,
                    nullptr);
      for (std::size_t r = from; r < to; ++r)
        std::memcpy(rows.data() + r % ring * row, x.data() + r * row, row * sizeof(float));
      conv.run_rows(rows.data(), 0, ring, ringed.data() + first * out_row, first, count, nullptr);
    }
    EXPECT_EQ(held, whole);
    EXPECT_EQ(ringed, whole);
  }
}

// The outputs of `g` run on `kernels` from `x`, after `check` has seen the
// graph built. The process's kernel choice is back as it was however this
// ends.
std::vector<std::vector<float>> outputs_of(
    const TfliteGraph& g, const char* kernels, const InferencePool& pool,
    const std::vector<float>& x, const std::function<void(const XnnpackGraph&)>& check = {}) {
  struct KernelKept {
    VectorKernel before = process_kernel();
    ~KernelKept() { (void)choose_process_kernel(kernel_name(before)); }
  } kept;
  EXPECT_TRUE(choose_process_kernel(kernels));
  auto graph = XnnpackGraph::build(g, pool);
  EXPECT_TRUE(graph) << graph.error().message();
  if (!graph) return {};
  if (check) check(**graph);
  std::memcpy((*graph)->input().data(), x.data(), x.size() * sizeof(float));
  EXPECT_TRUE((*graph)->run());
  std::vector<std::vector<float>> out;
  for (std::size_t o = 0; o < g.outputs.size(); ++o) {
    const auto y = (*graph)->output(o);
    out.emplace_back(y.begin(), y.end());
  }
  return out;
}

// The graph's outputs on our kernels and on XNNPACK's alone, which must
// agree; `ours` checks the stages our build of it runs.
void expect_both_kernels_agree(const TfliteGraph& g, const InferencePool& pool,
                               const std::vector<float>& x,
                               const std::function<void(const XnnpackGraph&)>& ours,
                               const std::function<void(const XnnpackGraph&)>& xnnpack_only) {
  std::vector<std::vector<float>> results[2];
  for (const char* kernels : {"avx2", "plain"}) {
    SCOPED_TRACE(kernels);
    const bool plain = kernels[0] == 'p';
    results[plain] = outputs_of(g, kernels, pool, x, plain ? xnnpack_only : ours);
    ASSERT_EQ(results[plain].size(), g.outputs.size());
  }
  for (std::size_t o = 0; o < g.outputs.size(); ++o) {
    ASSERT_EQ(results[0][o].size(), results[1][o].size());
    for (std::size_t i = 0; i < results[0][o].size(); ++i)
      ASSERT_NEAR(results[0][o][i], results[1][o][i], 1e-4 * (1 + std::abs(results[1][o][i])))
          << "output " << o << " at " << i;
  }
}

// One model, a 5x5 depthwise convolution of stride 2 with SAME padding and
// RELU6 between two 1x1 ones, built once on our kernel and once with the
// plain choice, where XNNPACK runs it: the two agree, at a size the first
// 1x1 runs apart and at one where it runs into the depthwise one, which runs
// on into the last 1x1 band by band on one thread; on one thread and on two.
TEST(DepthwiseConv, RunsInAGraphAsXnnpackRunsIt) {
  if (!cpu_runs(VectorKernel::avx2)) GTEST_SKIP() << "this CPU does not run the avx2 kernel";
  struct Size {
    std::size_t h, w, c;
  };
  for (const Size size : {Size{11, 13, 16}, Size{64, 65, 32}})
    for (int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message()
                   << size.h << "x" << size.w << "x" << size.c << " threads " << threads);
      const bool fused = size.h > 11;
      const std::size_t h = size.h, w = size.w, c = size.c;
      std::mt19937 random(5);
      std::uniform_real_distribution<float> value(-1.0f, 1.0f);
      std::vector<float> pw1(c * c), dw(25 * c), dw_bias(c), pw2(c * c);
      for (auto* v : {&pw1, &dw, &dw_bias, &pw2})
        for (float& f : *v) f = value(random);
      const std::int32_t H = h, W = w, C = c, oh = (h + 1) / 2, ow = (w + 1) / 2;
      TfliteGraph g;
      const auto f32 = TfliteType::float32;
      g.tensors = {{{1, H, W, C}, f32, {}},
                   {{C, 1, 1, C}, f32, bytes_of(pw1)},
                   {{1, H, W, C}, f32, {}},
                   {{1, 5, 5, C}, f32, bytes_of(dw)},
                   {{C}, f32, bytes_of(dw_bias)},
                   {{1, oh, ow, C}, f32, {}},
                   {{C, 1, 1, C}, f32, bytes_of(pw2)},
                   {{1, oh, ow, C}, f32, {}}};
      g.inputs = {0};
      g.outputs = {7};
      TfliteOperator first, depthwise, last;
      first.code = last.code = static_cast<std::int32_t>(TfliteOp::conv_2d);
      first.inputs = {0, 1, -1};
      first.outputs = {2};
      first.options = last.options = ConvOptions{.padding = 1};
      depthwise.code = static_cast<std::int32_t>(TfliteOp::depthwise_conv_2d);
      depthwise.inputs = {2, 3, 4};
      depthwise.outputs = {5};
      depthwise.options = ConvOptions{.padding = 0, .stride_w = 2, .stride_h = 2, .activation = 3};
      last.inputs = {5, 6, -1};
      last.outputs = {7};
      g.operators = {first, depthwise, last};
      std::vector<float> x(h * w * c);
      for (float& f : x) f = value(random);
      const InferencePool pool(threads);
      // Ours runs the depthwise convolution, or XNNPACK does.
      expect_both_kernels_agree(
          g, pool, x,
          [&](const XnnpackGraph& graph) {
            EXPECT_GE(graph.depthwise_stages(), 1u);
            EXPECT_EQ(graph.fused_stages(), fused ? 1u : 0u);
            EXPECT_EQ(graph.projected_stages(), fused && threads == 1 ? 1u : 0u);
          },
          [](const XnnpackGraph& graph) { EXPECT_EQ(graph.depthwise_stages(), 0u); });
    }
}

// A fused stage whose 1x1 reads a tensor of the arena (an add's output) still
// reads its bottom rows while the depthwise output is written: the arena must
// not place that output, or a later one, over them.
TEST(DepthwiseConv, AFusedStagesArenaInputOutlivesItsWrites) {
  if (!cpu_runs(VectorKernel::avx2)) GTEST_SKIP() << "this CPU does not run the avx2 kernel";
  const std::int32_t H = 64, W = 64, C = 32, oh = 32, ow = 32;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> pw(C * C), dw(9 * C), dw_bias(C), pw2(C * C);
  for (auto* v : {&pw, &dw, &dw_bias, &pw2})
    for (float& f : *v) f = value(random);
  const std::vector<std::int32_t> pads = {0, 0, 0, oh, 0, 0, 0, 0};
  const auto f32 = TfliteType::float32;
  TfliteGraph g;
  g.tensors = {{{1, H, W, C}, f32, {}},           {{1, H, W, C}, f32, {}},
               {{C, 1, 1, C}, f32, bytes_of(pw)}, {{1, H, W, C}, f32, {}},
               {{1, 3, 3, C}, f32, bytes_of(dw)}, {{C}, f32, bytes_of(dw_bias)},
               {{1, oh, ow, C}, f32, {}},         {{4, 2}, TfliteType::int32, bytes_of(pads)},
               {{1, 2 * oh, ow, C}, f32, {}},     {{C, 1, 1, C}, f32, bytes_of(pw2)},
               {{1, oh, ow, C}, f32, {}},         {{1, 2 * oh, ow, C}, f32, {}}};
  g.inputs = {0};
  g.outputs = {10, 11};
  // in + in -> 1x1 -> depthwise 3x3 stride 2, whose output a pad and another 1x1 read.
  g.operators = {
      tflite_op(TfliteOp::add, {0, 0}, 1, ActivationOptions{}),
      tflite_op(TfliteOp::conv_2d, {1, 2, -1}, 3, ConvOptions{.padding = 1}),
      tflite_op(TfliteOp::depthwise_conv_2d, {3, 4, 5}, 6,
                ConvOptions{.padding = 0, .stride_w = 2, .stride_h = 2}),
      tflite_op(TfliteOp::pad, {6, 7}, 8, {}),
      tflite_op(TfliteOp::conv_2d, {6, 9, -1}, 10, ConvOptions{.padding = 1}),
      tflite_op(TfliteOp::add, {8, 8}, 11, ActivationOptions{}),
  };
  std::vector<float> x(H * W * C);
  for (float& f : x) f = value(random);
  const InferencePool pool(1);
  expect_both_kernels_agree(
      g, pool, x, [](const XnnpackGraph& graph) { EXPECT_EQ(graph.fused_stages(), 1u); },
      [](const XnnpackGraph&) {});
}

// A fused stage that runs on into its last 1x1 writes that 1x1's output, four
// times wider per row than the arena tensor its first 1x1 reads, while it
// still reads the rows below: the arena must keep the two apart.
TEST(DepthwiseConv, AProjectedStagesArenaInputOutlivesItsWrites) {
  if (!cpu_runs(VectorKernel::avx2)) GTEST_SKIP() << "this CPU does not run the avx2 kernel";
  const std::int32_t H = 64, W = 64, C = 8, E = 32;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> expand(E * C), dw(9 * E), dw_bias(E), project(E * E);
  for (auto* v : {&expand, &dw, &dw_bias, &project})
    for (float& f : *v) f = value(random);
  const auto f32 = TfliteType::float32;
  TfliteGraph g;
  g.tensors = {{{1, H, W, C}, f32, {}},
               {{1, H, W, C}, f32, {}},
               {{E, 1, 1, C}, f32, bytes_of(expand)},
               {{1, H, W, E}, f32, {}},
               {{1, 3, 3, E}, f32, bytes_of(dw)},
               {{E}, f32, bytes_of(dw_bias)},
               {{1, H, W, E}, f32, {}},
               {{E, 1, 1, E}, f32, bytes_of(project)},
               {{1, H, W, E}, f32, {}},
               {{1, H, W, E}, f32, {}}};
  g.inputs = {0};
  g.outputs = {9};
  // in + in -> 1x1 -> depthwise 3x3 -> 1x1, whose output an add reads.
  g.operators = {
      tflite_op(TfliteOp::add, {0, 0}, 1, ActivationOptions{}),
      tflite_op(TfliteOp::conv_2d, {1, 2, -1}, 3, ConvOptions{.padding = 1}),
      tflite_op(TfliteOp::depthwise_conv_2d, {3, 4, 5}, 6,
                ConvOptions{.padding = 0, .activation = 3}),
      tflite_op(TfliteOp::conv_2d, {6, 7, -1}, 8, ConvOptions{.padding = 1}),
      tflite_op(TfliteOp::add, {8, 8}, 9, ActivationOptions{}),
  };
  std::vector<float> x(H * W * C);
  for (float& f : x) f = value(random);
  for (int threads : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    const InferencePool pool(threads);
    expect_both_kernels_agree(
        g, pool, x,
        [&](const XnnpackGraph& graph) {
          EXPECT_EQ(graph.fused_stages(), 1u);
          EXPECT_EQ(graph.projected_stages(), threads == 1 ? 1u : 0u);
        },
        [](const XnnpackGraph&) {});
  }
}

// A residual block, in -> 1x1 -> depthwise 3x3 -> 1x1, plus `in` through an
// ADD with RELU6 (or, `plain_add`, an ADD the stage cannot take: of the 1x1
// output and itself). The stage that makes the last 1x1 adds `in` to its
// tiles; its output is exactly the unfused sum's, bounds included, whether
// the 1x1 runs alone, into the depthwise one, or on from it band by band.
TEST(XnnpackGraph, AResidualAddRunsInTheLastConvolutionExactlyAsAlone) {
  if (!cpu_runs(VectorKernel::avx2)) GTEST_SKIP() << "this CPU does not run the avx2 kernel";
  for (const std::int32_t side : {9, 64}) {
    const std::int32_t H = side, W = side + 1, C = 24, E = 48;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::vector<float> expand(E * C), dw(9 * E), dw_bias(E), project(C * E), bias(C);
    for (auto* v : {&expand, &dw, &dw_bias, &project, &bias})
      for (float& f : *v) f = value(random);
    const auto f32 = TfliteType::float32;
    TfliteGraph g;
    g.tensors = {{{1, H, W, C}, f32, {}},
                 {{E, 1, 1, C}, f32, bytes_of(expand)},
                 {{1, H, W, E}, f32, {}},
                 {{1, 3, 3, E}, f32, bytes_of(dw)},
                 {{E}, f32, bytes_of(dw_bias)},
                 {{1, H, W, E}, f32, {}},
                 {{C, 1, 1, E}, f32, bytes_of(project)},
                 {{C}, f32, bytes_of(bias)},
                 {{1, H, W, C}, f32, {}},
                 {{1, H, W, C}, f32, {}}};
    g.inputs = {0};
    const std::vector<TfliteOperator> block = {
        tflite_op(TfliteOp::conv_2d, {0, 1, -1}, 2, ConvOptions{.padding = 1, .activation = 3}),
        tflite_op(TfliteOp::depthwise_conv_2d, {2, 3, 4}, 5,
                  ConvOptions{.padding = 0, .activation = 3}),
        tflite_op(TfliteOp::conv_2d, {5, 6, 7}, 8, ConvOptions{.padding = 1})};
    std::vector<float> x(H * W * C);
    for (float& f : x) f = value(random);
    // The block's last 1x1 output alone, then the sum made from it.
    TfliteGraph alone = g;
    alone.operators = block;
    alone.outputs = {8};
    for (int threads : {1, 2})
      for (const char* kernels : {"avx2", "plain"}) {
        SCOPED_TRACE(testing::Message()
                     << "side " << side << " threads " << threads << " " << kernels);
        const InferencePool pool(threads);
        const auto made = outputs_of(alone, kernels, pool, x);
        ASSERT_EQ(made.size(), 1u);
        for (const bool plain_add : {false, true}) {
          TfliteGraph fused = g;
          fused.operators = block;
          fused.operators.push_back(
              plain_add ? tflite_op(TfliteOp::add, {8, 8}, 9, ActivationOptions{.activation = 3})
                        : tflite_op(TfliteOp::add, {0, 8}, 9, ActivationOptions{.activation = 3}));
          fused.outputs = {9};
          std::size_t residual = 99;
          const auto sum = outputs_of(fused, kernels, pool, x, [&](const XnnpackGraph& graph) {
            residual = graph.residual_stages();
          });
          EXPECT_EQ(residual, plain_add ? 0u : 1u);
          ASSERT_EQ(sum.size(), 1u);
          ASSERT_EQ(sum[0].size(), made[0].size());
          for (std::size_t i = 0; i < sum[0].size(); ++i) {
            const float other = plain_add ? made[0][i] : x[i];
            const float expected = std::min(std::max(made[0][i] + other, 0.0f), 6.0f);
            ASSERT_EQ(sum[0][i], expected) << "at " << i;
          }
        }
      }
  }
}

// A stage that adds a residual reads its own input while it writes the
// ADD's output, which the ADD makes an operator later: the arena must not
// place that output over the input, which no later operator reads.
TEST(XnnpackGraph, AResidualStagesArenaInputOutlivesItsWrites) {
  const std::int32_t H = 16, W = 16, C = 32;
  std::mt19937 random(13);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> pw(C * C);
  for (float& f : pw) f = value(random);
  const auto f32 = TfliteType::float32;
  TfliteGraph g;
  g.tensors = {{{1, H, W, C}, f32, {}}, {{1, H, W, C}, f32, {}}, {{C, 1, 1, C}, f32, bytes_of(pw)},
               {{1, H, W, C}, f32, {}}, {{1, H, W, C}, f32, {}}, {{1, H, W, C}, f32, {}}};
  g.inputs = {0};
  g.outputs = {5};
  // in + in -> 1x1, plus in, doubled: the sum lives in the arena too.
  g.operators = {tflite_op(TfliteOp::add, {0, 0}, 1, ActivationOptions{}),
                 tflite_op(TfliteOp::conv_2d, {1, 2, -1}, 3, ConvOptions{.padding = 1}),
                 tflite_op(TfliteOp::add, {3, 0}, 4, ActivationOptions{}),
                 tflite_op(TfliteOp::add, {4, 4}, 5, ActivationOptions{})};
  std::vector<float> x(H * W * C);
  for (float& f : x) f = value(random);
  // An ADD declared of another shape than its sum is refused, run in the
  // stage or not.
  for (const bool folded : {true, false}) {
    TfliteGraph odd = g;
    odd.tensors[4].shape = {1, H * W, C};
    if (!folded) odd.outputs = {5, 3};
    const InferencePool pool(1);
    EXPECT_FALSE(XnnpackGraph::build(odd, pool)) << (folded ? "folded" : "apart");
  }
  std::size_t residual = 0;
  const InferencePool one(1);
  const auto got = outputs_of(
      g, "plain", one, x, [&](const XnnpackGraph& graph) { residual = graph.residual_stages(); });
  EXPECT_EQ(residual, 1u);
  ASSERT_EQ(got.size(), 1u);
  for (std::size_t p = 0; p < static_cast<std::size_t>(H * W); ++p)
    for (std::size_t o = 0; o < static_cast<std::size_t>(C); ++o) {
      float sum = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(C); ++i)
        sum += 2 * x[p * C + i] * pw[o * C + i];
      ASSERT_NEAR(got[0][p * C + o], 2 * (sum + x[p * C + o]), 1e-4)
          << "pixel " << p << " output " << o;
    }
}

}  // namespace
}  // namespace kavrano_vision::linux_backend
