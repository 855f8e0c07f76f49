#include "server/strict_query.hpp"

#include <locale.h>

#include <cstdlib>
#include <limits>

#include "server/responses.hpp"
#include "server/router.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace query_detail {
namespace {

// The reasons are worded as clients of this API already read them.
constexpr const char* kEmptyInteger = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

std::optional<std::string> decode_component(std::string_view raw) {
  std::string spaced(raw);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  auto decoded = percent_decode(spaced);
  if (!decoded) return std::nullopt;
  return make_valid_utf8(*decoded);
}

// Decimal digits after one optional sign ("+" always, "-" for signed
// targets), accumulated towards the sign so that the minimum fits.
template <typename I>
Status parse_integer(std::string_view text, I& out) {
  if (text.empty()) return fail(kEmptyInteger);
  bool negative = false;
  if (text.front() == '+' || (std::is_signed_v<I> && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return fail(kInvalidDigit);
  }
  I value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(kInvalidDigit);
    const I digit = static_cast<I>(c - '0');
    if constexpr (std::is_signed_v<I>) {
      if (negative) {
        if (value < (std::numeric_limits<I>::min() + digit) / 10) return fail(kTooSmall);
        value = static_cast<I>(value * 10 - digit);
        continue;
      }
    }
    if (value > (std::numeric_limits<I>::max() - digit) / 10) return fail(kTooLarge);
    value = static_cast<I>(value * 10 + digit);
  }
  out = value;
  return {};
}

// Optional sign, then "inf", "infinity" or "nan" in any letter case, or
// digits with at most one point (a digit on at least one side) and an
// optional exponent. No blanks, no hexadecimal.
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

Result<std::vector<QueryPair>> split_query(std::string_view raw_query) {
  std::vector<QueryPair> pairs;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto key = decode_component(piece.substr(0, eq));
    auto value =
        decode_component(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value) return fail("invalid percent escape in the query string");
    pairs.push_back({std::move(*key), std::move(*value)});
  }
  return pairs;
}

Status parse_value(std::string_view text, std::string& out) {
  out = std::string(text);
  return {};
}
Status parse_value(std::string_view text, std::uint8_t& out) {
  return parse_integer(text, out);
}
Status parse_value(std::string_view text, std::uint16_t& out) {
  return parse_integer(text, out);
}
Status parse_value(std::string_view text, std::uint32_t& out) {
  return parse_integer(text, out);
}
Status parse_value(std::string_view text, std::uint64_t& out) {
  return parse_integer(text, out);
}
Status parse_value(std::string_view text, std::int64_t& out) {
  return parse_integer(text, out);
}

Status parse_value(std::string_view text, double& out) {
  if (text.empty()) return fail("cannot parse float from empty string");
  if (!is_float_literal(text)) return fail("invalid float literal");
  // The C locale whatever the process locale, so "." stays the point; past
  // the range gives infinity, below it zero.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string terminated(text);
  out = strtod_l(terminated.c_str(), nullptr, c_locale);
  return {};
}

Status parse_value(std::string_view text, bool& out) {
  if (text != "true" && text != "false") return fail("provided string was not `true` or `false`");
  out = text == "true";
  return {};
}

Error duplicate_field(const char* key) {
  return Error(std::string("duplicate field `") + key + "`");
}

Error bad_value(std::string_view key, Error reason) {
  return Error(std::string(key) + ": " + reason.message());
}

}  // namespace query_detail

HttpResponse query_rejection(const Error& error) {
  return text_response(400, "Failed to deserialize query string: " + error.chain());
}

}  // namespace sorvik::lab
