#include "runtime_paths/runtime_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "env_guard.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using testing::EnvGuard;

TEST(RuntimePaths, DataDirectoryRules) {
  struct Case {
    std::optional<std::string> app_data, home, xdg, tmpdir;
    fs::path expected;
  };
  // The temporary directory is TMPDIR as set, even a folder not made yet;
  // TMP and TEMP are not read.
  const std::vector<Case> cases = {
      {"  /srv/sorvik data  ", "/home/u", "/xdg", "/t", "/srv/sorvik data"},
      {"   ", "/home/u", "/xdg", "/t",
       "/home/u/Library/Application Support/com.kavrano.sorvik.desk"},
      {std::nullopt, std::nullopt, "/xdg", "/t", "/xdg/com.kavrano.sorvik.desk"},
      {std::nullopt, "  ", "/xdg", "/t", "/xdg/com.kavrano.sorvik.desk"},
      {std::nullopt, std::nullopt, std::nullopt, "/run/no such tmp",
       "/run/no such tmp/com.kavrano.sorvik.desk"},
      {std::nullopt, std::nullopt, std::nullopt, "  ", "/tmp/com.kavrano.sorvik.desk"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/com.kavrano.sorvik.desk"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("TMP", "/var");
    env.set("TEMP", "/var");
    for (auto [name, value] :
         {std::pair{"SORVIK_APP_DATA_DIR", c.app_data}, std::pair{"HOME", c.home},
          std::pair{"XDG_DATA_HOME", c.xdg}, std::pair{"TMPDIR", c.tmpdir}}) {
      if (value) env.set(name, *value);
      else env.unset(name);
    }
    RuntimePaths p = RuntimePaths::resolve("/engine");
    EXPECT_EQ(p.data_dir, c.expected) << c.expected;
    EXPECT_EQ(p.certs_dir, c.expected / "certs");
    EXPECT_EQ(p.lab_sessions_dir, c.expected / "lab-sessions");
    EXPECT_EQ(p.config_env_path, c.expected / "config.env");
  }
}

TEST(RuntimePaths, BuildOutputDirectoryRules) {
  EnvGuard env;
  env.set(kBuildOutputDirEnv, " /out ");
  env.set("HOME", "/home/u");
  EXPECT_EQ(RuntimePaths::resolve("/engine").build_cache_dir, "/out");
  env.unset(kBuildOutputDirEnv);
  EXPECT_EQ(RuntimePaths::resolve("/engine").build_cache_dir.parent_path(),
            "/home/u/Library/Caches/com.kavrano.sorvik.desk");
  env.unset("HOME");
  EXPECT_EQ(RuntimePaths::resolve("/engine").build_cache_dir, "/engine/target");
}

TEST(RuntimePaths, WasmLookupSkipsDirectoriesAndFallsBack) {
  const fs::path root = fs::temp_directory_path() / ("sorvik-wasm-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "some-dir");
  EnvGuard env;
  env.set(kBuildOutputDirEnv, (root / "out").string());
  env.set("SORVIK_WASM_PATH", (root / "some-dir").string());
  RuntimePaths p = RuntimePaths::resolve(root);
  EXPECT_EQ(p.resolve_wasm_path(root), root / "dist/wasm/sorvik_cv.wasm");

  fs::create_directories(root / "target/wasm32-unknown-unknown/release");
  std::ofstream(root / "target/wasm32-unknown-unknown/release/sorvik_cv.wasm") << "x";
  EXPECT_EQ(p.resolve_wasm_path(root), root / "target/wasm32-unknown-unknown/release/sorvik_cv.wasm");

  std::ofstream(root / "explicit.wasm") << "x";
  env.set("SORVIK_WASM_PATH", " " + (root / "explicit.wasm").string() + " ");
  EXPECT_EQ(p.resolve_wasm_path(root), root / "explicit.wasm");
  fs::remove_all(root);
}

TEST(RandomHex, LowercaseDigitsOfTheRequestedLength) {
  auto a = runtime_paths::random_hex(16);
  auto b = runtime_paths::random_hex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(runtime_paths::random_hex(0).value(), "");
}

TEST(SafeJoin, StaysInsideItsBase) {
  const fs::path base = "/srv/web";
  struct Case {
    std::string relative;
    std::optional<fs::path> expected;
  };
  for (const auto& c : std::vector<Case>{{"a/./b", base / "a/b"},
                                         {"./a", base / "a"},
                                         {"a//b", base / "a/b"},
                                         {"", base},
                                         {"../x", std::nullopt},
                                         {"a/../b", std::nullopt},
                                         {"/etc/x", std::nullopt},
                                         {"a/..", std::nullopt}}) {
    EXPECT_EQ(safe_join(base, c.relative), c.expected) << c.relative;
  }
}

}  // namespace
}  // namespace sorvik::lab
