// sorvik-desktop: the application the user opens (no arguments) and the
// developers' release tool (--bundle, --dmg, --self-test).

#include <cstdio>
#include <string>
#include <vector>

#include "launcher_cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return sorvik::desktop::run_launcher(args, stdout, stderr);
}
