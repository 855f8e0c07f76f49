/*
 * Reads wall time as whole milliseconds since the Unix epoch, measures durations on the steady
 * clock, and hands out one shared clock object.
 */
#include "sorvik_common/clock.hpp"

namespace sorvik {

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t now_unix_ms_or_zero() {
  const std::int64_t ms = now_unix_ms();
  // A time before 1970 gives 0; cast directly, -1 would become the largest unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

double elapsed_ms_since(SteadyTime start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::uint64_t unix_ms_or_zero(const Clock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace sorvik
