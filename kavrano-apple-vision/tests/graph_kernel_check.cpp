// "graph_kernel_check MODEL", the model's input floats on standard input:
// the model built for the AVX2 1x1 kernels and for the AVX-512 ones
// (graph_kernel_choices.hpp), for a CPU the suite runs on that lacks
// AVX-512, through SIMDe. Exits 0 when the two agree, 1 with what differs on
// standard error, 2 for a model or input it cannot read.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "graph_kernel_choices.hpp"

int main(int argc, char** argv) {
  namespace lb = kavrano_vision::linux_backend;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODEL < INPUT\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                        std::istreambuf_iterator<char>()};
  auto model = lb::read_tflite(bytes);
  if (!model) {
    std::fprintf(stderr, "%s: %s\n", argv[1], model.error().message().c_str());
    return 2;
  }
  const std::vector<char> raw{std::istreambuf_iterator<char>(std::cin),
                              std::istreambuf_iterator<char>()};
  std::vector<float> input(raw.size() / sizeof(float));
  if (input.empty() || raw.size() % sizeof(float) != 0) {
    std::fprintf(stderr, "no whole floats on standard input\n");
    return 2;
  }
  std::memcpy(input.data(), raw.data(), raw.size());
  const std::string differ = lb::graph_choices::differences(*model, input);
  if (differ.empty()) return 0;
  std::fputs(differ.c_str(), stderr);
  return 1;
}
