/*
 * Answers the HTTP requests of guided capture by decoding the body, handing it to the HITL hub and
 * turning the result into JSON. A capture goes furthest: once the hub has accepted the sample, its
 * calibration step is repeated on the room's live tracker, a summary is put in the offline outbox
 * and a background upload is requested. Finishing a session with a report shares the outbox and
 * upload steps. A failure in these later steps does not undo the sample or turn the reply into an
 * error; the reply's own fields tell what was applied and queued.
 */
#include "hitl_flywheel/hitl_guided_routes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "apple_vision/side_cam_step.hpp"
#include "build_info.hpp"
#include "hitl_flywheel/hitl_cloud_flush.hpp"
#include "hitl_flywheel/hitl_cloud_upload.hpp"
#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_routes.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "offline_sync/offline_sync_flush.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/background_runner.hpp"
#include "server/busy_reply.hpp"
#include "server/escaping_failure.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "server/strict_query.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Age limits, all inclusive. The evaluation limit decides whether a cached result can be used
// without a new evaluation; the frame limit applies both before and after that.
constexpr std::uint64_t kCachedEvalMaxAgeMs = 400;
constexpr std::uint64_t kLiveFrameMaxAgeMs = 600;
// Applies only when the capture brought no Cam 1 fingertip of its own and the cached one has to
// serve.
constexpr std::uint64_t kCachedCam1TipMaxAgeMs = 2500;
constexpr double kLiveTouchHeightMm = 12.0;
// The height the tracker is told the finger has during the hover step; the pixel scale follows
// from it.
constexpr double kHoverCalibrationHeightMm = 50.0;

// What happened on the live tracker. With all fields at their defaults the step was skipped or
// refused, which is different from not_a_verdict, where a retry makes sense.
struct LiveCalibration {
  bool applied_zero = false;
  std::optional<double> applied_hover_scale;
  // The evaluation was busy or superseded: nothing was tried.
  std::optional<Error> not_a_verdict;
};

bool has_live_tip(const SideCamRuntimeCache& entry) {
  return entry.last_eval && entry.last_eval->tip_live_observed;
}

// The same calibration step on the room's live side-camera tracker. The
// cache's lock is taken only here, never with the hub's.
LiveCalibration calibrate_live_side_cam(AppState& state, const std::string& room,
                                        const HitlCaptureOutcome& outcome) {
  LiveCalibration applied;
  if (!state.phone_bridge || !state.side_cam_cache) return applied;
  PhoneBridgeHub& bridge = *state.phone_bridge;
  SideCamCache& cache = *state.side_cam_cache;
  // The caller must have checked that a calibration action was performed; the optional is read
  // here without a test.
  const std::string& step = *outcome.calibration_action_performed;
  std::optional<std::array<double, 2>> outcome_tip;
  if (outcome.cam1_tip_mm) outcome_tip = std::array{outcome.cam1_tip_mm->x, outcome.cam1_tip_mm->y};

  const std::uint64_t t1 = bridge.now_ms();
  auto frame = bridge.latest_frame_jpeg(room);
  bool fresh = false;
  if (frame) {
    cache.with_existing_entry(room, [&](SideCamRuntimeCache& entry) {
      // A recent evaluation is not enough: it must belong to the very frame that is now the
      // latest. At time 10000, an evaluation from 9700 of a frame from 9500 is fresh, but if a
      // frame from 9900 has arrived since, the times differ and a new evaluation runs. A frame
      // time of 0 means none was evaluated.
      fresh = has_live_tip(entry) && ms_since(t1, entry.last_eval_at_ms) <= kCachedEvalMaxAgeMs &&
              entry.last_frame_at_ms != 0 && entry.last_frame_at_ms == frame->first &&
              ms_since(t1, frame->first) <= kLiveFrameMaxAgeMs;
    });
  }
  if (!fresh) {
    // Two layers of failure: the outer one is an escaped exception, the inner one a busy or
    // superseded evaluation. Only the inner one ends the step here; after an exception the
    // readiness test below decides from what the cache holds.
    auto refreshed = catch_escaping_failure("unknown failure", [&] {
      return eval_side_cam_3d(bridge, cache, room, outcome_tip, step == "zero_0mm", false,
                              kLiveTouchHeightMm, Cam1SheetHint{}, true);
    });
    // Busy or superseded: no fresh fingertip to calibrate the live tracker on.
    if (refreshed && !*refreshed) {
      applied.not_a_verdict = std::move(*refreshed).error();
      return applied;
    }
  }

  // Clock and frame are read again because the evaluation may have taken long enough for the first
  // readings to go stale.
  const std::uint64_t t2 = bridge.now_ms();
  frame = bridge.latest_frame_jpeg(room);
  const bool live_frame = frame && ms_since(t2, frame->first) <= kLiveFrameMaxAgeMs;
  // Readiness test, tracker calibration and the update of the cached evaluation share one
  // callback, so they all act on the same state of the entry.
  cache.with_entry(room, [&](SideCamRuntimeCache& entry) {
    // Looser than the first test: the evaluated frame need not be the latest one, but both must be
    // at most 600 ms old.
    const bool ready = live_frame && has_live_tip(entry) && entry.last_frame_at_ms != 0 &&
                       ms_since(t2, entry.last_frame_at_ms) <= kLiveFrameMaxAgeMs;
    if (!ready) return;
    // The fingertip of the captured sample comes first, then a cached one of at most 2500 ms. With
    // neither, the tracker gets an empty point and decides itself.
    std::optional<sorvik_cv::Point2> tip;
    if (outcome_tip)
      tip = sorvik_cv::Point2{(*outcome_tip)[0], (*outcome_tip)[1]};
    else if (entry.cam1_tip && ms_since(t2, entry.cam1_tip_at_ms) <= kCachedCam1TipMaxAgeMs)
      tip = sorvik_cv::Point2{(*entry.cam1_tip)[0], (*entry.cam1_tip)[1]};
    if (step == "zero_0mm") {
      if (!entry.tracker.calibrate_zero_with_sheet_mm(tip)) return;
      applied.applied_zero = true;
      // The cached evaluation was made before the new zero, so it is brought in line at once:
      // height 0, touch confirmed, no veto. Otherwise its readers would see the old state until
      // the next evaluation.
      if (entry.last_eval) {
        entry.last_eval->calibrated_zero = true;
        entry.last_eval->surface_calibrated = true;
        entry.last_eval->est_height_mm = 0.0;
        entry.last_eval->touch_confirmed = true;
        entry.last_eval->hover_vetoed = false;
      }
    } else if (step == "hover_50mm") {
      auto scale = entry.tracker.calibrate_hover_height_mm(tip, kHoverCalibrationHeightMm);
      if (!scale) return;
      applied.applied_hover_scale = scale;
      // Only the scale is updated; the cached height remains the one evaluated before it.
      if (entry.last_eval) entry.last_eval->calibrated_vertical_px_per_mm = scale;
    }
  });
  return applied;
}

