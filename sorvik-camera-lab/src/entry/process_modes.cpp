#include "entry/process_modes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <new>

#include "build_info.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "mcp_stdio/json_line.hpp"
#include "mcp_stdio/mcp_stdio.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_client.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "server/desk_server.hpp"
#include "sorvik_common/heap.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/json_text.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Data directory, certs and lab-sessions, owner-only, in that order.
Result<RuntimePaths> prepare_workspace_paths() {
  RuntimePaths paths = RuntimePaths::resolve(".");
  for (const auto* dir : {&paths.data_dir, &paths.certs_dir, &paths.lab_sessions_dir})
    SORVIK_TRY_STATUS(runtime_paths::ensure_dir_0700(*dir));
  return paths;
}

// A tool may take its arguments out of the request.
std::optional<Json> dispatch_mcp_request(LessonIntelligenceHub& hub, Json& request) {
  std::optional<std::string> method;
  std::optional<Json> id;
  if (request.is_object()) {
    if (auto it = request.find("method"); it != request.end() && it->is_string())
      method = it->get<std::string>();
    if (auto it = request.find("id"); it != request.end()) id = *it;
  }
  if (method == "notifications/initialized") return std::nullopt;
  if (!id) return std::nullopt;
  if (!method) return mcp_stdio::jsonrpc_error(*id, -32600, "Invalid Request: missing method");

  if (*method == "ping") return mcp_stdio::jsonrpc_result(*id, Json::object());
  if (*method == "initialize") {
    return mcp_stdio::jsonrpc_result(
        *id,
        Json{{"protocolVersion", mcp_stdio::kProtocolVersion},
             {"capabilities", {{"tools", Json::object()}}},
             {"serverInfo", {{"name", mcp_stdio::kServerName}, {"version", kPlatformVersion}}}});
  }
  if (*method == "tools/list")
    return mcp_stdio::jsonrpc_result(*id, Json{{"tools", mcp_stdio::mcp_tool_definitions()}});
  if (*method == "tools/call") {
    Json no_params = Json::object();
    Json* params = &no_params;
    if (auto it = request.find("params"); it != request.end()) params = &*it;
    const Json* name = json_member(*params, "name");
    if (name == nullptr || !name->is_string())
      return mcp_stdio::jsonrpc_error(*id, -32602, "Invalid params: missing tool name");
    Json no_arguments = Json::object();
    Json* arguments = &no_arguments;
    if (auto it = params->find("arguments"); it != params->end()) arguments = &*it;
    return mcp_stdio::dispatch_tool_call(hub, *id, name->get<std::string>(), *arguments);
  }
  return mcp_stdio::jsonrpc_error(*id, -32601, "Method not found: " + *method);
}

enum class McpLineRead { line, too_long, end_of_input };

constexpr std::size_t kMcpLineKeptCapacity = 1 << 20;

