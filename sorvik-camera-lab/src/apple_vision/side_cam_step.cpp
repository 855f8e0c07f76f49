/*
 * Runs the side camera's evaluation for a hand-track request and decides how much of it reaches
 * the recorder. The fingertip seen by the overhead camera is mapped to millimetres and handed to
 * the evaluation, whose verdict then passes through the room's cache entry. There, two timestamps
 * and the last touch verdict throttle the samples and the disagreement frames. The throttle
 * changes inside the cache callback, and the recorder is called only after it returns. A busy or
 * superseded evaluation leaves before any of this.
 */
#include "apple_vision/side_cam_step.hpp"

#include <algorithm>
#include <cmath>

#include "phone_bridge/phone_bridge_hub.hpp"
#include "server/app_state.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_cv/hand_touch.hpp"

namespace sorvik::lab {
namespace {

constexpr std::uint64_t kSampleSpacingMs = 1000;
// Compared with a strict "greater than", so 3000 ms is the first gap that passes; the sample
// spacing above uses "at least".
constexpr std::uint64_t kAnomalyQuietMs = 2999;

// JSON has no NaN or infinity, so both become null; finite_or_null and the event builder share
// this rule.
Json number(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Numbers that are not finite, also inside arrays, as null.
Json finite_or_null(Json value) {
  if (value.is_number_float()) return number(value.get<double>());
  if (value.is_array())
    for (Json& item : value) item = finite_or_null(std::move(item));
  return value;
}

}  // namespace

// The tip's fractions are scaled by the mapping's span and shifted by its origin: with origin 10
// and span 200, a tip at 0.25 lands at 60 mm.
std::optional<SheetTipMm> cam1_tip_mm(const std::vector<sorvik_cv::ScoredHandTouch>& hands,
                                      bool sheet_region) {
  if (!sheet_region) return std::nullopt;
  auto pointing = std::ranges::find_if(hands, [](const auto& hand) { return hand.is_pointing; });
  // Only the first pointing hand counts. When it has no active tip, a later pointing hand is not
  // tried.
  if (pointing == hands.end() || !pointing->active_tip) return std::nullopt;
  const auto& m = sorvik_cv::kOverheadDeskMapping;
  return SheetTipMm{m.origin_x + m.span_x * pointing->active_tip->x,
                    m.origin_y + m.span_y * pointing->active_tip->y};
}

SideCamDue side_cam_bookkeeping(SideCamRuntimeCache& entry,
                                const sorvik_cv::SideCamEvalOutput& eval,
                                const std::optional<std::string>& session_id, bool cam1_contact_ok,
                                std::uint64_t now_ms) {
  // Without a session the entry stays untouched, so the throttle's times still belong to the last
  // evaluation that was let through.
  if (!session_id) return {};
  entry.session_id = *session_id;
  // The session is already stored here, even though an inactive evaluation makes nothing due.
  if (!eval.active) return {};
  SideCamDue due;
  // A changed touch verdict skips the wait. After a sample at 5000 without touch, a touch at 5400
  // is due at once; the same verdict at 5900 then waits until 6400.
  due.sample = ms_since(now_ms, entry.last_sample_event_at_ms) >= kSampleSpacingMs ||
               eval.touch_confirmed != entry.last_sample_touch;
  if (due.sample) {
    entry.last_sample_event_at_ms = now_ms;
    entry.last_sample_touch = eval.touch_confirmed;
  }
  // Cameras disagree: the first one reports contact while the side view vetoes it as hovering.
  // This does not depend on whether a sample is due.
  due.anomaly = cam1_contact_ok && eval.hover_vetoed &&
                ms_since(now_ms, entry.last_anomaly_frame_at_ms) > kAnomalyQuietMs;
  if (due.anomaly) entry.last_anomaly_frame_at_ms = now_ms;
  return due;
}

Json side_cam_sample_event(const SideCamStepInput& input, const SideCamEval& eval,
                           const std::optional<SheetTipMm>& cam1_tip) {
  // The evaluation's part under the names its own writer gives them.
  static constexpr const char* kEvalKeys[] = {
      "trackingMode",    "guidanceCode",     "angleSource",      "cam2Placement",
      "cam2PlacementVi", "cam2HandVisible",  "cam2PaperVisible", "calibratedZero",
      "hoverVetoed",     "sheetMismatch",    "touchConfirmed",   "cam2TagCount",
      "shadowGapPx",     "cam1PageTagId",    "cam2PageTagId",    "grazingAngleDeg",
      "rollDeg",         "maxTouchHeightMm", "estHeightMm",      "disparityMm",
      "surfaceYNorm",    "cam2AzimuthDeg",   "downDir",          "tipNorm",
      "surfacePointNorm"};
  // Each listed key must exist in the writer's output, because at() throws for a missing one.
  const Json written = sorvik_cv::side_cam_eval_to_json(eval.side);
  Json event = Json::object();
  event["event"] = "side_cam_sample";
  event["room"] = input.room;
  for (const char* key : kEvalKeys) event[key] = finite_or_null(written.at(key));
  event["cam1ContactOk"] = input.cam1_contact_ok;
  event["cam1HoverVeto"] = input.cam1_hover_veto;
  event["cam1TipMm"] = cam1_tip ? Json::array({number(round_half_away((*cam1_tip)[0], 1)),
                                               number(round_half_away((*cam1_tip)[1], 1))})
                                : Json(nullptr);
  const auto& front = eval.front;
  // Without a front evaluation these three keys stay in the event as null, so its shape does not
  // vary.
  event["rescuedByCam2"] = front ? Json(front->rescued_by_cam2) : Json(nullptr);
  event["stereoAngleDeg"] = front ? number(front->stereo_angle_deg) : Json(nullptr);
  event["bestFlatCamera"] = front ? Json(front->best_flat_camera) : Json(nullptr);
  return event;
}

SideCamDue record_side_cam_eval(AppState& state, const SideCamStepInput& input,
                                const SideCamEval& eval, const std::optional<SheetTipMm>& cam1_tip,
                                std::uint64_t now_ms) {
  // A set flag implies a session, since the bookkeeping returns both false without one; the writes
  // below rely on that when they dereference session_id.
  SideCamDue due;
  state.side_cam_cache->with_entry(input.room, [&](SideCamRuntimeCache& entry) {
    due = side_cam_bookkeeping(entry, eval.side, input.session_id, input.cam1_contact_ok, now_ms);
  });
  // File work only after the cache lock is released; the recorder swallows
  // a disabled state or a missing session, and its failures do not matter here.
  if (due.sample)
    (void)state.recorder.append_events(*input.session_id,
                                       {side_cam_sample_event(input, eval, cam1_tip)});
  if (due.anomaly) {
    // Either the result or the picture in it may be empty. Nothing is saved then, yet the flag is
    // returned set and the quiet time has begun.
    if (auto frame = state.phone_bridge->latest_frame_jpeg(input.room); frame && frame->second)
      (void)state.recorder.save_frame(*input.session_id, "cam2raw", "anomaly_cam2_disagree",
                                      *frame->second);
  }
  return due;
}

Result<SideCamEval> run_side_cam_step(AppState& state, const SideCamStepInput& input,
                                      const std::vector<sorvik_cv::ScoredHandTouch>& hands) {
  auto eval = eval_side_cam_3d(*state.phone_bridge, *state.side_cam_cache, input.room,
                               cam1_tip_mm(hands, input.sheet_region), input.cam1_contact_ok,
                               input.cam1_hover_veto, input.max_touch_height_mm, input.hint, false);
  // Busy or superseded: no sample, no disagreement frame.
  if (!eval) return eval;
  // The evaluation may have stood in a fingertip remembered from a moment ago.
  const std::optional<SheetTipMm> tip = eval->cam1_tip;
  record_side_cam_eval(state, input, *eval, tip, now_unix_ms_or_zero());
  return eval;
}

// Any error that is not superseded gets marked busy, so only those two outcomes belong here.
Json side_cam_step_to_json(const Error& not_a_verdict) {
  Json marked = Json::object();
  marked[not_a_verdict.superseded() ? "superseded" : "busy"] = true;
  marked["message"] = not_a_verdict.root_message();
  return marked;
}

}  // namespace sorvik::lab
