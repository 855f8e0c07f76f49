#pragma once
// The launcher's command line: help and version, the dispatch to the GUI
// supervisor or a release mode, and the printing of a fatal error.

#include <cstdio>
#include <string>
#include <vector>

#include "sorvik_common/result.hpp"

namespace sorvik::desktop {

enum class LaunchMode { help, version, gui, bundle, dmg, self_test };

// Help wins over version, --bundle over --dmg over --self-test; any other
// list opens the application.
LaunchMode choose_launch_mode(const std::vector<std::string>& args);

std::string help_text();
std::string version_line();

// "Error: " and the outermost message, then the causes under "Caused by:".
std::string format_fatal_error(const Error& error);

// The whole program: the exit status, with what it prints on out and err.
int run_launcher(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace sorvik::desktop