// One line without its "\n" or "\r\n" into `line`. Past kMaxMcpLineBytes the
// rest of the line is discarded as it streams by, so memory stays bounded
// (the caller gives back the buffer of a big line).
McpLineRead read_mcp_line(std::istream& in, std::string& line) {
  line.clear();
  // Whole runs of the stream's buffer at a time, not byte by byte.
  constexpr std::streamsize kChunk = 1 << 16;
  std::array<char, kChunk> chunk;
  bool any = false;
  for (;;) {
    in.getline(chunk.data(), kChunk);
    const auto got = static_cast<std::size_t>(in.gcount());
    any = any || got > 0;
    if (in.eof()) {
      // The input ended; what came since the last line feed is a last line.
      line.append(chunk.data(), got);
      if (!any) return McpLineRead::end_of_input;
      break;
    }
    if (!in.fail()) {
      line.append(chunk.data(), got - 1);  // gcount counted the line feed
      break;
    }
    if (in.bad()) return McpLineRead::end_of_input;  // the caller reports it
    // The chunk filled before a line feed.
    line.append(chunk.data(), got);
    in.clear();
    // One byte of slack for the "\r" of a "\r\n" after a line at the cap.
    if (line.size() > kMaxMcpLineBytes + 1) {
      line.clear();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      return McpLineRead::too_long;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxMcpLineBytes) {
    line.clear();
    return McpLineRead::too_long;
  }
  return McpLineRead::line;
}

Json parse_error_reply(std::string_view fault) {
  return mcp_stdio::jsonrpc_error(nullptr, -32700, "Parse error: " + std::string(fault));
}

Json too_long_line_reply() {
  return parse_error_reply("request line exceeds " + std::to_string(kMaxMcpLineBytes) + " bytes");
}

std::optional<double> parse_real(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero; both are refused later.
    bool underflow =
        text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    value = underflow ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void print_miner_error(std::ostream& out, const std::string& message) {
  out << dump_json(Json{{"error", message}, {"ok", false}}) << '\n';
  out.flush();
}

}  // namespace

ProcessMode select_mode(const std::vector<std::string>& args) {
  if (has_arg(args, "--mcp")) return ProcessMode::mcp;
  if (has_arg(args, "--mine-video-corpus")) return ProcessMode::corpus_miner;
  return ProcessMode::desk_server;
}

namespace {

// The reply to one line; the parsed request is left in `request`, so that a
// big one is freed after its reply has gone out rather than before.
std::optional<Json> answer_mcp_line(LessonIntelligenceHub& hub, std::string_view line,
                                    Json& request) {
  // Invalid UTF-8 is answered like any other unreadable line instead of ending
  // the session: one bad byte from the agent must not stop the server.
  if (!is_valid_utf8(line)) return parse_error_reply("stream did not contain valid UTF-8");
  std::string_view text = trim_unicode(line);
  if (text.empty()) return std::nullopt;
  try {
    // Inside: a big line's parse can run out of memory, which answers this
    // line rather than ending the session.
    auto parsed = mcp_stdio::parse_json_line(text);
    if (!parsed) return parse_error_reply(parsed.error());
    request = std::move(*parsed);
    return dispatch_mcp_request(hub, request);
  } catch (const std::exception& e) {
    // Tools catch their own failures; this is the framing around them
    // (memory, mostly). The session goes on.
    return mcp_stdio::jsonrpc_error(nullptr, -32603, std::string("Internal error: ") + e.what());
  }
}

}  // namespace

std::optional<Json> handle_mcp_line(LessonIntelligenceHub& hub, std::string_view line) {
  Json request;
  return answer_mcp_line(hub, line, request);
}

Status run_mcp_loop(std::istream& in, std::ostream& out, LessonIntelligenceHub& hub) {
  std::string line;
  while (true) {
    McpLineRead read;
    try {
      read = read_mcp_line(in, line);
    } catch (const std::bad_alloc&) {
      // No room for the line: it is answered as one too long, and skipped.
      line = std::string();
      in.clear();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      read = McpLineRead::too_long;
    } catch (const std::exception&) {
      return fail("read standard input");
    }
    if (in.bad()) return fail("read standard input");
    if (read == McpLineRead::end_of_input) return {};
    Json request;
    std::optional<Json> reply =
        read == McpLineRead::too_long ? too_long_line_reply() : answer_mcp_line(hub, line, request);
    // Neither a big line's buffer nor the heap its parse grew (tens of times
    // the line) is kept for the rest of the session. A smaller request is
    // freed only after its reply has gone out.
    if (line.capacity() > kMcpLineKeptCapacity) {
      request = nullptr;
      line = std::string();
      give_back_free_heap();
    }
    if (!reply) continue;
    // Written as it is escaped: a reply's text (a post-class analysis) can be
    // tens of megabytes, and a copy of the whole line would double it.
    try {
      write_json(out, *reply);
    } catch (const std::exception& e) {
      // Only the writer's set-up allocates, so nothing of the reply went out.
      write_json(out, mcp_stdio::jsonrpc_error(nullptr, -32603,
                                               std::string("Internal error: ") + e.what()));
    }
    out << '\n';
    out.flush();
    if (!out) return fail("write standard output");
  }
}

std::expected<CorpusMinerConfig, std::string> parse_corpus_miner_options(
    const std::vector<std::string>& args) {
  constexpr std::string_view kCorpusFlag = "--mine-video-corpus";
  auto first = std::find(args.begin(), args.end(), kCorpusFlag);
  auto path_it = first == args.end() ? args.end() : std::next(first);
  if (path_it == args.end() || (path_it->size() >= 2 && path_it->starts_with("--")))
    return std::unexpected("Missing <path> argument after --mine-video-corpus.");

  CorpusMinerConfig config;
  config.input_path = *path_it;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    auto missing = [&](std::string_view flag) {
      return std::unexpected("Missing value after " + std::string(flag) + ".");
    };
    if (arg == kCorpusFlag) {
      ++i;
    } else if (arg == "--fps") {
      if (!has_value) return missing("--fps");
      const std::string& value = args[++i];
      auto fps = parse_real(value);
      if (!fps)
        return std::unexpected("Invalid --fps value '" + value + "': expected finite float.");
      if (!std::isfinite(*fps) || !(*fps > 0))
        return std::unexpected("Invalid --fps value: must be > 0.");
      config.fps = std::clamp(*fps, 0.5, 10.0);
    } else if (arg == "--lang" || arg == "--language") {
      if (!has_value) return missing("--lang");
      config.language = std::string(trim(args[++i]));
    } else if (arg == "--max-videos") {
      if (!has_value) return missing("--max-videos");
      const std::string& value = args[++i];
      auto max = parse_unsigned(value);
      if (!max)
        return std::unexpected("Invalid --max-videos value '" + value + "': expected integer.");
      config.max_videos = *max;
    } else if (arg == "--whisper-dir") {
      if (!has_value) return missing("--whisper-dir");
      config.whisper_dir = args[++i];
    } else if (arg == "--adult-consented-corpus") {
      config.adult_consented = true;
    } else if (arg == "--sync-cloud") {
      config.sync_cloud = true;
    }
  }
  return config;
}

