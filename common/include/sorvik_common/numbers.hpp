#pragma once
// The one rounding rule (half away from zero) and the number formats used in text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik {

// a + b, stopping at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}
// a * b, stopping at the largest value instead of wrapping.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Rounds half away from zero to `places` decimal places (0 gives an integer value).
double round_half_away(double value, int places = 0);
// As above for values reported to callers: not finite gives 0, and −0 gives 0.
double round_half_away_or_zero(double value, int places = 0);

// Shortest text that reads back as the same double ("3", "0.1", "1e+21");
// non-finite values give "NaN", "inf" or "-inf".
std::string format_shortest(double value);

// A decimal number as clients write it: optional sign, then "inf",
// "infinity" or "nan" in any letter case, or digits with at most one point
// (a digit on at least one side) and an optional exponent; no blanks, no
// hexadecimal. Read in the C locale; past the range gives infinity, below it
// zero. Nothing for any other text.
std::optional<double> parse_decimal(std::string_view text);

// Fixed notation with exactly `places` decimals, rounded half away from zero.
std::string format_fixed(double value, int places);

}  // namespace sorvik
