/*
 * Tests the MCP stdio server against exact bytes, first in process and then as a real child
 * process. In process, text goes through run_mcp_loop or a tool call goes straight to
 * dispatch_tool_call, each over a LessonIntelligenceHub on its own temporary folder. The child
 * tests start the engine with --mcp and trade one line for one line through McpChild, so they also
 * cover the pipes, the exit status, the shared journal file and peak memory. A tool's answer is
 * JSON text inside the JSON reply, which is why the helpers parse twice. Tests share no hub, but
 * the calls within one test often build on each other.
 */
#include "mcp_stdio/mcp_stdio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "entry/process_modes.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "mcp_stdio/json_line.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/process.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/post_class_memory.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;

// Runs a whole session over the given input and answers what it wrote.
std::string session_output(LessonIntelligenceHub& hub, const std::string& input) {
  // The loop runs until the input stream ends and must then return true. The output stream
  // collects the replies of the whole input, so an unexpected extra reply shows up in the
  // comparison just as a missing one does.
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_TRUE(run_mcp_loop(in, out, hub));
  return out.str();
}

// The message is pasted into the reply without escaping, so a caller whose message holds a
// backslash must pass it already escaped for JSON. The id is null because a line that does not
// parse yields no id to echo.
std::string parse_error(std::string_view message) {
  return R"({"error":{"code":-32700,"message":"Parse error: )" + std::string(message) +
         R"("},"id":null,"jsonrpc":"2.0"})"
         "\n";
}

// The id 7 is part of the text, so a case compared with this constant must send its request with
// id 7.
constexpr std::string_view kMissingToolName =
    R"({"error":{"code":-32602,"message":"Invalid params: missing tool name"},"id":7,"jsonrpc":"2.0"})"
    "\n";

// Pins the protocol byte by byte: which lines are answered, how ids are echoed and where a parse
// error is placed. The cases share one hub, but each gets a loop of its own.
TEST(McpProtocol, EachLineGetsItsExactReply) {
  testing::TempDir dir("mcp-protocol");
  auto hub = LessonIntelligenceHub::create(dir.path());
  const std::string ping_1 = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  // The 126 arrays sit inside the request object, which makes 127 open containers and is accepted.
  // The case with 128 opening brackets is refused at the last of them, column 128, so the two
  // cases pin the limit from both sides.
  const std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  struct Case {
    std::string input;  // the bytes written to the server, line ends included
    std::string output;
  };
  // Having no id silences a request, even one for an unknown method, while an id of null counts as
  // present and is answered. Numeric ids keep integer form up to 18446744073709551615; one more
  // turns into a double, and 1e2 comes back as 100.0. Error columns count from 1: the first ping
  // of a doubled line is 24 bytes long, so the stray second object is reported at column 25, and
  // in "[1 2]" the missing comma is noticed at the 2, column 4. Input that stops early reports its
  // last byte, so "[1,2" gives column 4.
  const std::vector<Case> cases = {
      {"{\"id\":1,\"method\":\"ping\"}\r\n", ping_1},
      {"\r\n \t \n\n", ""},
      {"\xC2\xA0{\"id\":1,\"method\":\"ping\"}\xE3\x80\x80\n", ping_1},
      {"{\"id\":null,\"method\":\"ping\"}\n", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"method\":\"ping\"}\n{\"method\":\"no/such\"}\n{\"jsonrpc\":\"2.0\"}\n", ""},
      {"{\"id\":\"a\",\"method\":\"ping\",\"params\":[1]}\n",
       "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":18446744073709551615,\"method\":\"ping\"}\n",
       "{\"id\":18446744073709551615,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":-9223372036854775808,\"method\":\"ping\"}\n",
       "{\"id\":-9223372036854775808,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":1e2,\"method\":\"ping\"}\n", "{\"id\":100.0,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":3,\"method\":\"notifications/initialized\"}\n", ""},
      {"{\"id\":3,\"method\":\"notifications/cancelled\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: notifications/cancelled"},"id":3,"jsonrpc":"2.0"})"
       "\n"},
      {"{\"id\":4}\n{\"id\":5,\"method\":7}\n",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":4,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":5,"jsonrpc":"2.0"})"
       "\n"},
      {"{\"id\":6,\"method\":\"Ping\"}\n",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":6,"jsonrpc":"2.0"})"
       "\n"},
      {"{\"id\":7,\"method\":\"tools/call\"}\n{\"id\":7,\"method\":\"tools/call\",\"params\":[]}\n"
       "{\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":3}}\n",
       std::string(kMissingToolName) + std::string(kMissingToolName) +
           std::string(kMissingToolName)},
      {"{\"id\":8,\"method\":\"tools/call\",\"params\":{\"name\":\"sorvik_lesson_Start\"}}\n",
       R"({"error":{"code":-32602,"message":"Unknown tool: sorvik_lesson_Start"},"id":8,"jsonrpc":"2.0"})"
       "\n"},
      {"{\"id\":9,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2099-01-01\"}}\n",
       R"({"id":9,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kavrano-sorvik-intelligence-mcp","version":"2.29.0-r81"}}})"
       "\n"},
      {"[{\"id\":1,\"method\":\"ping\"}]\n42\n\"x\"\nnull\n", ""},
      {"{\"id\":1,\"method\":\"ping\"}{\"id\":2,\"method\":\"ping\"}\n",
       parse_error("trailing characters at line 1 column 25")},
      {"{\"id\":1,\"id\":2,\"method\":\"ping\"}\n",
       parse_error("duplicate field `id` at line 1 column 12")},
      {"{\"id\":-0,\"method\":\"ping\"}\n", "{\"id\":-0.0,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":18446744073709551616,\"method\":\"ping\"}\n",
       "{\"id\":1.8446744073709552e+19,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":\"\\u00e9\\ud83d\\ude00\\n\",\"method\":\"ping\"}\n",
       "{\"id\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":1,\"method\":\"\xFF\"}\n", parse_error("stream did not contain valid UTF-8")},
      {"[1,2\n", parse_error("EOF while parsing a list at line 1 column 4")},
      {"{\"a\":1\n", parse_error("EOF while parsing an object at line 1 column 6")},
      {"{\"a\n", parse_error("EOF while parsing a string at line 1 column 3")},
      {"{\"a\":\n", parse_error("EOF while parsing a value at line 1 column 5")},
      {"{\"a\" 1}\n", parse_error("expected `:` at line 1 column 6")},
      {"[1 2]\n", parse_error("expected `,` or `]` at line 1 column 4")},
      {"{\"a\":1 \"b\":2}\n", parse_error("expected `,` or `}` at line 1 column 8")},
      {"{\"id\":tru}\n", parse_error("expected ident at line 1 column 10")},
      {"{\"id\":@}\n", parse_error("expected value at line 1 column 7")},
      {"\"\\q\"\n", parse_error("invalid escape at line 1 column 3")},
      {"\"\\u12G4\"\n", parse_error("invalid escape at line 1 column 7")},
      {"[01]\n", parse_error("invalid number at line 1 column 3")},
      {"-x\n", parse_error("invalid number at line 1 column 2")},
      {"[1.]\n", parse_error("invalid number at line 1 column 4")},
      {"[1e999]\n", parse_error("number out of range at line 1 column 6")},
      {"\"a\tb\"\n",
       parse_error("control character (\\\\u0000-\\\\u001F) found while parsing a string at line "
                   "1 column 3")},
      {"{1:2}\n", parse_error("key must be a string at line 1 column 2")},
      {"\"\\uDC00\"\n", parse_error("lone leading surrogate in hex escape at line 1 column 7")},
      {"\"\\uD800\\u0041\"\n",
       parse_error("lone leading surrogate in hex escape at line 1 column 13")},
      {"\"\\uD800\"\n", parse_error("unexpected end of hex escape at line 1 column 8")},
      {"[1,]\n", parse_error("trailing comma at line 1 column 4")},
      {"{\"a\":1,}\n", parse_error("trailing comma at line 1 column 8")},
      {std::string(128, '[') + "\n", parse_error("recursion limit exceeded at line 1 column 128")},
      {"{\"id\":2,\"method\":\"ping\",\"p\":" + deep_ok + "}\n",
       "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
  };
  // The input is printed on failure because it is what identifies a case; the table has no names.
  for (const auto& c : cases) EXPECT_EQ(session_output(*hub, c.input), c.output) << c.input;
}

