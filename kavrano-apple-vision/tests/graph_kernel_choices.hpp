#pragma once
// A model built for the AVX2 1x1 kernels and built for the AVX-512 ones:
// both run the same stages on our depthwise kernel, fused or not, and give
// the same outputs bit for bit from the same input, on one thread and on a
// pool. The native suite checks this where the CPU has AVX-512; elsewhere a
// program built from the same sources through SIMDe does, with the same
// code. Plain C++: that program has no test framework.

#include <cmath>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "linux/pointwise_conv.hpp"
#include "linux/tflite_graph.hpp"
#include "linux/xnnpack_graph.hpp"

namespace kavrano_vision::linux_backend::graph_choices {

struct Ran {
  std::string error;
  std::size_t depthwise = 0, fused = 0, projected = 0, residual = 0;
  std::vector<std::vector<float>> outputs;
};

// `model` built while `kernel` is the process's choice, then run once on
// `input`; the choice is back as it was afterwards.
inline Ran run_on(const TfliteGraph& model, std::string_view kernel, const InferencePool& pool,
                  std::span<const float> input) {
  Ran ran;
  const VectorKernel before = process_kernel();
  if (auto chosen = choose_process_kernel(kernel); !chosen) {
    ran.error = chosen.error().message();
    return ran;
  }
  auto graph = XnnpackGraph::build(model, pool);
  (void)choose_process_kernel(kernel_name(before));
  if (!graph) {
    ran.error = graph.error().message();
    return ran;
  }
  XnnpackGraph& g = **graph;
  if (g.input().size() != input.size()) {
    ran.error = "an input of " + std::to_string(input.size()) + " values for a model of " +
                std::to_string(g.input().size());
    return ran;
  }
  std::memcpy(g.input().data(), input.data(), input.size() * sizeof(float));
  if (auto done = g.run(); !done) {
    ran.error = done.error().message();
    return ran;
  }
  ran.depthwise = g.depthwise_stages();
  ran.fused = g.fused_stages();
  ran.projected = g.projected_stages();
  ran.residual = g.residual_stages();
  for (std::size_t o = 0; o < g.output_count(); ++o)
    ran.outputs.emplace_back(g.output(o).begin(), g.output(o).end());
  return ran;
}

// What differs between the two choices; empty when nothing does.
inline std::string differences(const TfliteGraph& model, std::span<const float> input) {
  std::ostringstream out;
  out.precision(9);
  for (const int threads : {1, 2}) {
    const InferencePool pool(threads);
    const Ran wide = run_on(model, "avx512", pool, input);
    const Ran narrow = run_on(model, "avx2", pool, input);
    const std::string on = " on " + std::to_string(threads) + " thread(s)";
    if (!wide.error.empty() || !narrow.error.empty()) {
      out << "avx512: " << wide.error << "; avx2: " << narrow.error << on << "\n";
      continue;
    }
    if (wide.depthwise == 0) out << "no depthwise convolution of ours beside avx512" << on << "\n";
    const auto counts = [](const Ran& r) {
      return std::to_string(r.depthwise) + " depthwise, " + std::to_string(r.fused) + " fused, " +
             std::to_string(r.projected) + " projected, " + std::to_string(r.residual) +
             " residual";
    };
    if (counts(wide) != counts(narrow))
      out << "stages: avx512 " << counts(wide) << ", avx2 " << counts(narrow) << on << "\n";
    if (wide.outputs.size() != narrow.outputs.size()) {
      out << "another count of outputs" << on << "\n";
      continue;
    }
    for (std::size_t o = 0; o < wide.outputs.size(); ++o) {
      const std::vector<float>&a = wide.outputs[o], &b = narrow.outputs[o];
      if (a.size() != b.size()) {
        out << "output " << o << " of another size" << on << "\n";
        continue;
      }
      std::size_t differ = 0, first = 0;
      double most = 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) == 0) continue;
        if (differ++ == 0) first = i;
        most = std::fmax(most, std::fabs(static_cast<double>(a[i]) - b[i]));
      }
      if (differ)
        out << "output " << o << ": " << differ << " of " << a.size() << " values differ" << on
            << ", first at " << first << " (avx512 " << a[first] << ", avx2 " << b[first]
            << "), by up to " << most << "\n";
    }
  }
  return out.str();
}

}  // namespace kavrano_vision::linux_backend::graph_choices
