/*
 * Builds the result record for a second camera that is not connected, turns any such record into
 * one flat JSON object, and composes the Vietnamese guidance sentences with their numbers.
 * Optional values pass through small helpers on the way to JSON, so an empty one becomes null and
 * its key stays present. The sentence builders do not touch the record themselves: the tracker in
 * side_depth_eval.cpp picks one per frame and stores its text in the guidance field. Nothing here
 * keeps state between calls, so the functions can be called in any order.
 */
#include "sorvik_cv/side_cam_output.hpp"

#include <fmt/format.h>

#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {

namespace {

// An empty optional turns into JSON null, which lets a reader tell "not measured" from a real 0 or
// false.
template <typename T>
sorvik::Json opt(const std::optional<T>& value) {
  return value ? sorvik::Json(*value) : sorvik::Json(nullptr);
}

sorvik::Json pair(const Pair2& p) {
  return sorvik::Json::array({p[0], p[1]});
}

sorvik::Json opt_pair(const std::optional<Pair2>& p) {
  return p ? pair(*p) : sorvik::Json(nullptr);
}

// One decimal, the same precision to which the tracker rounds the height it publishes, so sentence
// and JSON show the same number.
std::string z1(double height_mm) {
  return sorvik::format_fixed(height_mm, 1);
}

}  // namespace

// Fields not assigned here keep the defaults of a fresh record, so a new field needs a default
// that also suits a missing camera. The touch threshold is rounded to one decimal as in
// SideDepthTracker::base_output.
SideCamEvalOutput SideCamEvalOutput::disconnected(double max_touch_height_mm) {
  SideCamEvalOutput out;
  out.active = false;
  out.tracking_mode = "disconnected";
  out.grazing_angle_deg = 30;
  out.angle_quality = "acceptable";
  out.max_touch_height_mm = sorvik::round_half_away(max_touch_height_mm, 1);
  out.guidance_code = std::string(side_guidance::kCam2Disconnected);
  out.guidance_vi = std::string(side_guidance::kDisconnectedVi);
  // Straight down in the image, which matches the roll of 0 below: base_output derives roll as
  // atan2(x, y), and atan2(0, 1) is 0.
  out.down_dir = {0, 1};
  out.roll_deg = 0;
  out.cam2_placement = "disconnected";
  out.cam2_placement_vi = std::string(side_guidance::kDisconnectedPlacementVi);
  out.angle_source = "disconnected";
  out.recommended_primary_cam = "cam1";
  out.solver3d_mode = "disconnected";
  return out;
}

void to_json(sorvik::Json& j, const SideCamEvalOutput& o) {
  // Starts from a new object, so whatever j held before is discarded. Values are written as
  // stored; rounding is the producer's job.
  j = sorvik::Json::object();
  j["active"] = o.active;
  j["trackingMode"] = o.tracking_mode;
  j["cam2SheetLocked"] = o.cam2_sheet_locked;
  j["cam2HandVisible"] = o.cam2_hand_visible;
  j["tipLiveObserved"] = o.tip_live_observed;
  j["cam2PaperVisible"] = o.cam2_paper_visible;
  j["cam2TagCount"] = o.cam2_tag_count;
  j["calibratedZero"] = o.calibrated_zero;
  j["surfaceCalibrated"] = o.surface_calibrated;
  j["calibratedVerticalPxPerMm"] = opt(o.calibrated_vertical_px_per_mm);
  j["grazingAngleDeg"] = o.grazing_angle_deg;
  j["angleQuality"] = o.angle_quality;
  j["tipNorm"] = opt_pair(o.tip_norm);
  j["surfaceYNorm"] = opt(o.surface_y_norm);
  j["shadowGapPx"] = o.shadow_gap_px;
  j["disparityMm"] = opt(o.disparity_mm);
  j["estHeightMm"] = opt(o.est_height_mm);
  j["maxTouchHeightMm"] = o.max_touch_height_mm;
  // Three states: null when the frame reached no verdict, otherwise true or false.
  j["touchConfirmed"] = opt(o.touch_confirmed);
  j["hoverVetoed"] = o.hover_vetoed;
  j["guidanceCode"] = o.guidance_code;
  j["guidanceVi"] = o.guidance_vi;
  j["downDir"] = pair(o.down_dir);
  j["rollDeg"] = o.roll_deg;
  j["surfacePointNorm"] = opt_pair(o.surface_point_norm);
  j["cam2AzimuthDeg"] = opt(o.cam2_azimuth_deg);
  j["cam2Placement"] = o.cam2_placement;
  j["cam2PlacementVi"] = o.cam2_placement_vi;
  j["cam1PageTagId"] = opt(o.cam1_page_tag_id);
  j["cam2PageTagId"] = opt(o.cam2_page_tag_id);
  j["sheetMismatch"] = o.sheet_mismatch;
  j["angleSource"] = o.angle_source;
  j["cam1GrazingAngleDeg"] = opt(o.cam1_grazing_angle_deg);
  j["cam1OverheadScore"] = o.cam1_overhead_score;
  j["cam2OverheadScore"] = o.cam2_overhead_score;
  j["roleInverted"] = o.role_inverted;
  j["recommendedPrimaryCam"] = o.recommended_primary_cam;
  j["cam2FocalPx"] = opt(o.cam2_focal_px);
  j["cam2DistanceMm"] = opt(o.cam2_distance_mm);
  j["epipolarErrPx"] = opt(o.epipolar_err_px);
  j["solver3dMode"] = o.solver3d_mode;
}