// strtod on the same text is the reference, and the comparison is exact, so a result that is off
// by one unit in the last place fails.
TEST(McpProtocol, NumbersReadAsTheNearestDouble) {
  // The values sit where a simple digit-by-digit conversion goes wrong: around the largest and
  // smallest doubles, below the smallest (1e-400 becomes zero) and on ties. 9007199254740993.0
  // lies halfway between two doubles and must round to the even one, 9007199254740992. The last
  // value is too large for 64 bits and has to become a double although it has no point or
  // exponent.
  for (std::string text : {"0.1", "-0.35", "1e22", "1e23", "123456789.123456789", "4.9e-324",
                           "1.7976931348623157e308", "2.2250738585072014e-308", "1e-400",
                           "0.30000000000000004", "9007199254740993.0", "123456789012345678901"}) {
    auto value = mcp_stdio::parse_json_line(text);
    ASSERT_TRUE(value) << text << ": " << value.error();
    // Checked before the value is read, since get<double> would also convert an integer and hide a
    // wrong number type.
    ASSERT_TRUE(value->is_number_float()) << text;
    EXPECT_EQ(value->get<double>(), std::strtod(text.c_str(), nullptr)) << text;
  }
  // Integers must not pass through a double on the way: 9007199254740993 is 2^53 + 1, which would
  // come back as 9007199254740992.
  auto exact = mcp_stdio::parse_json_line("[9007199254740993,-9223372036854775807]");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)[0].get<std::uint64_t>(), 9007199254740993u);
  EXPECT_EQ((*exact)[1].get<std::int64_t>(), -9223372036854775807);
}

// The call is the first line of its session, so a server that insisted on initialize first would
// answer with an error and no result.
TEST(McpProtocol, ToolsAreServedBeforeAnyInitialize) {
  testing::TempDir dir("mcp-no-handshake");
  auto hub = LessonIntelligenceHub::create(dir.path());
  std::string out = session_output(
      *hub,
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"sorvik_activity_summary\"}}\n");
  auto reply = parse_json_strict(out);
  ASSERT_TRUE(reply) << out;
  EXPECT_EQ((*reply)["result"]["isError"], false);
  EXPECT_EQ((*reply)["result"]["content"][0]["type"], "text");
  // The result holds isError and content and nothing else, so a member added to tool results has
  // to be allowed for here.
  EXPECT_EQ(reply->at("result").size(), 2u);
}

