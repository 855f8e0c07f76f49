#include "sorvik_common/numbers.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sorvik_common/text.hpp"

namespace sorvik {
namespace {

bool is_float_literal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (iequals_ascii(text, "inf") || iequals_ascii(text, "infinity") || iequals_ascii(text, "nan"))
    return true;
  std::size_t i = 0, digits = 0;
  auto skip_digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  digits += skip_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += skip_digits();
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (skip_digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (!is_float_literal(text)) return std::nullopt;
  // The C locale whatever the process locale, so "." stays the point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string terminated(text);
  return strtod_l(terminated.c_str(), nullptr, c_locale);
}

double round_half_away(double value, int places) {
  // At 2^52 and above every double is whole, and scaling could overflow.
  if (!std::isfinite(value) || std::abs(value) >= 0x1p52) return value;
  // Powers of ten up to 1e22 are exact doubles: the table equals pow() and
  // spares its cost on hot paths that round every vector component.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double scale = places >= 0 && places <= 22 ? kPowers[places] : std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

double round_half_away_or_zero(double value, int places) {
  if (!std::isfinite(value)) return 0.0;
  const double r = round_half_away(value, places);
  return r == 0.0 ? 0.0 : r;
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
  // Sized for any double: 309 integer digits, a sign and the decimals.
  std::string out(320 + static_cast<std::size_t>(std::max(places, 0)), '\0');
  const int n = std::snprintf(out.data(), out.size(), "%.*f", places, rounded);
  out.resize(n > 0 ? std::min(static_cast<std::size_t>(n), out.size() - 1) : 0);
  return out;
}

}  // namespace sorvik
