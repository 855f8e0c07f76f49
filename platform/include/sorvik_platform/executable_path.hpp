#pragma once
// Where the running program lies: _NSGetExecutablePath on macOS (with links
// resolved), /proc/self/exe on Linux.

#include <filesystem>
#include <optional>

namespace sorvik::platform {

// Absent when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace sorvik::platform