// Pins the tool list that clients read: the order of the tools, the properties of each and the key
// order of the text itself. Adding a tool or a property means changing the tables and totals below
// together.
TEST(McpCatalogue, EightToolsWithSortedKeysAndTheirSchemas) {
  const std::string text = dump_json(mcp_stdio::mcp_tool_definitions());
  // A second call must give the same text, so building the catalogue may not depend on earlier
  // calls.
  EXPECT_EQ(text, dump_json(mcp_stdio::mcp_tool_definitions()));
  auto parsed = parse_json_strict(text);
  ASSERT_TRUE(parsed);
  const Json& tools = *parsed;
  const std::vector<std::string> names = {
      "sorvik_lesson_start",     "sorvik_analyze_presence_frame", "sorvik_viseme_align",
      "sorvik_activity_summary", "sorvik_lesson_report",          "sorvik_lesson_purge",
      "sorvik_manager_overview", "sorvik_post_class_analyze"};
  // These three tables are parallel: entry i describes the tool at position i of the catalogue.
  // The second tool, sorvik_analyze_presence_frame, has 22 properties, for example.
  const std::vector<std::size_t> property_counts = {15, 22, 5, 2, 1, 1, 2, 8};
  // A nullptr entry means that the schema has no "required" key at all; an empty array there would
  // fail.
  const std::vector<Json> required = {Json::array({"lessonId"}),
                                      nullptr,
                                      Json::array({"targetPhrase"}),
                                      nullptr,
                                      Json::array({"lessonId"}),
                                      Json::array({"lessonId"}),
                                      nullptr,
                                      nullptr};
  // Fatal on a mismatch, because the loop below indexes the three tables by the position of the
  // tool.
  ASSERT_EQ(tools.size(), names.size());
  std::size_t enums = 0, items = 0;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& tool = tools[i];
    EXPECT_EQ(tool["name"], names[i]);
    EXPECT_EQ(tool.size(), 3u) << names[i];
    EXPECT_TRUE(tool["description"].is_string());
    const Json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    // Presence is compared first, so a tool that gains or loses the key is reported by name before
    // its value is looked at.
    EXPECT_EQ(schema.contains("required"), !required[i].is_null()) << names[i];
    if (!required[i].is_null()) {
      EXPECT_EQ(schema["required"], required[i]) << names[i];
    }
    EXPECT_EQ(schema["properties"].size(), property_counts[i]) << names[i];
    for (const auto& [key, property] : schema["properties"].items()) {
      EXPECT_TRUE(property["type"].is_string()) << key;
      EXPECT_TRUE(property["description"].is_string()) << key;
      for (const auto& [field, value] : property.items())
        EXPECT_TRUE(field == "type" || field == "description" || field == "enum" ||
                    field == "items")
            << key << "." << field;
      // contains gives a bool, which adds 0 or 1, so both totals run over the properties of all
      // tools together.
      enums += property.contains("enum");
      items += property.contains("items");
    }
  }
  EXPECT_EQ(enums, 3u);
  EXPECT_EQ(items, 7u);
  // The wire text itself is sorted at every level.
  EXPECT_TRUE(text.starts_with(R"([{"description":"Start a 100% on-device lesson intelligence)"))
      << text.substr(0, 80);
  // Read from the raw text, since lookups in a parsed tree cannot show order. It proves that
  // inputSchema directly follows description in a tool, and that properties comes first inside the
  // schema.
  EXPECT_NE(text.find(R"(","inputSchema":{"properties":{"acousticScore":{"description":)"),
            std::string::npos);
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["observedVisemes"]["description"],
            R"(Optional list of viseme codes (e.g. ["V1", "V6", "V1", "V6"]).)");
  EXPECT_TRUE(tools[7]["description"].get<std::string>().starts_with(
      "Run <5 ms local post-class Whisper + Viseme (V0..V8) fusion at $0 cloud GPU cost: "));
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["interactionEvent"]["enum"],
            Json::array({"block_enter", "retry", "hint_requested", "answer_submitted",
                         "teacher_called_hand"}));
}

// The key lessonId is looked up before lesson_id, and the first one present decides the outcome,
// whether or not its value is usable.
TEST(McpLessonIdArgument, TakesTheFirstPresentSpellingTrimmed) {
  // An empty, blank or numeric lessonId gives no id even when a good lesson_id stands beside it.
  // Trimming covers the no-break space as well as ASCII blanks. Arguments that are not an object
  // give no id, even if they are an array or a string holding one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"lessonId":" \u00a0l-1\t"})", "l-1"},
      {R"({"lessonId":"","lesson_id":"l-2"})", std::nullopt},
      {R"({"lessonId":"  ","lesson_id":"l-2"})", std::nullopt},
      {R"({"lesson_id":"l-3"})", "l-3"},
      {R"({"lessonId":7,"lesson_id":"l-4"})", std::nullopt},
      {R"(["l-5"])", std::nullopt},
      {R"("l-6")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [arguments, expected] : cases)
    EXPECT_EQ(mcp_stdio::extract_lesson_id_arg(Json::parse(arguments)), expected) << arguments;
}

// The same answer in two forms: text keeps the key order and exact bytes as sent, while payload is
// that text parsed, for looking members up by name.
struct ToolReply {
  bool is_error = false;
  std::string text;
  Json payload;
};

// Goes straight to the dispatcher with request id 1, past the line reader and the loop. It suits
// known tools only: an unknown name is answered with an error member instead of a result, which
// leaves no flag or text to read here.
ToolReply call_tool(LessonIntelligenceHub& hub, const std::string& name, const std::string& args) {
  Json arguments = Json::parse(args);
  Json reply = mcp_stdio::dispatch_tool_call(hub, 1, name, arguments);
  ToolReply out;
  EXPECT_EQ(reply["result"]["content"].size(), 1u) << dump_json(reply);
  out.is_error = reply["result"]["isError"].get<bool>();
  out.text = reply["result"]["content"][0]["text"].get<std::string>();
  // Parsing throws if the text is not JSON, which fails the calling test, so failed calls too must
  // answer with a JSON payload.
  out.payload = Json::parse(out.text);
  return out;
}

// Two ways of reading arguments meet here. Tools with a request record refuse both spellings of a
// field as a duplicate and can take the fields by position as an array. Report and purge use the
// lesson id rule instead, so lessonId "k-1" beside lesson_id "zz" simply means k-1, and an array
// counts as a missing id.
TEST(McpTools, DispatchReadsArgumentsAndFlagsFailures) {
  testing::TempDir dir("mcp-tools");
  auto hub = LessonIntelligenceHub::create(dir.path());
  struct Case {
    std::string tool;
    std::string arguments;
    bool is_error;
    std::string expect;  // members the payload must hold with these values
  };
  // Purge reports a malformed id under its general PURGE_FAILED code with this text as the error,
  // whereas start and report answer INVALID_LESSON_ID.
  const std::string bad_id = "lessonId must be 1..=64 ASCII characters matching [A-Za-z0-9_-].";
  // The order of the rows matters, because they run on one hub: lesson k-1 is started midway, the
  // viseme and report rows need it active, and the last purge row removes it. Kids-safe mode goes
  // off only for a real false together with consent. The text "false" leaves it on, and so does a
  // null kidsSafeMode beside kids_safe_mode false. An adultAnalyticsConsent of false outweighs an
  // adultCorpusConsent of true, since the first consent present decides.
  const std::vector<Case> cases = {
      // The effective kids-safe flag, as the summary echoes it.
      {"sorvik_activity_summary", "{}", false, R"({"kidsSafeMode":true})"},
      {"sorvik_activity_summary", R"({"kidsSafeMode":"false","adultAnalyticsConsent":true})", false,
       R"({"kidsSafeMode":true})"},
      {"sorvik_activity_summary", R"({"kidsSafeMode":false})", false, R"({"kidsSafeMode":true})"},
      {"sorvik_activity_summary",
       R"({"kidsSafeMode":false,"adultAnalyticsConsent":false,"adultCorpusConsent":true})", false,
       R"({"kidsSafeMode":true})"},
      {"sorvik_activity_summary",
       R"({"kidsSafeMode":null,"kids_safe_mode":false,"adultAnalyticsConsent":true})", false,
       R"({"kidsSafeMode":true})"},
      {"sorvik_activity_summary", R"({"kids_safe_mode":false,"adult_corpus_consent":true})", false,
       R"({"kidsSafeMode":false})"},
      {"sorvik_activity_summary", R"([false,true])", false, R"({"kidsSafeMode":true})"},
      // Lesson start: the record reader and the hub's refusals.
      {"sorvik_lesson_start", "{}", true,
       R"({"code":"INVALID_ARGUMENTS","error":"Invalid arguments for sorvik_lesson_start: missing field `lessonId`","ok":false})"},
      {"sorvik_lesson_start", R"({"lessonId":"a","lesson_id":"a","ephemeralConsent":true})", true,
       R"({"error":"Invalid arguments for sorvik_lesson_start: duplicate field `lessonId`"})"},
      {"sorvik_lesson_start", R"("l-1")", true,
       R"({"error":"Invalid arguments for sorvik_lesson_start: invalid type: string, expected struct LessonStartRequest"})"},
      {"sorvik_lesson_start", R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])", true,
       R"({"error":"Invalid arguments for sorvik_lesson_start: invalid length 15, expected struct LessonStartRequest with 14 elements"})"},
      {"sorvik_lesson_start",
       R"({"lessonId":"p-1","persistSegments":true,"adultAnalyticsConsent":true})", true,
       R"({"code":"KIDS_SAFE_MODE_BLOCKS_PERSISTENCE","ok":false,"status":403})"},
      {"sorvik_lesson_start", R"({"lessonId":"bad id","ephemeralConsent":true})", true,
       R"({"code":"INVALID_LESSON_ID","status":400})"},
      {"sorvik_lesson_start",
       R"({"lesson_id":"k-1","ephemeralConsent":true,"kids_safe_mode":false,"adult_corpus_consent":true})",
       false, R"({"lessonId":"k-1","kidsSafeMode":false})"},
      {"sorvik_lesson_start",
       R"(["pos-1","kavrano-sorvik","vi",null,null,null,null,null,null,false,false,true,false,[]])",
       false, R"({"lessonId":"pos-1","language":"vi","kidsSafeMode":true})"},
      // Frames.
      {"sorvik_analyze_presence_frame", R"({"lessonId":"nope"})", true,
       R"({"code":"LESSON_NOT_FOUND","status":404})"},
      {"sorvik_analyze_presence_frame", R"({"dtMs":5,"dt_ms":5})", true,
       R"({"error":"Invalid arguments for sorvik_analyze_presence_frame: duplicate field `dtMs`"})"},
      // Viseme alignment.
      {"sorvik_viseme_align", "{}", true,
       R"({"code":"INVALID_ARGUMENTS","error":"Invalid arguments for sorvik_viseme_align: missing field `targetPhrase`"})"},
      {"sorvik_viseme_align", R"({"text":"hello"})", false, R"({"observedSource":"empty"})"},
      {"sorvik_viseme_align", R"({"targetPhrase":" \u3000 "})", true,
       R"({"code":"INVALID_TARGET_PHRASE","error":"targetPhrase must be non-empty.","ok":false})"},
      {"sorvik_viseme_align", R"({"targetPhrase":"hi","language":null})", true,
       R"({"code":"INVALID_ARGUMENTS"})"},
      {"sorvik_viseme_align", R"(["vi","xin chào"])", false, R"({"observedSource":"empty"})"},
      {"sorvik_viseme_align", R"({"targetPhrase":"moon","acousticScore":1,"lessonId":"k-1"})",
       false, R"({"observedSource":"lesson_session"})"},
      // Report and purge take the lesson id by the argument rule.
      {"sorvik_lesson_report", "{}", true,
       R"({"code":"MISSING_LESSON_ID","error":"lessonId is required for sorvik_lesson_report.","ok":false})"},
      {"sorvik_lesson_report", R"(["k-1"])", true, R"({"code":"MISSING_LESSON_ID"})"},
      {"sorvik_lesson_report", R"({"lessonId":"bad id"})", true,
       R"({"code":"INVALID_LESSON_ID","ok":false})"},
      {"sorvik_lesson_report", R"({"lessonId":"k-1","lesson_id":"zz"})", false,
       R"({"lessonId":"k-1","ok":true,"hasActiveSession":true})"},
      {"sorvik_lesson_purge", "{}", true,
       R"({"code":"MISSING_LESSON_ID","error":"lessonId is required for sorvik_lesson_purge.","ok":false})"},
      {"sorvik_lesson_purge", R"({"lessonId":"bad id"})", true,
       R"({"code":"PURGE_FAILED","error":")" + bad_id + R"(","ok":false})"},
      {"sorvik_lesson_purge", R"({"lessonId":" k-1 "})", false,
       R"({"lessonId":"k-1","ok":true,"removedActiveSession":true,"removedSegments":0})"},
      // Manager filters: the first present key decides, text only.
      {"sorvik_manager_overview", "{}", false, R"({"filters":{"course":null,"org":null}})"},
      {"sorvik_manager_overview", R"({"filterOrg":5,"orgId":"pryx","course":"c-1"})", false,
       R"({"filters":{"course":"c-1","org":null}})"},
      // Post-class analysis.
      {"sorvik_post_class_analyze", "{}", false, R"({"ok":true})"},
      {"sorvik_post_class_analyze",
       R"({"contributeToSelfLearning":true,"adultCorpusConsent":true})", true,
       R"({"code":"KIDS_SAFE_MODE_BLOCKS_PERSISTENCE","status":403})"},
      {"sorvik_post_class_analyze", R"({"lessonId":"a","lesson_id":"a"})", true,
       R"({"error":"Invalid arguments for sorvik_post_class_analyze: duplicate field `lessonId`"})"},
  };
  for (const auto& c : cases) {
    const std::string label = c.tool + " " + c.arguments;
    ToolReply reply = call_tool(*hub, c.tool, c.arguments);
    EXPECT_EQ(reply.is_error, c.is_error) << label << " -> " << reply.text;
    // Only the listed members are compared, so a payload may hold more. A listed object such as
    // filters is compared whole, though, and an extra key inside it would fail.
    const Json expected = Json::parse(c.expect);
    for (const auto& [key, value] : expected.items())
      EXPECT_EQ(reply.payload[key], value) << label << " -> " << reply.text;
  }
}

