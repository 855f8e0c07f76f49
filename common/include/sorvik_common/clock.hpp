#pragma once
// Wall time for records, a monotonic clock for durations and limits, and a
// seam so tests can drive both.

#include <chrono>
#include <cstdint>
#include <memory>

namespace sorvik {

using SteadyTime = std::chrono::steady_clock::time_point;

// When a wait for something shared (decode room, a helper's turn) gives up.
using Deadline = SteadyTime;
inline Deadline deadline_in(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

// Milliseconds since the Unix epoch.
std::int64_t now_unix_ms();
// The same as an unsigned count, as records store it; a clock set before the
// epoch reads 0.
std::uint64_t now_unix_ms_or_zero();

// Milliseconds from `then` to `now`; a `then` ahead of `now` is just now.
constexpr std::uint64_t ms_since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

// Fractional milliseconds from `start` to now on the monotonic clock.
double elapsed_ms_since(SteadyTime start);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t unix_ms() const = 0;
  virtual SteadyTime steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t unix_ms() const override { return now_unix_ms(); }
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}
  std::int64_t unix_ms() const override { return unix_ms_; }
  SteadyTime steady() const override { return steady_; }
  void advance(std::chrono::milliseconds by) {
    unix_ms_ += by.count();
    steady_ += by;
  }

 private:
  std::int64_t unix_ms_;
  SteadyTime steady_{std::chrono::hours(1)};
};

std::shared_ptr<const Clock> system_clock();

// `clock`'s wall time as now_unix_ms_or_zero gives it.
std::uint64_t unix_ms_or_zero(const Clock& clock);

}  // namespace sorvik
