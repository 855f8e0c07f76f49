#include "sorvik_common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace sorvik {
namespace {
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sorvik-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& p, const std::string& text, unsigned mode) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }

  fs::path dir_;
};

TEST_F(FilesTest, EnsureDirNarrowsExistingAndCreatesParents) {
  fs::path d = dir_ / "wide";
  fs::create_directory(d);
  ::chmod(d.c_str(), 0755);
  ASSERT_TRUE(ensure_dir_0700(d));
  EXPECT_EQ(mode_of(d), 0700u);

  fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir_0700(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
}

TEST_F(FilesTest, EnsureDirReportsItsContext) {
  put(dir_ / "plain", "x", 0600);
  auto r = ensure_dir_0700(dir_ / "plain" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create private dir " + (dir_ / "plain" / "sub").string());
}

TEST_F(FilesTest, SecretFileIsNarrowedAndReplaced) {
  fs::path f = dir_ / "key.pem";
  put(f, "old content that is longer", 0644);
  ASSERT_TRUE(write_secret_file_0600(f, "new"));
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(slurp(f), "new");

  fs::path fresh = dir_ / "missing" / "token";
  ASSERT_TRUE(write_secret_file_0600(fresh, "t"));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
}

TEST_F(FilesTest, SecretFileRefusesSymlinkTarget) {
  put(dir_ / "real", "keep", 0644);
  fs::create_symlink(dir_ / "real", dir_ / "link");
  EXPECT_FALSE(write_secret_file_0600(dir_ / "link", "secret"));
  EXPECT_EQ(slurp(dir_ / "real"), "keep");
}

TEST_F(FilesTest, AtomicWriteReplacesWithPrivateFile) {
  fs::path f = dir_ / "state.json";
  put(f, "{}", 0644);
  ASSERT_TRUE(write_file_atomic(f, "{\"v\":2}", {.sync = true}));
  EXPECT_EQ(slurp(f), "{\"v\":2}");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, AtomicWriteWithNamedTemporaryAndPrivateFolder) {
  fs::path f = dir_ / "sub" / "state.json";
  ASSERT_TRUE(write_file_atomic(
      f, "{}", {.sync = true, .parent_dir_0700 = true, .temp_name = ".state.json.tmp.1"}));
  EXPECT_EQ(slurp(f), "{}");
  EXPECT_EQ(mode_of(dir_ / "sub"), 0700u);
  // The named temporary is created exclusively: one already there is never written through.
  put(dir_ / "sub" / ".state.json.tmp.1", "someone else's", 0600);
  ASSERT_FALSE(write_file_atomic(f, "new", {.temp_name = ".state.json.tmp.1", .temp_exclusive = true}));
  EXPECT_EQ(slurp(f), "{}");
  EXPECT_EQ(slurp(dir_ / "sub" / ".state.json.tmp.1"), "someone else's");
}

TEST_F(FilesTest, FailedAtomicWriteLeavesOldFileIntact) {
  fs::path f = dir_ / "state.json";
  put(f, "old", 0600);
  // A file-size limit makes the write itself fail part way.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_file_atomic(f, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(f), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "the temporary file must be removed";
}

TEST_F(FilesTest, NamedTemporaryFileReplacesLeftoverAndIsRemovedOnFailure) {
  fs::path f = dir_ / "progress.json";
  // A leftover of a killed writer under the same name: longer and world-readable.
  put(dir_ / "progress.json.tmp.7.1", "leftover bytes from an earlier run", 0644);
  ASSERT_TRUE(write_file_atomic(f, "{}", {.sync = true, .temp_name = "progress.json.tmp.7.1"}));
  EXPECT_EQ(slurp(f), "{}");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "progress.json.tmp.7.1"));

  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_file_atomic(f, std::string(4096, 'x'), {.temp_name = "progress.json.tmp.7.2"});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(f), "{}");
  EXPECT_FALSE(fs::exists(dir_ / "progress.json.tmp.7.2"));
}

TEST_F(FilesTest, BoundedReadsAndTail) {
  fs::path f = dir_ / "journal.jsonl";
  put(f, "0123456789", 0600);
  EXPECT_EQ(read_file_bounded(f, 10).value(), "0123456789");
  EXPECT_FALSE(read_file_bounded(f, 9).has_value());
  EXPECT_EQ(read_file_tail(f, 4).value(), "6789");
  EXPECT_EQ(read_file_tail(f, 100).value(), "0123456789");
  EXPECT_FALSE(read_file_bounded(dir_ / "nope", 10).has_value());
  // Kernel files report size 0 and still have content, read within the limit.
  auto status = read_file_bounded("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_FALSE(read_file_bounded("/proc/self/status", 10).has_value());
  EXPECT_FALSE(read_file_bounded(dir_, 10).has_value());
}

// Runs a read in a thread. A read stuck in open() on the FIFO is released by
// opening the FIFO's write end, so a regression fails instead of hanging.
template <typename Read>
bool finishes_on_fifo(const fs::path& fifo, Read read) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread reader([&] {
    read();
    done.set_value();
  });
  const bool prompt = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!prompt) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  reader.join();
  return prompt;
}