// Works on the raw text, because payload lookups would pass whatever the order of the keys.
TEST(McpTools, ErrorPayloadsAreWrittenInKeyOrder) {
  testing::TempDir dir("mcp-error-order");
  auto hub = LessonIntelligenceHub::create(dir.path());
  ToolReply refused =
      call_tool(*hub, "sorvik_lesson_start",
                R"({"lessonId":"p-1","persistSegments":true,"adultAnalyticsConsent":true})");
  // The start and the end are matched separately, which fixes the order code, error, ok, status
  // and leaves the wording of the message open.
  EXPECT_TRUE(refused.text.starts_with(R"({"code":"KIDS_SAFE_MODE_BLOCKS_PERSISTENCE","error":")"))
      << refused.text;
  EXPECT_TRUE(refused.text.ends_with(R"(","ok":false,"status":403})")) << refused.text;
  Json no_arguments = Json::object();
  // Tool names are case-sensitive. An unknown one is a protocol error with code -32602, not a tool
  // result flagged isError, and it echoes the string id unchanged.
  Json unknown = mcp_stdio::dispatch_tool_call(*hub, "u", "SORVIK_LESSON_START", no_arguments);
  EXPECT_EQ(
      dump_json(unknown),
      R"({"error":{"code":-32602,"message":"Unknown tool: SORVIK_LESSON_START"},"id":"u","jsonrpc":"2.0"})");
}

// A newer frame overtaking this one is not a fault of the request, so it has its own lower-case
// code and status 409, and the session must stay as it was.
TEST(McpTools, APresenceFrameWithNoAnswerIsToldAsTheRouteTellsIt) {
  testing::TempDir dir("mcp-superseded");
  auto hub = LessonIntelligenceHub::create(dir.path());
  const std::string message = "Presence frame superseded by a newer frame of its stream.";
  // The replacement tracker ignores the image and fails each time. It holds message by reference,
  // so it may be called only while this test body is running.
  hub->set_presence_tracker_for_test(
      [&](std::span<const std::uint8_t>,
          const std::optional<std::string>&) -> Result<sorvik_apple_vision::FastPresenceResult> {
        return fail_superseded(message);
      });
  // The lesson has to be active first; a frame for an unknown lesson is answered with
  // LESSON_NOT_FOUND and would never show the tracker's failure.
  ASSERT_FALSE(
      call_tool(*hub, "sorvik_lesson_start", R"({"lessonId":"m-1","ephemeralConsent":true})")
          .is_error);
  ToolReply reply = call_tool(*hub, "sorvik_analyze_presence_frame",
                              R"({"lessonId":"m-1","imageBase64":"aGVsbG8="})");
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.text,
            R"({"code":"frame_superseded","error":")" + message + R"(","ok":false,"status":409})");
  // The refused frame must not be counted in the lesson's totals.
  EXPECT_EQ(hub->session_copy("m-1")->accumulator.frame_count, 0u);
}