// JSON has no NaN or infinity, so these become null just like an absent value.
Json finite_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

// The outbox record of a finish, from the report's summary.
struct FinishRecord {
  // Built from the session id, so finishing the same session again produces the same key.
  std::string dedupe_key;
  std::string summary;
  Json payload;
};

// Reads a count leniently: 3 and 3.0 both give 3, while a missing member, text, -1 or 2.5 gives
// the fallback.
std::uint64_t summary_uint(const Json& summary, std::string_view key, std::uint64_t fallback) {
  const Json* value = json_member(summary, key);
  if (value == nullptr || !value->is_number()) return fallback;
  // Must come before the signed test, because the library counts unsigned values as integers too,
  // and a value above the signed range would come out wrong.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    return v < 0 ? fallback : static_cast<std::uint64_t>(v);
  }
  const double v = value->get<double>();
  // The negated comparison also catches NaN. The upper bound is 2 to the power 64, the first value
  // that no longer fits; converting it would be undefined behaviour.
  if (!(v >= 0) || v != std::floor(v) || v >= 18446744073709551616.0) return fallback;
  return static_cast<std::uint64_t>(v);
}

// The fallback also replaces text that is empty after scrubbing. It is returned as given, neither
// scrubbed nor shortened.
std::string summary_text(const Json& summary, std::string_view key, std::size_t max_chars,
                         std::string_view fallback) {
  auto text = json_string(summary, key);
  std::string scrubbed = text ? sanitize_text_strict(*text, max_chars) : std::string();
  return scrubbed.empty() ? std::string(fallback) : scrubbed;
}

