#include "mcp_stdio/json_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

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

// A recursive-descent reader. A fault at the last byte read is placed at that
// byte ("fault"); one seen while looking at the next byte is placed at that
// byte, or at the last byte at the end of input ("peek_fault").
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  std::expected<Json, std::string> run() {
    Json root;
    if (value(root) && skip_white_space() >= 0) peek_fault(kTrailingCharacters);
    if (!fault_) return root;
    return std::unexpected(fault_text_ + " at line 1 column " + std::to_string(column_));
  }

 private:
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  int peek_or_nul() const { return at_ < text_.size() ? peek() : 0; }
  int next() { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_++]) : -1; }

  bool fault(std::string what) {
    fault_ = true;
    fault_text_ = std::move(what);
    column_ = at_;
    return false;
  }
  bool peek_fault(const char* what) {
    fault(what);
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

  bool value(Json& out) {
    int c = skip_white_space();
    switch (c) {
      case -1:
        return peek_fault(kEofValue);
      case 'n':
        ++at_;
        return ident("ull");
      case 't':
        ++at_;
        out = true;
        return ident("rue");
      case 'f':
        ++at_;
        out = false;
        return ident("alse");
      case '-':
        ++at_;
        return number(out, false);
      case '"': {
        ++at_;
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
      case '{': {
        if (--depth_left_ == 0) return peek_fault(kRecursionLimit);
        ++at_;
        bool ok = c == '[' ? array(out) : object(out);
        ++depth_left_;
        return ok;
      }
      default:
        if (is_digit(c)) return number(out, true);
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
  bool array(Json& out) {
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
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
      // Nothing deeper touches this array, so the element stays in place.
      if (!value(elements.emplace_back())) return false;
    }
  }

  bool object(Json& out) {
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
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
      std::string key;
      if (!string(key)) return false;
      auto [slot, fresh] = members.try_emplace(std::move(key));
      if (!fresh) return fault("duplicate field `" + slot->first + "`");
      c = skip_white_space();
      if (c < 0) return peek_fault(kEofObject);
      if (c != ':') return peek_fault(kExpectedColon);
      ++at_;
      if (!value(slot->second)) return false;
    }
  }

  // After the opening quote; runs without escapes are copied whole.
  bool string(std::string& out) {
    for (;;) {
      const std::size_t run = at_;
      while (at_ < text_.size()) {
        auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++at_;
      }
      out.append(text_.substr(run, at_ - run));
      int c = next();
      if (c < 0) return fault(kEofString);
      if (c == '"') return true;
      if (c != '\\') return fault(kControlCharacter);
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string& out) {
    switch (int c = next()) {
      case -1:
        return fault(kEofString);
      case '"':
      case '\\':
      case '/':
        out.push_back(static_cast<char>(c));
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return unicode_escape(out);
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
  bool unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!hex_escape(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fault(kLoneSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      int c = peek();
      if (c < 0) return fault(kEofString);
      ++at_;
      if (c != expected) return fault(kHexEscapeEnd);
    }
    std::uint32_t low = 0;
    if (!hex_escape(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fault(kLoneSurrogate);
    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  // After an optional minus sign. The significand is kept as an unsigned
  // 64-bit value while it fits; further digits only move the exponent.
  bool number(Json& out, bool positive) {
    number_start_ = positive ? at_ : at_ - 1;
    int c = next();
    if (c < 0) return fault(kEofValue);
    if (c == '0') {
      if (is_digit(peek_or_nul())) return peek_fault(kInvalidNumber);
      return number_tail(out, positive, 0);
    }
    if (!is_digit(c)) return fault(kInvalidNumber);
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    for (int d = peek_or_nul(); is_digit(d); d = peek_or_nul()) {
      if (grows_past<std::uint64_t>(significand, static_cast<std::uint64_t>(d - '0'),
                                    std::numeric_limits<std::uint64_t>::max()))
        return long_integer(out, significand);
      ++at_;
      significand = significand * 10 + static_cast<std::uint64_t>(d - '0');
    }
    return number_tail(out, positive, significand);
  }

  bool number_tail(Json& out, bool positive, std::uint64_t significand) {
    int c = peek_or_nul();
    if (c == '.') return fraction(out, significand, 0);
    if (c == 'e' || c == 'E') return exponent(out, significand, 0);
    if (positive) {
      out = significand;
    } else if (significand <= std::uint64_t{1} << 63 && significand != 0) {
      out = static_cast<std::int64_t>(0 - significand);
    } else {
      // Below the signed range, and minus zero, are doubles.
      out = -static_cast<double>(significand);
    }
    return true;
  }

  bool long_integer(Json& out, std::uint64_t significand) {
    std::int32_t exponent_so_far = 0;
    for (;;) {
      int c = peek_or_nul();
      if (is_digit(c)) {
        ++at_;
        ++exponent_so_far;
      } else if (c == '.') {
        return fraction(out, significand, exponent_so_far);
      } else if (c == 'e' || c == 'E') {
        return exponent(out, significand, exponent_so_far);
      } else {
        return real(out, significand, exponent_so_far);
      }
    }
  }

  bool fraction(Json& out, std::uint64_t significand, std::int32_t exponent_before) {
    ++at_;
    std::int32_t exponent_after = 0;
    for (int d = peek_or_nul(); is_digit(d); d = peek_or_nul()) {
      if (grows_past<std::uint64_t>(significand, static_cast<std::uint64_t>(d - '0'),
                                    std::numeric_limits<std::uint64_t>::max())) {
        while (is_digit(peek_or_nul())) ++at_;
        int c = peek_or_nul();
        if (c == 'e' || c == 'E')
          return exponent(out, significand, exponent_before + exponent_after);
        return real(out, significand, exponent_before + exponent_after);
      }
      ++at_;
      significand = significand * 10 + static_cast<std::uint64_t>(d - '0');
      --exponent_after;
    }
    if (exponent_after == 0) return peek_fault(peek() < 0 ? kEofValue : kInvalidNumber);
    int c = peek_or_nul();
    if (c == 'e' || c == 'E') return exponent(out, significand, exponent_before + exponent_after);
    return real(out, significand, exponent_before + exponent_after);
  }

  bool exponent(Json& out, std::uint64_t significand, std::int32_t starting) {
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
        out = text_[number_start_] == '-' ? -0.0 : 0.0;
        return true;
      }
      value = value * 10 + (d - '0');
    }
    std::int64_t total = positive ? std::int64_t{starting} + value : std::int64_t{starting} - value;
    total = std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    return real(out, significand, static_cast<std::int32_t>(total));
  }

  // significand x 10^exponent is refused when it would not stay finite,
  // judged the way the reference reader builds it; the value itself is the
  // correctly rounded reading of the number's text.
  bool real(Json& out, std::uint64_t significand, std::int32_t exponent) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    std::int64_t e = exponent;
    for (;;) {
      std::uint64_t magnitude = static_cast<std::uint64_t>(e < 0 ? -e : e);
      if (magnitude < pow10.size()) {
        if (e >= 0) {
          f *= pow10[magnitude];
          if (std::isinf(f)) return fault(kOutOfRange);
        } else {
          f /= pow10[magnitude];
        }
        break;
      }
      if (f == 0.0) break;
      if (e >= 0) return fault(kOutOfRange);
      f /= 1e308;
      e += 308;
    }
    const char* first = text_.data() + number_start_;
    const bool negative = *first == '-';
    // Exact operands give the correctly rounded value in one operation.
    if (significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      out = negative ? -f : f;
      return true;
    }
    const char* last = text_.data() + at_;
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Past the double range at either end the estimate stands in.
    if (ec != std::errc() || ptr != last || std::isinf(value)) value = negative ? -f : f;
    out = value;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t number_start_ = 0;
  int depth_left_ = kMaxLineNesting;
  bool fault_ = false;
  std::string fault_text_;
  std::size_t column_ = 0;
};

}  // namespace

std::expected<Json, std::string> parse_json_line(std::string_view text) {
  return LineReader(text).run();
}

}  // namespace sorvik::lab::mcp_stdio
