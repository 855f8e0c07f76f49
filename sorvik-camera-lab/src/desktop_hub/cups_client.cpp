/*
 * Builds the lpstat and lp invocations from the paths and time limits in CupsCommands and hands
 * each to its runner, both with the environment from cups_environment, returning the runner's
 * result unchanged.
 */
#include "desktop_hub/cups_client.hpp"

#include "sorvik_common/text.hpp"

namespace sorvik::lab {

std::vector<std::pair<std::string, std::string>> cups_environment() {
  std::vector<std::pair<std::string, std::string>> env{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  // A variable the engine lacks is left out rather than passed as empty.
  for (const char* name : {"HOME", "CUPS_SERVER"})
    if (auto value = env_var(name)) env.emplace_back(name, std::move(*value));
  return env;
}

Result<ProcessResult> run_lpstat(const CupsCommands& commands) {
  ProcessSpec command;
  command.program = commands.lpstat;
  command.args = {"-p", "-d"};
  command.env = cups_environment();
  command.timeout = commands.lpstat_timeout;
  return commands.runner->run(command);
}

Result<ProcessResult> run_lp(const CupsCommands& commands, std::vector<std::string> args) {
  ProcessSpec command;
  command.program = commands.lp;
  command.args = std::move(args);
  command.env = cups_environment();
  command.timeout = commands.lp_timeout;
  return commands.runner->run(command);
}

}  // namespace sorvik::lab
