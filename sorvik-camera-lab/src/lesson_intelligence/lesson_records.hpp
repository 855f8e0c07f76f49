#pragma once
// The Zero-PII records of live lessons: the tag sanitizers and defaults, the
// lesson-id rule, the hub's refusal value, and the segment record with its
// journal line, strict line reader and reply value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab::lesson_intelligence {

inline constexpr std::string_view kPrivacyGuarantee =
    "100% on-device processing; zero raw camera frames, zero facial landmarks, zero transcripts, "
    "and zero learner identifiers are ever persisted or uploaded.";
inline constexpr std::string_view kProxyDisclaimer =
    "Behavioral proxies derived from facial landmark geometry (not direct emotion, attention, or "
    "clinical fatigue diagnosis).";
inline constexpr std::string_view kInvalidLessonIdMessage =
    "lessonId must be 1..=64 ASCII characters matching [A-Za-z0-9_-].";

std::string default_lang();
std::string default_platform();
std::string default_org_id();
std::string default_block_id();
std::string default_actor_role();
std::string default_activity_type();

// Trimmed, only [A-Za-z0-9_-] kept (others dropped), at most max_chars; the
// default when nothing is left.
std::string sanitize_short_tag(std::string_view raw, std::string_view fallback,
                               std::size_t max_chars);
// "teacher" for a trimmed, ASCII-lower-cased "teacher"; otherwise "learner".
std::string sanitize_actor_role(const std::optional<std::string>& raw);
// The trimmed id when it is 1 to 64 bytes of [A-Za-z0-9_-].
std::optional<std::string> valid_lesson_id(std::string_view raw);

// The refusal of a hub operation, rendered by routes with api_error.
struct LessonHubError {
  std::uint16_t status = 400;
  std::string code;
  std::string message;
  // A busy or superseded outcome: the caller answers it as such (see
  // busy_reply), never with the fields above.
  std::optional<Error> not_a_verdict;
};

struct LessonSegmentRecord {
  std::string segment_id;
  std::string lesson_id;
  std::string platform;
  std::string language;
  std::string org_id = default_org_id();
  std::string course_id = default_org_id();
  std::string block_id = default_block_id();
  std::string activity_type = default_activity_type();
  std::string actor_role = default_actor_role();
  std::uint64_t planned_duration_ms = 0;
  std::uint64_t recorded_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t frame_count = 0;
  double attention_screen_ratio = 0;
  double attention_paper_ratio = 0;
  double attention_away_ratio = 0;
  double mean_perclos = 0;
  double speaking_or_mouthing_ratio = 0;
  std::uint64_t silent_mouthing_count = 0;
  double mean_viseme_score = 0;
  double mean_engagement_proxy = 0;
  double mean_confusion_friction = 0;
  std::uint64_t confusion_friction_peaks = 0;
  std::uint64_t hand_raise_count = 0;
  double mean_writing_cadence_spm = 0;
  double mean_stroke_hesitation_ms = 0;
  std::uint64_t active_speech_ms = 0;
  std::uint64_t silent_shadowing_ms = 0;
  std::uint64_t active_writing_ms = 0;
  std::uint64_t retry_count = 0;
  std::uint64_t hint_request_count = 0;
  std::uint64_t answer_submit_count = 0;
  std::vector<std::uint64_t> hand_raise_response_latencies_ms;
  std::uint64_t unanswered_hand_raise_count = 0;
  double confidence = 0;
  std::string verdict;

  friend bool operator==(const LessonSegmentRecord&, const LessonSegmentRecord&) = default;
  static constexpr const char* json_name = "LessonSegmentRecord";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using R = LessonSegmentRecord;
    using sorvik::json_field;
    using sorvik::json_field_default;
    return std::tuple{
        json_field("segmentId", &R::segment_id),
        json_field("lessonId", &R::lesson_id),
        json_field("platform", &R::platform),
        json_field("language", &R::language),
        json_field_default("orgId", &R::org_id),
        json_field_default("courseId", &R::course_id),
        json_field_default("blockId", &R::block_id),
        json_field_default("activityType", &R::activity_type),
        json_field_default("actorRole", &R::actor_role),
        json_field_default("plannedDurationMs", &R::planned_duration_ms),
        json_field("recordedAtMs", &R::recorded_at_ms),
        json_field("durationMs", &R::duration_ms),
        json_field("frameCount", &R::frame_count),
        json_field("attentionScreenRatio", &R::attention_screen_ratio),
        json_field("attentionPaperRatio", &R::attention_paper_ratio),
        json_field("attentionAwayRatio", &R::attention_away_ratio),
        json_field("meanPerclos", &R::mean_perclos),
        json_field("speakingOrMouthingRatio", &R::speaking_or_mouthing_ratio),
        json_field("silentMouthingCount", &R::silent_mouthing_count),
        json_field("meanVisemeScore", &R::mean_viseme_score),
        json_field("meanEngagementProxy", &R::mean_engagement_proxy),
        json_field_default("meanConfusionFriction", &R::mean_confusion_friction),
        json_field("confusionFrictionPeaks", &R::confusion_friction_peaks),
        json_field("handRaiseCount", &R::hand_raise_count),
        json_field("meanWritingCadenceSpm", &R::mean_writing_cadence_spm),
        json_field("meanStrokeHesitationMs", &R::mean_stroke_hesitation_ms),
        json_field_default("activeSpeechMs", &R::active_speech_ms),
        json_field_default("silentShadowingMs", &R::silent_shadowing_ms),
        json_field_default("activeWritingMs", &R::active_writing_ms),
        json_field_default("retryCount", &R::retry_count),
        json_field_default("hintRequestCount", &R::hint_request_count),
        json_field_default("answerSubmitCount", &R::answer_submit_count),
        json_field_default("handRaiseResponseLatenciesMs", &R::hand_raise_response_latencies_ms),
        json_field_default("unansweredHandRaiseCount", &R::unanswered_hand_raise_count),
        json_field("confidence", &R::confidence),
        json_field("verdict", &R::verdict)};
  }
};

// The compact journal line (declared key order, whole floats as "0.0"),
// without the line feed.
std::string segment_journal_line(const LessonSegmentRecord& record);
// The reply value: the same keys in ascending byte order.
Json segment_reply_value(const LessonSegmentRecord& record);
// One trimmed journal line: exactly one object, camelCase keys only, strict
// types; anything else is unreadable.
Result<LessonSegmentRecord> read_segment_record(std::string_view line);

}  // namespace sorvik::lab::lesson_intelligence
