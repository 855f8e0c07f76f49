#include "sorvik_common/jsonl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sorvik {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(JsonlJournal, AnAppendWaitsForAnotherWritersLock) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("jsonl-lock-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path journal = dir / "shared.jsonl";
  std::ofstream(journal) << "{\"a\":1}\n";
  // Another process's writer, between its size check and its append.
  const int held = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::thread writer([&] { EXPECT_TRUE(append_jsonl_rotated(journal, "{\"b\":2}")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_text(journal), "{\"a\":1}\n");
  ::close(held);
  writer.join();
  EXPECT_EQ(read_text(journal), "{\"a\":1}\n{\"b\":2}\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorvik
