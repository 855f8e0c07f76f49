#pragma once
// The reader of one MCP request line. Agents and their SDKs match on its
// fault texts, so they follow the wording and positions of the JSON reader
// that MCP clients are commonly tested against: the fault, then
// " at line 1 column N" with N the 1-based byte position in the line. One
// pass checks and builds the value, since frames arrive as lines of megabytes.

#include <expected>
#include <string>
#include <string_view>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab::mcp_stdio {

// Arrays and objects nested this deep are refused ("recursion limit exceeded").
inline constexpr int kMaxLineNesting = 128;

// Exactly one JSON value (white space around it allowed), or the description
// of the first fault. Like every request reader here it also refuses a key
// repeated in one object ("duplicate field `key`"). Integers keep their
// exact 64-bit value; other numbers are read as the nearest double. The text
// is expected to be valid UTF-8 without line feeds.
std::expected<Json, std::string> parse_json_line(std::string_view text);

}  // namespace sorvik::lab::mcp_stdio
