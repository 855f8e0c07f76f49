#pragma once
// Result<T> and Error: every fallible function returns a value or an error that
// carries its root message plus the context messages added on the way up.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Adds an outer context message ("reading outbox"); the newest context is shown first.
  Error& context(std::string message) & {
    contexts_.push_back(std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    contexts_.push_back(std::move(message));
    return std::move(*this);
  }

  // The innermost (root) message.
  const std::string& root_message() const { return message_; }
  // Context messages, innermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }
  // The outermost message: the last context added, or the root message.
  const std::string& message() const { return contexts_.empty() ? message_ : contexts_.back(); }

  // "outer: inner: root", the form printed after "Error: ".
  std::string chain() const;

  // A refusal to wait longer for something shared (the decode budget, a
  // helper's turn or line): the caller answers "wait briefly and retry".
  bool busy() const { return busy_; }
  Error& mark_busy() & {
    busy_ = true;
    return *this;
  }
  // A frame whose place in a line a newer frame of its stream took: the
  // caller says so, and retrying it would only queue behind the newer one.
  bool superseded() const { return superseded_; }
  Error& mark_superseded() & {
    superseded_ = true;
    return *this;
  }
  // Busy and superseded are answers, never verdicts: whoever meets one
  // changes no tracker, cache, sample, metric or file, and passes it on.
  bool not_a_verdict() const { return busy_ || superseded_; }

 private:
  std::string message_;
  std::vector<std::string> contexts_;
  bool busy_ = false;
  bool superseded_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// A busy refusal (Error::busy); its message says to wait and retry.
inline std::unexpected<Error> fail_busy(std::string message) {
  Error error(std::move(message));
  error.mark_busy();
  return std::unexpected<Error>(std::move(error));
}

// A superseded frame (Error::superseded).
inline std::unexpected<Error> fail_superseded(std::string message) {
  Error error(std::move(message));
  error.mark_superseded();
  return std::unexpected<Error>(std::move(error));
}

// An error for a failed system call: "<what>: <strerror> (os error N)".
Error errno_error(int err, std::string what);

// Adds a context message to the error of a failed result, passing success through.
template <typename T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) result.error().context(std::move(message));
  return result;
}

}  // namespace sorvik

// Propagates the error of `result` (a Result variable) from the enclosing
// function when it is busy or superseded; any other outcome is left to the
// caller, which may still answer without what failed.
#define SORVIK_PASS_ON_NOT_A_VERDICT(result)                                     \
  do {                                                                            \
    if (!(result) && (result).error().not_a_verdict())                           \
      return ::std::unexpected(::sorvik::Error(std::move(result).error()));       \
  } while (false)

// Propagates the error of `expr` (a Result) from the enclosing function.
#define SORVIK_TRY_STATUS(expr)                                                               \
  do {                                                                                        \
    auto sorvik_try_result_ = (expr);                                                         \
    if (!sorvik_try_result_) return ::std::unexpected(std::move(sorvik_try_result_).error()); \
  } while (false)
