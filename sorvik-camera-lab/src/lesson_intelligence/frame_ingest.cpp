// Presence frame ingestion: normalise the frame, take the helper's or the
// page's landmarks, analyse it with the lesson's (or a throw-away) tracker,
// feed the open block, close and store segments, and describe the frame.
#include <atomic>
#include <cmath>
#include <cstdio>

#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace li = lesson_intelligence;

namespace lesson_intelligence {

// Hooks the raw landmark reader into record decoding. The reader reports failure as a value, while
// a from_json has no return value to carry one, so the failure is thrown as a RecordError here;
// out is touched only on success.
void from_json(const Json& j, FaceLandmarksList& out) {
  std::size_t failed = 0;
  auto faces = sorvik_cv::read_raw_face_landmarks_list(j, &failed);
  if (!faces) {
    std::string message = faces.error().message();
    std::string at = j.is_array() ? "[" + std::to_string(failed) + "]" : std::string();
    throw json_detail::RecordError(message, message, std::move(at));
  }
  out.faces = std::move(*faces);
}

std::expected<std::vector<std::uint8_t>, LessonHubError> decode_frame_image(
    std::string_view image) {
  image = trim_unicode(image);
  // Base64 has no comma in its alphabet, so the first one can only end a data URL prefix:
  // "data:image/png;base64,AAAA" leaves "AAAA". Text without a comma is taken whole.
  if (auto comma = image.find(','); comma != std::string_view::npos)
    image = trim_unicode(image.substr(comma + 1));
  auto bytes = decode_base64_strict(image);
  if (!bytes)
    return std::unexpected(LessonHubError{
        400, "INVALID_IMAGE_BASE64", "invalid base64 image payload: " + bytes.error().message()});
  if (bytes->empty())
    return std::unexpected(
        LessonHubError{400, "INVALID_IMAGE_BASE64", "decoded image payload is empty"});
  // Exactly the cap still passes. The message spells the number out by hand, so it has to change
  // together with kMaxDecodedImageBytes.
  if (bytes->size() > kMaxDecodedImageBytes)
    return std::unexpected(LessonHubError{400, "INVALID_IMAGE_BASE64",
                                          "decoded image exceeds 6291456 byte safety cap"});
  return std::move(*bytes);
}

}  // namespace lesson_intelligence

