#pragma once
// The cases every 1x1 convolution kernel passes against a plain sum in
// double and against the plain kernel of the same build: every edge of its
// tiles (rows and output channels that do not fill one, a single input
// channel) and the models' own shapes, with and without bias, activation bounds and a residual, a
// NaN sum, windows of patches and half weights, each on one thread and on two, its inputs and
// outputs against a page that faults; and the kernel a build picks by itself. The native suite runs
// them in its own process; the programs built for kernels this CPU lacks (through SIMDe, or for
// arm64 under qemu) run the same cases from the same sources. Plain C++: no test framework is built
// for arm64 here.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guarded_floats.hpp"
#include "linux/pointwise_conv.hpp"
#if defined(__x86_64__) || defined(__i386__)
#include "linux/x86_vectors.hpp"
#endif

namespace kavrano_vision::linux_backend::kernel_cases {

// The first few failures in full, and how many there were.
class Failures {
 public:
  template <typename... Parts>
  void add(const Parts&... parts) {
    if (lines_.size() < 20) {
      std::ostringstream line;
      // Enough digits that two floats which differ print differently.
      line.precision(std::numeric_limits<float>::max_digits10);
      (line << ... << parts);
      lines_.push_back(line.str());
    }
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  std::string text() const {
    std::string out = std::to_string(count_) + " failed:\n";
    for (const std::string& line : lines_) out += "  " + line + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
  std::size_t count_ = 0;
};

// The pools a case runs each convolution on (none: the caller alone).
using Pools = std::span<pthreadpool* const>;

// Whether `got` is within `tolerance` (relative, 0: exactly) of `want` at
// every one of `count` values; the first that is not is reported. Relative
// to each value's `scale` where given, otherwise to 1 + its size.
template <typename Want>
bool matches(const float* got, const Want* want, std::size_t count, std::size_t channels,
             double tolerance, std::string_view what, std::string_view where, Failures& failures,
             std::span<const double> scale = {}) {
  for (std::size_t at = 0; at < count; ++at) {
    const double w = static_cast<double>(want[at]);
    const double size = scale.empty() ? 1 + std::abs(w) : scale[at];
    if (!(std::abs(got[at] - w) <= tolerance * size)) {
      failures.add(where, ": row ", at / channels, " channel ", at % channels, " is ", got[at],
                   ", ", what, " ", w);
      return false;
    }
  }
  return true;
}

// Each of `values` in turn, from `random`.
template <typename Distribution, typename... Values>
void fill(std::mt19937& random, Distribution& value, Values&... values) {
  (std::generate(values.begin(), values.end(), [&] { return value(random); }), ...);
}

struct Shape {
  std::size_t rows, in, out;
};

// `v` held to [lo, hi] as the kernels hold their sums: a NaN gives `lo`.
inline double bounded(double v, double lo, double hi) {
  const double low = v > lo ? v : lo;
  return low < hi ? low : hi;
}

// Each output's sum in double, without its bias, and the scale of its
// terms (1 + their sizes): float sums in any order stay close to the sum
// for that scale, where a sum of many terms that cancel is far smaller.
struct SumsInDouble {
  std::vector<double> exact, scale;
  SumsInDouble(std::span<const float> x, std::span<const float> w, const Shape& s)
      : exact(s.rows * s.out), scale(s.rows * s.out, 1.0) {
    for (std::size_t r = 0; r < s.rows; ++r)
      for (std::size_t o = 0; o < s.out; ++o)
        for (std::size_t i = 0; i < s.in; ++i) {
          const double term = static_cast<double>(x[r * s.in + i]) * w[o * s.in + i];
          exact[r * s.out + o] += term;
          scale[r * s.out + o] += std::abs(term);
        }
  }
};

// Each shape with and without bias and activation bounds, and once with a
// residual added, its own bounds applied.
inline void shapes_match(VectorKernel kernel, Pools pools, std::span<const Shape> shapes,
                         Failures& failures) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> bounds[] = {{-inf, inf}, {0.0f, 6.0f}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Shape& s : shapes) {
    GuardedFloats x(s.rows * s.in), added(s.rows * s.out);
    std::vector<float> w(s.out * s.in), bias(s.out);
    fill(random, value, x, w, bias, added);
    // A NaN sum with the residual gives its lower bound, as a plain ADD's.
    added[added.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    const SumsInDouble sums(x, w, s);
    for (bool with_bias : {true, false})
      for (auto [lo, hi] : bounds)
        for (bool with_residual : {false, true}) {
          if (with_residual && (!with_bias || lo != 0.0f)) continue;
          std::ostringstream shape;
          shape << s.rows << "x" << s.in << "->" << s.out << " bias " << with_bias << " bounds "
                << lo << ".." << hi;
          const std::span<const float> b =
              with_bias ? std::span<const float>(bias) : std::span<const float>();
          const PointwiseConv conv(s.in, s.out, w, b, lo, hi, kernel);
          const PointwiseConv plain(s.in, s.out, w, b, lo, hi, VectorKernel::plain);
          if (conv.kernel() != kernel) {
            failures.add(shape.str(), ": runs the ", kernel_name(conv.kernel()), " kernel");
            return;
          }
          const Residual residual =
              with_residual ? Residual{added.data(), -1.5f, 2.5f} : Residual{};
          std::vector<float> z(s.rows * s.out);
          plain.run(x.data(), z.data(), s.rows, nullptr, false, 0, residual);
          // The plain kernel shares the residual's code with the others: the
          // sum in double is held to the conv's bounds, the residual added,
          // and the total held to the residual's own.
          std::vector<double> want(s.rows * s.out), scale(s.rows * s.out);
          for (std::size_t at = 0; at < want.size(); ++at) {
            const double b_o = with_bias ? bias[at % s.out] : 0.0;
            want[at] = bounded(sums.exact[at] + b_o, lo, hi);
            if (with_residual) want[at] = bounded(want[at] + added[at], residual.min, residual.max);
            scale[at] = sums.scale[at] + std::abs(b_o);
          }
          for (pthreadpool* pool : pools) {
            const std::string where = shape.str() + (pool ? " on a pool" : "") +
                                      (with_residual ? " with a residual" : "");
            GuardedFloats y(s.rows * s.out);
            conv.run(x.data(), y.data(), s.rows, pool, false, 0, residual);
            if (matches(y.data(), z.data(), z.size(), s.out, 1e-5, "the plain kernel's", where,
                        failures, scale))
              matches(y.data(), want.data(), want.size(), s.out, 1e-5,
                      with_residual ? "a sum in double with its residual" : "a sum in double",
                      where, failures, scale);
          }
        }
  }
}

// Tiles: 6 rows by 16 channels (AVX2, NEON), 12 by 32 (AVX-512), and a
// thread's share of 8 row groups by 64 channels. Calls of every count of
// rows up to 12 among them, each on a form of its own.
inline void tile_edges(VectorKernel kernel, Pools pools, Failures& failures) {
  const Shape shapes[] = {{1, 1, 1},   {5, 3, 15},    {6, 16, 16},   {7, 17, 17},   {11, 5, 31},
                          {12, 8, 32}, {13, 9, 33},   {13, 24, 47},  {25, 2, 48},   {49, 192, 64},
                          {97, 7, 65}, {100, 8, 130}, {3, 1152, 20}, {144, 64, 24}, {8, 40, 40},
                          {50, 13, 8}, {98, 24, 72},  {2, 5, 33},    {4, 3, 17}};
  shapes_match(kernel, pools, shapes, failures);
}

// The models' own 1x1 layers: the landmark models' 7 x 7 ones (49 rows,
// where a 12-row tile padded every call; the full model's of 1152 channels
// in) and the palm models' 12 x 12 heads, whose outputs end on short
// panels.
inline constexpr Shape kModelShapes[] = {
    {49, 1152, 192}, {49, 112, 672}, {49, 672, 112}, {144, 256, 108}, {144, 256, 6}};

inline void model_shapes(VectorKernel kernel, Pools pools, Failures& failures) {
  shapes_match(kernel, pools, kModelShapes, failures);
}

// Every tail of a panel's outputs, of either half of a 32-wide one, at a
// few rows: the hand models' 1x1 layers end on 6- and 12-lane tails (to 6
// and to 108 channels) and on short first halves (36, 44).
inline std::vector<Shape> tail_shapes() {
  std::vector<Shape> shapes;
  for (std::size_t out = 1; out <= 48; ++out) shapes.push_back({13, 1 + out % 4, out});
  shapes.push_back({13, 5, 108});
  return shapes;
}

inline void channel_tails(VectorKernel kernel, Pools pools, Failures& failures) {
  shapes_match(kernel, pools, tail_shapes(), failures);
}

// A NaN sum comes out as the lower bound, as the plain kernel gives it.
inline void nan_sum(VectorKernel kernel, Pools pools, Failures& failures) {
  const std::size_t rows = 13, in = 3, out = 33;
  GuardedFloats x(rows * in, 1.0f);
  const std::vector<float> w(out * in, 0.5f);
  x[4 * in + 1] = std::numeric_limits<float>::quiet_NaN();
  const PointwiseConv conv(in, out, w, {}, -1.0f, 6.0f, kernel);
  std::vector<float> want(rows * out, 1.5f);
  std::fill_n(want.begin() + 4 * out, out, -1.0f);
  for (pthreadpool* pool : pools) {
    GuardedFloats y(rows * out);
    conv.run(x.data(), y.data(), rows, pool);
    matches(y.data(), want.data(), want.size(), out, 0, "not",
            pool ? "a NaN in row 4 on a pool" : "a NaN in row 4", failures);
  }
}

// A window over few input channels, each output's patch gathered with
// zeros past the input's edges: SAME windows hang over every side, VALID
// ones over none; outputs past one tile of rows and one panel of channels.
inline void patches(VectorKernel kernel, Pools pools, Failures& failures) {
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
                        {5, 7, 3, 3, 1, 1, 4, 8},
                        // Tiles enough that both threads of a pool gather at once.
                        {32, 32, 3, 3, 1, 1, 1, 48}};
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
    GuardedFloats x(t.h * t.w * t.c);
    std::vector<float> f(t.out * window.patch()), bias(t.out);
    fill(random, value, x, f, bias);
    const PointwiseConv conv(window, t.out, f, bias, 0.0f, 6.0f, kernel);
    const PointwiseConv plain(window, t.out, f, bias, 0.0f, 6.0f, VectorKernel::plain);
    const std::size_t rows = window.out_h * window.out_w;
    std::vector<double> want(rows * t.out);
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
          want[(oy * window.out_w + ox) * t.out + o] = std::clamp(sum, 0.0, 6.0);
        }
    std::vector<float> z(rows * t.out);
    plain.run(x.data(), z.data(), rows, nullptr);
    for (pthreadpool* pool : pools) {
      std::ostringstream where;
      where << t.h << "x" << t.w << "x" << t.c << " k " << t.k << " stride " << t.s
            << (pool ? " on a pool" : "") << " (rows are output pixels)";
      GuardedFloats y(rows * t.out);
      conv.run(x.data(), y.data(), rows, pool);
      if (matches(y.data(), z.data(), z.size(), t.out, 1e-5, "the plain kernel's", where.str(),
                  failures))
        matches(y.data(), want.data(), want.size(), t.out, 1e-4, "a sum in double", where.str(),
                failures);
    }
  }
}

