// MCP request lines as an agent could send them: one line through the
// protocol handler, and the same bytes as a stream through the loop.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "entry/process_modes.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_common/json.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

sorvik::lab::LessonIntelligenceHub& hub() {
  static const auto instance = sorvik::lab::LessonIntelligenceHub::create(
      std::filesystem::temp_directory_path() / ("sorvik-mcp-fuzz-" + std::to_string(::getpid())));
  return *instance;
}

// Every reply is one JSON-RPC 2.0 object that the writer can put on one line.
void check_reply(const sorvik::Json& reply) {
  require(reply.is_object());
  require(reply.contains("id"));
  require(reply.contains("result") != reply.contains("error"));
  std::string line = sorvik::dump_json(reply);
  require(line.find('\n') == std::string::npos);
  auto reread = sorvik::parse_json_strict(line);
  require(reread && reread->value("jsonrpc", "") == "2.0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = sorvik::lab::handle_mcp_line(hub(), text)) check_reply(*reply);

  std::istringstream in{std::string(text)};
  std::ostringstream out;
  require(sorvik::lab::run_mcp_loop(in, out, hub()).has_value());
  std::istringstream replies(out.str());
  std::size_t count = 0;
  for (std::string line; std::getline(replies, line); ++count) {
    auto reply = sorvik::parse_json_strict(line);
    require(reply.has_value());
    check_reply(*reply);
  }
  // At most one reply per input line.
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  require(count <= lines);
  return 0;
}
