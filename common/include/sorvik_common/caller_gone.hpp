#pragma once
// Whether the caller a thread's job works for has gone (an HTTP client that
// closed its connection while its frame waited or ran). The job's server
// marks it for the job's duration; the costly steps (a decode, a helper's
// exchange, the scoring) check it before they begin, and a job whose caller
// has gone stops there and changes nothing: nobody will read its answer.

#include <string>
#include <string_view>

#include "sorvik_common/result.hpp"

namespace sorvik {

// Asked at each check, on the job's thread: the answer is the caller's state
// now (a look at its connection), not an event that may have been missed.
class CallerWatch {
 public:
  virtual bool gone() = 0;

 protected:
  ~CallerWatch() = default;
};

namespace caller_detail {
inline CallerWatch*& current_watch() {
  thread_local CallerWatch* watch = nullptr;
  return watch;
}
}  // namespace caller_detail

// False on a thread whose job has no such mark (a handler called directly).
inline bool caller_gone() {
  CallerWatch* watch = caller_detail::current_watch();
  return watch != nullptr && watch->gone();
}

// Marks the jobs this thread runs until the scope ends with `watch`, which
// must outlive it; the mark before it is restored then.
class CallerGoneScope {
 public:
  explicit CallerGoneScope(CallerWatch& watch) : previous_(caller_detail::current_watch()) {
    caller_detail::current_watch() = &watch;
  }
  ~CallerGoneScope() { caller_detail::current_watch() = previous_; }
  CallerGoneScope(const CallerGoneScope&) = delete;
  CallerGoneScope& operator=(const CallerGoneScope&) = delete;

 private:
  CallerWatch* previous_;
};

inline constexpr std::string_view kCallerGoneMessage = "The client has gone.";

// What work given up for a gone caller answers: busy, so that every layer
// it passes through takes it as an answer that changes nothing.
inline std::unexpected<Error> fail_caller_gone() {
  return fail_busy(std::string(kCallerGoneMessage));
}

}  // namespace sorvik
