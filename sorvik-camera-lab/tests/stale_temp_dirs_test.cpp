// The start-up sweep of temporary folders that killed engines left behind,
// first on its own, then with a real engine killed as the launcher kills it.
#include "runtime_paths/stale_temp_dirs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/engine_process.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StaleTempDirs, TheEnginesFolderNamesGiveTheirEnginesId) {
  const struct {
    const char* name;
    std::optional<pid_t> pid;
  } cases[] = {
      {"kavrano_hitl_probe_4242_0a1b2c3d4e5f", 4242},
      {"sorvik_offline_sync_probe_77_Ab9xYz", 77},
      {"kavrano_sorvik_selftest_hitl_sync_913_1766880000000_4", 913},
      {"kavrano_sorvik_selftest_cstudy_art_12_0_0", 12},
      {"kavrano_corpus_miner_lesson_2024_05_31_8080_00ff00ff00ff", 8080},
      {"kavrano_sorvik_native_screen_555_1766880000000_3_Qw3rTy", 555},
      {"kavrano_hitl_probe_0_abc", std::nullopt},
      {"kavrano_hitl_probe_12x_abc", std::nullopt},
      {"kavrano_hitl_probe_4242", std::nullopt},
      {"kavrano_hitl_probe__abc", std::nullopt},
      {"kavrano_sorvik_selftest_913_1", std::nullopt},
      {"kavrano_updater_probe_4242_0a1b2c3d4e5f", 4242},
      {"kavrano_updater_probe_4242_7", 4242},
      {"kavrano_updater_probe_0a1b2c3d4e5f", std::nullopt},
      {"sorvik-test-XXXX", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_dir_owner_pid(c.name), c.pid) << c.name;
}

TEST(StaleTempDirs, OnlyFoldersOfEnginesThatAreGoneAreRemoved) {
  testing::TempDir tmp("sorvik-sweep");
  const fs::path& root = tmp.path();
  for (const char* dir : {"kavrano_hitl_probe_100_aa/lab-sessions/hitl-dataset",
                          "kavrano_sorvik_selftest_dualcam_100_5_6", "kavrano_hitl_probe_200_bb",
                          "kavrano_updater_probe_100_cc", "kavrano_updater_probe_200_dd",
                          "unrelated_100_aa", "outside"})
    fs::create_directories(root / dir);
  std::ofstream(root / "kavrano_hitl_probe_100_aa/lab-sessions/hitl-dataset/sample.json") << "{}";
  std::ofstream(root / "kavrano_hitl_probe_100_file") << "a file of that name";
  std::ofstream(root / "outside/kept.txt") << "kept";
  // A link named like a stale folder is not followed into what it names.
  fs::create_directory_symlink(root / "outside", root / "kavrano_hitl_probe_100_link");

  const std::set<pid_t> running{200};
  EXPECT_EQ(remove_stale_temp_dirs(root, [&](pid_t pid) { return running.contains(pid); }), 3u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{"kavrano_hitl_probe_200_bb", "kavrano_updater_probe_200_dd",
                                   "unrelated_100_aa", "outside", "kavrano_hitl_probe_100_file",
                                   "kavrano_hitl_probe_100_link"}));
  EXPECT_TRUE(fs::exists(root / "outside/kept.txt"));
  EXPECT_TRUE(process_exists(::getpid()));
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  return !(stat >> pid_text >> name >> state) || state == "Z";
}

// The engine has no signal handling and the launcher ends it with SIGKILL:
// either way its children go with it, and what it left in the temporary
// folder goes at the next start.
TEST(StaleTempDirs, AKilledEngineLeavesNoChildAndItsFoldersGoAtTheNextStart) {
  for (int stop_signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(stop_signal);
    testing::TempDir tmp("sorvik-engine-tmp");
    const fs::path helper = tmp.path() / "stand-in-helper";
    const fs::path cameras_pid = tmp.path() / "cameras.pid";
    {
      std::ofstream script(helper);
      // Hangs on the camera probe, as a helper stuck on a camera does.
      script << "#!/bin/sh\n"
             << "if [ \"$1\" = --cameras ]; then echo $$ > " << cameras_pid
             << "; exec sleep 600; fi\nexit 1\n";
    }
    fs::permissions(helper, fs::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"TMPDIR", tmp.path().string()}, {"SORVIK_APPLE_VISION_BIN", helper.string()}};

    auto first = testing::EngineProcess::start({.env = env, .settle_first_camera_probe = false});
    ASSERT_TRUE(first) << first.error().chain();
    pid_t hung = -1;
    ASSERT_TRUE(testing::wait_until([&] {
      std::ifstream in(cameras_pid);
      return static_cast<bool>(in >> hung);
    }));
    const pid_t engine = (*first)->pid();
    const fs::path left_behind =
        tmp.path() / ("kavrano_hitl_probe_" + std::to_string(engine) + "_0a1b2c3d4e5f");
    const fs::path still_used =
        tmp.path() / ("kavrano_hitl_probe_" + std::to_string(::getpid()) + "_0a1b2c3d4e5f");
    const fs::path updater_left =
        tmp.path() / ("kavrano_updater_probe_" + std::to_string(engine) + "_0a1b2c3d4e5f");
    const fs::path updater_used =
        tmp.path() / ("kavrano_updater_probe_" + std::to_string(::getpid()) + "_0a1b2c3d4e5f");
    fs::create_directories(left_behind / "lab-sessions");
    fs::create_directories(still_used);
    fs::create_directories(updater_left);
    fs::create_directories(updater_used);

    ASSERT_EQ(::kill(engine, stop_signal), 0);
    EXPECT_TRUE(testing::wait_until([&] { return process_gone(engine); }));
    EXPECT_TRUE(testing::wait_until([&] { return process_gone(hung); }))
        << "the hung probe outlived the engine";
    first->reset();  // collected, as the launcher collects it

    fs::remove(cameras_pid);
    auto next = testing::EngineProcess::start({.env = env, .settle_first_camera_probe = false});
    ASSERT_TRUE(next) << next.error().chain();
    // Start-up prints the banner only once the sweep has ended, so what is
    // left now is what the whole sweep left.
    EXPECT_FALSE(fs::exists(left_behind));
    EXPECT_FALSE(fs::exists(updater_left));
    EXPECT_TRUE(fs::exists(still_used));
    EXPECT_TRUE(fs::exists(updater_used));
  }
}

}  // namespace
}  // namespace sorvik::lab
