#pragma once
// The dual-frame evaluation of one HITL sample: both frames through the vision
// library into a prediction, the prediction scored against the ground truth,
// and the canonical sheet tables that name the sheet a page tag belongs to.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_records.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_cv/pose_tracker.hpp"
#include "sorvik_cv/side_depth.hpp"
#include "sorvik_cv/touch_physics.hpp"

namespace sorvik::lab {

// Per-session tracker state carried from one sample to the next.
struct SessionCvTrackers {
  sorvik_cv::PaperPoseTracker cam1_page;
  sorvik_cv::PaperPoseTracker cam2_page;
  sorvik_cv::TouchPhysicsAnalyzer touch;
  sorvik_cv::SideDepthTracker side;

  // The smoothed side height and the carried touch verdict never carry over
  // between samples; every caller clears them before an evaluation.
  void clear_carried_side_state();
};

struct SheetMeta {
  std::string_view sheet_id;
  std::string_view short_label;
};

// The 22 printed sheets by page tag.
std::optional<SheetMeta> canonical_sheet_meta_for_page_tag(std::uint16_t page_tag);
std::span<const std::pair<std::uint16_t, SheetMeta>> canonical_sheet_table();
// Sheet id (exact, letter case included) to short label; 26 rows.
std::optional<std::string_view> short_label_for_sheet_id(std::string_view sheet_id);

// Hands of one frame's JPEG bytes.
using HandTrackSeam =
    std::function<Result<std::vector<sorvik_cv::ScoredHandTouch>>(std::span<const std::uint8_t>)>;
// The native helper's hands of a picture on its own: stored and captured
// samples are unrelated stills, never a stream to follow hands through.
HandTrackSeam production_hand_tracking();

// A frame's hands: the page's hint when it gave one, else the tracker's. A
// tracker that fails (or none) finds no hands; a busy or superseded outcome
// is passed on instead, since scoring the frame without hands would be a
// verdict where none was reached.
Result<std::vector<sorvik_cv::ScoredHandTouch>> frame_hands(
    const std::optional<std::vector<sorvik_cv::ScoredHandTouch>>& hint,
    std::span<const std::uint8_t> jpeg, const HandTrackSeam& track_hands);

// Both frames' hands, found before the evaluation so that it waits for no
// helper and a frame with no answer changes no tracker.
struct StoredHands {
  std::vector<sorvik_cv::ScoredHandTouch> cam1;
  std::vector<sorvik_cv::ScoredHandTouch> cam2;
};

struct DualFrameEvalResult {
  HitlPrediction prediction;
  std::optional<HitlPair> cam1_tip_mm;
  std::optional<double> calibrated_vertical_px_per_mm;
  std::vector<sorvik_cv::ScoredHandTouch> cam1_hands;
  std::vector<sorvik_cv::ScoredHandTouch> cam2_hands;
  std::optional<std::string> calibration_action_performed;
};

// Never fails. The caller holds whatever guards `trackers`.
DualFrameEvalResult evaluate_dual_frame_sample(
    const NormalizedJpeg& cam1, const NormalizedJpeg* cam2, const StoredHands& hands,
    const HitlClientContext& context, std::optional<std::string_view> calibration_action,
    bool apply_calibration, double default_max_touch_height_mm, SessionCvTrackers& trackers);

HitlErrorMetrics compute_error_metrics(const HitlGroundTruth& truth,
                                       const HitlPrediction& prediction, bool requires_cam2,
                                       bool cam2_frame_present, bool zero_calibration_applied);

// A fixed pointing right hand seen by the side camera, fingertip at tipY.
sorvik_cv::ScoredHandTouch make_synthetic_side_hand(double tip_y);

}  // namespace sorvik::lab
