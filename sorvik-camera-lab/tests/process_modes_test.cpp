/*
 * Checks how the engine picks a mode from its arguments, answers JSON-RPC lines and parses the
 * corpus miner's options, first by direct calls and then by running the built binary. The direct
 * tests feed tables of input to one function and compare whole replies or messages, so a change in
 * wording or key order fails them. The binary tests share a fixture that gives the engine a
 * private data directory and collects its exit status and output. The ping helpers and the
 * too-long reply text serve both groups, which ties the in-process loop and the real process to
 * the same bytes.
 */
#include "entry/process_modes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// The flag must match as a whole: "--mcpx" falls through to the desk server instead of counting as
// "--mcp".
TEST(ModeSelection, McpWinsOverMinerInEitherOrder) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(select_mode(Args{"lab", "--mcp", "--mine-video-corpus", "x"}), ProcessMode::mcp);
  EXPECT_EQ(select_mode(Args{"lab", "--mine-video-corpus", "x", "--mcp"}), ProcessMode::mcp);
  EXPECT_EQ(select_mode(Args{"lab", "--mine-video-corpus", "x"}), ProcessMode::corpus_miner);
  EXPECT_EQ(select_mode(Args{"lab", "--mcpx"}), ProcessMode::desk_server);
  EXPECT_EQ(select_mode(Args{"lab"}), ProcessMode::desk_server);
}

TEST(McpLines, RepliesAsTheProtocolSays) {
  auto hub = LessonIntelligenceHub::create(fs::temp_directory_path() / "sorvik-mcp-unused");
  struct Case {
    std::string line;
    std::string reply;  // empty: no output
  };
  // A request without an id is a notification and gets no reply, while an explicit null id is
  // answered with null. The "notifications/initialized" method stays silent even with id 3. Valid
  // JSON that is not an object, such as 42, is dropped without an error. Several rows leave out
  // "jsonrpc" and are still handled, and the id comes back with its own type, as "r" does.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"", ""},
      {"   \t ", ""},
      {"[1,2]", ""},
      {"42", ""},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", ""},
      {R"({"id":4})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":7})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Invalid params: missing tool name"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"tools/call","params":{"name":3}})",
       R"({"error":{"code":-32602,"message":"Invalid params: missing tool name"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":"r","method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":"r","jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"initialize","params":{}})",
       R"({"id":9,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kavrano-sorvik-intelligence-mcp","version":"2.29.0-r81"}}})"},
  };
  for (const auto& c : cases) {
    auto reply = handle_mcp_line(*hub, c.line);
    if (c.reply.empty()) {
      // The streamed text is evaluated only when the check fails, which is when reply holds a
      // value, so the dereference never meets an empty optional.
      EXPECT_FALSE(reply.has_value()) << c.line << " -> " << dump_json(*reply);
    } else {
      ASSERT_TRUE(reply.has_value()) << c.line;
      EXPECT_EQ(dump_json(*reply), c.reply) << c.line;
    }
  }
}

TEST(McpLines, UnreadableLinesGetParseErrorWithNullId) {
  auto hub = LessonIntelligenceHub::create(fs::temp_directory_path() / "sorvik-mcp-unused");
  // The first line is cut short. The second is complete, but \xFF can never occur in UTF-8, and
  // its id of 1 is not salvaged: the reply carries null all the same.
  for (std::string line : {std::string("{"), std::string("{\"id\":1,\"method\":\"\xFF\"}")}) {
    auto reply = handle_mcp_line(*hub, line);
    ASSERT_TRUE(reply.has_value()) << line;
    EXPECT_TRUE((*reply)["id"].is_null());
    EXPECT_EQ((*reply)["error"]["code"], -32700);
    EXPECT_TRUE((*reply)["error"]["message"].get<std::string>().starts_with("Parse error: "));
  }
}

