#include "sorvik_common/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sorvik {

double round_half_away(double value, int places) {
  if (!std::isfinite(value)) return value;
  double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string format_fixed(double value, int places) {
  double rounded = round_half_away(value, places);
  if (rounded == 0) rounded = 0;  // no "-0.0"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, rounded);
  return buf;
}

}  // namespace sorvik
