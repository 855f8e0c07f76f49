// The capabilities document and the cloud-AI settings and budget it reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "env_guard.hpp"
#include "gemini/gemini_budget.hpp"
#include "gemini/gemini_config.hpp"
#include "server/capabilities.hpp"
#include "sorvik_common/json.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

TEST(Capabilities, WasmSizeInTenthsOfKiB) {
  EXPECT_EQ(wasm_size_kb(0), 0.0);
  EXPECT_EQ(wasm_size_kb(51), 0.0);
  EXPECT_EQ(wasm_size_kb(52), 0.1);
  EXPECT_EQ(wasm_size_kb(1'234'567), 1205.6);
}

TEST(Capabilities, ReflectsPolicyBudgetAndModule) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto state = testing::make_test_app_state(dir.path(), clock);
  Json doc = capabilities_document(*state);
  EXPECT_EQ(doc["nativeCv"]["wasmKb"], 0.0);
  EXPECT_EQ(doc["nativeCv"]["wasmReady"], false);
  EXPECT_EQ(doc["geminiCloud"]["configured"], false);
  EXPECT_EQ(doc["geminiCloud"]["providerMode"], "unconfigured");
  EXPECT_EQ(doc["geminiCloud"]["flashModel"], "gemini-2.5-flash");
  EXPECT_EQ(doc["deviceParity"].size(), 3u);
  EXPECT_EQ(doc["appleVision"]["osVersion"], "macos");

  testing::write_test_file(dir.path() / "engine/dist/wasm/sorvik_cv.wasm", std::string(1'234'567, 'w'));
  state->privacy_policy->apply({true, true});
  ASSERT_TRUE(state->gemini_budget->check_and_consume());
  doc = capabilities_document(*state);
  EXPECT_EQ(doc["nativeCv"]["wasmKb"], 1205.6);
  EXPECT_EQ(doc["nativeCv"]["wasmReady"], true);
  EXPECT_EQ(doc["geminiCloud"]["cloudAiAllowed"], false);  // kids-safe mode wins over consent
  EXPECT_EQ(doc["geminiCloud"]["budget"],
            (Json{{"dailyRemaining", 99}, {"dailyUsed", 1}, {"maxDailyCalls", 100}, {"maxRpm", 10}, {"rpmUsed", 1}}));
  EXPECT_EQ(capabilities_document(*state), doc);  // reading changes nothing
}

// The route keeps the module's size between replies; every change on disk
// that moves the search or the size shows on the next reply.
// inotify watches held by this process, from the "inotify wd:" lines of /proc.
std::size_t inotify_watch_count() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("inotify wd:")) ++n;
  }
  return n;
}

TEST(Capabilities, NextReplyFollowsTheModuleOnDisk) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.unset("SORVIK_WASM_PATH");
  auto state = testing::make_test_app_state(dir.path(), std::make_shared<ManualClock>());
  const fs::path engine = state->engine_root;
  const fs::path dist = engine / "dist/wasm/sorvik_cv.wasm";
  const fs::path target = engine / "target/wasm32-unknown-unknown/release/sorvik_cv.wasm";
  auto wasm_kb = [&] {
    HttpResponse reply = api_capabilities(*state, HttpRequest{});
    auto doc = parse_json_strict(reply.body);
    EXPECT_TRUE(doc) << reply.body;
    return doc ? (*doc)["nativeCv"]["wasmKb"].get<double>() : -1.0;
  };
  auto grow_in_place = [](const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(bytes, 'w');
  };

  EXPECT_EQ(wasm_kb(), 0.0);
  // The replies below come from the watch, not from searching every time.
  EXPECT_GT(inotify_watch_count(), 0u);
  testing::write_test_file(target, std::string(2048, 'w'));  // folders that did not exist
  EXPECT_EQ(wasm_kb(), 2.0);
  testing::write_test_file(dist, std::string(1024, 'w'));  // an earlier candidate wins
  EXPECT_EQ(wasm_kb(), 1.0);
  grow_in_place(dist, 1024);  // the same file written in place
  EXPECT_EQ(wasm_kb(), 2.0);
  fs::rename(engine / "dist", engine / "dist-old");  // a folder on the way moved away
  EXPECT_EQ(wasm_kb(), 2.0);
  grow_in_place(target, 1024);
  EXPECT_EQ(wasm_kb(), 3.0);
  fs::create_directories(engine / "dist");
  fs::rename(engine / "dist-old/wasm", engine / "dist/wasm");  // and back
  EXPECT_EQ(wasm_kb(), 2.0);
  fs::remove(dist);
  fs::remove(target);
  EXPECT_EQ(wasm_kb(), 0.0);

  // Reached through a link, whose target's folders are not watched: still current.
  testing::write_test_file(dir.path() / "elsewhere/module.wasm", std::string(4096, 'w'));
  fs::create_symlink(dir.path() / "elsewhere/module.wasm", dist);
  EXPECT_EQ(wasm_kb(), 4.0);
  grow_in_place(dir.path() / "elsewhere/module.wasm", 1024);
  EXPECT_EQ(wasm_kb(), 5.0);
}