// Weights a half holds exactly (those of a model's FLOAT16 constants: every
// kind of half, subnormal and signed zero among them) run on half panels
// where the kernel has them, with sums bit for bit those of float panels;
// one weight a half cannot hold keeps the whole filter in floats. The float
// panels here are a filter with one channel more, of such a weight.
// Values a half holds: eleven bits of mantissa at most, in multiples of
// 2^-24, some of them subnormal.
inline void fill_halves(std::mt19937& random, std::span<float> to) {
  std::uniform_int_distribution<int> mantissa(-2047, 2047), exponent(-14, 5);
  for (float& v : to) v = std::ldexp(static_cast<float>(mantissa(random)), exponent(random) - 10);
}

inline void halves(VectorKernel kernel, Pools pools, Failures& failures) {
  // The models' weights are halves, so their channel tails and their 7 x 7
  // layers run on half panels too.
  std::vector<Shape> shapes{{1, 1, 1},     {7, 3, 9},       {13, 17, 24},   {49, 192, 40},
                            {100, 64, 33}, {49, 1152, 192}, {49, 192, 1152}};
  std::ranges::copy(tail_shapes(), std::back_inserter(shapes));
  std::mt19937 random(9);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const float kinds[] = {0.0f,
                         -0.0f,
                         65504.0f,
                         -65504.0f,
                         std::ldexp(1.0f, -24),
                         std::ldexp(-1023.0f, -24),
                         std::ldexp(1.0f, -14)};
  // The x86 kernels widen halves, where the CPU has F16C.
  bool takes_halves = false;
#if defined(__x86_64__) || defined(__i386__)
  takes_halves =
      (kernel == VectorKernel::avx2 || kernel == VectorKernel::avx512) && X86_CPU_HAS("f16c");
#endif
  for (const Shape& s : shapes) {
    std::ostringstream where;
    where << s.rows << "x" << s.in << "->" << s.out << " of halves";
    GuardedFloats x(s.rows * s.in);
    std::vector<float> w((s.out + 1) * s.in), bias(s.out + 1);
    for (float& v : x) v = value(random);
    for (float& v : bias) v = value(random);
    fill_halves(random, w);
    for (std::size_t k = 0; k < std::size(kinds) && k < s.out * s.in; ++k)
      w[k * 7 % (s.out * s.in)] = kinds[k];
    w.back() = 0.1f;  // in the extra channel only
    const auto filter = std::span(w).first(s.out * s.in);
    const auto b = std::span(bias).first(s.out);
    const PointwiseConv of_halves(s.in, s.out, filter, b, -1e30f, 1e30f, kernel);
    const PointwiseConv floats(s.in, s.out + 1, w, bias, -1e30f, 1e30f, kernel);
    const PointwiseConv plain(s.in, s.out, filter, b, -1e30f, 1e30f, VectorKernel::plain);
    if (floats.halves()) failures.add(where.str(), ": a weight no half holds packed as a half");
    if (of_halves.halves() != takes_halves)
      failures.add(where.str(), takes_halves ? ": packed as floats" : ": packed as halves");
    GuardedFloats z(s.rows * (s.out + 1));
    std::vector<float> p(s.rows * s.out);
    const SumsInDouble sums(x, filter, s);
    floats.run(x.data(), z.data(), s.rows, nullptr);
    plain.run(x.data(), p.data(), s.rows, nullptr);
    // The float panels' sums, without their extra channel.
    std::vector<float> of_floats(s.rows * s.out);
    for (std::size_t r = 0; r < s.rows; ++r)
      std::copy_n(z.begin() + r * (s.out + 1), s.out,
                  of_floats.begin() + static_cast<std::ptrdiff_t>(r * s.out));
    for (pthreadpool* pool : pools) {
      GuardedFloats y(s.rows * s.out);
      of_halves.run(x.data(), y.data(), s.rows, pool);
      const std::string on = where.str() + (pool ? " on a pool" : "");
      if (matches(y.data(), of_floats.data(), y.size(), s.out, 0, "on float panels", on, failures))
        matches(y.data(), p.data(), p.size(), s.out, 1e-5, "the plain kernel's", on, failures,
                sums.scale);
    }
  }
}

