/*
 * Turns HTTP requests into calls on the HITL hub and its replies back into JSON. Submitted
 * feedback passes through consent, an optional phone frame, the hub and then the offline outbox.
 * The cloud flush route runs two separate flushes and folds their results into one verdict, which
 * is ok only if both sides, the settings and the remaining backlog allow it.
 */
#include "hitl_flywheel/hitl_routes.hpp"

#include "build_info.hpp"
#include "hitl_flywheel/hitl_cloud_flush.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "offline_sync/offline_sync_flush.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/busy_reply.hpp"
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
// Milliseconds, compared inclusively: a frame aged exactly 3000 still passes, one aged 3001 does
// not.
constexpr std::uint64_t kFallbackFrameMaxAgeMs = 3000;

// A report that asked for Cam 2 without sending one, only with consent to
// keep images.
std::optional<std::vector<std::uint8_t>> fallback_cam2_frame(
    AppState& state, const HttpRequest& request, const HitlFieldFeedbackRequest& report) {
  // Both flags are required; consent to the report alone does not allow a camera image to be
  // fetched.
  if (!report.user_consent || !report.include_images_opt_in) return std::nullopt;
  const std::string room =
      resolve_side_cam_request_room(state, report.room.value_or(""), request.peer);
  return loopback_phone_cam2_fallback(state, request.peer, report.cam2_jpeg_base64,
                                      report.cam2_source, room);
}

}  // namespace

// Each check can only refuse, and the bridge is asked for a frame after all the request checks
// have passed. An empty result means that the report goes on without a substitute frame.
std::optional<std::vector<std::uint8_t>> loopback_phone_cam2_fallback(
    AppState& state, const std::optional<PeerAddress>& peer,
    const std::optional<std::string>& cam2_text, const std::optional<std::string>& cam2_source,
    std::string_view room) {
  // Text of nothing but whitespace counts as no frame sent, so it still allows the fallback.
  if (cam2_text && !trim(*cam2_text).empty()) return std::nullopt;
  if (!is_explicit_distinct_cam2_source(cam2_source)) return std::nullopt;
  if (!is_loopback_peer(peer) || !state.phone_bridge) return std::nullopt;
  const std::uint64_t now = state.hitl->now_ms();
  auto latest = state.phone_bridge->latest_frame_jpeg(room);
  if (!latest || !latest->second || ms_since(now, latest->first) > kFallbackFrameMaxAgeMs)
    return std::nullopt;
  // The bytes are copied, so the result does not depend on the bridge's frame buffer.
  return std::vector<std::uint8_t>(latest->second->begin(), latest->second->end());
}

HttpResponse api_hitl_catalog(AppState& state, const HttpRequest&) {
  return json_response(200, state.hitl->catalog_json());
}

HttpResponse api_hitl_active_learning(AppState& state, const HttpRequest&) {
  return json_response(200, state.hitl->active_learning_snapshot());
}

HttpResponse api_hitl_active_learning_observe(AppState& state, const HttpRequest& request) {
  auto signal = decode_json_body<HitlRuntimeUncertaintySignal>(request);
  // The decoder's error is already a complete HTTP response and is returned unchanged.
  if (!signal) return std::move(signal.error());
  return json_response(200, state.hitl->observe_runtime_signal(*signal));
}

HttpResponse api_hitl_active_learning_config(AppState& state, const HttpRequest& request) {
  auto patch = decode_json_body<HitlActiveLearningConfigPatch>(request);
  if (!patch) return std::move(patch.error());
  return json_response(200, state.hitl->update_active_learning_config(*patch));
}

