#pragma once
// The syntax check of one MCP request line. Agents and their SDKs match on
// these fault texts, so they follow the wording and positions of the JSON
// reader that MCP clients are commonly tested against: the fault, then
// " at line 1 column N" with N the 1-based byte position in the line.

#include <optional>
#include <string>
#include <string_view>

namespace sorvik::lab::mcp_stdio {

// Arrays and objects nested this deep are refused ("recursion limit exceeded").
inline constexpr int kMaxLineNesting = 128;

// Nothing when the text is exactly one JSON value (white space around it
// allowed); otherwise the description of the first fault. The text is
// expected to be valid UTF-8 without line feeds.
std::optional<std::string> describe_json_line_fault(std::string_view text);

}  // namespace sorvik::lab::mcp_stdio
