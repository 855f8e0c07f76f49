#pragma once
// Line splitting shared by the parsers of command outputs.

#include <string_view>

namespace sorvik::platform {

// Yields the lines of text without their line ends ("\n", or "\r\n").
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace sorvik::platform
