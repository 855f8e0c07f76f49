#pragma once
// Zero-PII scrubbers of the outbox: every kind, identifier, dedupe key,
// summary, payload and error text passes them before it is queued or stored.
// Lengths are counted in Unicode scalar values, not bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

inline constexpr std::string_view kRedactedEmailMarker = "[redacted-email]";
inline constexpr std::string_view kRedactedValueMarker = "[redacted]";
inline constexpr std::string_view kTruncatedDepthMarker = "[truncated-depth]";

// Values nested this deep (0 at the top) become "[truncated-depth]".
inline constexpr std::size_t kZeroPiiMaxDepth = 16;
// Texts inside scrubbed values are cut after this many characters.
inline constexpr std::size_t kZeroPiiMaxValueText = 2048;
// Object keys inside scrubbed values are one line of at most this many characters.
inline constexpr std::size_t kZeroPiiMaxKey = 128;

// Home-directory paths become "[redacted-path]", e-mail addresses "[redacted-email]".
std::string sanitize_zero_pii_text_strict(std::string_view text);

// Only the e-mail pass of the strict scrub: each address (local part of 1 to
// 64 bytes, a dotted domain with a final label of two or more letters) becomes
// "[redacted-email]".
std::string redact_email_addresses(std::string_view text);

// The strict scrub, then one line: control characters dropped, each whitespace
// run one space, at most max_chars characters, trimmed.
std::string sanitize_single_line_zero_pii(std::string_view text, std::size_t max_chars);

// The form in which keys are compared with sensitive words: ASCII lower case
// without spaces, tabs, "-" and "_".
std::string pii_key_comparison_form(std::string_view key);

// True when the key's comparison form is exactly one of the personal-data key words.
bool is_sensitive_pii_key(std::string_view key);

// How a JSON value is scrubbed: string values, object keys, which keys have
// their value replaced by "[redacted]" (given the incoming and the scrubbed
// key), and whether a key that scrubs to nothing drops its entry.
struct JsonScrubRules {
  std::string (*text)(std::string_view);
  std::string (*key)(std::string_view);
  bool (*sensitive)(std::string_view key, std::string_view scrubbed_key);
  bool drop_empty_keys = false;
};

// Walks the value with the rules: objects rebuilt in ascending key order (a
// later key that scrubs to the same text replaces the earlier one), and
// everything at depth 16 or more, whatever its type, "[truncated-depth]".
Json scrub_json_value_depth(Json value, std::size_t depth, const JsonScrubRules& rules);

// Scrubs a whole JSON value: texts strictly scrubbed and capped, objects rebuilt
// in ascending key order with scrubbed keys, sensitive keys' values redacted,
// and everything at depth 16 or more truncated.
Json sanitize_zero_pii_value_depth(Json value, std::size_t depth);

}  // namespace sorvik::lab
