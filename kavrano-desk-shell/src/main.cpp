// kavrano-desk-shell: the desk station's window on the engine's pages.

#include <gtk/gtk.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "linux/gtk_shell.hpp"
#include "shell_config.hpp"

int main(int argc, char** argv) {
  // Read before GTK takes its own options out of argv.
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  kavrano_shell::ShellConfig config = kavrano_shell::ShellConfig::parse(arguments);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("kavrano-desk-shell: cannot open the display\n", stderr);
    return 1;
  }
  return kavrano_shell::linux_backend::run_gtk_shell(std::move(config));
}
