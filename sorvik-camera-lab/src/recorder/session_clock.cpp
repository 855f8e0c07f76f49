/*
 * Shifts a Unix time in milliseconds to UTC+7, splits it into calendar fields and prints those as
 * a readable time or a session id, so both texts agree on the same instant.
 */
#include "recorder/session_clock.hpp"

#include <fmt/format.h>

namespace sorvik::lab {

VnCivilTime vn_civil_time(std::uint64_t unix_ms) {
  const std::int64_t seconds = static_cast<std::int64_t>(unix_ms / 1000) + kSessionClockOffsetSec;
  const std::int64_t days = seconds / 86'400;
  const std::int64_t of_day = seconds % 86'400;
  // Days to a civil date (H. Hinnant's algorithm), valid for any day count.
  const std::int64_t z = days + 719'468;
  // An era is 400 years or 146'097 days, with years starting on 1 March so the leap day comes
  // last. Time zero gives era 4, doe 135'080, yoe 369.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: at time zero doy 306 gives mp 10, so January, and the year goes
  // up to 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  VnCivilTime t;
  t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<unsigned>(of_day / 3600);
  t.minute = static_cast<unsigned>(of_day % 3600 / 60);
  t.second = static_cast<unsigned>(of_day % 60);
  t.millisecond = static_cast<unsigned>(unix_ms % 1000);
  return t;
}

std::string format_vn_time(std::uint64_t unix_ms) {
  const VnCivilTime t = vn_civil_time(unix_ms);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string session_id_at(std::uint64_t unix_ms) {
  const VnCivilTime t = vn_civil_time(unix_ms);
  return fmt::format("s_{:04}{:02}{:02}_{:02}{:02}{:02}_{:03}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.millisecond);
}

}  // namespace sorvik::lab
