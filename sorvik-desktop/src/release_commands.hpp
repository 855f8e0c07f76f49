#pragma once
// How the release tooling runs the macOS tools: the two runners every step
// uses, over one tool table (the host's, or a fake set from test code).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sorvik_common/result.hpp"
#include "sorvik_platform/release_tools.hpp"

namespace sorvik::desktop {

// The tools every release step runs through.
platform::ReleaseTools& release_tools();

// Test code only: puts `tools` in place of the host's until destroyed.
class ScopedReleaseTools {
 public:
  explicit ScopedReleaseTools(std::shared_ptr<platform::ReleaseTools> tools);
  ~ScopedReleaseTools();
  ScopedReleaseTools(const ScopedReleaseTools&) = delete;
  ScopedReleaseTools& operator=(const ScopedReleaseTools&) = delete;

 private:
  std::shared_ptr<platform::ReleaseTools> previous_;
};

// Whether `program` with `args` and a last argument can run on this platform;
// a step that cannot says "unavailable on this platform" rather than
// passing or failing.
bool release_tool_available(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

// How a finished run ended in the release messages: "exit status: 1",
// "signal: 9 (SIGKILL)", or "timed out after 600 s".
std::string release_run_status_text(const platform::ReleaseToolRun& run,
                                    const std::filesystem::path& program,
                                    const std::vector<std::string>& args);

// A path as the release messages show it: invalid UTF-8 replaced.
std::string shown_path(const std::filesystem::path& path);

// Both streams decoded (invalid UTF-8 replaced) and trimmed, joined by one
// line feed when both hold text.
std::string combined_output(const ProcessResult& result);
std::string clean_stream(const std::string& bytes);

// Runs program, args and target as the last argument. Success: the trimmed
// standard output, or the trimmed standard error when the output is empty.
// Failure: "{program} {args} {target} failed ({status}): {stdout} {stderr}";
// not started: "execute {program}" over the system's error; an unavailable
// tool: "{program} {args} {target}: unavailable on this platform (needs …)".
Result<std::string> run_command_checked(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& target);

// The same run; the text is combined_output, and a failure reads
// "{program} {args} {target} failed ({status}): {combined}".
Result<std::string> run_command_combined_output(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& target);

}  // namespace sorvik::desktop