TEST(GeminiBudget, MinuteWindowDayRolloverAndStoredCount) {
  testing::TempDir dir;
  const auto path = dir.path() / "gemini_budget.json";
  auto clock = std::make_shared<ManualClock>(19'999 * GeminiBudgetGuard::kDayMs + 1000);
  testing::write_test_file(path, R"({"dayIndex":19999,"dailyCalls":4})");
  GeminiBudgetGuard guard(path, 3, 6, clock);
  EXPECT_EQ(guard.snapshot().daily_used, 4u);

  for (int i = 0; i < 2; ++i) EXPECT_TRUE(guard.check_and_consume());
  EXPECT_FALSE(guard.check_and_consume());  // 6 today
  EXPECT_EQ(guard.snapshot().daily_remaining, 0u);
  EXPECT_EQ(guard.snapshot().rpm_used, 2u);
  clock->advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(guard.snapshot().rpm_used, 2u);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(guard.snapshot().rpm_used, 0u);

  clock->advance(std::chrono::hours(24));  // a new UTC day
  EXPECT_EQ(guard.snapshot().daily_used, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(guard.check_and_consume());
  EXPECT_FALSE(guard.check_and_consume());  // 3 in the last minute
  GeminiBudgetGuard reloaded(path, 3, 6, clock);
  EXPECT_EQ(reloaded.snapshot().daily_used, 3u);

  for (const char* damaged : {"{", R"({"dayIndex":19999})", R"({"dayIndex":-1,"dailyCalls":2})"}) {
    testing::write_test_file(path, damaged);
    EXPECT_EQ(GeminiBudgetGuard(path, 3, 6, clock).snapshot().daily_used, 0u) << damaged;
  }
}

TEST(GeminiConfig, EnvironmentThenConfigEnv) {
  testing::EnvGuard env;
  for (const char* name : {"KAVRANO_WEB_AI_PROXY_URL", "KAVRANO_WEB_AUTH_TOKEN", "SORVIK_LAB_GEMINI_API_KEY",
                           "SORVIK_LAB_FLASH_MODEL", "SORVIK_LAB_LITE_MODEL", "SORVIK_LAB_MAX_RPM",
                           "SORVIK_LAB_MAX_DAILY_CALLS"})
    env.unset(name);
  GeminiConfig plain = GeminiConfig::load({}, "/data");
  EXPECT_EQ(plain.provider, GeminiProvider::unconfigured);
  EXPECT_EQ(plain.max_rpm, 10u);
  EXPECT_EQ(plain.max_daily_calls, 100u);
  EXPECT_EQ(plain.budget_path, "/data/gemini_budget.json");
  EXPECT_TRUE(plain.proxy_url.ends_with("/api/v1/sorvik/ai-grade"));

  env.set("SORVIK_LAB_GEMINI_API_KEY", "   ");  // blank: config.env is consulted
  env.set("SORVIK_LAB_FLASH_MODEL", "AUTO");
  env.set("SORVIK_LAB_MAX_RPM", "500");
  ConfigEnvTable file = {{"SORVIK_LAB_GEMINI_API_KEY", "file-key"},
                         {"SORVIK_LAB_LITE_MODEL", "lite-x"},
                         {"SORVIK_LAB_MAX_DAILY_CALLS", "+7"}};
  GeminiConfig mixed = GeminiConfig::load(file, "/data");
  EXPECT_EQ(mixed.provider, GeminiProvider::local_lab_key);
  EXPECT_EQ(mixed.api_key, "file-key");
  EXPECT_EQ(mixed.flash_model, "gemini-2.5-flash");
  EXPECT_EQ(mixed.lite_model, "lite-x");
  EXPECT_EQ(mixed.max_rpm, 60u);
  EXPECT_EQ(mixed.max_daily_calls, 7u);

  env.set("KAVRANO_WEB_AUTH_TOKEN", "token");
  EXPECT_EQ(GeminiConfig::load(file, "/data").provider, GeminiProvider::kv_web_proxy);
}

TEST(GeminiConfig, CallLimitParsing) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"", 10}, {"0", 10}, {"abc", 10}, {"-5", 10}, {" 5", 10}, {"++5", 10}, {"5", 5},
      {"+5", 5}, {"60", 60}, {"61", 60}, {"99999999999999999999999", 60}};
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_call_limit(text, 10, 60), value) << text;
}

}  // namespace
}  // namespace sorvik::lab