// The AVX-512 kernel's sums are the AVX2 kernel's bit for bit, on float and
// on half weights, with a residual and without, on every form of either: a
// model's outputs do not depend on which of the two the CPU picks.
inline void as_avx2(VectorKernel kernel, Pools, Failures& failures) {
  if (!cpu_runs(VectorKernel::avx2)) {
    failures.add("this build runs no AVX2 kernel to compare with");
    return;
  }
  std::vector<Shape> shapes(std::begin(kModelShapes), std::end(kModelShapes));
  for (std::size_t rows = 1; rows <= 26; ++rows) shapes.push_back({rows, 37, 40});
  std::ranges::copy(tail_shapes(), std::back_inserter(shapes));
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Shape& s : shapes)
    for (bool of_halves : {false, true}) {
      GuardedFloats x(s.rows * s.in), added(s.rows * s.out);
      std::vector<float> w(s.out * s.in), bias(s.out);
      fill(random, value, x, bias, added);
      if (of_halves)
        fill_halves(random, w);
      else
        fill(random, value, w);
      const PointwiseConv conv(s.in, s.out, w, bias, -1.0f, 6.0f, kernel);
      const PointwiseConv avx2(s.in, s.out, w, bias, -1.0f, 6.0f, VectorKernel::avx2);
      for (const Residual residual : {Residual{}, Residual{added.data(), -1.5f, 2.5f}}) {
        std::ostringstream where;
        where << s.rows << "x" << s.in << "->" << s.out << (of_halves ? " of halves" : "")
              << (residual.values ? " with a residual" : "");
        std::vector<float> z(s.rows * s.out);
        GuardedFloats y(s.rows * s.out);
        avx2.run(x.data(), z.data(), s.rows, nullptr, false, 0, residual);
        conv.run(x.data(), y.data(), s.rows, nullptr, false, 0, residual);
        matches(y.data(), z.data(), z.size(), s.out, 0, "the AVX2 kernel's", where.str(), failures);
      }
    }
}

// The kernel a build picks by itself, which models run on unless told
// otherwise: the widest its CPU runs. Every feature reads as present in the
// SIMDe build, so there it is AVX-512's.
inline void picks(VectorKernel kernel, Pools, Failures& failures) {
  const float w[1] = {1.0f};
  if (widest_kernel() != kernel)
    failures.add("picks the ", kernel_name(widest_kernel()), " kernel by itself");
  else if (const PointwiseConv conv(1, 1, w, {}, 0.0f, 1.0f); conv.kernel() != kernel)
    failures.add("a model runs on the ", kernel_name(conv.kernel()), " kernel unless told");
}

struct Case {
  std::string_view name;
  void (*run)(VectorKernel kernel, Pools pools, Failures& failures);
};
inline constexpr Case kCases[] = {{"tile-edges", tile_edges},
                                  {"model-shapes", model_shapes},
                                  {"channel-tails", channel_tails},
                                  {"nan", nan_sum},
                                  {"patches", patches},
                                  {"halves", halves},
                                  {"as-avx2", as_avx2},
                                  {"picks", picks}};

inline const Case* case_named(std::string_view name) {
  for (const Case& c : kCases)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace kavrano_vision::linux_backend::kernel_cases