// A purge that cannot take the file lock has to say so, not report success with nothing removed.
TEST(McpTools, PurgeThatCannotLockTheJournalFails) {
  testing::TempDir dir("mcp-purge-fault");
  auto hub = LessonIntelligenceHub::create(dir.path());
  // Puts a journal on disk, so the purge has a file that it would have to lock.
  testing::write_test_file(hub->segments_path(), "{}\n");
  fs::create_directories(hub->file_lock().path());  // a folder where the lock file goes
  ToolReply reply = call_tool(*hub, "sorvik_lesson_purge", R"({"lessonId":"k-1"})");
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.payload["code"], "PURGE_FAILED") << reply.text;
  // The code is the same as for a malformed id, but k-1 is well formed, so the cause here is the
  // lock. The wording of the error is left open.
  EXPECT_FALSE(reply.payload["error"].get<std::string>().empty());
}

// The engine in MCP mode as an agent runs it: one request line, one reply line.
class McpChild {
 public:
  // A failed spawn is recorded with ADD_FAILURE and returned as an empty optional, because the
  // fatal gtest macros work only in functions returning void. Callers must therefore assert on the
  // result before using it. HOME points at the working folder, which keeps the child away from the
  // home folder of whoever runs the tests.
  static std::optional<McpChild> start(const fs::path& data_dir, const fs::path& working_dir) {
    auto child = ChildProcess::spawn(ChildLaunch{
        .program = SORVIK_ENGINE_BINARY,
        .args = {"--mcp"},
        .env = {{"SORVIK_APP_DATA_DIR", data_dir.string()}, {"HOME", working_dir.string()}},
        .working_dir = working_dir});
    if (!child) {
      ADD_FAILURE() << child.error().chain();
      return std::nullopt;
    }
    return McpChild(std::move(*child));
  }

