#pragma once
// The one rounding rule (half away from zero) and the number formats used in text.

#include <string>

namespace sorvik {

// Rounds half away from zero to `places` decimal places (0 gives an integer value).
double round_half_away(double value, int places = 0);

// Shortest text that reads back as the same double ("3", "0.1", "1e+21");
// non-finite values give "NaN", "inf" or "-inf".
std::string format_shortest(double value);

// Fixed notation with exactly `places` decimals, rounded half away from zero.
std::string format_fixed(double value, int places);

}  // namespace sorvik
