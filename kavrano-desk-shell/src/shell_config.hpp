#pragma once
// The shell's command line, fixed at start.

#include <span>
#include <string>
#include <string_view>

namespace kavrano_shell {

inline constexpr std::string_view kDefaultStartUrl =
    "http://127.0.0.1:8788/sorvik/vizu-riride?client=desktop-macos";
inline constexpr std::string_view kDefaultTitle = "Kavrano Sorvik Vare";
inline constexpr std::string_view kFallbackOrigin = "http://127.0.0.1:8788";

struct ShellConfig {
  std::string start_url{kDefaultStartUrl};
  // scheme://host[:port] of start_url; the menu pages hang off it.
  std::string base_origin{kFallbackOrigin};
  std::string title{kDefaultTitle};

  // Arguments after the program name: "--url" and "--title" each take the
  // next argument, a later one wins, anything else is skipped.
  static ShellConfig parse(std::span<const std::string_view> arguments);
};

}  // namespace kavrano_shell