sorvik::Json side_cam_eval_to_json(const SideCamEvalOutput& out) {
  sorvik::Json j;
  to_json(j, out);
  return j;
}

namespace side_guidance {

// The numbered sentence needs both page ids. If either is missing, the general wording is used,
// since one number alone cannot say which two sheets differ.
std::string wrong_sheet_vi(std::optional<std::uint16_t> cam2_page_tag,
                           std::optional<std::uint16_t> cam1_page_tag) {
  if (cam2_page_tag && cam1_page_tag) {
    // The closing instruction names Cam 1's sheet again: that is the sheet to turn Cam 2 towards.
    return fmt::format(
        "Cam 2 đang nhìn tờ khác (#{}) trong khi Cam 1 đang học tờ #{} — Xoay Cam 2 vào tờ #{} "
        "hoặc cất bớt "
        "giấy dư ra ngoài.",
        *cam2_page_tag, *cam1_page_tag, *cam1_page_tag);
  }
  return "Cam 2 đang nhìn nhầm tờ giấy khác với Cam 1 — Xoay Cam 2 về đúng tờ đang học hoặc cất "
         "bớt giấy dư ra "
         "ngoài.";
}

std::string ready_waiting_hand_vi(std::string_view placement_vi, long angle_deg) {
  return fmt::format(
      "Cam 2 sẵn sàng ({} · Góc {} độ) — Đưa ngón tay vào vùng giấy để đo độ cao 3D trực tiếp",
      placement_vi, angle_deg);
}

std::string angle_too_flat_vi(long angle_deg, std::optional<double> height_mm) {
  if (!height_mm) {
    return fmt::format(
        "Góc Cam 2 đang đặt quá thấp ({} độ) — Nâng Cam 2 cao thêm 8-15 cm và nghiêng chúc xuống "
        "15-30 độ để tách "
        "rõ mặt giấy và ngón tay.",
        angle_deg);
  }
  return fmt::format(
      "Góc Cam 2 đang đặt quá thấp ({} độ) — Nâng Cam 2 cao thêm 8-15 cm và nghiêng chúc xuống "
      "15-30 độ để đo Z "
      "chuẩn hơn · Z = {} mm",
      angle_deg, z1(*height_mm));
}

std::string angle_too_steep_vi(long angle_deg, std::optional<double> height_mm) {
  if (!height_mm) {
    return fmt::format(
        "Góc Cam 2 đang hơi đứng ({} độ) — Hạ thấp iPhone nghiêng 15-40 độ ngang mặt bàn để tách "
        "rõ độ cao ngón "
        "tay",
        angle_deg);
  }
  return fmt::format(
      "Góc Cam 2 đang hơi đứng ({} độ) — Hạ thấp iPhone nghiêng 15-40 độ ngang mặt bàn để đo Z "
      "chuẩn hơn · Z = {} mm",
      angle_deg, z1(*height_mm));
}

// Wording for a live height without a 0 mm calibration; the two builders below cover the
// calibrated cases.
std::string live_auto_vi(std::string_view placement_vi, long angle_deg, double height_mm) {
  return fmt::format(
      "Đo 3D tự động ({} · Góc {} độ) · Độ cao Z = {} mm · Đặt trái/phải/trước/sau đều nhận",
      placement_vi, angle_deg, z1(height_mm));
}

// The scale is first rounded to the three decimals that the JSON field carries and then shown with
// two, so 3.14159 becomes 3.142 and prints as 3.14.
std::string live_two_point_vi(double px_per_mm, std::string_view placement_vi, double height_mm) {
  return fmt::format("Đo 3D chuẩn 2 điểm (0mm + 5cm) · {} px/mm · {} · Z = {} mm",
                     sorvik::format_fixed(sorvik::round_half_away(px_per_mm, 3), 2), placement_vi,
                     z1(height_mm));
}

std::string live_manual_vi(std::string_view placement_vi, long angle_deg, double height_mm) {
  return fmt::format("Đo 3D chuẩn tay ({} · Góc {} độ) · Độ cao Z = {} mm", placement_vi, angle_deg,
                     z1(height_mm));
}

// Used while a touch is held over a frame without a fingertip, so the height is the remembered one
// and not a new measurement.
std::string live_holding_vi(std::string_view placement_vi, long angle_deg, double height_mm) {
  return fmt::format("Đang đo 3D trực tiếp ({} · Góc {} độ) · Chạm giấy ổn định (Z = {} mm)",
                     placement_vi, angle_deg, z1(height_mm));
}

}  // namespace side_guidance

}  // namespace sorvik_cv
