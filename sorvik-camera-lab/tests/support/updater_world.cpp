/*
 * Builds a sandbox in which an update can be fetched and installed without the real system tools.
 * UpdaterWorld writes a new app bundle to a tree, serves a manifest and an image from a
 * TlsTestServer, and points the transport at it. The image bytes are only filler: the fake mounter
 * copies the prepared tree instead of opening them. environment wires up the fake tools, which
 * share one FakeToolSettings, so a test can steer them and read their counters under its mutex.
 * make_hub then builds a hub on that environment.
 */
#include "support/updater_world.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sorvik_common/files.hpp"
#include "sorvik_cv/versioning.hpp"
#include "sorvik_platform/bundle_tools.hpp"

namespace sorvik::lab::testing {
namespace fs = std::filesystem;
using platform::ToolRun;

namespace {

// started is true in each result, so the fakes describe tools that ran and then passed or failed,
// not tools that could not be launched.
ToolRun ran(bool ok, std::string out = {}, std::string err = {}) {
  ToolRun run;
  run.started = true;
  run.succeeded = ok;
  run.stdout_text = std::move(out);
  run.stderr_text = std::move(err);
  return run;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Stands in for mounting: attach ignores the image path and copies the prepared tree into the
// mount point.
class CopyingMounter final : public platform::DiskImageMounter {
 public:
  CopyingMounter(fs::path tree, std::shared_ptr<FakeToolSettings> settings)
      : tree_(std::move(tree)), settings_(std::move(settings)) {}
  ToolRun attach(const fs::path&, const fs::path& mount_point) override {
    std::lock_guard lock(settings_->mutex);
    ++settings_->attaches;
    std::error_code ec;
    // copy_symlinks keeps links as links, so the bundle's Resources/current arrives in the same
    // form as in the tree.
    fs::copy(tree_, mount_point, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    return ran(!ec, {}, ec.message());
  }
  void detach(const fs::path& mount_point) override {
    {
      std::lock_guard lock(settings_->mutex);
      ++settings_->detaches;
    }
    // Only the entries are removed and the mount point itself stays, as after a real unmount. The
    // lock was needed just for the counter and is already released.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(mount_point, ec))
      (void)remove_tree_no_follow(entry.path());
  }

 private:
  fs::path tree_;
  std::shared_ptr<FakeToolSettings> settings_;
};

// Reads the plain "key=value" lines that write_test_bundle puts in Info.plist, not real plist
// syntax. A test makes lint fail by having the word "broken" anywhere in the file.
class KeyFilePlist final : public platform::BundlePlistReader {
 public:
  ToolRun lint(const fs::path& plist) override {
    return ran(read_text(plist).find("broken") == std::string::npos);
  }
  ToolRun print_key(const fs::path& plist, std::string_view key) override {
    std::istringstream lines(read_text(plist));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(std::string(key) + "="))
        return ran(true, line.substr(key.size() + 1) + "\n");
    return ran(false, {}, "Print: Entry, \":" + std::string(key) + "\", Does Not Exist");
  }
};

class RecordedCodeSign final : public platform::CodeSignVerifier {
 public:
  explicit RecordedCodeSign(std::shared_ptr<FakeToolSettings> settings)
      : settings_(std::move(settings)) {}
  ToolRun verify_strict(const fs::path& bundle) override {
    // The marker file plays the part of a signature: a bundle without it fails. The error text is
    // passed in both cases, so success is told by the flag alone.
    return ran(fs::exists(bundle / "Contents" / "MacOS" / "marker"), {},
               "code object is not signed");
  }
  ToolRun describe(const fs::path&) override {
    std::lock_guard lock(settings_->mutex);
    // The details go to the error text, as codesign writes them to stderr.
    return ran(true, {}, settings_->codesign_details);
  }
  ToolRun assess(const fs::path&) override {
    std::lock_guard lock(settings_->mutex);
    return ran(true, {}, settings_->spctl_output);
  }

 private:
  std::shared_ptr<FakeToolSettings> settings_;
};

// Stops once with a partial copy in place, so a kill can land mid-copy.
class HookedCopier final : public platform::BundleCopier {
 public:
  explicit HookedCopier(std::function<void(std::string_view)> hook) : hook_(std::move(hook)) {}
  ToolRun copy(const fs::path& from, const fs::path& to) override {
    if (hook_) {
      // The copy made for the hook is just an empty Contents directory. If the hook returns, that
      // is removed and the real copy starts from a clear destination; with no hook this step is
      // skipped.
      fs::create_directories(to / "Contents");
      hook_("mid_copy");
      (void)remove_tree_no_follow(to);
    }
    return inner_->copy(from, to);
  }

 private:
  std::function<void(std::string_view)> hook_;
  std::shared_ptr<platform::BundleCopier> inner_ = platform::make_link_preserving_copier();
};

class NoQuarantine final : public platform::QuarantineStripper {
 public:
  void strip(const fs::path&) override {}
};

// Does a real exchange through the system swap unless refuse_exchange is set, which lets a test
// act out a file system that cannot swap. The flag is read under the lock on each call, so it can
// change between installs.
class SwitchableSwap final : public platform::AtomicSwap {
 public:
  explicit SwitchableSwap(std::shared_ptr<FakeToolSettings> settings)
      : settings_(std::move(settings)) {}
  std::expected<void, std::string> exchange(const fs::path& a, const fs::path& b) override {
    {
      std::lock_guard lock(settings_->mutex);
      if (settings_->refuse_exchange) return std::unexpected("Invalid argument");
    }
    return inner_->exchange(a, b);
  }

 private:
  std::shared_ptr<FakeToolSettings> settings_;
  std::shared_ptr<platform::AtomicSwap> inner_ = platform::make_system_swap();
};

class RecordingRelauncher final : public platform::Relauncher {
 public:
  explicit RecordingRelauncher(std::shared_ptr<FakeToolSettings> settings)
      : settings_(std::move(settings)) {}
  std::expected<void, std::string> spawn(const platform::RelaunchSpec& spec) override {
    std::lock_guard lock(settings_->mutex);
    // Keeps the arguments for the test to inspect and reports success; no process is started.
    settings_->relaunches.push_back(spec.args);
    return {};
  }

 private:
  std::shared_ptr<FakeToolSettings> settings_;
};

}  // namespace

// Text in the form codesign prints, with the team filled in both in the first Authority line and
// in TeamIdentifier, so the two agree.
std::string recorded_codesign_details(const std::string& team) {
  return "Executable=/Volumes/Kavrano/Kavrano Sorvik Vare.app/Contents/MacOS/kavrano-desk-shell\n"
         "Identifier=com.kavrano.sorvik.desk\n"
         "Format=app bundle with Mach-O thin (arm64)\n"
         "CodeDirectory v=20500 size=1234 flags=0x10000(runtime) hashes=30+7 location=embedded\n"
         "Signature size=9000\n"
         "Authority=Developer ID Application: Kavrano Labs (" +
         team +
         ")\n"
         "Authority=Developer ID Certification Authority\n"
         "Authority=Apple Root CA\n"
         "Timestamp=14 Dec 2026 at 10:00:00\n"
         "TeamIdentifier=" +
         team + "\n";
}

// Writes the least a bundle needs here: the key file, a marker that tells one build from another,
// and a relative link. create_symlink throws if the link already exists, so app should be a fresh
// path.
void write_test_bundle(const fs::path& app, const std::string& version_short,
                       const std::string& build, const std::string& marker,
                       const std::string& bundle_id) {
  write_text(app / "Contents" / "Info.plist", "CFBundleIdentifier=" + bundle_id +
                                                  "\nCFBundleShortVersionString=" + version_short +
                                                  "\nCFBundleVersion=" + build + "\n");
  write_text(app / "Contents" / "MacOS" / "marker", marker);
  fs::create_directories(app / "Contents" / "Resources");
  fs::create_symlink("../MacOS/marker", app / "Contents" / "Resources" / "current");
}

UpdaterWorld::UpdaterWorld(fs::path root, std::size_t image_bytes)
    : root_(std::move(root)), server_({"cloud.test"}, {}) {
  fs::create_directories(applications());
  // Clears a tree left by an earlier world on the same root, since writing the bundle over it
  // would fail at the symlink.
  fs::remove_all(image_tree());
  write_test_bundle(image_tree() / "Kavrano Sorvik Vare.app", "2.30.0", "82", "new 2.30.0-r82");
  image_.resize(image_bytes);
  // Fills the image with a repeatable pattern. i * 131 alone would repeat every 256 bytes; i / 977
  // shifts it by one after each 977 bytes. Byte 1 is 131, byte 2 is 262 & 0xFF = 6, and byte 977
  // is 244 instead of 243.
  for (std::size_t i = 0; i < image_.size(); ++i)
    image_[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  manifest_sha_ = sorvik_cv::sha256_hex(image_);
  manifest_size_ = image_.size();
  transport_.trust_anchor_pem = server_.ca_pem();
  // Answers each lookup with one fixed public address, so no DNS query is made. The connector
  // below ignores that address.
  transport_.resolver = [](const std::string&, std::uint16_t,
                           http::Deadline) -> Result<std::vector<http::IpAddress>> {
    return std::vector<http::IpAddress>{http::IpAddress::v4(8, 8, 8, 8)};
  };
  const std::uint16_t port = server_.port();
  // Whatever address and port were asked for, the connection goes to the local test server. The
  // port is captured by value, so this function does not refer back to the world.
  transport_.connector = [port](const http::IpAddress&, std::uint16_t, http::Deadline deadline) {
    return http::system_connect(http::IpAddress::v4(127, 0, 0, 1), port, deadline);
  };
  // Installed after the image and manifest values are ready. It runs on the server's worker
  // threads, hence the lock shared with the setters. download_reply_ is called with that lock
  // held, so it should not call those setters.
  server_.set_handler([this](const TlsTestRequest& request) {
    std::lock_guard lock(mutex_);
    // The space at the end of the prefix makes the whole request target match, so a longer path or
    // a query falls through to the 404.
    if (request.head.starts_with("GET /api/v1/beta/releases/latest ")) {
      Json m = {{"available", true},
                {"version", "2.30.0-r82"},
                {"platform", "macos-arm64"},
                {"filename", kTestImageName},
                {"downloadUrl", std::string("/beta/downloads/") + kTestImageName},
                {"sizeBytes", manifest_size_},
                {"sha256", manifest_sha_}};
      return TlsTestReply{TlsTestServer::reply(200, dump_json(m))};
    }
    if (request.head.starts_with(std::string("GET /beta/downloads/") + kTestImageName + " "))
      return TlsTestReply{download_reply_ ? download_reply_() : TlsTestServer::reply(200, image_)};
    return TlsTestReply{TlsTestServer::reply(404, "{}")};
  });
}

// The function returns a raw HTTP reply and is called anew for each download, so it can fail once
// and then succeed. An empty function brings back the full image.
void UpdaterWorld::set_download_reply(std::function<std::string()> reply) {
  std::lock_guard lock(mutex_);
  download_reply_ = std::move(reply);
}

// Changes only what the manifest claims; the served image stays the same. A wrong hash or size
// thus gives a download that does not match its manifest.
void UpdaterWorld::set_manifest(std::string sha256, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  manifest_sha_ = std::move(sha256);
  manifest_size_ = size;
}

// Makes new tool objects on each call, but all of them share settings_, so counters and recorded
// relaunches add up across environments from one world.
platform_updater::InstallEnvironment UpdaterWorld::environment(
    std::function<void(std::string_view)> stage_hook) const {
  platform_updater::InstallEnvironment env;
  env.tools.mounter = std::make_shared<CopyingMounter>(image_tree(), settings_);
  env.tools.plist_reader = std::make_shared<KeyFilePlist>();
  env.tools.code_sign = std::make_shared<RecordedCodeSign>(settings_);
  // Copied here and moved only at the end, so the copier's "mid_copy" and the installer's own
  // stages reach the same hook.
  env.tools.copier = std::make_shared<HookedCopier>(stage_hook);
  env.tools.quarantine = std::make_shared<NoQuarantine>();
  env.tools.swap = std::make_shared<SwitchableSwap>(settings_);
  env.tools.relauncher = std::make_shared<RecordingRelauncher>(settings_);
  env.target.executable = root_ / "bin" / "sorvik-camera-lab";
  env.target.system_applications = applications();
  env.target.home = "";
  env.team_id = kTestTeam;
  env.stage_hook = std::move(stage_hook);
  return env;
}

std::shared_ptr<platform_updater::PlatformUpdaterHub> UpdaterWorld::make_hub(
    std::function<void(std::string_view)> stage_hook, platform_updater::PersistStateFn persist) {
  return platform_updater::PlatformUpdaterHub::new_with_persist_fn(
      data_dir(), std::move(persist), system_clock(),
      std::make_shared<const platform_updater::InstallEnvironment>(
          environment(std::move(stage_hook))));
}

// Tells which build is in place, such as "new 2.30.0-r82" after the update; empty when there is no
// marker file.
std::string UpdaterWorld::installed_marker() const {
  const fs::path marker = target() / "Contents" / "MacOS" / "marker";
  return fs::is_regular_file(marker) ? read_text(marker) : std::string();
}

std::vector<std::string> UpdaterWorld::listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code form ends the walk instead of throwing, so a missing directory gives an empty
  // list.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  // Directory order is unspecified, so sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace sorvik::lab::testing