Result<int> run_corpus_miner_mode(const std::vector<std::string>& args, std::ostream& out,
                                  const corpus_miner::MinerServices& services) {
  auto config = parse_corpus_miner_options(args);
  if (!config) {
    print_miner_error(out, config.error());
    return 1;
  }
  auto paths = prepare_workspace_paths();
  if (!paths) {
    print_miner_error(out, paths.error().chain());
    return 1;
  }
  auto hub = LessonIntelligenceHub::create(paths->data_dir);
  auto report = corpus_miner::mine_video_corpus(*config, *hub, services);
  if (auto stopped = received_stop_signal()) {
    print_miner_error(
        out, "corpus mining stopped by " + exit_status_text(ChildExit{.term_signal = *stopped}));
    return 128 + *stopped;
  }
  if (!report) {
    print_miner_error(out, report.error().chain());
    return 1;
  }
  if (config->sync_cloud) {
    const CloudBetaConfig cloud = CloudBetaConfig::load(paths->data_dir);
    const std::string base =
        cloud.cloud_base_url.empty() ? std::string(kBuiltInCloudHubBaseUrl) : cloud.cloud_base_url;
    std::optional<std::string> key;
    if (!cloud.beta_ingest_key.empty())
      key = cloud.beta_ingest_key;
    else if (auto env = env_var(kBetaIngestKeyEnv); env && !trim_unicode(*env).empty())
      key = std::string(trim_unicode(*env));
    const CloudTransport system_transport;
    report->cloud_sync = corpus_miner::run_cli_corpus_miner(
        *hub, base, key, services.cloud_transport ? *services.cloud_transport : system_transport);
    report->model_version = hub->current_cv_model().model_version;
  }
  out << dump_json_pretty(OrderedJson(*report)) << '\n';
  out.flush();
  if (!out) return fail("write standard output");
  return 0;
}

Status run_mcp_mode(std::istream& in, std::ostream& out) {
  auto paths = prepare_workspace_paths();
  if (!paths) return fail(std::move(paths.error()));
  auto hub = LessonIntelligenceHub::create(paths->data_dir);
  return run_mcp_loop(in, out, *hub);
}

int run_engine(const std::vector<std::string>& args) {
  Status status;
  switch (select_mode(args)) {
    case ProcessMode::mcp:
      // Nothing else reads or writes these streams: let them buffer on
      // their own instead of going through stdio byte by byte.
      std::ios::sync_with_stdio(false);
      status = run_mcp_mode(std::cin, std::cout);
      break;
    case ProcessMode::corpus_miner: {
      // Ctrl+C must not leave ffmpeg writing frames into a folder nobody
      // removes: the miner stops its commands, cleans up and exits itself.
      forward_stop_signals_to_commands();
      auto code = run_corpus_miner_mode(args, std::cout);
      if (code) return *code;
      status = fail(std::move(code.error()));
      break;
    }
    case ProcessMode::desk_server:
      status = run_desk_server();
      break;
  }
  if (!status) {
    std::cerr << "Error: " << status.error().chain() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace sorvik::lab
