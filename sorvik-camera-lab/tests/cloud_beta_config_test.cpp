#include "offline_sync/cloud_beta_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "env_guard.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using testing::EnvGuard;

class CloudBetaConfigTest : public ::testing::Test {
 protected:
  CloudBetaConfigTest() {
    root_ = fs::temp_directory_path() / ("sorvik-cloudcfg-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "cloud");
    for (const char* name : {kCloudBetaConfigEnv, kCloudBetaUrlEnv, kBetaIngestKeyEnv}) env_.unset(name);
  }
  ~CloudBetaConfigTest() override { fs::remove_all(root_); }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path root_;
  EnvGuard env_;
};

TEST_F(CloudBetaConfigTest, FirstUsableSourceThenEnvironment) {
  const fs::path data = root_ / "data";
  const fs::path named = root_ / "named.json";
  env_.set(kCloudBetaConfigEnv, "  " + named.string() + "  ");
  write(data / "cloud" / "cloud-beta-client.json",
        R"({"cloudBaseUrl":"  https://c.example.com//  ","betaIngestKey":" key-from-data-dir ","planMonthlyUsd":9.5})");

  struct Case {
    const char* named_file;  // nullptr: no such file
    std::string expected_url, expected_region;
  };
  const std::vector<Case> cases = {
      {nullptr, "https://c.example.com", ""},
      {"not json", "https://c.example.com", ""},
      {R"({"planMonthlyUsd":"cheap"})", "https://c.example.com", ""},
      {R"({"region":null})", "https://c.example.com", ""},
      {R"({"region":"eu","region":"us"})", "https://c.example.com", ""},
      {R"({"region":"eu"})", "", "eu"},
  };
  for (const auto& c : cases) {
    fs::remove(named);
    if (c.named_file) write(named, c.named_file);
    CloudBetaConfig config = CloudBetaConfig::load(data);
    EXPECT_EQ(config.cloud_base_url, c.expected_url) << (c.named_file ? c.named_file : "(none)");
    EXPECT_EQ(config.region, c.expected_region);
  }
  EXPECT_FALSE(CloudBetaConfig::load(data).configured());

  fs::remove(named);
  EXPECT_EQ(CloudBetaConfig::load(data).beta_ingest_key, "key-from-data-dir");
  EXPECT_TRUE(CloudBetaConfig::load(data).configured());
  env_.set(kCloudBetaUrlEnv, "   ");
  env_.set(kBetaIngestKeyEnv, " \t ");
  EXPECT_EQ(CloudBetaConfig::load(data).cloud_base_url, "https://c.example.com");
  EXPECT_EQ(CloudBetaConfig::load(data).beta_ingest_key, "key-from-data-dir");
  env_.set(kCloudBetaUrlEnv, " https://override.example.com/base// ");
  env_.set(kBetaIngestKeyEnv, " env-key ");
  CloudBetaConfig config = CloudBetaConfig::load(data);
  EXPECT_EQ(config.cloud_base_url, "https://override.example.com/base");
  EXPECT_EQ(config.beta_ingest_key, "env-key");
  EXPECT_EQ(config.plan_monthly_usd, 9.5);

  CloudBetaConfigCell cell(config);
  EXPECT_EQ(configured_cloud_base_url(cell), "https://override.example.com/base");
  cell.set(CloudBetaConfig{.cloud_base_url = " / "});
  EXPECT_EQ(configured_cloud_base_url(cell), std::nullopt);
}

TEST(CloudBetaSummary, NeverShowsTheKey) {
  struct Case {
    std::string key, hint;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "\u2026"},
      {"abcd", "\u2026cd"},
      {"abcdefgh", "\u2026gh"},
      {"abcdefghijklmno", "\u2026no"},
      {"abcdefghijklmnop", "abcd...mnop"},
      {"k\xC3\xA9y-0123456789-\xC3\xA9nd", "k\xC3\xA9y-...-\xC3\xA9nd"},
  };
  for (const auto& c : cases) EXPECT_EQ(beta_key_hint(c.key), c.hint) << c.key;

  CloudBetaConfig config{.cloud_base_url = "https://c.example.com",
                         .beta_ingest_key = "sk-live-0123456789abcdef",
                         .region = "eu",
                         .instance_name = "lab",
                         .plan_monthly_usd = 12.0};
  Json summary = config.public_summary();
  EXPECT_EQ(dump_json(summary),
            R"({"betaInstallUrl":"https://c.example.com/beta/install","cloudBaseUrl":"https://c.example.com",)"
            R"("configured":true,"instanceName":"lab","keyHint":"sk-l...cdef","planMonthlyUsd":12.0,"region":"eu",)"
            R"("telemetryIngestUrl":"https://c.example.com/api/v1/beta/telemetry/ingest"})");
  EXPECT_EQ(CloudBetaConfig{}.public_summary()["betaInstallUrl"], "");
  EXPECT_EQ(CloudBetaConfig{}.public_summary()["configured"], false);
  EXPECT_TRUE(std::string_view(kBuiltInCloudHubBaseUrl).ends_with(".invalid"));
}

}  // namespace
}  // namespace sorvik::lab
