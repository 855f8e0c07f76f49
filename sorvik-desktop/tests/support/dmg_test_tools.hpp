#pragma once
// What the disk-image and self-test tests share: a tool table whose shasum
// is the host's real one (the digests must match the files) and every other
// tool the fake's, and small file and output helpers
// (files are written with write_test_file).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_paths.hpp"
#include "support/bundle_fixture.hpp"
#include "support/fake_release_tools.hpp"

namespace sorvik::desktop::testing {

class HostShasumTools final : public platform::ReleaseTools {
 public:
  explicit HostShasumTools(std::shared_ptr<FakeReleaseTools> fake)
      : fake_(std::move(fake)), host_(platform::host_release_tools()) {}

  bool available(const std::filesystem::path& program,
                 const std::vector<std::string>& args) const override {
    return is_shasum(program) ? host_->available(program, args) : fake_->available(program, args);
  }
  platform::ReleaseToolRun run(const std::filesystem::path& program,
                               const std::vector<std::string>& args) override {
    return is_shasum(program) ? host_->run(program, args) : fake_->run(program, args);
  }

 private:
  static bool is_shasum(const std::filesystem::path& program) {
    return program == platform::kShasumProgram;
  }
  std::shared_ptr<FakeReleaseTools> fake_;
  std::shared_ptr<platform::ReleaseTools> host_;
};

// A folder named after the running test, emptied, and the dist and Desktop
// bundle and image paths below it.
inline std::filesystem::path fresh_release_root(const std::string& tag, DesktopPaths& paths) {
  const std::filesystem::path root =
      std::filesystem::path(::testing::TempDir()) /
      (tag + "-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(root);
  paths.dist_app = root / "dist" / kBundleFolderName;
  paths.desktop_app = root / "Desktop" / kBundleFolderName;
  paths.dist_dmg = root / "dist" / kDiskImageName;
  paths.desktop_dmg = root / "Desktop" / kDiskImageName;
  return root;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in dir, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` with a memory stream and returns what it printed there.
inline std::string printed(const std::function<void(std::FILE*)>& body) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  body(out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

}  // namespace sorvik::desktop::testing
