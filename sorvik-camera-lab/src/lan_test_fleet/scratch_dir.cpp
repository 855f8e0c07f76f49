#include "lan_test_fleet/scratch_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;

std::uint64_t next_lan_fleet_temp_seq() {
  static std::atomic<std::uint64_t> seq{0};
  return seq.fetch_add(1, std::memory_order_relaxed);
}

PrivateScratchDir::PrivateScratchDir(std::string_view prefix, bool numbered) {
  // An unusable TMPDIR fails the folder rather than moving it elsewhere.
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec || base.empty()) return;
  std::string name(prefix);
  if (numbered) {
    name += std::to_string(::getpid()) + "_" + std::to_string(now_unix_ms_or_zero()) + "_" +
            std::to_string(next_lan_fleet_temp_seq()) + "_";
  }
  std::string pattern = (base / (name + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

std::expected<std::unique_ptr<PrivateScratchDir>, std::string> PrivateScratchDir::create_exact(
    std::string_view name) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec || base.empty()) return std::unexpected("create temp dir: " + ec.message());
  const fs::path path = base / std::string(name);
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST) return std::unexpected("temp dir already exists: " + path.string());
    return std::unexpected("create temp dir: " + std::string(std::strerror(error)));
  }
  std::unique_ptr<PrivateScratchDir> dir(new PrivateScratchDir());
  dir->path_ = path;
  return dir;
}

PrivateScratchDir::~PrivateScratchDir() {
  (void)remove();
}

bool PrivateScratchDir::remove() {
  if (path_.empty()) return true;
  (void)remove_tree_no_follow(path_);
  struct stat st {};
  const bool gone = ::lstat(path_.c_str(), &st) != 0 && errno == ENOENT;
  if (gone) path_.clear();
  return gone;
}

}  // namespace sorvik::lab
