#pragma once
// The vision routes' frame work runs on the handler's own blocking-pool
// worker; an exception escaping it is that worker's failure, reported with
// its text like any other failure of the work.

#include <exception>
#include <string>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik::lab {

template <typename Fn>
auto run_frame_worker(std::string_view failed_text, Fn&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  } catch (...) {
    return fail(std::string(failed_text));
  }
}

}  // namespace sorvik::lab
