#pragma once
// The relaunch after an install: a small detached shell script that stops
// the window shell (only when the process id still names it) and the engine,
// then opens the installed bundle anew.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvik::lab::platform_updater {

class PlatformUpdaterHub;

// 22 lines, no final line feed; "$1" bundle, "$2" engine pid, "$3" shell pid
// or empty, "$4" log path. Positional arguments only, nothing interpolated.
extern const std::string_view kRelaunchScript;
inline constexpr const char* kRelaunchScriptName = "kavrano-relaunch";
inline constexpr const char* kRelaunchLogName = "updater-relaunch.log";
inline constexpr const char* kSupervisorFileName = "desktop-supervisor.json";

// `shellPid` of lab-sessions/desktop-supervisor.json as decimal text when it
// is a JSON integer of at least 2; otherwise empty.
std::string read_supervisor_shell_pid(const std::filesystem::path& data_dir);

// Creates the 0600 log and starts the script; the start error as one line of
// at most 180 characters.
std::expected<void, std::string> spawn_relaunch_script(const PlatformUpdaterHub& hub,
                                                       const std::filesystem::path& bundle);

}  // namespace sorvik::lab::platform_updater
