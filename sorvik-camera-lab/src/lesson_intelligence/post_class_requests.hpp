#pragma once
// The post-class analysis request: the transcript segments, the presence
// timeline and the lesson blocks of one finished lesson. Read by the common
// record reader from a body (decode_json_record_body) or from a JSON value
// such as a tool call's arguments (decode_record_at_path), by the same rules:
// unknown keys ignored, a field given under two of its keys refused, strict
// types at every depth, and the array form with its values in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik::lab::lesson_intelligence {

struct LocalWhisperSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  double acoustic_confidence = 0.8;
  std::optional<std::string> speaker_role;

  static constexpr const char* json_name = "LocalWhisperSegment";
  static constexpr bool json_array_may_stop_early = true;
  static constexpr auto json_fields() {
    using R = LocalWhisperSegment;
    using sorvik::json_field_aliases;
    using sorvik::json_field_default;
    return std::tuple{json_field_aliases("startMs", &R::start_ms, true, "start_ms"),
                      json_field_aliases("endMs", &R::end_ms, true, "end_ms"),
                      json_field_default("text", &R::text),
                      json_field_aliases("acousticConfidence", &R::acoustic_confidence, true,
                                         "confidence", "acoustic_confidence"),
                      json_field_aliases("speakerRole", &R::speaker_role, true, "speaker_role")};
  }
};

struct PostClassLessonBlock {
  std::string block_id = "block-01";
  std::optional<std::string> title;
  std::string activity_type = "general";
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;

  static constexpr const char* json_name = "PostClassLessonBlock";
  static constexpr bool json_array_may_stop_early = true;
  static constexpr auto json_fields() {
    using R = PostClassLessonBlock;
    using sorvik::json_field_aliases;
    using sorvik::json_field_default;
    return std::tuple{json_field_aliases("blockId", &R::block_id, true, "block_id"),
                      json_field_default("title", &R::title),
                      json_field_aliases("activityType", &R::activity_type, true, "activity_type"),
                      json_field_aliases("startMs", &R::start_ms, true, "start_ms"),
                      json_field_aliases("endMs", &R::end_ms, true, "end_ms")};
  }
};

struct KinematicTimelinePoint {
  std::uint64_t timestamp_ms = 0;
  std::optional<std::string> track_id;
  std::optional<std::string> viseme_code;
  std::optional<double> viseme_confidence;
  std::optional<std::string> predicted_reaction;
  std::optional<double> reaction_confidence;
  std::optional<std::string> attention_zone;
  std::optional<double> confusion_friction;
  std::optional<double> engagement_proxy;
  bool silent_mouthing = false;
  std::optional<double> viseme_transitions_per_s;
  std::vector<double> kinematic_vector;

  static constexpr const char* json_name = "KinematicTimelinePoint";
  static constexpr bool json_array_may_stop_early = true;
  static constexpr auto json_fields() {
    using R = KinematicTimelinePoint;
    using sorvik::json_field_aliases;
    return std::tuple{
        json_field_aliases("timestampMs", &R::timestamp_ms, true, "timestamp_ms"),
        json_field_aliases("trackId", &R::track_id, true, "track_id"),
        json_field_aliases("visemeCode", &R::viseme_code, true, "viseme", "viseme_code"),
        json_field_aliases("visemeConfidence", &R::viseme_confidence, true, "viseme_confidence"),
        json_field_aliases("predictedReaction", &R::predicted_reaction, true, "reaction",
                           "predicted_reaction"),
        json_field_aliases("reactionConfidence", &R::reaction_confidence, true,
                           "reaction_confidence"),
        json_field_aliases("attentionZone", &R::attention_zone, true, "attention_zone"),
        json_field_aliases("confusionFriction", &R::confusion_friction, true, "confusion_friction"),
        json_field_aliases("engagementProxy", &R::engagement_proxy, true, "engagement_proxy"),
        json_field_aliases("silentMouthing", &R::silent_mouthing, true, "silent_mouthing"),
        json_field_aliases("visemeTransitionsPerS", &R::viseme_transitions_per_s, true,
                           "viseme_transitions_per_s"),
        json_field_aliases("kinematicVector", &R::kinematic_vector, true, "kinematic_vector",
                           "features")};
  }
};

struct PostClassAnalyzeRequest {
  std::string lesson_id;
  std::string language = "en";
  std::vector<LocalWhisperSegment> whisper_segments;
  std::vector<KinematicTimelinePoint> kinematic_timeline;
  std::vector<PostClassLessonBlock> lesson_blocks;
  bool contribute_to_self_learning = false;
  bool adult_corpus_consent = false;

  static constexpr const char* json_name = "PostClassAnalyzeRequest";
  static constexpr bool json_array_may_stop_early = true;
  static constexpr auto json_fields() {
    using R = PostClassAnalyzeRequest;
    using sorvik::json_field_aliases;
    return std::tuple{
        json_field_aliases("lessonId", &R::lesson_id, true, "lesson_id"),
        json_field_aliases("language", &R::language, true, "lang", "locale"),
        json_field_aliases("whisperSegments", &R::whisper_segments, true, "whisper_segments"),
        json_field_aliases("kinematicTimeline", &R::kinematic_timeline, true, "timeline",
                           "kinematic_timeline"),
        json_field_aliases("lessonBlocks", &R::lesson_blocks, true, "blocks", "lesson_blocks"),
        json_field_aliases("contributeToSelfLearning", &R::contribute_to_self_learning, true,
                           "contribute_to_self_learning"),
        json_field_aliases("adultCorpusConsent", &R::adult_corpus_consent, true,
                           "adult_corpus_consent")};
  }
};

}  // namespace sorvik::lab::lesson_intelligence
