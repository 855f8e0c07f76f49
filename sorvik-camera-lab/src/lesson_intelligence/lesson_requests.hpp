/*
 * Holds the decoded input of three operations: starting a lesson, sending a presence frame and
 * aligning visemes. Each request record pairs its members with a json_fields table that ties JSON
 * keys to those members, and the initial values in the struct serve as defaults. The HTTP routes
 * decode a body into one of these records and hand it to the hub; the viseme route first repacks
 * its record into VisemeAlignInput. Because the tables also fix the positions of the array form,
 * changing their order changes what clients may send.
 */
#pragma once
// The request records of the live-lesson operations, read by the common
// record reader (camelCase keys with their snake_case aliases, both at once a
// repeated key; or an array of the values in declared order). The MCP tool
// server reads its tool arguments with the same records.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"
#include "sorvik_cv/face_landmarks.hpp"
#include "sorvik_cv/hand_records.hpp"

namespace sorvik::lab::lesson_intelligence {

// Input for start_lesson. The lesson id is a plain string here, while the other two requests make
// it optional. Optional members keep a missing value distinct from an empty one.
struct LessonStartRequest {
  std::string lesson_id;
  std::string platform = "kavrano-sorvik";
  std::string language = "en";
  std::optional<std::string> org_id;
  std::optional<std::string> course_id;
  std::optional<std::string> block_id;
  std::optional<std::string> activity_type;
  std::optional<std::string> actor_role;
  std::optional<std::uint64_t> planned_duration_ms;
  // The consent and persistence switches start as false, so a client that leaves them out has not
  // agreed to anything. Keep that default when adding another switch of this kind.
  bool adult_analytics_consent = false;
  bool persist_segments = false;
  bool ephemeral_consent = false;
  bool muted = false;
  std::vector<std::string> target_phrases;

  static constexpr const char* json_name = "LessonStartRequest";
  static constexpr auto json_fields() {
    using R = LessonStartRequest;
    using sorvik::json_field_alias;
    using sorvik::json_field_default;
    using sorvik::json_field_default_alias;
    // The entries follow the order of the members above. Add a new field at the end of both,
    // because an entry put in the middle shifts the later positions of the array form.
    return std::tuple{
        json_field_alias("lessonId", "lesson_id", &R::lesson_id),
        json_field_default("platform", &R::platform),
        json_field_default("language", &R::language),
        json_field_alias("orgId", "org_id", &R::org_id),
        json_field_alias("courseId", "course_id", &R::course_id),
        json_field_alias("blockId", "block_id", &R::block_id),
        json_field_alias("activityType", "activity_type", &R::activity_type),
        json_field_alias("actorRole", "actor_role", &R::actor_role),
        json_field_alias("plannedDurationMs", "planned_duration_ms", &R::planned_duration_ms),
        json_field_default_alias("adultAnalyticsConsent", "adult_analytics_consent",
                                 &R::adult_analytics_consent),
        json_field_default_alias("persistSegments", "persist_segments", &R::persist_segments),
        json_field_default_alias("ephemeralConsent", "ephemeral_consent", &R::ephemeral_consent),
        json_field_default("muted", &R::muted),
        json_field_default_alias("targetPhrases", "target_phrases", &R::target_phrases)};
  }
};

// The page's faces, read by the face record's own reader.
struct FaceLandmarksList {
  std::vector<sorvik_cv::RawFaceLandmarks> faces;
};
// A wrapper type of its own lets this overload take over the reading of faces; a plain vector,
// like hands below, would go through the general reader for lists.
void from_json(const Json& j, FaceLandmarksList& out);

// One frame's worth of input for ingest_frame. The optional members let a client send only what
// applies to this frame, from a picture to landmarks or a change of block.
struct PresenceFrameRequest {
  std::optional<std::string> lesson_id;
  std::optional<std::string> org_id;
  std::optional<std::string> course_id;
  std::optional<std::string> block_id;
  std::optional<std::string> activity_type;
  std::optional<std::string> actor_role;
  std::optional<std::uint64_t> planned_duration_ms;
  std::optional<std::string> interaction_event;
  // A change since the last frame, not a running total, so 0 is the right value when it is left
  // out. Being unsigned, it cannot take retries back.
  std::uint32_t retry_count_delta = 0;
  std::optional<std::string> image_base64;
  FaceLandmarksList faces;
  std::vector<sorvik_cv::RawHandPose> hands;
  std::uint32_t image_width = 1280;
  std::uint32_t image_height = 720;
  // The time step in milliseconds. The default 33.333 is 1000 / 30, the spacing of frames at 30
  // per second, so a client with another rate has to send its own value.
  double dt_ms = 33.333;
  // Optional, unlike the plain flag in LessonStartRequest, so that a frame which says nothing
  // about the microphone differs from one that says it is on.
  std::optional<bool> muted;
  std::optional<double> acoustic_score;
  std::optional<std::string> target_phrase;
  std::optional<std::string> language;
  bool flush_segment = false;
  bool include_overlay_landmarks = false;

