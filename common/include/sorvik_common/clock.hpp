#pragma once
// Wall time for records, a monotonic clock for durations and limits, and a
// seam so tests can drive both.

#include <chrono>
#include <cstdint>
#include <memory>

namespace sorvik {

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds since the Unix epoch.
std::int64_t now_unix_ms();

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

}  // namespace sorvik
