// The catalogue that "tools/list" announces. Keys come out sorted (the JSON
// type sorts them); the properties are declared here grouped by meaning.

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "mcp_stdio/mcp_stdio.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab::mcp_stdio {
namespace {

struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  std::span<const std::string_view> enum_values = {};
  std::string_view items = {};  // the element type of an array
};

Json tool(std::string_view name, std::string_view description,
          std::initializer_list<Property> properties,
          std::initializer_list<std::string_view> required = {}) {
  Json props = Json::object();
  for (const Property& p : properties) {
    Json schema = {{"type", p.type}, {"description", p.description}};
    if (p.enum_values.size() > 0) {
      Json values = Json::array();
      for (std::string_view v : p.enum_values) values.push_back(v);
      schema["enum"] = std::move(values);
    }
    if (!p.items.empty()) schema["items"] = {{"type", p.items}};
    props[std::string(p.name)] = std::move(schema);
  }
  Json input_schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (required.size() > 0) {
    Json names = Json::array();
    for (std::string_view r : required) names.push_back(r);
    input_schema["required"] = std::move(names);
  }
  return Json{
      {"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

constexpr std::array<std::string_view, 2> kRoles = {"learner", "teacher"};
constexpr std::array<std::string_view, 5> kInteractionEvents = {
    "block_enter", "retry", "hint_requested", "answer_submitted", "teacher_called_hand"};

}  // namespace

Json mcp_tool_definitions() {
  Json tools = Json::array();
  tools.push_back(tool(
      "sorvik_lesson_start",
      "Start a 100% on-device lesson intelligence session with explicit consent. Gate #14 "
      "fail-closed default keeps kidsSafeMode=true (RAM-only ephemeral analysis) unless "
      "kidsSafeMode=false AND adultAnalyticsConsent=true are both explicitly supplied.",
      {
          {"lessonId", "string", "Lesson identifier (1..=64 ASCII [A-Za-z0-9_-])."},
          {"platform", "string", "Host platform label (default: kavrano-sorvik)."},
          {"language", "string", "Target language code: en or vi (default: en)."},
          {"orgId", "string",
           "Optional organization identifier (e.g. pryx, morvella, pestavo, kirrup, kavrano)."},
          {"courseId", "string", "Optional course identifier (e.g. pryx-olvenda)."},
          {"blockId", "string", "Optional curriculum block identifier (default: block-01)."},
          {"activityType", "string",
           "Optional activity type (e.g. speaking_drill, shadowing, writing, quiz)."},
          {"actorRole", "string", "Participant role for talk/practice balance (default: learner).",
           kRoles},
          {"plannedDurationMs", "integer",
           "Optional planned duration in milliseconds for block overrun tracking."},
          {"kidsSafeMode", "boolean",
           "Defaults to true. Must be explicitly false alongside adultAnalyticsConsent=true to "
           "allow Zero-PII disk persistence."},
          {"adultAnalyticsConsent", "boolean",
           "Explicit adult consent for Zero-PII aggregate segment analytics."},
          {"persistSegments", "boolean",
           "Persist Zero-PII 10s aggregate segments to 0600 JSONL (requires kidsSafeMode=false "
           "and adultAnalyticsConsent=true)."},
          {"ephemeralConsent", "boolean",
           "Explicit RAM-only live analysis consent (zero disk writes)."},
          {"muted", "boolean", "Initial learner microphone mute state."},
          {"targetPhrases",
           "array",
           "Optional target practice phrases for EN/VI viseme coaching.",
           {},
           "string"},
      },
      {"lessonId"}));
  tools.push_back(tool(
      "sorvik_analyze_presence_frame",
      "Analyze one camera frame (via Apple Vision ANE imageBase64 or pre-extracted "
      "RawFaceLandmarks/RawHandPose) for scale-invariant lip visemes, eye/PERCLOS activity, "
      "attention zone, non-clinical confusion/engagement proxies, and hand/pen cadence.",
      {
          {"lessonId", "string", "Optional active lesson identifier."},
          {"orgId", "string", "Optional organization identifier override."},
          {"courseId", "string", "Optional course identifier override."},
          {"blockId", "string",
           "Optional curriculum block identifier; changing blockId auto-flushes the outgoing "
           "block rollup."},
          {"activityType", "string", "Optional activity type for the active block."},
          {"actorRole", "string", "Optional participant role override.", kRoles},
          {"plannedDurationMs", "integer", "Optional planned block duration in milliseconds."},
          {"interactionEvent", "string",
           "Optional lesson interaction event for retry, hint, submission, or teacher hand-raise "
           "response latency tracking.",
           kInteractionEvents},
          {"retryCountDelta", "integer", "Optional retry count increment for the active block."},
          {"imageBase64", "string",
           "Optional JPEG/PNG frame encoded in base64 (with or without data URL prefix) for local "
           "Apple Vision ANE extraction."},
          {"faces", "array", "Optional pre-extracted RawFaceLandmarks array.", {}, "object"},
          {"hands", "array", "Optional pre-extracted RawHandPose array.", {}, "object"},
          {"imageWidth", "integer", "Frame width in pixels (default: 1280)."},
          {"imageHeight", "integer", "Frame height in pixels (default: 720)."},
          {"dtMs", "number", "Elapsed milliseconds since previous frame (default: 33.333)."},
          {"muted", "boolean", "Optional mute-state update for silent-mouthing detection."},
          {"acousticScore", "number",
           "Optional [0..1] acoustic pronunciation score for multimodal viseme fusion."},
          {"targetPhrase", "string",
           "Optional target EN/VI phrase to align against recent visemes."},
          {"language", "string", "Optional language override (en or vi)."},
          {"flushSegment", "boolean",
           "Force flushing the accumulated Zero-PII segment if persistence is permitted."},
          {"kidsSafeMode", "boolean",
           "Defaults to true; requires explicit false alongside adultAnalyticsConsent=true for "
           "adult persistence."},
          {"adultAnalyticsConsent", "boolean",
           "Explicit adult consent confirmation for segment persistence."},
      }));
  tools.push_back(tool(
      "sorvik_viseme_align",
      "Align an observed 9-class viseme sequence (V0..V8) or an active lesson's recent visemes "
      "against a target English or Vietnamese phrase using DTW forced alignment with EN/VI "
      "coaching hints.",
      {
          {"targetPhrase", "string", "Target English or Vietnamese phrase to align against."},
          {"language", "string", "Target language: en or vi (default: en)."},
          {"observedVisemes",
           "array",
           R"(Optional list of viseme codes (e.g. ["V1", "V6", "V1", "V6"]).)",
           {},
           "string"},
          {"acousticScore", "number", "Optional [0..1] acoustic score for multimodal fusion."},
          {"lessonId", "string",
           "Optional active lessonId to pull recent visemes from when observedVisemes is omitted."},
      },
      {"targetPhrase"}));
  tools.push_back(tool(
      "sorvik_activity_summary",
      "Return the current live presence snapshot (viseme code, possible sounds, attention zone, "
      "confusion friction, engagement proxy, silent mouthing, hand state), active session count, "
      "and local MCP/HTTP endpoints.",
      {
          {"kidsSafeMode", "boolean", "Optional mode flag; defaults to true."},
          {"adultAnalyticsConsent", "boolean", "Optional explicit adult consent confirmation."},
      }));
  tools.push_back(tool(
      "sorvik_lesson_report",
      "Generate a Zero-PII pedagogical report merging persisted 0600 JSONL segments and any "
      "active in-memory segment, including overall verdict, confusion hotspots, recommendations, "
      "and behavioral proxy disclaimer.",
      {{"lessonId", "string", "Lesson identifier to report on."}}, {"lessonId"}));
  tools.push_back(
      tool("sorvik_lesson_purge",
           "Remove a lesson session from memory and atomically purge all its persisted Zero-PII "
           "segment rows from disk (preserving 0600 permissions).",
           {{"lessonId", "string", "Lesson identifier to purge."}}, {"lessonId"}));
  tools.push_back(tool(
      "sorvik_manager_overview",
      "Return Kavrano Halvo Zero-PII Manager Rollups across persisted and active block runs: "
      "northStar (meaningful learner practice per instructional minute), "
      "curriculumBlockFrictionHeatmap, talkAndShadowingBalance, pacingAndHandRaiseLatency, and "
      "managerAlerts.",
      {
          {"filterOrg", "string",
           "Optional organization filter (e.g. pryx, morvella, pestavo, kirrup, kavrano)."},
          {"filterCourse", "string", "Optional course filter (e.g. pryx-olvenda)."},
      }));
  tools.push_back(tool(
      "sorvik_post_class_analyze",
      "Run <5 ms local post-class Whisper + Viseme (V0..V8) fusion at $0 cloud GPU cost: "
      "resolves homophenes with audio confidence, detects silentShadowingWindows, rolls up "
      "blockSummaries, generates coachingRecommendations, and optionally persists weight=0.35 "
      "anonymized 21-D prototypes under Gate #14 adultCorpusConsent.",
      {
          {"lessonId", "string", "Optional lesson identifier (1..=64 ASCII [A-Za-z0-9_-])."},
          {"language", "string", "Target language code: en or vi (default: en)."},
          {"whisperSegments",
           "array",
           "Timestamped Whisper speech segments: [{ startMs, endMs, text, acousticConfidence, "
           "speakerRole }].",
           {},
           "object"},
          {"kinematicTimeline",
           "array",
           "Timestamped on-device 21-D kinematic timeline points: [{ timestampMs, trackId, "
           "visemeCode, predictedReaction, attentionZone, silentMouthing, kinematicVector }].",
           {},
           "object"},
          {"lessonBlocks",
           "array",
           "Optional curriculum block windows: [{ blockId, title, activityType, startMs, endMs }].",
           {},
           "object"},
          {"contributeToSelfLearning", "boolean",
           "Persist harvested weight=0.35 anonymized 21-D vectors to 0600 local store (blocked by "
           "Gate #14 unless kidsSafeMode=false and adultCorpusConsent=true)."},
          {"adultCorpusConsent", "boolean",
           "Explicit adult consent required for contributing post-class anonymized 21-D vectors "
           "to self-learning."},
          {"kidsSafeMode", "boolean",
           "Defaults to true; must be explicitly false alongside adultCorpusConsent=true to "
           "persist vectors."},
      }));
  return tools;
}

}  // namespace sorvik::lab::mcp_stdio