TEST_F(FilesTest, SpecialFilesReadAsMissingWithoutBlocking) {
  const fs::path fifo = dir_ / "journal.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<std::string> bounded, tail;
  EXPECT_TRUE(finishes_on_fifo(fifo, [&] { bounded = read_file_bounded(fifo, 100); }));
  EXPECT_TRUE(finishes_on_fifo(fifo, [&] { tail = read_file_tail(fifo, 100); }));
  for (const auto* r : {&bounded, &tail}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().chain(),
              "open " + fifo.string() + ": No such file or directory (os error 2)");
  }
  std::uint64_t size = 0;
  errno = 0;
  EXPECT_EQ(open_regular_file_for_read(dir_, &size), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, StaleAtomicTempsOfTheTargetOnlyAreRemoved) {
  const fs::path target = dir_ / "state.json";
  put(target, "{}", 0600);
  const std::string hex = "0123456789abcdef";
  const struct {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".state.json.tmp-" + hex, true, true},
      {".state.json.tmp-fedcba9876543210", false, false},  // may be mid-write
      {".other.json.tmp-" + hex, true, false},             // another store's
      {".state.json.tmp-0123456789ABCDEF", true, false},   // not the writer's form
      {".state.json.tmp-" + hex + "0", true, false},
      {".state.json.tmp." + hex, true, false},
      {"state.json.tmp-" + hex, true, false},
  };
  for (const auto& c : cases) {
    put(dir_ / c.name, "partial", 0600);
    if (c.old) {
      const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / c.name).c_str(), times, 0), 0);
    }
  }
  remove_stale_atomic_temps(target, std::chrono::minutes(10));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_EQ(slurp(target), "{}");
}

TEST_F(FilesTest, StaleTempsOfAnyTargetInAFolderAndPruningByName) {
  const std::string hex = "0123456789abcdef";
  const struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  for (const std::string& name : {".1_a.jpg.tmp-" + hex, ".2_b.jpg.tmp-" + hex}) {
    put(dir_ / name, "partial", 0600);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), long_ago, 0), 0);
  }
  put(dir_ / (".3_a.jpg.tmp-" + hex), "being written", 0600);
  put(dir_ / ".notes", "a dot file of some other kind", 0600);
  remove_stale_atomic_temps_in(dir_, std::chrono::minutes(10));
  EXPECT_FALSE(fs::exists(dir_ / (".1_a.jpg.tmp-" + hex)));
  EXPECT_FALSE(fs::exists(dir_ / (".2_b.jpg.tmp-" + hex)));
  EXPECT_TRUE(fs::exists(dir_ / (".3_a.jpg.tmp-" + hex)));
  EXPECT_TRUE(fs::exists(dir_ / ".notes"));

  for (const char* name : {"1_a", "2_a", "3_a", "4_b"}) put(dir_ / name, "x", 0600);
  fs::create_directory(dir_ / "0_a");
  // Keep the newest "_a" entry; "1_a" was just written, whatever its name says.
  prune_oldest_by_name(
      dir_, 1, [](std::string_view name) { return name.find("_a") != std::string_view::npos; },
      "1_a");
  for (const char* kept : {"0_a", "1_a", "3_a", "4_b", ".notes"})
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  EXPECT_FALSE(fs::exists(dir_ / "2_a"));
}

TEST_F(FilesTest, LineAfterAFailedAppendIsNotGluedToItsFragment) {
  const fs::path f = dir_ / "events.jsonl";
  ASSERT_TRUE(append_file_0600(f, "a\n"));
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = append_file_0600(f, std::string(100, 'x') + "\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  // The fragment stays (another writer may have appended behind it), but the
  // next line is whole on its own line.
  ASSERT_TRUE(append_file_0600(f, "b\n"));
  EXPECT_EQ(slurp(f), "a\nxxxxxx\nb\n");
  ASSERT_TRUE(append_file_0600(f, "c\n"));
  EXPECT_EQ(slurp(f), "a\nxxxxxx\nb\nc\n");
}

TEST_F(FilesTest, WritersRefuseSpecialFilesWithoutBlocking) {
  const fs::path fifo = dir_ / "journal.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder.jsonl";
  fs::create_directory(folder);
  std::promise<std::pair<bool, bool>> done;
  auto result = done.get_future();
  std::thread writer([&] {
    const bool appended = append_file_0600(fifo, "a\n").has_value();
    const bool secret = write_secret_file_0600(fifo, "s").has_value();
    done.set_value({appended, secret});
  });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Release a writer stuck in open() so the test fails instead of hanging.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(reader);
    FAIL() << "a writer blocked on a FIFO";
  }
  writer.join();
  EXPECT_EQ(result.get(), std::make_pair(false, false));
  EXPECT_FALSE(append_file_0600(folder, "a\n"));
  EXPECT_FALSE(write_secret_file_0600(folder, "s"));
}

TEST_F(FilesTest, AppendCreatesPrivateJournalAndSetAsideKeepsData) {
  fs::path f = dir_ / "events.jsonl";
  ASSERT_TRUE(append_file_0600(f, "a\n"));
  ASSERT_TRUE(append_file_0600(f, "b\n"));
  EXPECT_EQ(slurp(f), "a\nb\n");
  EXPECT_EQ(mode_of(f), 0600u);

  auto moved = set_aside_file(f);
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(slurp(*moved), "a\nb\n");
  EXPECT_NE(moved->filename().string().find("events.jsonl.corrupt-"), std::string::npos);
}

}  // namespace
}  // namespace sorvik
