#pragma once
// The application-bundle tools of macOS behind small layers: disk images,
// Info.plist keys, code signatures, the bundle copy, the quarantine
// attribute, the atomic exchange of two paths and the relaunch. The macOS
// forms run the system's own commands by absolute path through the runner,
// each with a time limit; the Linux forms do what Linux can do for real (the
// exchange, a link-preserving copy) and report the rest as unavailable, so
// nothing unverified is ever installed here. Callers word their own errors.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik_common/process.hpp"

namespace sorvik::platform {

// One tool run: not started (start_error says why), or ended with its status
// and output. A run past its time limit counts as a failed run.
struct ToolRun {
  bool started = false;
  std::string start_error;
  bool succeeded = false;
  bool timed_out = false;
  std::string stdout_text;  // raw bytes
  std::string stderr_text;

  static ToolRun not_started(std::string error);
};

class DiskImageMounter {
 public:
  virtual ~DiskImageMounter() = default;
  // Read-only, not browsable, not opened, at the given (existing) mount point.
  virtual ToolRun attach(const std::filesystem::path& image,
                         const std::filesystem::path& mount_point) = 0;
  // Forced; the outcome is the caller's to ignore.
  virtual void detach(const std::filesystem::path& mount_point) = 0;
};

class BundlePlistReader {
 public:
  virtual ~BundlePlistReader() = default;
  virtual ToolRun lint(const std::filesystem::path& plist) = 0;
  // The key's value on standard output.
  virtual ToolRun print_key(const std::filesystem::path& plist, std::string_view key) = 0;
};

class CodeSignVerifier {
 public:
  virtual ~CodeSignVerifier() = default;
  // codesign --verify --deep --strict.
  virtual ToolRun verify_strict(const std::filesystem::path& bundle) = 0;
  // codesign -dvvvv: the signature details, mostly on standard error.
  virtual ToolRun describe(const std::filesystem::path& bundle) = 0;
  // spctl --assess --type execute --verbose=4.
  virtual ToolRun assess(const std::filesystem::path& bundle) = 0;
};

class BundleCopier {
 public:
  virtual ~BundleCopier() = default;
  // A complete copy of the tree at `from` as the new path `to`; symbolic
  // links are copied as links, never followed.
  virtual ToolRun copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

class QuarantineStripper {
 public:
  virtual ~QuarantineStripper() = default;
  // Every outcome is ignored by the callers.
  virtual void strip(const std::filesystem::path& tree) = 0;
};

class AtomicSwap {
 public:
  virtual ~AtomicSwap() = default;
  // Exchanges the two existing paths in one step, or changes nothing and
  // gives the system's error text.
  virtual std::expected<void, std::string> exchange(const std::filesystem::path& a,
                                                    const std::filesystem::path& b) = 0;
};

// What the relaunch script is started with.
struct RelaunchSpec {
  std::string script;  // run as "/bin/sh -c <script> <name> <args…>"
  std::string script_name;
  std::vector<std::string> args;
};

class Relauncher {
 public:
  virtual ~Relauncher() = default;
  // Starts the script and does not wait for it; the start error otherwise.
  virtual std::expected<void, std::string> spawn(const RelaunchSpec& spec) = 0;
};

// The commands and their time limits; the bundler uses the same ones.
struct BundleToolPrograms {
  std::filesystem::path hdiutil = "/usr/bin/hdiutil";
  std::filesystem::path plutil = "/usr/bin/plutil";
  std::filesystem::path plist_buddy = "/usr/libexec/PlistBuddy";
  std::filesystem::path codesign = "/usr/bin/codesign";
  std::filesystem::path spctl = "/usr/sbin/spctl";
  std::filesystem::path ditto = "/usr/bin/ditto";
  std::filesystem::path xattr = "/usr/bin/xattr";
  std::filesystem::path shell = "/bin/sh";
};

inline constexpr std::chrono::seconds kCopyTimeout{300};
inline constexpr std::chrono::seconds kCodesignTimeout{300};
inline constexpr std::chrono::seconds kAttachTimeout{120};
inline constexpr std::chrono::seconds kSpctlTimeout{120};
inline constexpr std::chrono::seconds kDetachTimeout{60};
inline constexpr std::chrono::seconds kPlistTimeout{30};
inline constexpr std::chrono::seconds kXattrTimeout{60};

struct BundleTools {
  std::shared_ptr<DiskImageMounter> mounter;
  std::shared_ptr<BundlePlistReader> plist_reader;
  std::shared_ptr<CodeSignVerifier> code_sign;
  std::shared_ptr<BundleCopier> copier;
  std::shared_ptr<QuarantineStripper> quarantine;
  std::shared_ptr<AtomicSwap> swap;
  std::shared_ptr<Relauncher> relauncher;
};

// The macOS forms over a runner (tests give one with recorded outputs).
BundleTools make_macos_bundle_tools(std::shared_ptr<CommandRunner> runner,
                                    BundleToolPrograms programs = {});
// The Linux forms.
BundleTools make_linux_bundle_tools();
// The forms for the system this build runs on.
BundleTools host_bundle_tools();

// The system's exchange: renameat2 with RENAME_EXCHANGE here, renamex_np
// with RENAME_SWAP on macOS.
std::shared_ptr<AtomicSwap> make_system_swap();
std::shared_ptr<BundleCopier> make_link_preserving_copier();

}  // namespace sorvik::platform