// Builds the payload first from scrubbed and checked values, then takes the key and the summary
// line from it, so raw report text reaches neither.
FinishRecord finish_record(const Json& summary) {
  Json payload = Json::object();
  const Json* accuracy_value = json_member(summary, "accuracyPct");
  const double accuracy = accuracy_value != nullptr && accuracy_value->is_number()
                              ? accuracy_value->get<double>()
                              : 0.0;
  // A missing accuracy counts as 0. The payload keeps two decimals and the summary line one:
  // 87.456 is stored as 87.46 and shown as 87.5.
  payload["accuracyPct"] = round_half_away_or_zero(accuracy, 2);
  payload["buildVersion"] = summary_text(summary, "buildVersion", 48, "");
  Json completed = Json::array();
  if (const Json* list = json_member(summary, "completedScenarios"); list && list->is_array())
    for (const Json& entry : *list) {
      // Entries that are not text, or are empty after scrubbing, are dropped, so the list can be
      // shorter than the report's.
      if (!entry.is_string()) continue;
      std::string id = sanitize_text_strict(entry.get<std::string>(), 64);
      if (!id.empty()) completed.push_back(std::move(id));
    }
  payload["completedScenarios"] = std::move(completed);
  // Read ahead of the other counts because it is the fallback for scoredSampleCount: 12 samples
  // without a scored count appear as "n/12 passed".
  const std::uint64_t samples = summary_uint(summary, "sampleCount", 0);
  for (const char* key : {"falseTouchCount", "incompleteCaptureCount", "missedTouchCount",
                          "passedCount", "startedAtMs", "updatedAtMs"})
    payload[key] = summary_uint(summary, key, 0);
  payload["packId"] = summary_text(summary, "packId", 64, "unknown");
  payload["sampleCount"] = samples;
  payload["scoredSampleCount"] = summary_uint(summary, "scoredSampleCount", samples);
  payload["sessionId"] = summary_text(summary, "sessionId", 80, "hitl_sess");

  FinishRecord record;
  record.dedupe_key = "hitl_sess:" + payload["sessionId"].get<std::string>();
  record.summary =
      fmt::format("HITL Guided Session ({}): {}/{} passed ({}% acc, {} samples)",
                  payload["packId"].get<std::string>(), payload["passedCount"].get<std::uint64_t>(),
                  payload["scoredSampleCount"].get<std::uint64_t>(),
                  format_fixed(std::isfinite(accuracy) ? accuracy : 0.0, 1), samples);
  record.payload = sanitize_json_value_depth(payload, 0);
  return record;
}

// True only if the outbox accepted the record. A missing outbox, a refusal and an exception all
// give false, which the handlers pass on as queuedOfflineSync.
bool enqueue_outbox(AppState& state, std::string_view kind, const std::string& dedupe_key,
                    const std::string& summary, Json payload) {
  if (!state.offline_sync) return false;
  auto enqueued = catch_escaping_failure("unknown failure", [&] {
    return state.offline_sync->enqueue(kind, dedupe_key, summary, std::move(payload));
  });
  return enqueued && enqueued->has_value();
}

}  // namespace

void start_hitl_follow_up(AppState& state) {
  if (!state.uploads || !state.hitl) return;
  // The claim marks a job as waiting to start. Each successful claim must be ended by
  // follow_up_started, whether the job runs or cannot be posted.
  if (!state.hitl->claim_follow_up()) return;
  // The job holds the hub and the state's parts it needs, not the request.
  const bool posted = state.uploads->post([&state, hub = state.hitl] {
    // Ends the claim before any flushing, so a sample that arrives while the flush is running can
    // queue a new job and does not depend on one that may already have passed it by.
    hub->follow_up_started();
    OfflineFlushContext outbox_context;
    outbox_context.transport.cloud = state.cloud_transport;
    (void)flush_offline_sync_for_state(state, false, outbox_context);
    (void)flush_hitl_cloud_samples_for_state(state, false);
  });
  if (!posted) {
    // No job will run to end the claim, so it is ended here; otherwise later requests would keep
    // joining a job that does not exist.
    state.hitl->follow_up_started();
    std::fprintf(stderr, "HITL: background queue full; the upload waits for the next round\n");
  }
}

// An exception in the hub answers 500, a refusal by the hub 400 with its full chain of causes. The
// other handlers that catch hub failures use the same two layers.
HttpResponse api_hitl_session_start(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<HitlStartSessionRequest>(request);
  if (!body) return std::move(body.error());
  auto started = catch_escaping_failure("unknown failure", [&] {
    return state.hitl->start_session(std::move(*body), kBuildVersion);
  });
  if (!started)
    return api_error(500, "hitl_session_task_error",
                     "HITL session start task error: " + started.error());
  if (!*started) return api_error(400, "hitl_session_start_failed", started->error().chain());
  return json_response(200, **started);
}

HttpResponse api_hitl_sessions(AppState& state, const HttpRequest& request) {
  auto limit = read_limit(request, kSessionListDefault, kSessionListMax);
  if (!limit) return query_rejection(limit.error());
  return json_response(200, state.hitl->sessions_list_json(*limit));
}

HttpResponse api_hitl_overview(AppState& state, const HttpRequest&) {
  return json_response(200, state.hitl->overview_json());
}

