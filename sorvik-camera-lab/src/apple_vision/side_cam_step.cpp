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
constexpr std::uint64_t kAnomalyQuietMs = 2999;

Json number(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json optional_number(const std::optional<double>& value) {
  return value ? number(*value) : Json(nullptr);
}

Json pair(const sorvik_cv::Pair2& p) {
  return Json::array({number(p[0]), number(p[1])});
}

Json optional_pair(const std::optional<sorvik_cv::Pair2>& p) {
  return p ? pair(*p) : Json(nullptr);
}

template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::optional<SheetTipMm> cam1_tip_mm(const std::vector<sorvik_cv::ScoredHandTouch>& hands,
                                      bool sheet_region) {
  if (!sheet_region) return std::nullopt;
  auto pointing = std::ranges::find_if(hands, [](const auto& hand) { return hand.is_pointing; });
  if (pointing == hands.end() || !pointing->active_tip) return std::nullopt;
  const auto& m = sorvik_cv::kOverheadDeskMapping;
  return SheetTipMm{m.origin_x + m.span_x * pointing->active_tip->x,
                    m.origin_y + m.span_y * pointing->active_tip->y};
}

SideCamDue side_cam_bookkeeping(SideCamRuntimeCache& entry,
                                const sorvik_cv::SideCamEvalOutput& eval,
                                const std::optional<std::string>& session_id, bool cam1_contact_ok,
                                std::uint64_t now_ms) {
  if (!session_id) return {};
  entry.session_id = *session_id;
  if (!eval.active) return {};
  SideCamDue due;
  due.sample = ms_since(now_ms, entry.last_sample_event_at_ms) >= kSampleSpacingMs ||
               eval.touch_confirmed != entry.last_sample_touch;
  if (due.sample) {
    entry.last_sample_event_at_ms = now_ms;
    entry.last_sample_touch = eval.touch_confirmed;
  }
  due.anomaly = cam1_contact_ok && eval.hover_vetoed &&
                ms_since(now_ms, entry.last_anomaly_frame_at_ms) > kAnomalyQuietMs;
  if (due.anomaly) entry.last_anomaly_frame_at_ms = now_ms;
  return due;
}

Json side_cam_sample_event(const SideCamStepInput& input, const SideCamEval& eval,
                           const std::optional<SheetTipMm>& cam1_tip) {
  const sorvik_cv::SideCamEvalOutput& s = eval.side;
  Json event = Json::object();
  event["event"] = "side_cam_sample";
  event["room"] = input.room;
  event["trackingMode"] = s.tracking_mode;
  event["guidanceCode"] = s.guidance_code;
  event["angleSource"] = s.angle_source;
  event["cam2Placement"] = s.cam2_placement;
  event["cam2PlacementVi"] = s.cam2_placement_vi;
  event["cam2HandVisible"] = s.cam2_hand_visible;
  event["cam2PaperVisible"] = s.cam2_paper_visible;
  event["calibratedZero"] = s.calibrated_zero;
  event["hoverVetoed"] = s.hover_vetoed;
  event["sheetMismatch"] = s.sheet_mismatch;
  event["touchConfirmed"] = optional_value(s.touch_confirmed);
  event["cam2TagCount"] = s.cam2_tag_count;
  event["shadowGapPx"] = s.shadow_gap_px;
  event["cam1PageTagId"] = optional_value(s.cam1_page_tag_id);
  event["cam2PageTagId"] = optional_value(s.cam2_page_tag_id);
  event["grazingAngleDeg"] = number(s.grazing_angle_deg);
  event["rollDeg"] = number(s.roll_deg);
  event["maxTouchHeightMm"] = number(s.max_touch_height_mm);
  event["estHeightMm"] = optional_number(s.est_height_mm);
  event["disparityMm"] = optional_number(s.disparity_mm);
  event["surfaceYNorm"] = optional_number(s.surface_y_norm);
  event["cam2AzimuthDeg"] = optional_number(s.cam2_azimuth_deg);
  event["downDir"] = pair(s.down_dir);
  event["tipNorm"] = optional_pair(s.tip_norm);
  event["surfacePointNorm"] = optional_pair(s.surface_point_norm);
  event["cam1ContactOk"] = input.cam1_contact_ok;
  event["cam1HoverVeto"] = input.cam1_hover_veto;
  event["cam1TipMm"] =
      cam1_tip ? pair({round_half_away((*cam1_tip)[0], 1), round_half_away((*cam1_tip)[1], 1)})
               : Json(nullptr);
  const auto& front = eval.front;
  event["rescuedByCam2"] = front ? Json(front->rescued_by_cam2) : Json(nullptr);
  event["stereoAngleDeg"] = front ? number(front->stereo_angle_deg) : Json(nullptr);
  event["bestFlatCamera"] = front ? Json(front->best_flat_camera) : Json(nullptr);
  return event;
}

SideCamDue record_side_cam_eval(AppState& state, const SideCamStepInput& input,
                                const SideCamEval& eval, const std::optional<SheetTipMm>& cam1_tip,
                                std::uint64_t now_ms) {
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
    if (auto frame = state.phone_bridge->latest_frame_jpeg(input.room); frame && frame->second)
      (void)state.recorder.save_frame(*input.session_id, "cam2raw", "anomaly_cam2_disagree",
                                      *frame->second);
  }
  return due;
}

SideCamEval run_side_cam_step(AppState& state, const SideCamStepInput& input,
                              const std::vector<sorvik_cv::ScoredHandTouch>& hands) {
  std::optional<SheetTipMm> tip = cam1_tip_mm(hands, input.sheet_region);
  SideCamEval eval = eval_side_cam_3d(*state.phone_bridge, *state.side_cam_cache, input.room, tip,
                                      input.cam1_contact_ok, input.cam1_hover_veto,
                                      input.max_touch_height_mm, input.hint, false);
  record_side_cam_eval(state, input, eval, tip, now_unix_ms_or_zero());
  return eval;
}

}  // namespace sorvik::lab
