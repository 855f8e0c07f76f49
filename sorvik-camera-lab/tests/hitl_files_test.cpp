#include "hitl_flywheel/hitl_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(HitlAtomicWriter, ReplacesPrivatelyAndLeavesNoTemporaryFile) {
  testing::TempDir dir("sorvik-hitl-files");
  const fs::path folder = dir.path() / "sessions";
  const fs::path target = folder / "session.json";
  testing::write_test_file(target, "old");
  ::chmod(target.c_str(), 0644);
  ::chmod(folder.c_str(), 0755);

  ASSERT_TRUE(write_atomic_secret_0600(target, "new bytes"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(entries_in(folder), 1u);
  auto read = read_bounded_file_checked(target, 100);
  ASSERT_TRUE(std::holds_alternative<BoundedBytes>(read));
  EXPECT_EQ(std::get<BoundedBytes>(read).bytes, "new bytes");

  // A missing folder chain is created.
  ASSERT_TRUE(write_atomic_secret_0600(dir.path() / "a" / "b" / "f.jpg", "x"));
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
}

TEST(HitlAtomicWriter, FailuresKeepTheirTextsAndTheOldFile) {
  testing::TempDir dir("sorvik-hitl-files");
  EXPECT_EQ(write_atomic_secret_0600("/", "x").error().message(),
            "missing parent directory for atomic write");

  // A file where the parent folder should be: the folder cannot be made.
  testing::write_test_file(dir.path() / "blocker", "keep");
  auto blocked = write_atomic_secret_0600(dir.path() / "blocker" / "f.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("ensure private dir: "))
      << blocked.error().message();

  // A non-empty folder at the target: the rename fails, the folder stays and
  // no temporary file is left.
  const fs::path target = dir.path() / "out" / "queue.json";
  testing::write_test_file(target / "inner", "keep");
  auto renamed = write_atomic_secret_0600(target, "x");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message().starts_with("atomic rename failed: "))
      << renamed.error().message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries_in(dir.path() / "out"), 1u);
}

TEST(HitlAtomicWriter, TemporaryNameCarriesProcessAndCounter) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(hitl_temp_file_name("/d/session.json", 7), ".session.json.tmp." + pid + ".7");
  EXPECT_EQ(hitl_temp_file_name("/d/\xFF.json", 8), ".hitl-data.tmp." + pid + ".8");
}

TEST(HitlBoundedRead, OutcomesByFileKind) {
  testing::TempDir dir("sorvik-hitl-files");
  testing::write_test_file(dir.path() / "empty", "");
  testing::write_test_file(dir.path() / "five", "12345");
  testing::write_test_file(dir.path() / "four", "1234");
  fs::create_directory(dir.path() / "folder");

  EXPECT_TRUE(
      std::holds_alternative<BoundedMissing>(read_bounded_file_checked(dir.path() / "absent", 4)));
  EXPECT_TRUE(
      std::holds_alternative<BoundedMissing>(read_bounded_file_checked(dir.path() / "empty", 4)));
  auto large = read_bounded_file_checked(dir.path() / "five", 4);
  ASSERT_TRUE(std::holds_alternative<BoundedTooLarge>(large));
  EXPECT_EQ(std::get<BoundedTooLarge>(large).size, 5u);
  auto exact = read_bounded_file_checked(dir.path() / "four", 4);
  ASSERT_TRUE(std::holds_alternative<BoundedBytes>(exact));
  EXPECT_EQ(std::get<BoundedBytes>(exact).bytes, "1234");
  auto folder = read_bounded_file_checked(dir.path() / "folder", 4);
  ASSERT_TRUE(std::holds_alternative<BoundedFailed>(folder));
  EXPECT_EQ(std::get<BoundedFailed>(folder).message, "Is a directory");
}

TEST(HitlSafeId, AcceptsMintedFormsAndRefusesPathParts) {
  for (std::string_view id : {"hitl_sess_1767225600000_0a1b2c3d", "smp_1_ffffffff",
                              "reg_2_00000000", "fb_3_12345678", "A-z_9"})
    EXPECT_TRUE(is_safe_id(id)) << id;
  EXPECT_TRUE(is_safe_id(std::string(80, 'a')));
  EXPECT_FALSE(is_safe_id(std::string(81, 'a')));
  for (std::string_view id : {"", ".", "..", "a..b", "a.b", "a/b", "a b", "caf\xC3\xA9", "a\\b"})
    EXPECT_FALSE(is_safe_id(id)) << id;
}

}  // namespace
}  // namespace sorvik::lab
