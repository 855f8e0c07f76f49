#pragma once
// The Linux backend: a GTK 3 window with a WebKitGTK web view and an Ayatana
// AppIndicator status item, wired to the portable delegate.

#include "shell_config.hpp"

namespace kavrano_shell::linux_backend {

// Runs the window until the program is asked to quit; the exit status.
// gtk_init must have been called.
int run_gtk_shell(ShellConfig config);

}  // namespace kavrano_shell::linux_backend