  pid_t pid() const { return child_.pid(); }

  // One line out, its reply line back (without the line feed).
  std::string exchange(const std::string& line, std::size_t max_reply = 1 << 20,
                       std::chrono::seconds timeout = std::chrono::seconds(120)) {
    // One deadline covers both the write and the read, so a slow write leaves less time for the
    // reply. The line must bring its own line feed, and it must be a request that gets a reply:
    // after a notification the read would wait until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto written = child_.write_all(
        {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, deadline);
    EXPECT_EQ(written.outcome, WriteOutcome::written);
    // A reply longer than max_reply does not count as a line and fails the check below. The
    // default of 1 MiB is too small for the wide post-class call, which passes its own limit.
    LineRead reply = child_.read_line(deadline, max_reply);
    EXPECT_EQ(reply.outcome, LineOutcome::line);
    return reply.line;
  }

  // Returns a null value when the reply does not parse, after recording the failure.
  Json request(const Json& message) {
    const std::string line = exchange(dump_json(message) + "\n");
    auto parsed = parse_json_strict(line);
    EXPECT_TRUE(parsed) << line;
    return parsed ? *parsed : Json();
  }

  // The tool's payload; a tool that fails fails the test.
  Json tool(const std::string& name, Json arguments) {
    // Ids count up from 1 for each child, so calls on one child carry different ids.
    Json reply = request({{"id", ++id_},
                          {"jsonrpc", "2.0"},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", std::move(arguments)}}}});
    EXPECT_EQ(reply["result"]["isError"], false) << dump_json(reply);
    return Json::parse(reply["result"]["content"][0]["text"].get<std::string>());
  }

  // Closing standard input is what ends the server's loop, so it has to come before the wait. The
  // result is optional, and an empty one does not equal 0, so callers that compare with 0 also
  // catch a child that never exited.
  std::optional<int> finish() {
    child_.close_stdin();
    return child_.wait_for_exit(std::chrono::steady_clock::now() + std::chrono::seconds(120));
  }

 private:
  // Private, so that a McpChild exists only around a process that start managed to spawn.
  explicit McpChild(ChildProcess child) : child_(std::move(child)) {}
  ChildProcess child_;
  int id_ = 0;
};

// The desk server appends segments of one lesson while the MCP server purges
// another over the same data folder: every appended row survives the purges.
TEST(McpBesideDeskServer, PurgesLoseNoRowAppendedMeanwhile) {
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();
  // Called from the main thread during set-up and from the desk thread afterwards; it shares only
  // the port number, which does not change. A request that gets no reply yields status 0, which
  // matches no expected status.
  auto post = [&](const std::string& target, const Json& body) {
    auto reply =
        testing::http_post_json(port, target, dump_json(body), {}, std::chrono::seconds(120));
    EXPECT_TRUE(reply) << reply.error().chain();
    return reply ? std::pair(reply->status, Json::parse(reply->body)) : std::pair(0, Json());
  };
  // Has to come first: while kids-safe mode is on, a lesson that asks to persist its segments is
  // refused with 403.
  ASSERT_EQ(post("/api/sorvik/privacy-policy", {{"kidsSafeMode", false}}).first, 200);
  ASSERT_EQ(
      post("/api/sorvik/intelligence/lesson/start",
           {{"lessonId", "desk-b"}, {"persistSegments", true}, {"adultAnalyticsConsent", true}})
          .first,
      200);
  // The child gets the engine's own data folder, so two separate processes write to one journal
  // and a lock inside one process would not be enough.
  auto mcp = McpChild::start((*engine)->data_dir(), (*engine)->workspace_root());
  ASSERT_TRUE(mcp);

  // The face is given directly in the request, so the frames need no image and no detector.
  const Json face = {{"bbox", {{"x", 0.3}, {"y", 0.2}, {"w", 0.4}, {"h", 0.5}}},
                     {"confidence", 0.9}};
  // Each side goes on until the other has done its share, so the purges
  // overlap the appends however the two processes are scheduled.
  constexpr int kDeskRows = 60;
  constexpr int kPurges = 3;
  constexpr int kMostDeskRows = 50'000;  // a bound for a broken purge only
  // The counters connect the two threads. The desk thread alone writes desk_posted, desk_persisted
  // and desk_done, and the main thread alone writes purges.
  std::atomic<int> desk_posted = 0;
  std::atomic<int> desk_persisted = 0;
  std::atomic<int> purges = 0;
  std::atomic<bool> desk_done = false;
  std::thread desk([&] {
    // Goes on until both shares are done. With 60 rows posted and two purges finished it keeps
    // posting until the third purge, so a fast desk cannot finish before any purge has run.
    while ((desk_posted < kDeskRows || purges < kPurges) && desk_posted < kMostDeskRows) {
      ++desk_posted;
      auto [status, reply] =
          post("/api/sorvik/intelligence/frame",
               {{"lessonId", "desk-b"}, {"faces", {face}}, {"dtMs", 100}, {"flushSegment", true}});
      if (status == 200 && reply["persistedSegment"].is_object()) ++desk_persisted;
    }
    // Set after the last post, so the main loop ends only when no more desk rows are coming.
    desk_done = true;
  });
  const Json consent = {{"kidsSafeMode", false}, {"adultAnalyticsConsent", true}};
  // Each round starts the lesson, writes one row and purges it. The purge also ends the active
  // session, hence the new start every time. The flag is tested only between rounds, so the last
  // round still purges its own row and none is left behind.
  while (!desk_done) {
    Json start = consent;
    start.update({{"lessonId", "mcp-a"}, {"persistSegments", true}});
    mcp->tool("sorvik_lesson_start", start);
    Json frame = consent;
    frame.update({{"lessonId", "mcp-a"}, {"faces", {face}}, {"dtMs", 100}, {"flushSegment", true}});
    EXPECT_TRUE(mcp->tool("sorvik_analyze_presence_frame", frame)["persistedSegment"].is_object());
    // Exactly one row per purge: 0 would mean the row was lost or not found, and more would mean
    // that earlier rows were left or other lessons' rows were counted.
    EXPECT_EQ(mcp->tool("sorvik_lesson_purge", {{"lessonId", "mcp-a"}})["removedSegments"], 1);
    ++purges;
  }
  // The thread is joined and the child ended before the journal is read, so the file no longer
  // changes while the rows are counted.
  desk.join();
  EXPECT_EQ(mcp->finish(), 0);
  EXPECT_GE(desk_posted, kDeskRows);
  // Each post must have been answered with a persisted segment; otherwise the row count below
  // would be held to too low a number.
  EXPECT_EQ(desk_persisted, desk_posted);
  EXPECT_GE(purges, kPurges);

  std::ifstream journal((*engine)->data_dir() / "lab-sessions" /
                        "lesson-intelligence-segments.jsonl");
  int desk_rows = 0, mcp_rows = 0;
  for (std::string line; std::getline(journal, line);) {
    auto row = parse_json_strict(line);
    // A row torn or mixed by two writers would not parse, so this checks more than the counts do.
    ASSERT_TRUE(row) << line;
    desk_rows += (*row)["lessonId"] == "desk-b";
    mcp_rows += (*row)["lessonId"] == "mcp-a";
  }
  // Equality catches both directions: a row dropped by a purge's rewrite and a row written twice.
  EXPECT_EQ(desk_rows, desk_persisted);
  EXPECT_EQ(mcp_rows, 0);
}

// A file that is missing or over 1 MiB yields a text naming it, so the comparison fails with the
// name visible.
std::string mcp_fixture(const std::string& name) {
  return read_file_bounded(fs::path(SORVIK_FIXTURE_DIR) / "mcp" / name, 1 << 20)
      .value_or("missing fixture " + name);
}

// Each analysis with its run time, the one value that varies, written as 0.
std::string masked_elapsed(std::string text) {
  // The backslash belongs to the key, because the analysis is a JSON string inside the reply and
  // its quotes are escaped there.
  const std::string key = R"(computeElapsedUs\":)";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    // Stepping past the key makes the next search start at the number, so the same key is not
    // found again and the loop ends. Times of 87 and 1234 both become 0, which also evens out
    // their different lengths.
    at += key.size();
    const std::size_t end = text.find_first_not_of("0123456789", at);
    text.replace(at, end - at, "0");
  }
  return text;
}

// Post-class calls answer the bytes recorded before the analysis text went
// into the reply unparsed: results, hub refusals, a string id and arguments
// left out.
TEST(McpTools, PostClassRepliesKeepTheirRecordedBytes) {
  testing::TempDir dir("mcp-post-class");
  auto hub = LessonIntelligenceHub::create(dir.path());
  // Only the fresh output is masked, so the recorded replies must already hold 0 for the run time.
  EXPECT_EQ(masked_elapsed(session_output(*hub, mcp_fixture("post_class_calls.jsonl"))),
            mcp_fixture("post_class_replies.jsonl"));
}

// 1,990 lesson-long segments over 2,000 points: a 159 KB call whose analysis
// is 20 MB of text. Parsed back into a tree on its way out, that text cost
// the engine about 300 MB. Peak memory is the allocator's, so the figure
// holds only without sanitizers.
TEST(McpEngine, WidePostClassCallStaysWithinItsMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  // GTEST_SKIP returns from the test, so nothing below it runs in such a build.
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory and pads every block";
#endif
  testing::TempDir dir("mcp-post-class-memory");
  auto mcp = McpChild::start(dir.path() / "data", dir.path());
  ASSERT_TRUE(mcp);
  // A small call first, so the code the wide one runs is already in memory.
  mcp->tool("sorvik_post_class_analyze",
            {{"kinematicTimeline", {{{"timestampMs", 0}, {"visemeCode", "V1"}}}}});
  // The resident size at rest is the baseline. It is read after the small call and before the peak
  // is reset, so start-up costs are not charged to the wide call.
  const std::uint64_t idle_kib = testing::process_status_kib(mcp->pid(), "VmRSS");
  testing::reset_peak_resident_size(mcp->pid());
  // Built by hand because the tool helper is tied to the default reply limit and timeout; this
  // call needs 64 MiB and 240 seconds. Id 1 went to the small call.
  const Json call = {{"id", 2},
                     {"jsonrpc", "2.0"},
                     {"method", "tools/call"},
                     {"params",
                      {{"name", "sorvik_post_class_analyze"},
                       {"arguments", testing::wide_post_class_arguments()}}}};
  const std::string line =
      mcp->exchange(dump_json(call) + "\n", 64 << 20, std::chrono::seconds(240));
  // Read while the child is still running, as its status is gone once it has exited.
  const std::uint64_t peak_kib = testing::process_status_kib(mcp->pid(), "VmHWM");
  // Without this, a peak of 0 would give a growth of 0 and pass the bound below without measuring
  // anything.
  ASSERT_GT(peak_kib, 0u);
  // The bound is 65,536 KiB, or 64 MiB, of growth over the idle size. Taking the smaller of the
  // two keeps the unsigned subtraction from wrapping if the peak is below idle.
  EXPECT_LE(peak_kib - std::min(peak_kib, idle_kib), std::uint64_t{64} << 10)
      << "peak " << peak_kib << " KiB, idle " << idle_kib << " KiB";
  const Json reply = parse_json_strict(line).value_or(Json());
  // The failure message is cut to 300 characters, since the whole line runs to megabytes.
  ASSERT_EQ(reply["result"]["isError"], false) << line.substr(0, 300);
  const Json analysis =
      parse_json_strict(reply["result"]["content"][0]["text"].get<std::string>()).value();
  // One aligned segment for each segment sent, so the memory was not saved by dropping part of the
  // analysis.
  EXPECT_EQ(analysis["alignedSegments"].size(), 1'990u);
  EXPECT_EQ(mcp->finish(), 0);
}

}  // namespace
}  // namespace sorvik::lab
