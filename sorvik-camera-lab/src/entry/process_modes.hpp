#pragma once
// The engine's three process modes: the MCP tool server on standard
// input/output, the command-line corpus miner and the desk server.

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_miner/corpus_miner.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

class LessonIntelligenceHub;

enum class ProcessMode { mcp, corpus_miner, desk_server };

// "--mcp" anywhere wins, then "--mine-video-corpus"; otherwise the desk server.
ProcessMode select_mode(const std::vector<std::string>& args);

// Longest MCP request line read (without its line end); a longer one is
// answered with a parse error and skipped without being held in memory.
inline constexpr std::size_t kMaxMcpLineBytes = 8'388'608;

// One MCP input line (already stripped of its line end): the reply to write, or
// nothing for blank lines, notifications and non-object values.
std::optional<Json> handle_mcp_line(LessonIntelligenceHub& hub, std::string_view line);

// Reads requests line by line until end of input, answering each before the next.
// A line past kMaxMcpLineBytes gets the parse error reply with id null.
Status run_mcp_loop(std::istream& in, std::ostream& out, LessonIntelligenceHub& hub);

// Fills the miner's options from the whole command line (program path first);
// the error is the exact message printed to the operator.
std::expected<CorpusMinerConfig, std::string> parse_corpus_miner_options(
    const std::vector<std::string>& args);

// The miner mode: prints the report or the JSON error to `out` and returns the
// exit status; only a failed write of the report comes back as an error.
Result<int> run_corpus_miner_mode(const std::vector<std::string>& args, std::ostream& out,
                                  const corpus_miner::MinerServices& services = {});

// The MCP mode with its set-up over the data directory.
Status run_mcp_mode(std::istream& in, std::ostream& out);

// Runs the selected mode; returns the process exit status.
int run_engine(const std::vector<std::string>& args);

}  // namespace sorvik::lab