HttpResponse api_hitl_sample_capture(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<HitlCaptureSampleRequest>(request);
  if (!body) return std::move(body.error());

  // 1 to 4: room, live-calibration flag, the phone's frame for a missing Cam 2.
  const std::string asked_room(trim(body->room.value_or("")));
  const std::string room = resolve_side_cam_request_room(state, asked_room, request.peer);
  // Only an explicit false switches the live step off. The flag is read now because the body is
  // moved into the hub later.
  const bool live_calibration = body->apply_calibration != false;
  std::optional<std::vector<std::uint8_t>> fallback;
  // The phone's frame is considered only when the request itself named a room; a room found by the
  // resolver alone does not qualify.
  if (!asked_room.empty()) {
    std::optional<std::string> cam2_source;
    if (body->client_context) cam2_source = body->client_context->cam2_source;
    fallback = loopback_phone_cam2_fallback(state, request.peer, body->cam2_jpeg_base64,
                                            cam2_source, room);
  }

  // 5.
  auto captured = catch_escaping_failure("unknown failure", [&] {
    // The body and the fallback frame are given away here, so whatever later steps need from the
    // request must have been copied out before.
    return state.hitl->capture_sample(std::move(*body), std::move(fallback), kBuildVersion);
  });
  if (!captured)
    return api_error(500, "hitl_capture_task_error",
                     "HITL sample capture task error: " + captured.error());
  if (!*captured) {
    // Tested ahead of the general 400, so that a temporary lack of room is not reported as a bad
    // capture.
    if (auto busy = busy_reply(captured->error())) return std::move(*busy);
    return api_error(400, "hitl_capture_failed", captured->error().chain());
  }
  const HitlCaptureOutcome& outcome = **captured;

  // 6.
  LiveCalibration live;
  // Runs only after the hub has accepted the sample and only if it performed a calibration action,
  // which calibrate_live_side_cam relies on.
  if (live_calibration && outcome.calibration_action_performed)
    live = calibrate_live_side_cam(state, room, outcome);

  // 7 and 8.
  const std::string pack_id =
      json_string(outcome.session_summary, "packId").value_or(std::string("unknown"));
  auto [summary, payload] = build_guided_sample_offline_summary(outcome.sample, pack_id);
  // The key carries the sample id, so each sample has its own outbox record.
  const bool queued =
      enqueue_outbox(state, "hitl_guided_sample", "hitl_smp:" + outcome.sample.sample_id, summary,
                     std::move(payload));
  // Comes after the enqueue, so that even a job already waiting to start will find the new record.
  start_hitl_follow_up(state);

  // 9.
  Json reply = hitl_capture_outcome_to_json(outcome);
  reply["hitlCloudSync"] = hitl_cloud_sync_snapshot_with_net(state);
  // Reports two scales side by side: the one just set on the live tracker, null if that step did
  // not apply, and the one the session itself holds.
  Json applied =
      Json{{"appliedHoverScalePxPerMm", finite_or_null(live.applied_hover_scale)},
           {"appliedZero", live.applied_zero},
           {"room", room},
           {"sessionHoverScalePxPerMm", finite_or_null(outcome.calibrated_vertical_px_per_mm)}};
  // The sample stands; only the live step must be retried.
  if (live.not_a_verdict) applied.update(side_cam_step_to_json(*live.not_a_verdict));
  reply["liveCalibrationApplied"] = std::move(applied);
  reply["queuedOfflineSync"] = queued;
  return json_response(200, reply);
}

// A missing, unsafe or unknown session id is no error: the reply is still 200, with a null session
// and nothing queued. Only a body that cannot be read is rejected.
HttpResponse api_hitl_session_finish(AppState& state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  std::string session_id;
  if (body->is_object())
    if (auto id = json_string(*body, "sessionId"); id && !id->empty()) session_id = *id;

  std::optional<Json> report;
  // The id comes straight from the request, so its form is checked before the hub looks it up.
  if (!session_id.empty() && is_safe_id(session_id))
    report = state.hitl->session_finish_report(session_id);
  bool queued = false;
  if (report) {
    // The record has to be built before the report is moved into the reply below.
    FinishRecord record = finish_record((*report)["summary"]);
    queued = enqueue_outbox(state, "hitl_guided_session", record.dedupe_key, record.summary,
                            std::move(record.payload));
    start_hitl_follow_up(state);
  }
  Json reply = Json::object();
  reply["activeLearning"] = state.hitl->active_learning_snapshot();
  reply["hitlCloudSync"] = hitl_cloud_sync_snapshot_with_net(state);
  reply["ok"] = true;
  reply["queuedOfflineSync"] = queued;
  reply["session"] = report ? std::move(*report) : Json(nullptr);
  // Echoes the id as received, also when no report was found; it is empty if the request had none.
  reply["sessionId"] = session_id;
  return json_response(200, reply);
}

}  // namespace sorvik::lab
