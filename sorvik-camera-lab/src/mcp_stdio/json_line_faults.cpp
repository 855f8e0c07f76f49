#include "mcp_stdio/json_line_faults.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace sorvik::lab::mcp_stdio {
namespace {

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyNotString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kHexEscapeEnd = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Powers of ten as the literals 1e0 … 1e308 read them.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> out{};
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::string text = "1e" + std::to_string(k);
      std::from_chars(text.data(), text.data() + text.size(), out[k]);
    }
    return out;
  }();
  return table;
}

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Whether value * 10 + digit passes limit.
template <typename T>
bool grows_past(T value, T digit, T limit) {
  return value >= limit / 10 && (value > limit / 10 || digit > limit % 10);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader that only checks. A fault at the last byte read
// is placed at that byte ("error"); one seen while looking at the next byte is
// placed at that byte, or at the last byte at the end of input ("peek").
class LineChecker {
 public:
  explicit LineChecker(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    if (value() && skip_white_space() >= 0) peek_fault(kTrailingCharacters);
    if (!fault_) return std::nullopt;
    return std::string(fault_) + " at line 1 column " + std::to_string(column_);
  }

 private:
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  int peek_or_nul() const { return at_ < text_.size() ? peek() : 0; }
  int next() { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_++]) : -1; }

  bool fault(const char* what) {
    fault_ = what;
    column_ = at_;
    return false;
  }
  bool peek_fault(const char* what) {
    fault_ = what;
    column_ = std::min(text_.size(), at_ + 1);
    return false;
  }

  int skip_white_space() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++at_;
    }
    return peek();
  }

  bool value() {
    int c = skip_white_space();
    switch (c) {
      case -1:
        return peek_fault(kEofValue);
      case 'n':
        ++at_;
        return ident("ull");
      case 't':
        ++at_;
        return ident("rue");
      case 'f':
        ++at_;
        return ident("alse");
      case '-':
        ++at_;
        return number();
      case '"':
        ++at_;
        return string();
      case '[':
      case '{': {
        if (--depth_left_ == 0) return peek_fault(kRecursionLimit);
        ++at_;
        bool ok = c == '[' ? array() : object();
        ++depth_left_;
        return ok;
      }
      default:
        if (is_digit(c)) return number();
        return peek_fault(kExpectedValue);
    }
  }

  bool ident(std::string_view rest) {
    for (char expected : rest) {
      int c = next();
      if (c < 0) return fault(kEofValue);
      if (c != static_cast<unsigned char>(expected)) return fault(kExpectedIdent);
    }
    return true;
  }

  // After the opening bracket; the first element needs no comma before it.
  bool array() {
    for (bool first = true;; first = false) {
      int c = skip_white_space();
      if (c == ']') {
        ++at_;
        return true;
      }
      if (c < 0) return peek_fault(kEofList);
      if (!first) {
        if (c != ',') return peek_fault(kExpectedListEnd);
        ++at_;
        c = skip_white_space();
      }
      if (c == ']') return peek_fault(kTrailingComma);
      if (c < 0) return peek_fault(kEofValue);
      if (!value()) return false;
    }
  }

  bool object() {
    for (bool first = true;; first = false) {
      int c = skip_white_space();
      if (c == '}') {
        ++at_;
        return true;
      }
      if (c < 0) return peek_fault(kEofObject);
      if (!first) {
        if (c != ',') return peek_fault(kExpectedObjectEnd);
        ++at_;
        c = skip_white_space();
      }
      if (c == '}') return peek_fault(kTrailingComma);
      if (c < 0) return peek_fault(kEofValue);
      if (c != '"') return peek_fault(kKeyNotString);
      ++at_;
      if (!string()) return false;
      c = skip_white_space();
      if (c < 0) return peek_fault(kEofObject);
      if (c != ':') return peek_fault(kExpectedColon);
      ++at_;
      if (!value()) return false;
    }
  }

  // After the opening quote.
  bool string() {
    for (;;) {
      while (at_ < text_.size()) {
        auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++at_;
      }
      int c = next();
      if (c < 0) return fault(kEofString);
      if (c == '"') return true;
      if (c != '\\') return fault(kControlCharacter);
      if (!escape()) return false;
    }
  }

  bool escape() {
    switch (next()) {
      case -1:
        return fault(kEofString);
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        return unicode_escape();
      default:
        return fault(kInvalidEscape);
    }
  }

  // Four hex digits, taken as a whole.
  bool hex_escape(std::uint32_t& out) {
    if (text_.size() - at_ < 4) {
      at_ = text_.size();
      return fault(kEofString);
    }
    out = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(static_cast<unsigned char>(text_[at_ + k]));
      valid = valid && v >= 0;
      out = out * 16 + static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    at_ += 4;
    return valid ? true : fault(kInvalidEscape);
  }

  // A leading surrogate must be followed by an escaped trailing one.
  bool unicode_escape() {
    std::uint32_t unit = 0;
    if (!hex_escape(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fault(kLoneSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    for (char expected : {'\\', 'u'}) {
      int c = peek();
      if (c < 0) return fault(kEofString);
      ++at_;
      if (c != expected) return fault(kHexEscapeEnd);
    }
    if (!hex_escape(unit)) return false;
    if (unit < 0xDC00 || unit > 0xDFFF) return fault(kLoneSurrogate);
    return true;
  }

  // After an optional minus sign. The significand is kept as an unsigned
  // 64-bit value while it fits; further digits only move the exponent.
  bool number() {
    int c = next();
    if (c < 0) return fault(kEofValue);
    if (c == '0') {
      if (is_digit(peek_or_nul())) return peek_fault(kInvalidNumber);
      return number_tail(0);
    }
    if (!is_digit(c)) return fault(kInvalidNumber);
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    for (int d = peek_or_nul(); is_digit(d); d = peek_or_nul()) {
      if (grows_past<std::uint64_t>(significand, static_cast<std::uint64_t>(d - '0'),
                                    std::numeric_limits<std::uint64_t>::max()))
        return long_integer(significand);
      ++at_;
      significand = significand * 10 + static_cast<std::uint64_t>(d - '0');
    }
    return number_tail(significand);
  }

  bool number_tail(std::uint64_t significand) {
    int c = peek_or_nul();
    if (c == '.') return fraction(significand, 0);
    if (c == 'e' || c == 'E') return exponent(significand, 0);
    return true;
  }

  bool long_integer(std::uint64_t significand) {
    std::int32_t exponent_so_far = 0;
    for (;;) {
      int c = peek_or_nul();
      if (is_digit(c)) {
        ++at_;
        ++exponent_so_far;
      } else if (c == '.') {
        return fraction(significand, exponent_so_far);
      } else if (c == 'e' || c == 'E') {
        return exponent(significand, exponent_so_far);
      } else {
        return in_range(significand, exponent_so_far);
      }
    }
  }

  bool fraction(std::uint64_t significand, std::int32_t exponent_before) {
    ++at_;
    std::int32_t exponent_after = 0;
    for (int d = peek_or_nul(); is_digit(d); d = peek_or_nul()) {
      if (grows_past<std::uint64_t>(significand, static_cast<std::uint64_t>(d - '0'),
                                    std::numeric_limits<std::uint64_t>::max())) {
        while (is_digit(peek_or_nul())) ++at_;
        int c = peek_or_nul();
        if (c == 'e' || c == 'E') return exponent(significand, exponent_before + exponent_after);
        return in_range(significand, exponent_before + exponent_after);
      }
      ++at_;
      significand = significand * 10 + static_cast<std::uint64_t>(d - '0');
      --exponent_after;
    }
    if (exponent_after == 0) return peek_fault(peek() < 0 ? kEofValue : kInvalidNumber);
    int c = peek_or_nul();
    if (c == 'e' || c == 'E') return exponent(significand, exponent_before + exponent_after);
    return in_range(significand, exponent_before + exponent_after);
  }

  bool exponent(std::uint64_t significand, std::int32_t starting) {
    ++at_;
    bool positive = true;
    if (int sign = peek_or_nul(); sign == '+' || sign == '-') {
      positive = sign == '+';
      ++at_;
    }
    int c = next();
    if (c < 0) return fault(kEofValue);
    if (!is_digit(c)) return fault(kInvalidNumber);
    std::int32_t value = c - '0';
    for (int d = peek_or_nul(); is_digit(d); d = peek_or_nul()) {
      ++at_;
      if (grows_past<std::int32_t>(value, d - '0', std::numeric_limits<std::int32_t>::max())) {
        // Past any exponent: zero, or out of range upwards.
        if (significand != 0 && positive) return fault(kOutOfRange);
        while (is_digit(peek_or_nul())) ++at_;
        return true;
      }
      value = value * 10 + (d - '0');
    }
    std::int64_t total = positive ? std::int64_t{starting} + value : std::int64_t{starting} - value;
    total = std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    return in_range(significand, static_cast<std::int32_t>(total));
  }

  // Whether significand x 10^exponent stays finite, computed the way the
  // reader builds the value.
  bool in_range(std::uint64_t significand, std::int32_t exponent) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    std::int64_t e = exponent;
    for (;;) {
      std::uint64_t magnitude = static_cast<std::uint64_t>(e < 0 ? -e : e);
      if (magnitude < pow10.size()) {
        if (e >= 0) {
          f *= pow10[magnitude];
          if (std::isinf(f)) return fault(kOutOfRange);
        }
        return true;
      }
      if (f == 0.0) return true;
      if (e >= 0) return fault(kOutOfRange);
      f /= 1e308;
      e += 308;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int depth_left_ = kMaxLineNesting;
  const char* fault_ = nullptr;
  std::size_t column_ = 0;
};

}  // namespace

std::optional<std::string> describe_json_line_fault(std::string_view text) {
  return LineChecker(text).run();
}

}  // namespace sorvik::lab::mcp_stdio
