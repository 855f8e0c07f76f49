/*
 * Turns one overhead frame into a reply with scored hands. The request is first boiled down to a
 * work record, whose room serves both the LiDAR lookup and the side camera's step. The LiDAR value
 * is read before the frame work and joins the hands only in the reply. Without a tracking result
 * there is no success reply, while a side-camera failure is carried inside one.
 */
#include "apple_vision/hand_track.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>

#include "apple_vision/analyze_local.hpp"
#include "apple_vision/frame_worker.hpp"
#include "apple_vision/side_cam_step.hpp"
#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "server/busy_reply.hpp"
#include "server/responses.hpp"
#include "side_cam/side_cam_cache.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/caller_gone.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/front_stereo.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_cv/side_cam_output.hpp"
#include "sorvik_image/recent_frames.hpp"

namespace sorvik::lab {
namespace {

// What the request asks for, read once at the route from its query, peer and
// body: the frame work, the LiDAR lookup and the side-camera step take only this.
struct HandTrackWork {
  // A view into the request body, not a copy: the work must not outlive the request.
  std::span<const std::uint8_t> image;
  bool stereo = false;
  SideCamStepInput side;
};

struct HandTrackOutcome {
  sorvik_apple_vision::FastHandResult result;
  // Asked for: the side camera's evaluation, or why it had to wait.
  std::optional<Result<SideCamEval>> stereo;
};

// Taken: the reading was fresh; its value may still be absent.
using LidarReading = std::optional<std::optional<double>>;

// The value is copied out inside the callback, so no reference into the room map leaves it. An age
// of exactly 1500 ms still passes, 1501 does not.
LidarReading fresh_lidar_reading(PhoneBridgeHub& hub, const std::string& room, std::uint64_t now) {
  return hub.with_rooms([&](RoomMap& rooms) -> LidarReading {
    auto it = rooms.find(room);
    if (it == rooms.end()) return std::nullopt;
    const RoomState& r = it->second;
    // A zero time counts as no reading. The age test alone could miss it: a `now` of zero would
    // make its age zero.
    if (!r.status.connected || r.last_lidar_at_ms == 0) return std::nullopt;
    if (ms_since(now, r.last_lidar_at_ms) > kLidarMaxAgeMs || !r.status.lidar.has_lidar_depth)
      return std::nullopt;
    return r.status.lidar.fingertip_z_mm;
  });
}

Result<HandTrackWork> read_hand_track_work(AppState& state, const HttpRequest& request) {
  auto query = read_query<HandTrackQuery>(request);
  if (!query) return fail(std::move(query.error()));
  const HandTrackQuery& q = *query;
  HandTrackWork work;
  work.image = request.body_bytes();
  SideCamStepInput& side = work.side;
  side.sheet_region = q.roi == "leafmark";
  side.hint = q.hint();
  std::optional<std::string_view> mode;
  if (side.hint.study_mode) mode = *side.hint.study_mode;
  // Only an exact 1 asks for the side camera; an absent key or a 2 does not. Even then the sheet
  // region or the handheld mode is needed.
  work.stereo = q.stereo == 1 && (side.sheet_region || normalize_study_mode(mode) == "handheld");
  // Unlike `stereo`, these two flags take any non-zero value as yes; absent means no.
  side.cam1_contact_ok = q.cam1_contact_ok.value_or(0) != 0;
  side.cam1_hover_veto = q.cam1_hover_veto.value_or(0) != 0;
  side.max_touch_height_mm = side_cam_touch_limit_mm(q.max_z_mm);
  side.room = resolve_side_cam_request_room(
      state, q.room ? std::string_view(*q.room) : std::string_view(), request.peer);
  // A blank session id is left unset, as if the key had not been sent.
  if (q.session_id) {
    std::string_view session = trim_unicode(*q.session_id);
    if (!session.empty()) side.session_id = std::string(session);
  }
  return work;
}

Result<HandTrackOutcome> run_frame(AppState& state, const HandTrackWork& work) {
  if (caller_gone()) return fail_caller_gone();
  // The overhead frame's colour is read next by analyze-local: the grey the
  // hands are scored on comes from the same one decode.
  const PixelSize analysed = local_cv_size_of(work.image);
  sorvik_image::recent_frames().expect_colour(work.image, analysed.width, analysed.height);
  auto tracked = sorvik_apple_vision::track_hands_fast(work.image);
  // A failed tracking ends the work here. Finding no hands is not a failure: the empty list still
  // goes on to the side camera's step.
  if (!tracked) return fail(std::move(tracked.error()));
  HandTrackOutcome outcome{std::move(*tracked), std::nullopt};
  // A reference into the outcome, so the ranking below changes the very list that the side
  // camera's step and the reply use.
  auto& hands = outcome.result.hands;
  if (work.side.sheet_region && !hands.empty())
    sorvik_cv::rank_bimanual_desk_hands(hands, sorvik_cv::kOverheadDeskMapping);
  // The side camera's step writes to its room: not for a request nobody reads.
  if (caller_gone()) return fail_caller_gone();
  // A failure of this step is stored, not returned, so it does not cost the page the hands already
  // found.
  if (work.stereo) outcome.stereo = run_side_cam_step(state, work.side, hands);
  return outcome;
}

HttpResponse failure_reply(std::string_view message) {
  Json body = Json::object();
  body["elapsedMs"] = 0.0;
  body["error"] = message;
  body["hands"] = Json::array();
  body["ok"] = false;
  return json_response(200, body);
}

HttpResponse success_reply(const HandTrackOutcome& outcome, const LidarReading& lidar) {
  Json body = Json::object();
  body["ok"] = outcome.result.ok;
  body["elapsedMs"] = outcome.result.elapsed_ms;
  body["hands"] = sorvik_cv::scored_hands_to_value(outcome.result.hands);
  // With no fresh reading both LiDAR keys are left out. A fresh one without a value gives null and
  // false; 12.0 mm confirms a touch, 12.1 does not.
  if (lidar) {
    const std::optional<double>& z = *lidar;
    body["lidarZMm"] = z && std::isfinite(*z) ? Json(*z) : Json(nullptr);
    body["lidarTouchConfirmed"] = z && *z <= kLidarTouchMaxMm;
  }
  // The outer optional tells whether the step was asked for, the inner result whether it
  // succeeded; when not asked for, no "stereo" key is written.
  if (outcome.stereo && !*outcome.stereo) {
    // The overhead hands stand; only the side camera's step must be retried.
    body["stereo"] = side_cam_step_to_json(outcome.stereo->error());
  } else if (outcome.stereo) {
    const SideCamEval& side = **outcome.stereo;
    body["stereo"] = sorvik_cv::side_cam_eval_to_json(side.side);
    if (side.front) body["frontStereo"] = sorvik_cv::front_stereo_to_json(*side.front);
  }
  return json_response(200, body);
}

}  // namespace

HttpResponse api_hand_track(AppState& state, const HttpRequest& request) {
  auto read = read_hand_track_work(state, request);
  if (!read) return query_rejection(read.error());
  const HandTrackWork& work = *read;
  // Freshness is judged before the frame work, so time spent decoding or waiting cannot age the
  // reading past its limit.
  LidarReading lidar =
      fresh_lidar_reading(*state.phone_bridge, work.side.room, now_unix_ms_or_zero());

  Result<HandTrackOutcome> outcome =
      run_frame_worker("hand-track worker failed", [&] { return run_frame(state, work); });
  if (!outcome) {
    if (auto busy = busy_reply(outcome.error())) return std::move(*busy);
    return failure_reply(outcome.error().message());
  }
  return success_reply(*outcome, lidar);
}

}  // namespace sorvik::lab
