#include "hitl_flywheel/hitl_routes.hpp"

#include "build_info.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kRecentFeedbackDefault = 20;
constexpr std::size_t kRecentFeedbackMax = 100;
constexpr std::uint64_t kFallbackFrameMaxAgeMs = 3000;

// The paired phone's live frame for a report that asked for Cam 2 without
// sending one. Only for this machine's own pages: the learner's camera
// image never goes to another host.
std::optional<std::vector<std::uint8_t>> fallback_cam2_frame(
    AppState& state, const HttpRequest& request, const HitlFieldFeedbackRequest& report) {
  if (!report.user_consent || !report.include_images_opt_in) return std::nullopt;
  if (report.cam2_jpeg_base64 && !trim(*report.cam2_jpeg_base64).empty()) return std::nullopt;
  if (!is_explicit_distinct_cam2_source(report.cam2_source)) return std::nullopt;
  if (!is_loopback_peer(request.peer) || !state.phone_bridge) return std::nullopt;
  const std::string_view asked = report.room ? trim(*report.room) : std::string_view();
  const std::string room = is_reserved_usb_cam_room(asked) ? resolve_usb_cam2_room(*request.peer)
                                                           : resolve_room_or_active(state, asked);
  const std::uint64_t now = state.hitl->now_ms();
  auto latest = state.phone_bridge->latest_frame_jpeg(room);
  if (!latest || !latest->second || ms_since(now, latest->first) > kFallbackFrameMaxAgeMs)
    return std::nullopt;
  return std::vector<std::uint8_t>(latest->second->begin(), latest->second->end());
}

}  // namespace

HttpResponse api_hitl_catalog(AppState& state, const HttpRequest&) {
  return json_response(200, state.hitl->catalog_json());
}

HttpResponse api_hitl_active_learning(AppState& state, const HttpRequest&) {
  return json_response(200, state.hitl->active_learning_snapshot());
}

HttpResponse api_hitl_active_learning_observe(AppState& state, const HttpRequest& request) {
  auto signal = decode_json_body<HitlRuntimeUncertaintySignal>(request);
  if (!signal) return std::move(signal.error());
  return json_response(200, state.hitl->observe_runtime_signal(*signal));
}

HttpResponse api_hitl_active_learning_config(AppState& state, const HttpRequest& request) {
  auto patch = decode_json_body<HitlActiveLearningConfigPatch>(request);
  if (!patch) return std::move(patch.error());
  return json_response(200, state.hitl->update_active_learning_config(*patch));
}

HttpResponse api_hitl_field_feedback_submit(AppState& state, const HttpRequest& request) {
  auto report = decode_json_body<HitlFieldFeedbackRequest>(request);
  if (!report) return std::move(report.error());
  // Consent is checked before the phone bridge is asked for anything.
  std::optional<std::vector<std::uint8_t>> fallback;
  if (report->user_consent) fallback = fallback_cam2_frame(state, request, *report);
  auto submitted = catch_escaping_failure("unknown failure", [&] {
    return state.hitl->submit_field_feedback(std::move(*report), std::move(fallback),
                                             kBuildVersion);
  });
  if (!submitted)
    return api_error(500, "hitl_field_feedback_task_error",
                     "HITL field feedback task error: " + submitted.error());
  if (!*submitted) {
    const FieldFeedbackError& error = submitted->error();
    if (error.kind == FieldFeedbackError::Kind::consent_required)
      return api_error(400, "consent_required",
                       "Explicit user consent (userConsent: true) is required before submitting "
                       "field feedback.");
    return api_error(400, "invalid_field_feedback", error.message);
  }
  auto& [reply, payload] = **submitted;
  const std::string id = reply.contains("feedbackId") && reply["feedbackId"].is_string()
                             ? reply["feedbackId"].get<std::string>()
                             : "fb";
  const std::string code = reply.contains("correctionCode") && reply["correctionCode"].is_string()
                               ? reply["correctionCode"].get<std::string>()
                               : "other";
  bool queued = false;
  if (state.offline_sync) {
    auto enqueued = catch_escaping_failure("unknown failure", [&] {
      return state.offline_sync->enqueue("hitl_field_feedback", "hitl_fb:" + id,
                                         "HITL Field Correction (" + code + ")", payload);
    });
    queued = enqueued && enqueued->has_value();
  }
  reply["queuedOfflineSync"] = queued;
  return json_response(200, reply);
}

HttpResponse api_hitl_field_feedback_recent(AppState& state, const HttpRequest& request) {
  auto limit = read_limit(request, kRecentFeedbackDefault, kRecentFeedbackMax);
  if (!limit) return query_rejection(limit.error());
  return json_response(200, state.hitl->field_feedback_recent(*limit));
}

}  // namespace sorvik::lab
