// The hand models' raw outputs on fixed inputs against outputs recorded
// once: a change of runtime must answer as the one they were recorded with;
// and the same bit for bit on either x86 kernel choice.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graph_kernel_choices.hpp"
#include "linux/hand_pose_model.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_image/image_codec.hpp"

namespace kavrano_vision::linux_backend {
namespace {

std::string fixture_path(const std::string& name) {
  return std::string(KAV_FIXTURE_DIR) + "/" + name;
}

sorvik_image::RgbImage photo(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  auto rgb = sorvik_image::decode_rgb(bytes);
  EXPECT_TRUE(rgb) << name;
  return rgb.value_or(sorvik_image::RgbImage{});
}

// Little-endian float32 values, as recorded.
std::vector<float> golden(const std::string& name) {
  std::ifstream in(fixture_path("hand-model-goldens/" + name), std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Counts the values off by more than abs + rel * |expected|, naming the first.
void expect_close(const float* got, const float* expected, std::size_t count, double abs,
                  double rel, const std::string& what) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double allowed = abs + rel * std::fabs(expected[i]);
    if (!(std::fabs(got[i] - expected[i]) <= allowed)) {
      if (off == 0)
        ADD_FAILURE() << what << " value " << i << ": " << got[i] << ", recorded " << expected[i];
      ++off;
    }
  }
  EXPECT_EQ(off, 0u) << what;
}

// The hand photo's hand (fingers to the right) cropped as its palm gives it
// and closer in; the astronaut photo has no hand.
struct LandmarkCase {
  const char* golden;
  const char* photo;
  HandRegion region;
};
const LandmarkCase kLandmarkCases[] = {
    {"landmarks_hand.f32", "handSrc.jpg", {297, 245, 727, 1.48}},
    {"landmarks_hand_near.f32", "handSrc.jpg", {340, 240, 560, 1.2}},
    {"landmarks_astronaut.f32", "astronaut_640x480.jpg", {320, 240, 300, 0}},
};
struct PalmCase {
  const char* golden;
  const char* photo;
};
const PalmCase kPalmCases[] = {
    {"palm_hand.f32", "handSrc.jpg"},
    {"palm_astronaut.f32", "astronaut_640x480.jpg"},
};

TEST(HandModelGoldens, PalmOutputsMatchTheRecordedOnes) {
  XnnpackHandPose pose(KAV_HAND_MODEL_DIR);
  for (const PalmCase& c : kPalmCases) {
    SCOPED_TRACE(c.golden);
    auto out = pose.palm_outputs(palm_input(photo(c.photo)));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->boxes.size(), 2016u * 18);
    ASSERT_EQ(out->scores.size(), 2016u);
    const std::vector<float> expected = golden(c.golden);
    ASSERT_EQ(expected.size(), 2016u * 19);
    expect_close(out->boxes.data(), expected.data(), out->boxes.size(), 1e-3, 1e-3, "box");
    expect_close(out->scores.data(), expected.data() + 2016 * 18, 2016, 1e-3, 0, "score");
  }
}

TEST(HandModelGoldens, LandmarkOutputsMatchTheRecordedOnes) {
  XnnpackHandPose pose(KAV_HAND_MODEL_DIR);
  for (const LandmarkCase& c : kLandmarkCases) {
    SCOPED_TRACE(c.golden);
    auto out = pose.landmark_outputs(landmark_input(photo(c.photo), c.region));
    ASSERT_TRUE(out) << out.error().message();
    const std::vector<float> expected = golden(c.golden);
    ASSERT_EQ(expected.size(), 65u);
    expect_close(out->points.data(), expected.data(), 63, 1e-3, 0, "landmark");
    expect_close(&out->presence, &expected[63], 1, 1e-3, 0, "presence");
    expect_close(&out->handedness, &expected[64], 1, 1e-3, 0, "handedness");
  }
}

// Each model, built while the 1x1 convolutions are to run on the AVX2
// kernels and while they are to run on the AVX-512 ones, runs the same
// stages of ours and gives the same outputs bit for bit on a fixture photo:
// here where the CPU has AVX-512, otherwise through the build of the same
// sources on SIMDe.
class EachModel : public testing::TestWithParam<const char*> {};

TEST_P(EachModel, GivesTheSameOutputsBitForBitOnEitherX86KernelChoice) {
  const std::string name = GetParam();
  const RgbImage hand = photo("handSrc.jpg");
  const RgbImage image =
      name.starts_with("palm") ? palm_input(hand) : landmark_input(hand, kLandmarkCases[0].region);
  const std::string path = std::string(KAV_HAND_MODEL_DIR) + "/" + name + ".tflite";
  std::vector<float> input(image.pixels.size());
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = image.pixels[i] / 255.0f;
  if (cpu_runs(VectorKernel::avx512)) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    auto model = read_tflite(bytes);
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(graph_choices::differences(*model, input), "");
    return;
  }
#ifdef KAV_SIMDE_GRAPH_CHECK
  sorvik::ProcessSpec command;
  command.program = KAV_SIMDE_GRAPH_CHECK;
  command.args = {path};
  command.stdin_data.emplace(reinterpret_cast<const char*>(input.data()),
                             input.size() * sizeof(float));
  command.env = sorvik::minimal_environment();
  // A minute or more a model through SIMDe unoptimized, under the sanitizers.
  command.timeout = std::chrono::seconds(240);
  const auto ran = sorvik::system_command_runner()->run(command);
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_TRUE(ran->succeeded()) << sorvik::exit_status_text(*ran) << "\n" << ran->stderr_text;
#else
  GTEST_SKIP() << "the avx512 kernels: " << KAV_SIMDE_GRAPH_CHECK_MISSING;
#endif
}

INSTANTIATE_TEST_SUITE_P(HandModels, EachModel,
                         testing::Values("palm_detection_full", "palm_detection_lite",
                                         "hand_landmark_full", "hand_landmark_lite"),
                         [](const testing::TestParamInfo<const char*>& model) {
                           return std::string(model.param);
                         });

}  // namespace
}  // namespace kavrano_vision::linux_backend
