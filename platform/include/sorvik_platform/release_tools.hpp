#pragma once
// The macOS tools the launcher's release tooling runs (security, codesign,
// spctl, xcrun, xcode-select, iconutil, plutil, ditto, hdiutil, shasum),
// named by their macOS paths. The macOS form runs them as they are; the Linux
// form runs the Debian counterpart where one exists (png2icns for iconutil,
// plistutil for plutil -lint, the link-preserving copy for ditto, shasum
// itself) and answers "unavailable" for the rest, which is neither a failed
// nor a successful run. One table keyed by the program, not one method per
// command: the release steps call each tool with many argument lists and
// quote program and arguments in their messages.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sorvik_common/process.hpp"

namespace sorvik::platform {

inline constexpr const char* kSecurityProgram = "/usr/bin/security";
inline constexpr const char* kCodesignProgram = "/usr/bin/codesign";
inline constexpr const char* kSpctlProgram = "/usr/sbin/spctl";
inline constexpr const char* kXcrunProgram = "/usr/bin/xcrun";
inline constexpr const char* kXcodeSelectProgram = "/usr/bin/xcode-select";
inline constexpr const char* kIconutilProgram = "/usr/bin/iconutil";
inline constexpr const char* kPlutilProgram = "/usr/bin/plutil";
inline constexpr const char* kDittoProgram = "/usr/bin/ditto";
inline constexpr const char* kHdiutilProgram = "/usr/bin/hdiutil";
inline constexpr const char* kShasumProgram = "/usr/bin/shasum";

// notarytool's --wait lasts as long as Apple's service takes; everything
// else gets ten minutes. No tool waits without end.
inline constexpr std::chrono::seconds kNotaryWaitLimit{60 * 60};
inline constexpr std::chrono::seconds kReleaseToolLimit{10 * 60};

// The limit for one run of `program` with `args`.
std::chrono::seconds release_tool_time_limit(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

enum class ReleaseToolOutcome {
  ran,          // `result` holds how it ended (a time-out included)
  not_started,  // `start_error` holds the system's reason
  unavailable,  // this platform has no such tool; `unavailable_reason` says so
};

struct ReleaseToolRun {
  ReleaseToolOutcome outcome = ReleaseToolOutcome::ran;
  ProcessResult result;
  Error start_error;
  std::string unavailable_reason;

  static ReleaseToolRun unavailable(const std::filesystem::path& program);
};

// "unavailable on this platform (needs /usr/bin/hdiutil)"
std::string unavailable_on_this_platform(const std::filesystem::path& program);

class ReleaseTools {
 public:
  virtual ~ReleaseTools() = default;
  // Whether run() can run `program` with these arguments here.
  virtual bool available(const std::filesystem::path& program,
                         const std::vector<std::string>& args) const = 0;
  // Runs `program` (a macOS path above) with `args`, standard input empty,
  // both streams captured, within release_tool_time_limit.
  virtual ReleaseToolRun run(const std::filesystem::path& program,
                             const std::vector<std::string>& args) = 0;
};

// The macOS form over a runner: every program as named.
std::shared_ptr<ReleaseTools> make_macos_release_tools(std::shared_ptr<CommandRunner> runner);
// The Linux form over a runner (the Debian counterparts run through it).
std::shared_ptr<ReleaseTools> make_linux_release_tools(std::shared_ptr<CommandRunner> runner);
// The form for the system this build runs on, over the system runner.
std::shared_ptr<ReleaseTools> host_release_tools();

// The Linux stand-in for "iconutil -c icns -o <icns> <iconset>": png2icns
// over the set's PNG files of the sizes it takes. Exposed for its tests.
ReleaseToolRun run_png2icns_for_iconutil(CommandRunner& runner,
                                         const std::vector<std::string>& args);

}  // namespace sorvik::platform
