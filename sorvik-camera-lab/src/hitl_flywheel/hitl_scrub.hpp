#pragma once
// The HITL scrubbers: everything the HITL store keeps, shows, queues or uploads
// passes them first. Both are pure and never fail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

inline constexpr std::string_view kRedactedSecretMarker = "[redacted-secret]";

// One clean line of at most max_chars characters: home paths, e-mail
// addresses and the values after secret key words ("password=", "token:",
// "Bearer ", "authorization: Basic …") replaced by markers, control
// characters dropped, white space collapsed, trimmed.
std::string sanitize_text_strict(std::string_view text, std::size_t max_chars);

// An optional text scrubbed as above; absent when absent or scrubbed empty.
std::optional<std::string> scrubbed_or_absent(const std::optional<std::string>& text,
                                              std::size_t max_chars);

// Only the secret pass of sanitize_text_strict.
std::string redact_secret_values(std::string_view text);

// Every string scrubbed (1024 characters), every key scrubbed (128), the
// values of identifying or secret keys "[redacted]", and depth 16 or more
// "[truncated-depth]". Callers pass depth 0.
Json sanitize_json_value_depth(Json value, std::size_t depth);

// True when the key's comparison form names personal data or a secret.
bool is_hitl_sensitive_key(std::string_view key);

}  // namespace sorvik::lab
