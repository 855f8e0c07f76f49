#pragma once
// JSON-RPC 2.0 replies and the MCP tool catalogue over the lesson-intelligence hub.

#include <string>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {
class LessonIntelligenceHub;
}

namespace sorvik::lab::mcp_stdio {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "kavrano-sorvik-intelligence-mcp";

// {"id":…,"jsonrpc":"2.0","result":…}
Json jsonrpc_result(const Json& id, Json result);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}
Json jsonrpc_error(const Json& id, int code, std::string message);

// The tools offered to the agent, each with name, description and inputSchema.
Json mcp_tool_definitions();

// Runs one tool and answers the complete JSON-RPC response for the id; never fails.
Json dispatch_tool_call(LessonIntelligenceHub& hub, const Json& id, const std::string& name,
                        const Json& arguments);

}  // namespace sorvik::lab::mcp_stdio
