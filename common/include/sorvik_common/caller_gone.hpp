#pragma once
// Whether the caller a thread's job works for has gone (an HTTP client that
// closed its connection while its frame waited or ran). The job's server
// marks it for the job's duration; the costly steps (a decode, a helper's
// exchange, the scoring) check it before they begin, and a job whose caller
// has gone stops there and changes nothing: nobody will read its answer.

#include <atomic>
#include <string>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik {

namespace caller_detail {
inline const std::atomic<bool>*& current_flag() {
  thread_local const std::atomic<bool>* flag = nullptr;
  return flag;
}
}  // namespace caller_detail

// False on a thread whose job has no such mark (a handler called directly).
inline bool caller_gone() {
  const std::atomic<bool>* flag = caller_detail::current_flag();
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Marks the jobs this thread runs until the scope ends with `gone`, which
// must outlive it; the mark before it is restored then.
class CallerGoneScope {
 public:
  explicit CallerGoneScope(const std::atomic<bool>& gone)
      : previous_(caller_detail::current_flag()) {
    caller_detail::current_flag() = &gone;
  }
  ~CallerGoneScope() { caller_detail::current_flag() = previous_; }
  CallerGoneScope(const CallerGoneScope&) = delete;
  CallerGoneScope& operator=(const CallerGoneScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

inline constexpr std::string_view kCallerGoneMessage = "The client has gone.";

// What work given up for a gone caller answers: busy, so that every layer
// it passes through takes it as an answer that changes nothing.
inline std::unexpected<Error> fail_caller_gone() {
  return fail_busy(std::string(kCallerGoneMessage));
}

}  // namespace sorvik
