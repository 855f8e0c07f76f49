#pragma once
// The side camera's part of a hand-track request: the Cam 1 fingertip in
// sheet millimetres, the side camera's evaluation, the room's sample and
// disagreement throttle, and what goes to the QA recorder session.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "side_cam/side_cam_cache.hpp"
#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/hand_records.hpp"

namespace sorvik::lab {

struct AppState;

using SheetTipMm = std::array<double, 2>;

// What the hand-track request hands to the side-camera step.
struct SideCamStepInput {
  std::string room;
  std::optional<std::string> session_id;
  bool sheet_region = false;
  bool cam1_contact_ok = false;
  bool cam1_hover_veto = false;
  double max_touch_height_mm = 6;
  Cam1SheetHint hint;
};

// What the room's throttle let through for one evaluation.
struct SideCamDue {
  bool sample = false;
  bool anomaly = false;
};

// The active tip of the first pointing hand in the desk frame; none when the
// sheet region is off, nobody points, or that hand has no active tip.
std::optional<SheetTipMm> cam1_tip_mm(const std::vector<sorvik_cv::ScoredHandTouch>& hands,
                                      bool sheet_region);

// Runs under the cache lock. Stores the session when given; only an active
// evaluation with a session can make a sample (1000 ms apart unless the
// touch verdict changes) or a disagreement frame (3000 ms apart) due.
SideCamDue side_cam_bookkeeping(SideCamRuntimeCache& entry,
                                const sorvik_cv::SideCamEvalOutput& eval,
                                const std::optional<std::string>& session_id, bool cam1_contact_ok,
                                std::uint64_t now_ms);

// The "side_cam_sample" recorder event; non-finite numbers as null.
sorvik::Json side_cam_sample_event(const SideCamStepInput& input, const SideCamEval& eval,
                                   const std::optional<SheetTipMm>& cam1_tip);

// Bookkeeping and recorder writes for an evaluation already made.
SideCamDue record_side_cam_eval(AppState& state, const SideCamStepInput& input,
                                const SideCamEval& eval, const std::optional<SheetTipMm>& cam1_tip,
                                std::uint64_t now_ms);

// The whole step on the ranked hands; never fails the request. Fails only
// busy or superseded, having recorded nothing.
Result<SideCamEval> run_side_cam_step(AppState& state, const SideCamStepInput& input,
                                      const std::vector<sorvik_cv::ScoredHandTouch>& hands);

// What stands for the side camera's evaluation when the step was busy or
// superseded: {"busy": true} or {"superseded": true} with the message, and
// no verdict of any kind.
sorvik::Json side_cam_step_to_json(const Error& not_a_verdict);

}  // namespace sorvik::lab