TEST(McpLoop, AnswersLineByLineAndEndsAtEndOfInput) {
  auto hub = LessonIntelligenceHub::create(fs::temp_directory_path() / "sorvik-mcp-unused");
  // Four things in one stream: a CRLF ending, a blank line, a notification, and a last line with
  // no newline. Only the two pings with ids produce output.
  std::istringstream in(
      "{\"id\":1,\"method\":\"ping\"}\r\n\n{\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}");
  std::ostringstream out;
  ASSERT_TRUE(run_mcp_loop(in, out, *hub));
  EXPECT_EQ(out.str(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\","
            "\"result\":{}}\n");
}

// A ping request padded with white space inside the object to `size` bytes.
std::string ping_of_size(int id, std::size_t size) {
  // The padding leaves one byte for the closing brace. For id 2 and size 30 the head is 23 bytes,
  // so 6 spaces and the brace make 30. size must be larger than the head, or the unsigned
  // subtraction wraps round to a huge count.
  std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":\"ping\"";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

std::string ping_reply(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
}

// The byte count is written out here (8 * 1024 * 1024), while the inputs are sized from
// kMaxMcpLineBytes, so a new cap needs a new text too.
constexpr std::string_view kTooLongReply =
    R"({"error":{"code":-32700,"message":"Parse error: request line exceeds 8388608 bytes"},"id":null,"jsonrpc":"2.0"})"
    "\n";

TEST(McpLoop, LinesPastTheCapGetOneParseErrorAndTheLoopGoesOn) {
  auto hub = LessonIntelligenceHub::create(fs::temp_directory_path() / "sorvik-mcp-unused");
  struct Case {
    std::string label;
    std::string input;
    std::string output;
  };
  const std::string at_cap = ping_of_size(1, kMaxMcpLineBytes);
  const std::string past_cap = ping_of_size(1, kMaxMcpLineBytes + 1);
  // This ping follows most of the long lines; its reply shows that the loop found the next line
  // start again.
  const std::string next = "\n" + ping_of_size(2, 30) + "\n";
  // The carriage return does not count towards the cap: at the cap plus "\r" is still answered.
  // The array of three times the cap must give one error, not one for each cap-sized piece. In the
  // last row no newline follows, so end of input has to finish the long line as well.
  const std::vector<Case> cases = {
      {"exactly at the cap", at_cap + next, ping_reply(1) + ping_reply(2)},
      {"at the cap with CRLF", at_cap + "\r" + next, ping_reply(1) + ping_reply(2)},
      {"one byte past", past_cap + next, std::string(kTooLongReply) + ping_reply(2)},
      {"one byte past with CRLF", past_cap + "\r" + next,
       std::string(kTooLongReply) + ping_reply(2)},
      {"far past, an array", "[" + std::string(3 * kMaxMcpLineBytes, '1') + "]" + next,
       std::string(kTooLongReply) + ping_reply(2)},
      {"past the cap at end of input", ping_of_size(2, 30) + "\n" + past_cap,
       ping_reply(2) + std::string(kTooLongReply)},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    ASSERT_TRUE(run_mcp_loop(in, out, *hub)) << c.label;
    EXPECT_EQ(out.str(), c.output) << c.label;
  }
}

TEST(MinerOptions, ParsesAndRefusesWithExactMessages) {
  // Rows that name only their arguments also pin the parser's defaults: 3 frames per second, "en"
  // and no video limit.
  struct Case {
    std::vector<std::string> args;  // after the program path
    std::string error;              // empty: accepted
    double fps = 3.0;
    std::string lang = "en";
    std::optional<std::uint64_t> max_videos;
  };
  // A following flag is not taken as the path, but "" and "-" are. "inf" and "NaN" are read as
  // numbers and fail the range check, whereas "abc" and " 3" fail as text. Accepted rates are
  // clamped: 25 becomes 10 and 0.1 becomes 0.5. When --fps is repeated, the last one wins.
  // Language is trimmed. The twenty-digit video count does not fit in 64 bits and is refused, not
  // cut down to the maximum.
  const std::vector<Case> cases = {
      {{"--mine-video-corpus"}, "Missing <path> argument after --mine-video-corpus."},
      {{"--mine-video-corpus", "--fps", "3"}, "Missing <path> argument after --mine-video-corpus."},
      {{"--mine-video-corpus", ""}, ""},
      {{"--mine-video-corpus", "-"}, ""},
      {{"--mine-video-corpus", "v", "--fps"}, "Missing value after --fps."},
      {{"--mine-video-corpus", "v", "--fps", "0"}, "Invalid --fps value: must be > 0."},
      {{"--mine-video-corpus", "v", "--fps", "-2"}, "Invalid --fps value: must be > 0."},
      {{"--mine-video-corpus", "v", "--fps", "inf"}, "Invalid --fps value: must be > 0."},
      {{"--mine-video-corpus", "v", "--fps", "NaN"}, "Invalid --fps value: must be > 0."},
      {{"--mine-video-corpus", "v", "--fps", "abc"},
       "Invalid --fps value 'abc': expected finite float."},
      {{"--mine-video-corpus", "v", "--fps", " 3"},
       "Invalid --fps value ' 3': expected finite float."},
      {{"--mine-video-corpus", "v", "--fps", "25"}, "", 10.0},
      {{"--mine-video-corpus", "v", "--fps", "0.1"}, "", 0.5},
      {{"--mine-video-corpus", "v", "--fps", "+4.5"}, "", 4.5},
      {{"--mine-video-corpus", "v", "--fps", "2", "--fps", "7"}, "", 7.0},
      {{"--mine-video-corpus", "v", "--lang"}, "Missing value after --lang."},
      {{"--mine-video-corpus", "v", "--language"}, "Missing value after --lang."},
      {{"--mine-video-corpus", "v", "--lang", "  vi "}, "", 3.0, "vi"},
      {{"--mine-video-corpus", "v", "--language", "fr"}, "", 3.0, "fr"},
      {{"--mine-video-corpus", "v", "--max-videos"}, "Missing value after --max-videos."},
      {{"--mine-video-corpus", "v", "--max-videos", "+7"}, "", 3.0, "en", 7},
      {{"--mine-video-corpus", "v", "--max-videos", "-1"},
       "Invalid --max-videos value '-1': expected integer."},
      {{"--mine-video-corpus", "v", "--max-videos", "1.5"},
       "Invalid --max-videos value '1.5': expected integer."},
      {{"--mine-video-corpus", "v", "--max-videos", "+"},
       "Invalid --max-videos value '+': expected integer."},
      {{"--mine-video-corpus", "v", "--max-videos", "99999999999999999999"},
       "Invalid --max-videos value '99999999999999999999': expected integer."},
      {{"--mine-video-corpus", "v", "--whisper-dir"}, "Missing value after --whisper-dir."},
      {{"--mine-video-corpus", "v", "--fps", "abc", "--lang"},
       "Invalid --fps value 'abc': expected finite float."},  // the first error stops the scan
  };
  for (const auto& c : cases) {
    // The parser receives the full argument list, program path included, so one is put in front of
    // each row.
    std::vector<std::string> args{"sorvik-camera-lab"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parse_corpus_miner_options(args);
    std::string label = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value()) << label;
      EXPECT_EQ(parsed.error(), c.error) << label;
    } else {
      // This must stop the test on failure, because the checks below read through parsed.
      ASSERT_TRUE(parsed.has_value()) << label << ": " << parsed.error();
      EXPECT_DOUBLE_EQ(parsed->fps, c.fps) << label;
      EXPECT_EQ(parsed->language, c.lang) << label;
      EXPECT_EQ(parsed->max_videos, c.max_videos) << label;
    }
  }
}

TEST(MinerOptions, FlagsAndPathAreCarried) {
  // The consent flag stands before the corpus flag here, so options have to be found on either
  // side of it.
  auto parsed =
      parse_corpus_miner_options({"lab", "--adult-consented-corpus", "--mine-video-corpus",
                                  "/videos", "--sync-cloud", "--whisper-dir", "/w"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->input_path, "/videos");
  EXPECT_TRUE(parsed->adult_consented);
  EXPECT_TRUE(parsed->sync_cloud);
  EXPECT_EQ(parsed->whisper_dir, std::filesystem::path("/w"));
}

TEST(MiningReport, OmitsAbsentSyncAndEmptyErrors) {
  CorpusMiningReport report;
  report.ok = true;
  report.language = "en";
  std::string text = dump_json(OrderedJson(report));
  EXPECT_EQ(text.find("cloudSync"), std::string::npos);
  EXPECT_EQ(text.find("videoErrors"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"ok":true,"videosDiscovered":0,)"));
  report.video_errors = {"a.mp4: unreadable"};
  report.cloud_sync = Json{{"ok", false}};
  text = dump_json(OrderedJson(report));
  // OrderedJson keeps insertion order, which is why the test can pin the beginning and the end of
  // the text. The two optional keys come last, sync before errors.
  EXPECT_TRUE(text.ends_with(R"("cloudSync":{"ok":false},"videoErrors":["a.mp4: unreadable"]})"));
}

// The real binary, as an agent or an operator would run it.
class EngineBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. The directory is
    // removed but not created, since making it is the engine's job and one test puts a file in its
    // place.
    data_dir_ = fs::temp_directory_path() / ("sorvik-entry-" + std::to_string(::getpid()));
    fs::remove_all(data_dir_);
  }
  // remove_all also deletes a plain file, which is what the setup failure test leaves at this
  // path.
  void TearDown() override { fs::remove_all(data_dir_); }

  // Runs the engine to its end. If it cannot be run, the test is marked failed and an empty result
  // is returned, so callers can go on reading fields.
  ProcessResult run(std::vector<std::string> args, std::string input) {
    ProcessSpec process_spec{.program = SORVIK_ENGINE_BINARY,
                             .args = std::move(args),
                             .env = {{"SORVIK_APP_DATA_DIR", data_dir_.string()}},
                             .stdin_data = std::move(input)};
    process_spec.working_dir = fs::temp_directory_path();
    auto r = SystemCommandRunner().run(process_spec);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ProcessResult{};
  }

  fs::path data_dir_;
};

TEST_F(EngineBinary, McpSessionEndsWithStatusZero) {
  auto r =
      run({"--mcp"},
          "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}");
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\","
            "\"result\":{}}\n");
  EXPECT_TRUE(fs::is_directory(data_dir_ / "lab-sessions"));
  // The mask drops special bits such as setgid, leaving the plain permissions to compare with
  // owner-only access (0700).
  EXPECT_EQ(fs::status(data_dir_ / "certs").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EngineBinary, McpSkipsAnOversizedLineFromAPipe) {
  // 20 MiB is two and a half times the cap. The x's are not JSON either, so the expected reply
  // shows that length is reported before content is looked at.
  std::string input = std::string(20 * 1024 * 1024, 'x') + "\n" + ping_of_size(7, 30) + "\n";
  auto r = run({"--mcp"}, std::move(input));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, std::string(kTooLongReply) + ping_reply(7));
}

