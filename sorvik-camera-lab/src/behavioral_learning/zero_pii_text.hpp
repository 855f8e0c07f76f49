#pragma once
// The engine's one shared home-directory path scrubber. Stricter scrubbers
// (outbox, HITL, updater, simulator, miner) call it first and add their own rules.

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvik::lab::behavioral_learning {

inline constexpr std::string_view kRedactedPathMarker = "[redacted-path]";

// Replaces every path token under a user's home folder ("/Users/", "/home/",
// or a drive letter with a Users folder, any letter case) by "[redacted-path]",
// up to the next delimiter. Everything else comes back byte for byte; no trim.
std::string sanitize_zero_pii_text(std::string_view text);

// The scrubbed form of a text field that is stored or journaled: home paths
// replaced, control characters dropped without a trace, each run of white
// space one blank, at most `limit` characters (Unicode scalar values, counted
// after the path scrub), the ends trimmed.
std::string sanitize_stored_field(std::string_view text, std::size_t limit);

// True for the bytes that end a path token (the delimiter itself is kept).
bool is_path_token_terminator(char c);

}  // namespace sorvik::lab::behavioral_learning
