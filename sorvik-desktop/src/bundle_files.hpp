#pragma once
// Where things lie inside the application bundle, and the file helpers the
// release tooling shares.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

struct BundleLayout {
  std::filesystem::path app_dir;
  std::filesystem::path contents_dir;
  std::filesystem::path macos_dir;
  std::filesystem::path resources_dir;
  std::filesystem::path engine_dir;
  std::filesystem::path launcher_exe;
  std::filesystem::path backend_exe;
  std::filesystem::path shell_exe;
  std::filesystem::path apple_vision_exe;
  std::filesystem::path info_plist;
  std::filesystem::path app_icon;

  // Path arithmetic only.
  static BundleLayout for_app_dir(const std::filesystem::path& app_dir);
};

// ".DS_Store" and every name beginning "._".
bool is_macos_junk_name(std::string_view name);

// Whether the symbolic link `link` (a path below root) with `target` resolves
// inside root wherever root is moved: a relative target that neither climbs
// out of root by its text nor through the links it passes.
bool link_stays_inside(const std::filesystem::path& root, const std::filesystem::path& link,
                       const std::filesystem::path& target);

// Copies the tree, skipping junk; links inside the tree stay links, a link
// that is absolute or leaves the tree is refused.
Status copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);
Status set_executable_mode(const std::filesystem::path& path);
// The number of junk entries removed below root (0 when root is no folder).
Result<std::uint64_t> remove_macos_junk_files(const std::filesystem::path& root);
// Replaces dst with a copy of the bundle src through "/usr/bin/ditto".
Status ditto_copy_bundle(const std::filesystem::path& src, const std::filesystem::path& dst);
// Every non-folder entry below dir, links by their own size.
Result<std::uint64_t> dir_size_bytes(const std::filesystem::path& dir);
// Creates the folder and its parents; `what` is the message over the
// system's reason.
Status create_dirs(const std::filesystem::path& dir, const std::string& what);
// Copies a regular file over whatever file is at `to`.
Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::string& what);
// Whether `inner` begins with `base`, component by component.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& base);

// Bytes as the release summaries show them: bytes / 1,048,576, two decimals.
std::string megabytes_text(std::uint64_t bytes);

// ".{file_name}.{pid}.{ms}.{counter}.tmp": unique within this process even
// for two writes in one millisecond (one counter for every writer).
std::string unique_temp_name(std::string_view file_name);

// Removes its file when it goes out of scope; a failed removal is ignored.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sorvik::desktop
