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

// The strict scrub, then one line: control characters dropped, each whitespace
// run one space, at most max_chars characters, trimmed.
std::string sanitize_single_line_zero_pii(std::string_view text, std::size_t max_chars);

// True when the key, with blanks, "-" and "_" removed and ASCII lower-cased,
// is exactly one of the personal-data key words.
bool is_sensitive_pii_key(std::string_view key);

// Scrubs a whole JSON value: texts strictly scrubbed and capped, objects rebuilt
// in ascending key order with scrubbed keys, sensitive keys' values redacted,
// and everything at depth 16 or more truncated.
Json sanitize_zero_pii_value_depth(Json value, std::size_t depth);

}  // namespace sorvik::lab
