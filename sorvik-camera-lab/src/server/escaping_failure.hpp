#pragma once
// Work run for a route (on the blocking pool or in place) must not let an
// exception escape into the server: it becomes the work's failure, with its
// text.

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorvik::lab {

// The work's result, or the text of what escaped it (`unknown_text` for a
// throw that is not a std::exception).
template <typename Fn>
std::expected<std::invoke_result_t<Fn>, std::string> catch_escaping_failure(
    std::string_view unknown_text, Fn&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string(unknown_text));
  }
}

}  // namespace sorvik::lab
