#pragma once
// The vision routes' frame work runs on the handler's own blocking-pool
// worker; an exception escaping it is that worker's failure, reported with
// its text like any other failure of the work.

#include <exception>
#include <string>
#include <string_view>

#include "server/escaping_failure.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

template <typename Fn>
auto run_frame_worker(std::string_view failed_text, Fn&& work) -> decltype(work()) {
  auto done = catch_escaping_failure(failed_text, std::forward<Fn>(work));
  if (!done) return fail(std::move(done.error()));
  return std::move(*done);
}

}  // namespace sorvik::lab
