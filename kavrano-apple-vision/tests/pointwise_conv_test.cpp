// The 1x1 convolution kernels, each on the cases of
// pointwise_kernel_cases.hpp; then the process's choice of kernel and a run
// in a graph.

#include "linux/pointwise_conv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "linux/xnnpack_graph.hpp"
#include "pointwise_kernel_cases.hpp"
#include "sorvik_common/process.hpp"

namespace kavrano_vision::linux_backend {
namespace {

// Where the CPU runs `kernel`, here; otherwise through the program built
// for it from the same sources: the x86 kernels through SIMDe, the arm64
// one under qemu. Where that program or qemu is missing, the case skips
// saying which.
class EachKernel : public testing::TestWithParam<VectorKernel> {
 protected:
  void check(std::string_view name) {
    const kernel_cases::Case* which = kernel_cases::case_named(name);
    ASSERT_NE(which, nullptr);
    if (cpu_runs(GetParam())) {
      const InferencePool two(2);
      pthreadpool* const pools[] = {nullptr, two.get()};
      kernel_cases::Failures failures;
      which->run(GetParam(), kernel_cases::Pools(pools), failures);
      EXPECT_TRUE(failures.empty()) << failures.text();
      return;
    }
    sorvik::ProcessSpec command;
    const std::string missing = elsewhere(command);
    if (!missing.empty())
      GTEST_SKIP() << "the " << kernel_name(GetParam()) << " kernel: " << missing;
    command.args.insert(command.args.end(),
                        {std::string(kernel_name(GetParam())), std::string(name)});
    command.env = sorvik::minimal_environment();
    command.timeout = std::chrono::seconds(60);
    const auto ran = sorvik::system_command_runner()->run(command);
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_TRUE(ran->succeeded()) << sorvik::exit_status_text(*ran) << "\n"
                                  << ran->stdout_text << ran->stderr_text;
  }

 private:
  // The program that runs this kernel here, or what is missing for it.
  std::string elsewhere([[maybe_unused]] sorvik::ProcessSpec& command) const {
    if (GetParam() == VectorKernel::neon) {
#ifdef KAV_ARM64_KERNEL_CHECK
      if (!std::filesystem::exists(KAV_QEMU_AARCH64))
        return "no " KAV_QEMU_AARCH64 " (qemu-user-static)";
      command.program = KAV_QEMU_AARCH64;
      command.args = {KAV_ARM64_KERNEL_CHECK};
      return {};
#else
      return KAV_ARM64_KERNEL_CHECK_MISSING;
#endif
    }
#ifdef KAV_SIMDE_KERNEL_CHECK
    command.program = KAV_SIMDE_KERNEL_CHECK;
    return {};
#else
    return KAV_SIMDE_KERNEL_CHECK_MISSING;
#endif
  }
};

// Each against a plain sum in double and against the plain kernel on the
// same inputs, with and without bias, activation bounds and a residual, on
// one thread and on a pool.
TEST_P(EachKernel, MatchesAPlainSumAndThePlainKernelOnEveryTileEdge) {
  check("tile-edges");
}

TEST_P(EachKernel, MatchesAPlainSumOnTheModelsOwnShapes) {
  check("model-shapes");
}

TEST_P(EachKernel, MatchesThePlainKernelOnEveryChannelTail) {
  check("channel-tails");
}

TEST_P(EachKernel, GivesTheLowerBoundForANanSum) {
  check("nan");
}

TEST_P(EachKernel, MatchesAPlainSumOverAWindowOfPatches) {
  check("patches");
}

TEST_P(EachKernel, RunsHalfWeightsAsTheirFloats) {
  check("halves");
}

// Where the CPU picks the AVX-512 kernel, a model gives the outputs it gives
// on the AVX2 one.
TEST_P(EachKernel, SumsAsTheAvx2KernelBitForBit) {
  if (GetParam() != VectorKernel::avx512) GTEST_SKIP() << "the AVX-512 kernel's check";
  check("as-avx2");
}

// The build that runs a kernel picks the widest its CPU runs by itself:
// here, the widest of this CPU's; the SIMDe program, where every feature
// reads as present, AVX-512's; the arm64 one, NEON's.
TEST_P(EachKernel, IsPickedByItselfWhereItIsTheWidest) {
  VectorKernel widest =
      GetParam() == VectorKernel::neon ? VectorKernel::neon : VectorKernel::avx512;
  if (cpu_runs(GetParam()))
    for (VectorKernel k :
         {VectorKernel::plain, VectorKernel::neon, VectorKernel::avx2, VectorKernel::avx512})
      if (cpu_runs(k)) widest = k;
  if (GetParam() != widest)
    GTEST_SKIP() << "the build that runs it picks the " << kernel_name(widest) << " kernel";
  check("picks");
}

INSTANTIATE_TEST_SUITE_P(PointwiseConv, EachKernel,
                         testing::Values(VectorKernel::plain, VectorKernel::neon,
                                         VectorKernel::avx2, VectorKernel::avx512),
                         [](const testing::TestParamInfo<VectorKernel>& kernel) {
                           return std::string(kernel_name(kernel.param));
                         });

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