namespace {

// JSON has no NaN or infinity, so a measurement that is not finite is sent as null.
Json num(double v) {
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}
Json opt_num(const std::optional<double>& v) {
  return v ? num(*v) : Json(nullptr);
}

Json lip_json(const sorvik_cv::LipMetrics& m) {
  return Json{{"iodNorm", num(m.iod_norm)},
              {"innerGapIod", num(m.inner_gap_iod)},
              {"outerGapIod", num(m.outer_gap_iod)},
              {"widthIod", num(m.width_iod)},
              {"gapPx", num(m.gap_px)},
              {"widthPx", num(m.width_px)},
              {"roundingRatio", num(m.rounding_ratio)},
              {"lipPressRatio", num(m.lip_press_ratio)},
              {"apertureVelocityPerS", num(m.aperture_velocity_per_s)},
              {"lowerLipTuckScore", num(m.lower_lip_tuck_score)},
              {"viseme", std::string(m.viseme.long_name())},
              {"visemeCode", m.viseme_code},
              {"possibleSounds", m.possible_sounds},
              {"homopheneAmbiguous", m.homophene_ambiguous},
              {"confidence", num(m.confidence)}};
}

Json face_activity_json(const sorvik_cv::FaceActivity& f) {
  return Json{{"ear", num(f.ear)},
              {"earBaseline", num(f.ear_baseline)},
              {"blinkDetected", f.blink_detected},
              {"prolongedClosure", f.prolonged_closure},
              {"perclos", num(f.perclos)},
              {"attentionZone", std::string(sorvik_cv::attention_zone_text(f.attention_zone))},
              {"yawDeg", num(f.yaw_deg)},
              {"pitchDeg", num(f.pitch_deg)},
              {"rollDeg", num(f.roll_deg)},
              {"browFurrow", num(f.brow_furrow)},
              {"lipPress", num(f.lip_press)},
              {"posturalStillness", num(f.postural_stillness)},
              {"mouthCornerLift", num(f.mouth_corner_lift)},
              {"nodActivity", num(f.nod_activity)},
              {"shakeActivity", num(f.shake_activity)},
              {"confusionFriction", num(f.confusion_friction)},
              {"engagementProxy", num(f.engagement_proxy)},
              {"visemeTransitionsPerS", num(f.viseme_transitions_per_s)},
              {"silentMouthing", f.silent_mouthing},
              {"proxyDisclaimer", f.proxy_disclaimer}};
}

// Parts the frame did not yield are written as null instead of being left out, so a page finds the
// same keys whether or not a face was seen.
Json analysis_json(const sorvik_cv::PresenceFrameAnalysis& a) {
  Json vector = Json::array();
  // A non-finite entry becomes null in its place; dropping it would shift the entries after it.
  for (double v : a.kinematic_vector) vector.push_back(num(v));
  Json predicted = nullptr;
  if (a.predicted_reaction) {
    const auto& p = *a.predicted_reaction;
    Json top = Json::array();
    for (const auto& c : p.top_candidates)
      top.push_back({{"reaction", c.reaction},
                     {"probability", num(c.probability)},
                     {"mahalanobisSq", num(c.mahalanobis_sq)}});
    predicted = Json{{"reaction", p.reaction},
                     {"confidence", num(p.confidence)},
                     {"topCandidates", std::move(top)},
                     {"modelVersion", p.model_version},
                     {"empiricalSampleCount", p.empirical_sample_count},
                     {"zeroAiCost", p.zero_ai_cost}};
  }
  return Json{
      {"faceDetected", a.face_detected},
      {"lip", a.lip ? lip_json(*a.lip) : Json(nullptr)},
      {"faceActivity", a.face_activity ? face_activity_json(*a.face_activity) : Json(nullptr)},
      {"hands",
       {{"handCount", a.hand_count},
        {"raiseHand", a.raise_hand},
        {"raiseHandHoldMs", num(a.raise_hand_hold_ms)},
        {"pointing", a.pointing},
        {"penWritingActive", a.pen_writing_active},
        {"penWritingCadenceSpm", num(a.pen_writing_cadence_spm)},
        {"strokeHesitationMs", num(a.stroke_hesitation_ms)},
        {"gestureLabel", a.gesture_label}}},
      {"elapsedTrackerMs", num(a.elapsed_tracker_ms)},
      {"kinematicVector", std::move(vector)},
      {"predictedReaction", std::move(predicted)},
      {"learnedVisemeCode", a.learned_viseme_code ? Json(*a.learned_viseme_code) : Json(nullptr)},
      {"learnedVisemeConfidence", opt_num(a.learned_viseme_confidence)}};
}

// Nothing comes back for a missing or blank tag, not the fallback, because ingest_frame() reads
// that as "leave the session's value alone". The fallback serves only text that is not blank,
// inside sanitize_short_tag().
std::optional<std::string> given_tag(const std::optional<std::string>& raw,
                                     std::string_view fallback, std::size_t max_chars) {
  if (!raw || trim_unicode(*raw).empty()) return std::nullopt;
  return li::sanitize_short_tag(*raw, fallback, max_chars);
}

// Trims and lowercases before comparing, so " Retry " counts as "retry". A name outside the list
// is dropped and the frame goes on as if it had carried no event.
std::optional<std::string> recognised_event(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string event = to_ascii_lower(trim_unicode(*raw));
  for (std::string_view known :
       {"teacher_called_hand", "hint_requested", "answer_submitted", "block_enter", "retry"})
    if (event == known) return event;
  return std::nullopt;
}

void say_once_no_helper() {
  static std::atomic<bool> said{false};
  // exchange() sets the flag and returns the old value in one step, so of several threads arriving
  // together exactly one prints.
  if (!said.exchange(true))
    std::fprintf(stderr,
                 "lesson intelligence: no native vision helper is installed; image frames are "
                 "analysed as frames without a face\n");
}

// The frame's landmarks: from the helper for an image, else the page's.
struct FrameInput {
  std::vector<sorvik_cv::RawFaceLandmarks> faces;
  std::vector<sorvik_cv::RawHandPose> hands;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::string vision_source = "client_landmarks";
  Json vision_elapsed_ms = nullptr;
};

// A lesson session's frames are one stream, its hands followed from frame to
// frame; a frame of no session is a still.
std::expected<FrameInput, li::LessonHubError> frame_input(
    li::PresenceFrameRequest& request, const std::optional<std::string>& presence_stream,
    const LessonIntelligenceHub::PresenceTracker& tracker) {
  FrameInput in;
  in.width = request.image_width == 0 ? 1280 : request.image_width;
  in.height = request.image_height == 0 ? 720 : request.image_height;
  std::string_view image =
      request.image_base64 ? trim_unicode(*request.image_base64) : std::string_view{};
  // A blank image counts as none. With an image, the landmarks the page sent along are ignored,
  // not merged.
  if (image.empty()) {
    in.faces = std::move(request.faces.faces);
    in.hands = std::move(request.hands);
    return in;
  }
  auto bytes = li::decode_frame_image(image);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Result<sorvik_apple_vision::FastPresenceResult> presence = fail("not tracked");
  bool helper_asked = true;
  if (tracker) {
    presence = tracker(*bytes, presence_stream);
  } else if (!sorvik_apple_vision::resolve_helper_bin()) {
    say_once_no_helper();
    // Without a helper the frame is not refused: it goes on to the analysis as one without a face,
    // so a lesson's timing continues.
    presence = sorvik_apple_vision::FastPresenceResult{};
    // Keeps this empty result from being taken for the helper's refusal of an unreadable picture,
    // which is recognised by a zero size.
    helper_asked = false;
  } else {
    presence = presence_stream ? sorvik_apple_vision::track_presence_fast(*bytes, *presence_stream)
                               : sorvik_apple_vision::track_presence_fast(*bytes);
  }
  // No room, or a newer frame of the lesson took this one's place: nothing
  // of the lesson is touched, and the caller says so.
  if (!presence && presence.error().not_a_verdict())
    return std::unexpected(li::LessonHubError{.not_a_verdict = std::move(presence).error()});
  if (!presence)
    return std::unexpected(
        li::LessonHubError{500, "APPLE_VISION_PRESENCE_FAILED",
                           "Apple Vision presence tracking failed: " + presence.error().message()});
  // The helper's answer to bytes it cannot read as a picture (no size, or a
  // size but no picture it can decode, which it tells as no size): no frame
  // of the lesson, which stays as it was.
  if (helper_asked && !presence->ok && (presence->image_width == 0 || presence->image_height == 0))
    return std::unexpected(li::LessonHubError{
        400, "INVALID_IMAGE_BASE64",
        "invalid base64 image payload: the decoded bytes are not a picture the vision helper "
        "can read"});
  in.faces = std::move(presence->raw_faces);
  in.hands = std::move(presence->raw_hands);
  // A side the helper reports as 0 keeps the request's size or the default set at the top.
  if (presence->image_width != 0) in.width = static_cast<std::uint32_t>(presence->image_width);
  if (presence->image_height != 0) in.height = static_cast<std::uint32_t>(presence->image_height);
  in.vision_source = "apple_vision_ane";
  in.vision_elapsed_ms = num(presence->elapsed_ms);
  return in;
}

// Builds a fresh snapshot from this frame alone. Without a lip reading or a face the fields
// concerned keep their initial values, so nothing from an earlier frame shows through.
li::LiveActivitySnapshot snapshot_of(const sorvik_cv::PresenceFrameAnalysis& a,
                                     std::optional<std::string> lesson_id, std::uint64_t now) {
  li::LiveActivitySnapshot s;
  s.lesson_id = std::move(lesson_id);
  if (a.lip) {
    s.viseme_code = a.lip->viseme_code;
    s.possible_sounds = a.lip->possible_sounds;
    s.gap_px = a.lip->gap_px;
    s.width_px = a.lip->width_px;
  }
  if (a.face_activity) {
    s.attention_zone = std::string(sorvik_cv::attention_zone_text(a.face_activity->attention_zone));
    s.confusion_friction = a.face_activity->confusion_friction;
    s.engagement_proxy = a.face_activity->engagement_proxy;
    s.silent_mouthing = a.face_activity->silent_mouthing;
  }
  s.hand_state = a.gesture_label;
  s.updated_at_ms = now;
  return s;
}

Json hands_value(const std::vector<sorvik_cv::RawHandPose>& hands) {
  return Json::parse(dump_json(sorvik_cv::raw_hands_to_json(hands)));
}

}  // namespace

