#pragma once
// The print service's client commands, run through the common runner by
// absolute path with time limits and a fixed environment: PATH=/usr/bin:/bin,
// LC_ALL=C (the state words are read in English), the engine's HOME (CUPS
// reads the user's default printer and client.conf from it) and CUPS_SERVER
// only when the engine has it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sorvik_common/process.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

struct CupsCommands {
  std::filesystem::path lpstat = "/usr/bin/lpstat";
  std::filesystem::path lp = "/usr/bin/lp";
  std::chrono::milliseconds lpstat_timeout{10'000};
  std::chrono::milliseconds lp_timeout{30'000};
  std::shared_ptr<CommandRunner> runner = system_command_runner();
};

// The environment both commands run with.
std::vector<std::pair<std::string, std::string>> cups_environment();

// `lpstat -p -d`; fails only when it could not be started.
Result<ProcessResult> run_lpstat(const CupsCommands& commands);
// `lp` with the given arguments; fails only when it could not be started.
Result<ProcessResult> run_lp(const CupsCommands& commands, std::vector<std::string> args);

}  // namespace sorvik::lab
