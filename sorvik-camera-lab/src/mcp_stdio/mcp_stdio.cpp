#include "mcp_stdio/mcp_stdio.hpp"

#include <array>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "server/busy_reply.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::mcp_stdio {
namespace li = lesson_intelligence;

namespace {

// The value of the first key of the list that the object has, even when its
// type is wrong; later keys are then not consulted.
const Json* first_present(const Json& arguments, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (const Json* value = json_member(arguments, key)) return value;
  return nullptr;
}

bool holds_bool(const Json* value, bool expected) {
  return value != nullptr && value->is_boolean() && value->get<bool>() == expected;
}

// On unless this one call both opts out of kids-safe mode and gives adult
// consent; no setting carries over between calls.
bool effective_kids_safe(const Json& arguments) {
  if (!arguments.is_object()) return true;
  const bool opt_out =
      holds_bool(first_present(arguments, {"kidsSafeMode", "kids_safe_mode"}), false);
  const bool consent =
      holds_bool(first_present(arguments, {"adultAnalyticsConsent", "adult_analytics_consent",
                                           "adultCorpusConsent", "adult_corpus_consent"}),
                 true);
  return !(opt_out && consent);
}

std::optional<std::string> text_filter(const Json& arguments,
                                       std::initializer_list<std::string_view> keys) {
  const Json* value = first_present(arguments, keys);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Json failure_payload(std::string_view code, std::string message) {
  return Json{{"code", code}, {"error", std::move(message)}, {"ok", false}};
}

Json hub_error_payload(const li::LessonHubError& error) {
  // A busy or superseded frame is told as the HTTP route tells it.
  std::optional<NotAVerdictAnswer> answer;
  if (error.not_a_verdict) answer = not_a_verdict_answer(*error.not_a_verdict);
  Json payload = answer ? failure_payload(answer->code, answer->message)
                        : failure_payload(error.code, error.message);
  payload["status"] = answer ? answer->status : int{error.status};
  return payload;
}

struct ToolOutcome {
  Json payload;
  bool is_error = false;
  // The payload as JSON text instead, when the hub writes its reply so.
  std::optional<std::string> payload_text;
};

ToolOutcome from_hub(std::expected<Json, li::LessonHubError> result) {
  if (!result) return {hub_error_payload(result.error()), true};
  return {std::move(*result), false};
}

template <typename Record>
std::expected<Record, ToolOutcome> read_arguments(const Json& arguments, std::string_view tool) {
  auto record = decode_record_at_path<Record>(arguments);
  if (!record)
    return std::unexpected(ToolOutcome{
        failure_payload("INVALID_ARGUMENTS", "Invalid arguments for " + std::string(tool) + ": " +
                                                 record.error().chain()),
        true});
  return std::move(*record);
}

ToolOutcome missing_lesson_id(std::string_view tool) {
  return {
      failure_payload("MISSING_LESSON_ID", "lessonId is required for " + std::string(tool) + "."),
      true};
}

struct ToolCall {
  LessonIntelligenceHub& hub;
  Json& arguments;
  bool kids_safe;
};

ToolOutcome lesson_start(ToolCall call) {
  auto request = read_arguments<li::LessonStartRequest>(call.arguments, "sorvik_lesson_start");
  if (!request) return std::move(request.error());
  return from_hub(call.hub.start_lesson(*request, call.kids_safe));
}

ToolOutcome analyze_presence_frame(ToolCall call) {
  auto request =
      read_arguments<li::PresenceFrameRequest>(call.arguments, "sorvik_analyze_presence_frame");
  if (!request) return std::move(request.error());
  // The frame's image text can be megabytes; the request holds its own copy now.
  call.arguments = nullptr;
  return from_hub(call.hub.ingest_frame(std::move(*request), call.kids_safe));
}

ToolOutcome viseme_align(ToolCall call) {
  auto request = read_arguments<li::VisemeAlignRequest>(call.arguments, "sorvik_viseme_align");
  if (!request) return std::move(request.error());
  // Trimmed only for the test: the hub aligns the phrase as given.
  if (trim_unicode(request->target_phrase).empty())
    return {failure_payload("INVALID_TARGET_PHRASE", "targetPhrase must be non-empty."), true};
  li::VisemeAlignInput input{std::move(request->language), std::move(request->target_phrase),
                             std::move(request->observed_visemes), request->acoustic_score};
  return {call.hub.align_visemes(std::move(request->lesson_id), std::move(input)), false};
}

ToolOutcome activity_summary(ToolCall call) {
  return {call.hub.activity_summary(call.kids_safe), false};
}

ToolOutcome lesson_report(ToolCall call) {
  auto lesson_id = extract_lesson_id_arg(call.arguments);
  if (!lesson_id) return missing_lesson_id("sorvik_lesson_report");
  Json report = call.hub.lesson_report(*lesson_id);
  const Json* ok = json_member(report, "ok");
  const bool succeeded = ok != nullptr && ok->is_boolean() && ok->get<bool>();
  return {std::move(report), !succeeded};
}

ToolOutcome lesson_purge(ToolCall call) {
  auto lesson_id = extract_lesson_id_arg(call.arguments);
  if (!lesson_id) return missing_lesson_id("sorvik_lesson_purge");
  auto purged = call.hub.purge_lesson(*lesson_id);
  if (!purged) return {failure_payload("PURGE_FAILED", std::move(purged.error())), true};
  return {std::move(*purged), false};
}

ToolOutcome manager_overview(ToolCall call) {
  return {call.hub.manager_overview(
              text_filter(call.arguments, {"filterOrg", "filter_org", "org", "orgId"}),
              text_filter(call.arguments, {"filterCourse", "filter_course", "course", "courseId"})),
          false};
}

ToolOutcome post_class_analyze(ToolCall call) {
  auto request =
      read_arguments<li::PostClassAnalyzeRequest>(call.arguments, "sorvik_post_class_analyze");
  if (!request) return std::move(request.error());
  auto reply = call.hub.analyze_post_class(std::move(*request), call.kids_safe);
  if (!reply) return from_hub(std::unexpected(std::move(reply.error())));
  // The text as the hub wrote it, element by element: a tree of a lesson-long
  // analysis would take many times the text's size.
  return {Json(), false, std::move(*reply)};
}

struct Tool {
  std::string_view name;
  ToolOutcome (*run)(ToolCall);
};

// In catalogue order.
constexpr std::array<Tool, 8> kTools = {{
    {"sorvik_lesson_start", lesson_start},
    {"sorvik_analyze_presence_frame", analyze_presence_frame},
    {"sorvik_viseme_align", viseme_align},
    {"sorvik_activity_summary", activity_summary},
    {"sorvik_lesson_report", lesson_report},
    {"sorvik_lesson_purge", lesson_purge},
    {"sorvik_manager_overview", manager_overview},
    {"sorvik_post_class_analyze", post_class_analyze},
}};

}  // namespace

Json jsonrpc_result(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json jsonrpc_error(const Json& id, std::int64_t code, std::string message) {
  return Json{
      {"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json tool_content_result(const Json& id, const Json& payload, bool is_error) {
  std::string text;
  try {
    text = dump_json(payload);
  } catch (const std::exception&) {
    text = R"({"ok":false,"error":"serialization_failed"})";
  }
  return tool_text_result(id, std::move(text), is_error);
}

Json tool_text_result(const Json& id, std::string payload_text, bool is_error) {
  Json item = Json::object();
  item["text"] = std::move(payload_text);
  item["type"] = "text";
  Json content = Json::array();
  content.push_back(std::move(item));
  return jsonrpc_result(id, Json{{"content", std::move(content)}, {"isError", is_error}});
}

std::optional<std::string> extract_lesson_id_arg(const Json& arguments) {
  const Json* value = first_present(arguments, {"lessonId", "lesson_id"});
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json dispatch_tool_call(LessonIntelligenceHub& hub, const Json& id, const std::string& name,
                        Json& arguments) {
  const bool kids_safe = effective_kids_safe(arguments);
  for (const Tool& tool : kTools) {
    if (tool.name != name) continue;
    ToolOutcome outcome;
    try {
      outcome = tool.run(ToolCall{hub, arguments, kids_safe});
    } catch (const std::exception& e) {
      // The session goes on: the agent sees this call fail, nothing more.
      outcome = {failure_payload("TOOL_FAILED", name + " failed: " + e.what()), true};
    } catch (...) {
      outcome = {failure_payload("TOOL_FAILED", name + " failed"), true};
    }
    if (outcome.payload_text)
      return tool_text_result(id, std::move(*outcome.payload_text), outcome.is_error);
    return tool_content_result(id, outcome.payload, outcome.is_error);
  }
  return jsonrpc_error(id, -32602, "Unknown tool: " + name);
}

}  // namespace sorvik::lab::mcp_stdio