// The resident size (kB) of a running process, from /proc.
long resident_kb(pid_t pid) {
  // stol skips the blanks after "VmRSS:" and stops at " kB". An exited process has no such line,
  // which leads to -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A line just under the cap parses into a tree many times its size; once it
// is answered, the session does not keep that memory.
TEST_F(EngineBinary, McpGivesBackTheMemoryOfABigLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  // Each "{}," costs three bytes here but becomes an object of its own, about 2.8 million in
  // total. The loop stops at most 14 bytes below the cap, so the closing "0]}" still fits; the 0
  // is there because JSON allows no trailing comma.
  std::string line = R"({"id":3,"jsonrpc":"2.0","method":"ping","p":[)";
  while (line.size() < kMaxMcpLineBytes - 16) line += "{},";
  line += "0]}\n";
  // The pipes are handled by hand because run() returns only after the process has ended, and
  // memory must be read while it is alive.
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end of
  // its own stdin, it would never see end of input.
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so the child keeps stdin and
  // stdout.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string binary = SORVIK_ENGINE_BINARY;
  const std::string data_env = "SORVIK_APP_DATA_DIR=" + data_dir_.string();
  // These arrays point into binary and data_env, which must live until the spawn call returns.
  // Both lists end with a null pointer.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("--mcp"),
                             nullptr};
  std::vector<char*> envp = {const_cast<char*>(data_env.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);

  // A pipe holds far less than this line, so write may take only part of it. Sending everything
  // before reading works because the reply comes only after the newline, the last byte sent.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(to_child[1], line.data() + done, line.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  // Reading stops at the newline, since waiting for end of file would hang while the child waits
  // for more input.
  std::string reply;
  char c = 0;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') reply += c;
  EXPECT_EQ(reply + "\n", ping_reply(3));
  // Measured between the reply and the closing of stdin. Closing first would let the session end
  // and leave no memory figure to read.
  const long rss_kb = resident_kb(pid);
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(from_child[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Needed beside the upper bound, because the -1 of a failed reading would pass that one.
  EXPECT_GT(rss_kb, 0);
  EXPECT_LT(rss_kb, 64 * 1024) << "resident after the reply: " << rss_kb << " kB";
}

TEST_F(EngineBinary, MinerErrorsAreOneJsonLineAndStatusOne) {
  // "--fps" sits where the path belongs and is not accepted as one.
  auto r = run({"--mine-video-corpus", "--fps"}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text,
            "{\"error\":\"Missing <path> argument after --mine-video-corpus.\",\"ok\":false}\n");

  // Without the consent flag the run is refused with the gate message. Only its prefix is pinned,
  // so the rest of the wording may change.
  auto unconsented = run({"--mine-video-corpus", "/nowhere"}, "");
  EXPECT_EQ(unconsented.exit_code, 1);
  auto reply = parse_json_strict(unconsented.stdout_text);
  ASSERT_TRUE(reply.has_value()) << unconsented.stdout_text;
  EXPECT_EQ((*reply)["ok"], false);
  EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with("Gate #14 blocked: "));
}

TEST_F(EngineBinary, SetupFailureEndsWithErrorLine) {
  fs::create_directories(data_dir_.parent_path());
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the engine starts.
  std::ofstream(data_dir_) << "a file where the data directory should be";
  auto r = run({"--mcp"}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.stderr_text.starts_with("Error: create private dir ")) << r.stderr_text;
  // In this mode stdout carries protocol replies, so the failure text must go to stderr alone.
  EXPECT_TRUE(r.stdout_text.empty());
}

}  // namespace
}  // namespace sorvik::lab
