#include "offline_sync/zero_pii.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "behavioral_learning/zero_pii_text.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_local_part_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }

bool valid_local_part(std::string_view local) {
  if (local.empty() || local.size() > 64 || local.back() == '.') return false;
  for (char c : local)
    if (is_ascii_alnum(c)) return true;
  return false;
}

bool valid_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253 || domain.find('.') == std::string_view::npos) return false;
  std::size_t labels = 0;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2 || last.size() < 2) return false;
  for (char c : last)
    if (!is_ascii_alpha(c)) return false;
  return true;
}

}  // namespace

std::string redact_email_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[..copied) is already in out
  std::size_t floor = 0;   // a local part never reaches back before this
  std::size_t search = 0;
  while (true) {
    std::size_t at = text.find('@', search);
    if (at == std::string_view::npos) break;
    std::size_t start = at;
    while (start > floor && is_local_part_char(text[start - 1])) --start;
    while (start < at && text[start] == '.') ++start;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_char(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    if (valid_local_part(text.substr(start, at - start)) &&
        valid_domain(text.substr(at + 1, end - at - 1))) {
      out.append(text.substr(copied, start - copied));
      out.append(kRedactedEmailMarker);
      copied = end;
      floor = end;
      search = end;
    } else {
      search = at + 1;
    }
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

// Decodes one scalar value from valid UTF-8 at text[i], advancing i.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

std::string valid_utf8(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : make_valid_utf8(text);
}

constexpr std::array<std::string_view, 19> kSensitiveKeyWords = {
    "name",       "email",       "phone",       "token",        "secret",       "cookie",
    "apikey",     "address",     "fullname",    "username",     "password",     "telephone",
    "studentname", "learnername", "accesstoken", "imagebase64", "refreshtoken", "rawmediapath",
    "authorization"};

std::string scrub_value_text(std::string_view text) {
  const std::string strict = valid_utf8(sanitize_zero_pii_text_strict(text));
  std::string out;
  out.reserve(strict.size());
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < strict.size() && chars < kZeroPiiMaxValueText) {
    std::size_t from = i;
    char32_t cp = next_scalar(strict, i);
    if (is_control(cp) && cp != '\t' && cp != '\n') continue;
    out.append(strict, from, i - from);
    ++chars;
  }
  return out;
}

}  // namespace

std::string sanitize_zero_pii_text_strict(std::string_view text) {
  std::string paths = behavioral_learning::sanitize_zero_pii_text(text);
  if (paths.find('@') == std::string::npos) return paths;
  return redact_email_addresses(paths);
}


std::string sanitize_single_line_zero_pii(std::string_view text, std::size_t max_chars) {
  return sanitize_single_line(sanitize_zero_pii_text_strict(text), max_chars);
}

std::string pii_key_comparison_form(std::string_view key) {
  std::string normalized;
  normalized.reserve(key.size());
  for (char c : key) {
    if (c == ' ' || c == '\t' || c == '-' || c == '_') continue;
    normalized.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return normalized;
}

bool is_sensitive_pii_key(std::string_view key) {
  if (key.empty()) return false;
  const std::string normalized = pii_key_comparison_form(key);
  for (std::string_view word : kSensitiveKeyWords)
    if (normalized == word) return true;
  return false;
}

Json scrub_json_value_depth(Json value, std::size_t depth, const JsonScrubRules& rules) {
  if (depth >= kZeroPiiMaxDepth) return Json(std::string(kTruncatedDepthMarker));
  if (value.is_string()) return Json(rules.text(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    for (Json& element : value)
      element = scrub_json_value_depth(std::move(element), depth + 1, rules);
    return value;
  }
  if (value.is_object()) {
    // The source object iterates in ascending key order, so a later key that
    // scrubs to the same new key replaces the earlier one.
    Json out = Json::object();
    for (auto& [key, inner] : value.items()) {
      std::string new_key = rules.key(key);
      if (new_key.empty() && rules.drop_empty_keys) continue;
      if (rules.sensitive(key, new_key)) {
        out[new_key] = std::string(kRedactedValueMarker);
      } else {
        out[new_key] = scrub_json_value_depth(std::move(inner), depth + 1, rules);
      }
    }
    return out;
  }
  return value;
}

Json sanitize_zero_pii_value_depth(Json value, std::size_t depth) {
  static constexpr JsonScrubRules kOutboxRules{
      .text = scrub_value_text,
      .key =
          [](std::string_view key) { return sanitize_single_line_zero_pii(key, kZeroPiiMaxKey); },
      .sensitive =
          [](std::string_view key, std::string_view scrubbed) {
            return is_sensitive_pii_key(key) || is_sensitive_pii_key(scrubbed);
          },
      .drop_empty_keys = true};
  return scrub_json_value_depth(std::move(value), depth, kOutboxRules);
}

}  // namespace sorvik::lab
