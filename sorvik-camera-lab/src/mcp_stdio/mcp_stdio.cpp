#include "mcp_stdio/mcp_stdio.hpp"

#include "sorvik_common/json.hpp"

namespace sorvik::lab::mcp_stdio {

Json jsonrpc_result(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json jsonrpc_error(const Json& id, int code, std::string message) {
  return Json{{"error", {{"code", code}, {"message", std::move(message)}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

Json mcp_tool_definitions() {
  // The lesson-intelligence tools are not part of this build yet.
  return Json::array();
}

Json dispatch_tool_call(LessonIntelligenceHub&, const Json& id, const std::string& name,
                        const Json&) {
  return jsonrpc_error(id, -32602,
                       "Unknown tool: " + name +
                           " (the lesson-intelligence tools are not available in this build)");
}

}  // namespace sorvik::lab::mcp_stdio
