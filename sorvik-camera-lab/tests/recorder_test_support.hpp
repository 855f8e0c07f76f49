#pragma once
// Small helpers of the recorder's tests: whole-file reads, event logs,
// modification times and writes cut short.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sorvik_common/files.hpp"

namespace sorvik::lab::testing {

inline std::string read_text(const std::filesystem::path& path) {
  return read_file_bounded(path, 1 << 24).value();
}

inline void append_lines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::app);
  for (const std::string& line : lines) out << line << '\n';
}

// An empty session folder with its frames folder, as a start leaves it.
inline std::filesystem::path make_session_folder(const std::filesystem::path& sessions_dir,
                                                 const std::string& id) {
  const std::filesystem::path folder = sessions_dir / id;
  std::filesystem::create_directories(folder / "frames");
  return folder;
}

// Sets the entry's modification time to `unix_ms`.
inline void set_mtime_ms(const std::filesystem::path& path, std::int64_t unix_ms) {
  const struct timespec at = {unix_ms / 1000, (unix_ms % 1000) * 1'000'000};
  const struct timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Runs `work` while writes past `max_bytes` fail (EFBIG), as on a full disk.
template <typename Work>
void with_file_size_limit(rlim_t max_bytes, Work&& work) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lowered = saved;
  lowered.rlim_cur = max_bytes;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  work();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, SIG_DFL);
}

}  // namespace sorvik::lab::testing