  static constexpr const char* json_name = "PresenceFrameRequest";
  static constexpr auto json_fields() {
    using R = PresenceFrameRequest;
    using sorvik::json_field;
    using sorvik::json_field_alias;
    using sorvik::json_field_default;
    using sorvik::json_field_default_alias;
    // Members with an initial value use the default forms, and the optional ones use the forms
    // without it. Choose the form to match the member when adding an entry. muted and language are
    // single words, so they need no snake_case alias.
    return std::tuple{
        json_field_alias("lessonId", "lesson_id", &R::lesson_id),
        json_field_alias("orgId", "org_id", &R::org_id),
        json_field_alias("courseId", "course_id", &R::course_id),
        json_field_alias("blockId", "block_id", &R::block_id),
        json_field_alias("activityType", "activity_type", &R::activity_type),
        json_field_alias("actorRole", "actor_role", &R::actor_role),
        json_field_alias("plannedDurationMs", "planned_duration_ms", &R::planned_duration_ms),
        json_field_alias("interactionEvent", "interaction_event", &R::interaction_event),
        json_field_default_alias("retryCountDelta", "retry_count_delta", &R::retry_count_delta),
        json_field_alias("imageBase64", "image_base64", &R::image_base64),
        json_field_default("faces", &R::faces),
        json_field_default("hands", &R::hands),
        json_field_default_alias("imageWidth", "image_width", &R::image_width),
        json_field_default_alias("imageHeight", "image_height", &R::image_height),
        json_field_default_alias("dtMs", "dt_ms", &R::dt_ms),
        json_field("muted", &R::muted),
        json_field_alias("acousticScore", "acoustic_score", &R::acoustic_score),
        json_field_alias("targetPhrase", "target_phrase", &R::target_phrase),
        json_field("language", &R::language),
        json_field_default_alias("flushSegment", "flush_segment", &R::flush_segment),
        json_field_default_alias("includeOverlayLandmarks", "include_overlay_landmarks",
                                 &R::include_overlay_landmarks)};
  }
};

// Input for aligning observed visemes with a phrase. The route refuses a phrase that is blank
// after trimming, a rule that this record does not express.
struct VisemeAlignRequest {
  std::string language = "en";
  std::string target_phrase;
  std::vector<std::string> observed_visemes;
  std::optional<double> acoustic_score;
  std::optional<std::string> lesson_id;

  // This name differs from the struct's own, unlike in the two records above, so a search for one
  // will not find the other.
  static constexpr const char* json_name = "VisemeAlignHttpRequest";
  // Of the three request records this is the one that sets this flag; the array form of the others
  // has no such setting.
  static constexpr bool json_array_may_stop_early = true;
  static constexpr auto json_fields() {
    using R = VisemeAlignRequest;
    using sorvik::json_field_alias;
    using sorvik::json_field_aliases;
    using sorvik::json_field_default_alias;
    // Language and phrase accept several spellings beyond the usual pair, so a name already used
    // as an alias here must not be given to a new field.
    return std::tuple{
        json_field_aliases("language", &R::language, true, "lang", "locale"),
        json_field_aliases("targetPhrase", &R::target_phrase, false, "target_phrase", "phrase",
                           "text"),
        json_field_default_alias("observedVisemes", "observed_visemes", &R::observed_visemes),
        json_field_default_alias("acousticScore", "acoustic_score", &R::acoustic_score),
        json_field_default_alias("lessonId", "lesson_id", &R::lesson_id)};
  }
};

// What the hub aligns: the request without its lesson id.
struct VisemeAlignInput {
  // The viseme route fills this struct by position. Language and phrase are both strings, so
  // swapping them would still compile and silently exchange the two values.
  std::string language;
  std::string target_phrase;
  std::vector<std::string> observed_visemes;
  std::optional<double> acoustic_score;
};

}  // namespace sorvik::lab::lesson_intelligence
