#pragma once
// The recorder's one civil clock: wall times in the fixed zone UTC+7 (no
// daylight saving, proleptic Gregorian), for session ids and every "(VN)"
// time of its reports.

#include <cstdint>
#include <string>

namespace sorvik::lab {

inline constexpr std::int64_t kSessionClockOffsetSec = 25'200;

struct VnCivilTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

VnCivilTime vn_civil_time(std::uint64_t unix_ms);

// "YYYY-MM-DD hh:mm:ss".
std::string format_vn_time(std::uint64_t unix_ms);

// "s_YYYYMMDD_HHMMSS_mmm", which sorts in start order.
std::string session_id_at(std::uint64_t unix_ms);

}  // namespace sorvik::lab