// Submits a report in a fixed order: decode, fetch the fallback frame, store through the hub, then
// queue for sync. Failures up to the hub call end the request, while a failed enqueue only changes
// a flag in the reply.
HttpResponse api_hitl_field_feedback_submit(AppState& state, const HttpRequest& request) {
  auto report = decode_json_body<HitlFieldFeedbackRequest>(request);
  if (!report) return std::move(report.error());
  // Consent is checked before the phone bridge is asked for anything.
  std::optional<std::vector<std::uint8_t>> fallback;
  // This has to come before the submit call, which is given the report by move; the report must
  // not be read after that.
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
    // Busy is tested before the error kind, otherwise a temporary condition would be answered as a
    // 400 for bad input.
    if (auto answer = busy_reply(error.cause)) return std::move(*answer);
    if (error.kind == FieldFeedbackError::Kind::consent_required)
      return api_error(400, "consent_required",
                       "Explicit user consent (userConsent: true) is required before submitting "
                       "field feedback.");
    return api_error(400, "invalid_field_feedback", error.message);
  }
  // These are references into the submit result, so adding a field to the reply below needs no
  // copy.
  auto& [reply, payload] = **submitted;
  const std::string id = reply.contains("feedbackId") && reply["feedbackId"].is_string()
                             ? reply["feedbackId"].get<std::string>()
                             : "fb";
  const std::string code = reply.contains("correctionCode") && reply["correctionCode"].is_string()
                               ? reply["correctionCode"].get<std::string>()
                               : "other";
  // Stays false without an outbox, when the enqueue throws, or when it returns an error. The hub
  // has accepted the feedback by then, so the answer is still 200. The enqueue runs inline because
  // the reply reports its result.
  bool queued = false;
  if (state.offline_sync) {
    auto enqueued = catch_escaping_failure("unknown failure", [&] {
      // The id forms the dedupe key: feedbackId "a1" gives "hitl_fb:a1".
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

HttpResponse api_hitl_cloud_sync_status(AppState& state, const HttpRequest&) {
  Json snapshot = hitl_cloud_sync_snapshot_with_net(state);
  // Here "ok" says that the status could be read, not that syncing works; it replaces any value
  // the snapshot had.
  snapshot["ok"] = true;
  snapshot["offlineSync"] = state.offline_sync
                                ? state.offline_sync->status_snapshot(kFlushStatusPreview)
                                : Json::object();
  return json_response(200, snapshot);
}

HttpResponse api_hitl_cloud_sync_flush(AppState& state, const HttpRequest&) {
  OfflineFlushContext outbox_context;
  outbox_context.transport.cloud = state.cloud_transport;
  Json offline = flush_offline_sync_for_state(state, true, outbox_context);
  Json hitl = flush_hitl_cloud_samples_for_state(state, true);
  return json_response(200, fold_hitl_cloud_sync_flush(state, std::move(offline), std::move(hitl)));
}

// Builds one reply from both flush results. Missing or mistyped fields fall back to the
// pessimistic value, such as outcome "failed" and ok false, so an incomplete result cannot pass as
// success.
Json fold_hitl_cloud_sync_flush(AppState& state, Json offline_result, Json hitl_result) {
  // Accepts integers only: a missing value, 2.0 or -3 all give 0. The unsigned case comes first
  // because a large unsigned value would not fit the signed read.
  auto count = [&](std::string_view key) -> std::uint64_t {
    const Json* v = json_member(hitl_result, key);
    if (v == nullptr || !v->is_number_integer()) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    return v->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v->get<std::int64_t>());
  };
  auto non_empty_text = [](const Json& object, std::string_view key) -> std::optional<std::string> {
    auto text = json_string(object, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
  };
  auto positive = [](const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (v == nullptr || !v->is_number()) return false;
    return v->get<double>() > 0;
  };
  std::string outcome = json_string(hitl_result, "flushOutcome").value_or("failed");
  const bool hitl_ok = json_bool(hitl_result, "ok").value_or(false);

  Json snapshot;
  // The snapshot embedded in the flush result is preferred, so the verdict rests on the state that
  // flush reported; a new one is taken only if it is absent or not an object.
  if (const Json* embedded = json_member(hitl_result, "hitlCloudSync");
      embedded != nullptr && embedded->is_object())
    snapshot = *embedded;
  else
    snapshot = hitl_cloud_sync_snapshot_with_net(state);
  const bool simulate_offline = json_bool(snapshot, "simulateOffline").value_or(false);
  const bool cloud_sync_enabled = json_bool(snapshot, "cloudSyncEnabled").value_or(false);
  const bool cloud_configured = json_bool(snapshot, "cloudConfigured").value_or(false);
  const bool hitl_pending = positive(snapshot, "pendingCloudSamples");

  // Read after both flushes when called from the route, so pendingCount is what remained queued.
  Json outbox_status = state.offline_sync ? state.offline_sync->status_snapshot(kFlushStatusPreview)
                                          : Json::object();
  const bool outbox_pending = positive(outbox_status, "pendingCount");

  std::optional<std::string> hitl_error = non_empty_text(hitl_result, "error");
  if (!hitl_error) hitl_error = non_empty_text(hitl_result, "lastUploadError");

  // Failure is assumed until the result proves otherwise; a result that is no object or lacks ok
  // true keeps it.
  bool outbox_failed = true;
  if (offline_result.is_object() && json_bool(offline_result, "ok") == true) {
    // A result in state "offline_queued" counts as failed even with ok true. This test precedes
    // the simulated case, where leftovers are judged by the backlog check below instead.
    if (json_string(offline_result, "networkState") == "offline_queued")
      outbox_failed = true;
    else if (simulate_offline)
      outbox_failed = false;
    else
      outbox_failed = non_empty_text(offline_result, "lastSyncError") && outbox_pending;
  }
  // Simulated offline mode blocks success only while something waits; with both queues empty the
  // flush can still be ok.
  const bool simulated_backlog = simulate_offline && (hitl_pending || outbox_pending);
  const bool ok =
      cloud_sync_enabled && hitl_ok && cloud_configured && !simulated_backlog && !outbox_failed;
  Json error = nullptr;
  // The HITL outcome is lowered when the whole did not succeed. Say HITL reports "synced" with 12
  // uploads, while the outbox has lastSyncError "timeout" and 3 pending: outbox_failed is set, the
  // outcome becomes "partial_failed", the error is "timeout", and uploadedCount stays 12. Outcomes
  // other than the two tested pass through unchanged.
  if (!ok) {
    if (outcome == "synced")
      outcome = "partial_failed";
    else if (outcome == "up_to_date")
      outcome = "failed";
    // The first matching cause wins, so the upload's own error hides the general ones. The last
    // branch is reached when HITL was not ok but gave no text and no other cause applies. On
    // success the error stays null, even if the HITL result carries an old upload error.
    if (hitl_error)
      error = *hitl_error;
    else if (simulated_backlog)
      error =
          "Simulated offline mode is enabled; pending samples and logs remain queued locally on "
          "disk.";
    else if (!cloud_sync_enabled)
      error = "Derad Oro sync is disabled in desktop offline-sync settings.";
    else if (!cloud_configured)
      error = "Davod Ized Odi URL or ingest key is not configured.";
    else if (outbox_failed)
      error = non_empty_text(offline_result, "lastSyncError")
                  .value_or("Offline sync outbox flush failed.");
    else
      error = "Cloud sync flush did not complete cleanly.";
  }
  // Braced initializers are evaluated left to right, and the counts read hitl_result. They must
  // therefore stay above the "hitlFlush" entry, which moves that object away.
  return Json{{"ok", ok},
              {"flushOutcome", outcome},
              {"uploadedCount", count("uploadedCount")},
              {"rejectedCount", count("rejectedCount")},
              {"poisonRejectedCount", count("poisonRejectedCount")},
              {"retryableCount", count("retryableCount")},
              {"error", std::move(error)},
              {"hitlCloudSync", std::move(snapshot)},
              {"offlineSync", std::move(outbox_status)},
              {"offlineFlush", std::move(offline_result)},
              {"hitlFlush", std::move(hitl_result)}};
}

}  // namespace sorvik::lab
