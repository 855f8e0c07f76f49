#pragma once
// A self-contained world for the updater's install tests: a local HTTPS
// release server (names resolve to a public address, the connector dials
// 127.0.0.1), fake bundle tools (a mounter that copies a prepared bundle
// tree, Info.plist as a key file, recorded signature outputs), the real
// exchange and link-preserving copy, and a temporary Applications folder.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "offline_sync/cloud_client.hpp"
#include "platform_updater/bundle_install.hpp"
#include "platform_updater/platform_updater_hub.hpp"
#include "support/tls_test_server.hpp"

namespace sorvik::lab::testing {

inline constexpr const char* kTestTeam = "TEAMID1234";
inline constexpr const char* kTestImageName = "kavrano-sorvik-desk-2.30.0-r82-macos-arm64.dmg";

// `codesign -dvvvv` of a good Developer ID signature of the team.
std::string recorded_codesign_details(const std::string& team = kTestTeam);
inline constexpr const char* kRecordedSpctlAccepted =
    "/Volumes/Kavrano/Kavrano Sorvik Vare.app: accepted\nsource=Notarized Developer ID\n";

// A bundle at `app`: Contents/Info.plist (key=value lines),
// Contents/MacOS/marker holding `marker`, and a link Contents/Resources/current
// to ../MacOS/marker.
void write_test_bundle(const std::filesystem::path& app, const std::string& version_short,
                       const std::string& build, const std::string& marker,
                       const std::string& bundle_id = "com.kavrano.sorvik.desk");

// What the fakes do, changeable by a test between steps.
struct FakeToolSettings {
  std::mutex mutex;
  std::string codesign_details = recorded_codesign_details();
  std::string spctl_output = kRecordedSpctlAccepted;
  bool refuse_exchange = false;
  int attaches = 0;
  int detaches = 0;
  std::vector<std::vector<std::string>> relaunches;
};

class UpdaterWorld {
 public:
  explicit UpdaterWorld(std::filesystem::path root, std::size_t image_bytes = 1'100'000);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path applications() const { return root_ / "Applications"; }
  std::filesystem::path target() const { return applications() / "Kavrano Sorvik Vare.app"; }
  // The tree the fake mounter shows as the image's contents.
  std::filesystem::path image_tree() const { return root_ / "image-tree"; }
  std::filesystem::path updates_dir() const { return data_dir() / "updates"; }

  TlsTestServer& server() { return server_; }
  const CloudTransport& transport() const { return transport_; }
  const std::string& image() const { return image_; }
  FakeToolSettings& tools() { return *settings_; }

  // The download reply (raw HTTP); default: the image with its length.
  void set_download_reply(std::function<std::string()> reply);
  // The manifest's digest and size; defaults: the image's.
  void set_manifest(std::string sha256, std::uint64_t size);

  // The fake tools, the target rule pointed at applications() and the pin.
  platform_updater::InstallEnvironment environment(
      std::function<void(std::string_view)> stage_hook = {}) const;
  std::shared_ptr<platform_updater::PlatformUpdaterHub> make_hub(
      std::function<void(std::string_view)> stage_hook = {},
      platform_updater::PersistStateFn persist = platform_updater::persist_state_0600);

  // The marker of the bundle at the target, or "" when none can be read.
  std::string installed_marker() const;
  // Every entry under `dir` (relative, sorted), links included, not followed.
  static std::vector<std::string> listing(const std::filesystem::path& dir);

 private:
  std::filesystem::path root_;
  TlsTestServer server_;
  CloudTransport transport_;
  std::string image_;
  std::shared_ptr<FakeToolSettings> settings_ = std::make_shared<FakeToolSettings>();
  mutable std::mutex mutex_;
  std::function<std::string()> download_reply_;
  std::string manifest_sha_;
  std::uint64_t manifest_size_ = 0;
};

}  // namespace sorvik::lab::testing
