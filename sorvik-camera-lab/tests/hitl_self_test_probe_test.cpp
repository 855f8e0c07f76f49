#include "hitl_flywheel/hitl_self_test_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(HitlSelfTestProbe, FramesDecodeAtTheirSize) {
  auto frames = synthesize_probe_cam1_and_cam2_jpegs();
  ASSERT_TRUE(frames) << frames.error().chain();
  for (const auto* jpeg :
       {&frames->cam1_sheet, &frames->cam2_touching, &frames->cam2_lifted_50mm}) {
    auto image = sorvik_image::decode_rgb(*jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 640);
    EXPECT_EQ(image->height, 480);
  }
}

TEST(HitlSelfTestProbe, PassesAndLeavesNoDirectory) {
  TempDir temp{"hitl-probe"};
  auto result = run_non_mutating_self_test_probe({.temp_root = temp.path()});
  EXPECT_EQ(entries_in(temp.path()), 0u);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ((*result)["checksPassed"], 5);
  EXPECT_EQ((*result)["humanReplayedSamples"], 2);
  EXPECT_EQ((*result)["goldenPassedScenarios"], 8);
  EXPECT_EQ((*result)["goldenTotalScenarios"], 8);
  EXPECT_EQ((*result)["regressionDetected"], false);
}

TEST(HitlSelfTestProbe, FailedChecksStillRemoveTheDirectory) {
  const fs::path dataset = fs::path("lab-sessions") / "hitl-dataset";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"sessions folder is a file",
       [&](const fs::path& store) {
         fs::remove_all(store / dataset / "sessions");
         testing::write_test_file(store / dataset / "sessions", "x");
       },
       "ensure session dir: "},
      {"feedback journal already there",
       [&](const fs::path& store) {
         testing::write_test_file(store / dataset / "field-feedback.jsonl", "");
       },
       "consent rejection leaked files onto disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp{"hitl-probe"};
    auto result = run_non_mutating_self_test_probe(
        {.temp_root = temp.path(), .after_store_opened = c.damage});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().chain().starts_with(c.error_start)) << result.error().chain();
    EXPECT_EQ(entries_in(temp.path()), 0u);
  }
}

TEST(HitlSelfTestProbe, ABusyReplayIsAWaitNotARegression) {
  TempDir temp{"hitl-probe"};
  // Held on the probe's own thread once its captures are stored, so the
  // replay's decodes are refused at once.
  std::optional<sorvik::test_support::HeldDecodeBudget> full;
  auto result = run_non_mutating_self_test_probe(
      {.temp_root = temp.path(), .before_replay = [&] { full.emplace(); }});
  ASSERT_TRUE(full && full->holds_all());
  full.reset();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().busy()) << result.error().chain();
  EXPECT_EQ(result.error().chain(), sorvik_image::kDecodeBusyMessage);
  EXPECT_EQ(entries_in(temp.path()), 0u);
}

TEST(HitlSelfTestProbe, NeverReusesAnExistingDirectory) {
  TempDir temp{"hitl-probe"};
  const fs::path taken =
      temp.path() / ("kavrano_hitl_probe_" + std::to_string(::getpid()) + "_aaaaaaaaaaaa");
  fs::create_directory(taken);
  testing::write_test_file(taken / "keep.txt", "someone else's");
  std::vector<std::string> suffixes = {"aaaaaaaaaaaa", "bbbbbbbbbbbb"};
  fs::path used;
  auto result = run_non_mutating_self_test_probe(
      {.temp_root = temp.path(),
       .random_hex = [&](std::size_t) -> Result<std::string> {
         std::string next = suffixes.front();
         if (suffixes.size() > 1) suffixes.erase(suffixes.begin());
         return next;
       },
       .after_store_opened = [&](const fs::path& store) { used = store; }});
  EXPECT_EQ(used.filename().native(),
            "kavrano_hitl_probe_" + std::to_string(::getpid()) + "_bbbbbbbbbbbb");
  EXPECT_TRUE(fs::exists(taken / "keep.txt"));
  EXPECT_FALSE(fs::exists(used));
  EXPECT_EQ(entries_in(temp.path()), 1u);
}

}  // namespace
}  // namespace sorvik::lab