// Works in phases so that the sessions lock is not held during the slow parts: the vision run and
// the journal writes happen without it, and the session is looked up again afterwards. Where locks
// nest, the order is file lock, then sessions_mutex_, then snapshot_mutex_; taking them the other
// way round could deadlock. kids_safe stops journal storage, not the analysis.
std::expected<Json, LessonIntelligenceHub::HubError> LessonIntelligenceHub::ingest_frame(
    li::PresenceFrameRequest request, bool kids_safe) {
  std::optional<std::string> lesson_id;
  if (request.lesson_id && !trim_unicode(*request.lesson_id).empty()) {
    // A blank id means no lesson, but a malformed one is refused; treating it as a frame of no
    // lesson would hide the page's mistake.
    lesson_id = li::valid_lesson_id(*request.lesson_id);
    if (!lesson_id)
      return std::unexpected(
          HubError{400, "INVALID_LESSON_ID", std::string(li::kInvalidLessonIdMessage)});
  }
  // Keeps the time step in a usable range: 0.2 becomes 1, 9000 becomes 5000, and 0, a negative
  // number, NaN or infinity becomes 33.333, about 30 frames a second. The finite test matters for
  // infinity, which the clamp alone would turn into 5000.
  const double dt = std::isfinite(request.dt_ms) && request.dt_ms > 0
                        ? std::clamp(request.dt_ms, 1.0, 5000.0)
                        : 33.333;
  std::optional<std::string> target_phrase;
  if (request.target_phrase && !trim_unicode(*request.target_phrase).empty())
    target_phrase = std::string(trim_unicode(*request.target_phrase));
  // Named by the session, not the lesson id alone: a lesson started again
  // (perhaps by another learner) is followed afresh.
  std::optional<std::string> presence_stream;
  // Only the generation is read here, and the lock is let go before the vision run. For lesson
  // "abc" in generation 4 the stream is "lesson:abc#4". A lesson that is not found is not refused
  // yet; the 404 comes from the lookup after the vision run.
  if (lesson_id) {
    std::lock_guard held(sessions_mutex_);
    if (auto it = sessions_.find(*lesson_id); it != sessions_.end())
      presence_stream = "lesson:" + *lesson_id + "#" + std::to_string(it->second.generation);
  }
  // Comes before any change to the session, so a bad image or a failed vision run leaves the
  // lesson's record as it was.
  auto input = frame_input(request, presence_stream, presence_for_test_);
  if (!input) return std::unexpected(std::move(input.error()));
  const auto language = given_tag(request.language, "en", 16);
  const auto org_id = given_tag(request.org_id, "default", 48);
  const auto course_id = given_tag(request.course_id, "default", 48);
  const auto block_id = given_tag(request.block_id, "block-01", 48);
  const auto activity_type = given_tag(request.activity_type, "general", 48);
  std::optional<std::string> actor_role;
  if (request.actor_role && !trim_unicode(*request.actor_role).empty())
    actor_role = li::sanitize_actor_role(request.actor_role);
  const auto event = recognised_event(request.interaction_event);
  std::optional<std::uint64_t> planned;
  // Capped at 24 hours (86,400,000 ms). Without a value the session's own planned duration stays.
  if (request.planned_duration_ms)
    planned = std::min<std::uint64_t>(*request.planned_duration_ms, 86'400'000);
  // A score of 0, NaN or infinity is no evidence of a voice, and being muted overrules even a good
  // score below.
  const bool voice_evidence = request.acoustic_score && std::isfinite(*request.acoustic_score) &&
                              *request.acoustic_score > 0;

  sorvik_cv::PresenceFrameAnalysis analysis;
  std::optional<sorvik_cv::VisemeAlignmentResult> alignment;
  std::optional<li::LessonSegmentRecord> flushed_block;
  std::vector<li::LessonSegmentRecord> to_persist;
  bool blocked_by_kids_safe = false;
  Json reply_block_id = block_id ? Json(*block_id) : Json(nullptr);
  std::uint64_t generation = 0;
  // Like generation, copied under the sessions lock and compared after it was let go: generation
  // tells a restarted lesson, the serial tells a purge in between.
  std::uint64_t purge_serial = 0;
  if (!lesson_id) {
    // Lives for this one frame, so analysis and alignment have no earlier frames to draw on, and
    // nothing is accumulated or stored.
    auto tracker = sorvik_cv::StatefulPresenceTracker::with_language(language.value_or("en"));
    tracker.model = current_cv_model();
    const bool muted = request.muted.value_or(false);
    analysis = tracker.analyze_frame(input->faces, input->hands, input->width, input->height, dt,
                                     muted, !muted && voice_evidence);
    if (target_phrase)
      alignment = sorvik_cv::align_viseme_sequence(tracker.recent_visemes(), *target_phrase,
                                                   language.value_or("en"), request.acoustic_score);
  } else {
    std::lock_guard held(sessions_mutex_);
    // An iterator from the first lookup could not be kept across the unlock; the lesson may have
    // ended or been restarted during the vision run.
    auto it = sessions_.find(*lesson_id);
    if (it == sessions_.end())
      return std::unexpected(HubError{
          404, "LESSON_NOT_FOUND",
          "Active lesson session '" + *lesson_id + "' was not found; call lesson/start first."});
    Session& s = it->second;
    generation = s.generation;
    purge_serial = purge_serial_;
    // Journal storage needs the session's setting and the consent together. The blocked flag is
    // raised only when both are given and kids-safe mode is what stood in the way.
    const bool asks = s.persist_segments && s.adult_analytics_consent;
    const bool persisting = asks && !kids_safe;
    blocked_by_kids_safe = asks && kids_safe;
    // Has to run before the new tags are stored, because identity() still describes the old block.
    // With "block-01" open and "block-02" named, the gathered data closes as block-01 and the
    // present frame is the first of block-02.
    if (block_id && *block_id != s.block_id && s.accumulator.has_data()) {
      li::LessonSegmentRecord record = s.accumulator.build_record(s.identity(), now_ms());
      s.accumulator.reset();
      s.pending_hand_raise_at_ms.reset();
      if (persisting)
        to_persist.push_back(record);
      else
        s.push_ephemeral_segment(record);
      flushed_block = std::move(record);
    }
    if (org_id) s.org_id = *org_id;
    if (course_id) s.course_id = *course_id;
    if (block_id) s.block_id = *block_id;
    if (activity_type) s.activity_type = *activity_type;
    if (actor_role) s.actor_role = *actor_role;
    if (planned) s.planned_duration_ms = *planned;
    if (request.muted) s.muted = *request.muted;
    // Set before analyze_frame(), so the frame that brings a new language is already analysed with
    // it.
    if (language) {
      s.language = *language;
      s.tracker.set_language(*language);
    }
    analysis = s.tracker.analyze_frame(input->faces, input->hands, input->width, input->height, dt,
                                       s.muted, !s.muted && voice_evidence);
    li::accumulate_lesson_frame(s, analysis, dt, request.retry_count_delta,
                                event ? std::optional<std::string_view>(*event) : std::nullopt);
    // The score joins the accumulator before the segment can close below, so it lands in the
    // segment of the frame it was measured on.
    if (target_phrase) {
      alignment = sorvik_cv::align_viseme_sequence(s.tracker.recent_visemes(), *target_phrase,
                                                   s.language, request.acoustic_score);
      s.accumulator.add_viseme_score(alignment->combined_score);
    }
    // Closes a segment on request or once 10 seconds have gathered, never an empty one. A frame
    // can yield two records: one for the block it left and one for itself when it also asks for a
    // flush. A lesson that is not persisted skips this and goes on gathering until its block
    // changes.
    if (persisting && s.accumulator.frame_count != 0 &&
        (request.flush_segment || s.accumulator.duration_ms >= 10'000)) {
      to_persist.push_back(s.accumulator.build_record(s.identity(), now_ms()));
      s.accumulator.reset();
    }
    reply_block_id = s.block_id;
  }

  std::optional<li::LessonSegmentRecord> persisted;
  std::size_t appended = 0;
  std::optional<std::string> append_failure;
  if (!to_persist.empty()) {
    auto held = file_lock_.exclusive();
    bool purged = false;
    if (held) {
      // A purge since the sessions lock was let go has already rewritten
      // the journal (or waits for this lock to do so): store nothing.
      std::lock_guard held_sessions(sessions_mutex_);
      purged = purged_since(*lesson_id, purge_serial);
    }
    if (!held) {
      append_failure = held.error().message();
    } else if (!purged) {
      // Stops at the first failure to keep a simple rule: records below index appended are in the
      // journal, the rest are not. The reply shows the last one written.
      for (const auto& record : to_persist) {
        if (auto done = li::append_journal_line(segments_path_, li::segment_journal_line(record));
            !done) {
          append_failure = done.error().message();
          break;
        }
        ++appended;
        persisted = record;
      }
    }
    // Count what reached the journal; keep in memory what did not, so the
    // lesson's report still sees it.
    std::lock_guard held_sessions(sessions_mutex_);
    // The counts belong to the session that produced the records; a restarted lesson has another
    // generation and must not inherit them.
    auto it = sessions_.find(*lesson_id);
    if (it != sessions_.end() && it->second.generation == generation) {
      it->second.segments_persisted += appended;
      // If the second of two records fails, appended is 1: the count rises by one and the record
      // at index 1 goes to memory.
      for (std::size_t i = appended; i < to_persist.size(); ++i)
        it->second.push_ephemeral_segment(to_persist[i]);
    }
  }
  // Reported only after the bookkeeping above. The session has already taken in this frame, so
  // sending it again would count it twice.
  if (append_failure)
    return std::unexpected(
        HubError{500, "SEGMENT_PERSIST_FAILED",
                 "Failed to persist Zero-PII lesson segment: " + *append_failure});

  const li::LiveActivitySnapshot snapshot = snapshot_of(analysis, lesson_id, now_ms());
  {
    std::lock_guard held_sessions(sessions_mutex_);
    // A lesson purged meanwhile must not reappear through the latest snapshot. The sessions lock
    // is held across the check and the assignment, so the answer cannot go stale in between.
    if (!lesson_id || !purged_since(*lesson_id, purge_serial)) {
      std::lock_guard held(snapshot_mutex_);
      latest_snapshot_ = snapshot;
    }
  }
  Json alignment_json = nullptr;
  if (alignment) to_json(alignment_json, *alignment);
  Json reply{{"ok", true},
             {"lessonId", lesson_id ? Json(*lesson_id) : Json(nullptr)},
             {"blockId", reply_block_id},
             {"interactionEvent", event ? Json(*event) : Json(nullptr)},
             {"visionSource", input->vision_source},
             {"visionElapsedMs", input->vision_elapsed_ms},
             {"analysis", analysis_json(analysis)},
             {"alignment", std::move(alignment_json)},
             {"latestSnapshot", li::snapshot_json(snapshot)},
             {"persistedSegment", persisted ? li::segment_reply_value(*persisted) : Json(nullptr)},
             {"flushedBlockSegment",
              flushed_block ? li::segment_reply_value(*flushed_block) : Json(nullptr)},
             {"persistenceBlockedByKidsSafeMode", blocked_by_kids_safe},
             {"proxyDisclaimer", li::kProxyDisclaimer}};
  // Taken from input, not from the request, whose landmarks may have been moved away, and sent
  // with the width and height the analysis used.
  if (request.include_overlay_landmarks) {
    Json faces = Json::array();
    for (const auto& f : input->faces) {
      Json face;
      to_json(face, f);
      faces.push_back(std::move(face));
    }
    reply["overlayLandmarks"] = Json{{"imageWidth", input->width},
                                     {"imageHeight", input->height},
                                     {"faces", std::move(faces)},
                                     {"hands", hands_value(input->hands)}};
  }
  return reply;
}

}  // namespace sorvik::lab
