#pragma once
// The side camera's (Cam 2) verdict on one frame: fingertip height, touch or
// hover, placement and the advice shown to the learner, plus the fixed advice
// vocabulary the depth tracker picks from.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorvik_common/json_fwd.hpp"

namespace sorvik_cv {

using Pair2 = std::array<double, 2>;

// Plain data; rounding is applied by the tracker when it fills the record.
struct SideCamEvalOutput {
  bool active = false;
  std::string tracking_mode;
  bool cam2_sheet_locked = false;
  bool cam2_hand_visible = false;
  bool tip_live_observed = false;
  bool cam2_paper_visible = false;
  std::uint32_t cam2_tag_count = 0;
  bool calibrated_zero = false;
  bool surface_calibrated = false;
  std::optional<double> calibrated_vertical_px_per_mm;
  double grazing_angle_deg = 30;
  std::string angle_quality;
  std::optional<Pair2> tip_norm;
  std::optional<double> surface_y_norm;
  std::uint32_t shadow_gap_px = 0;
  std::optional<double> disparity_mm;
  std::optional<double> est_height_mm;
  double max_touch_height_mm = 0;
  std::optional<bool> touch_confirmed;
  bool hover_vetoed = false;
  std::string guidance_code;
  std::string guidance_vi;
  Pair2 down_dir{0, 1};
  double roll_deg = 0;
  std::optional<Pair2> surface_point_norm;
  std::optional<double> cam2_azimuth_deg;
  std::string cam2_placement;
  std::string cam2_placement_vi;
  std::optional<std::uint16_t> cam1_page_tag_id;
  std::optional<std::uint16_t> cam2_page_tag_id;
  bool sheet_mismatch = false;
  std::string angle_source;
  std::optional<double> cam1_grazing_angle_deg;
  double cam1_overhead_score = 0;
  double cam2_overhead_score = 0;
  bool role_inverted = false;
  std::string recommended_primary_cam = "cam1";
  std::optional<double> cam2_focal_px;
  std::optional<double> cam2_distance_mm;
  std::optional<double> epipolar_err_px;
  std::string solver3d_mode;

  friend bool operator==(const SideCamEvalOutput&, const SideCamEvalOutput&) = default;

  // The verdict for an absent side camera.
  static SideCamEvalOutput disconnected(double max_touch_height_mm);
};

// All 41 keys, absent values as null; as a free JSON value the keys come out sorted.
void to_json(sorvik::Json& j, const SideCamEvalOutput& out);
sorvik::Json side_cam_eval_to_json(const SideCamEvalOutput& out);

namespace side_guidance {

inline constexpr std::string_view kCam2Disconnected = "cam2_disconnected";
inline constexpr std::string_view kWrongSheetInCam2 = "wrong_sheet_in_cam2";
inline constexpr std::string_view kNeedsUpDownCalibration = "needs_up_down_calibration";
inline constexpr std::string_view kAimAtHand = "aim_at_hand";
inline constexpr std::string_view kReadyWaitingHand = "ready_waiting_hand";
inline constexpr std::string_view kAngleTooFlat = "angle_too_flat";
inline constexpr std::string_view kAngleTooSteep = "angle_too_steep";
inline constexpr std::string_view kTracking3dLive = "tracking_3d_live";

inline constexpr std::string_view kDisconnectedVi =
    "Chưa kết nối Cam 2 — Bấm Kết Nối iPhone (Quét QR) để mở camera phụ đo độ cao 3D";
inline constexpr std::string_view kNeedsUpDownCalibrationVi =
    "Cam 2 chưa biết mặt giấy 0mm — Chạm ngón trỏ xuống giấy rồi bấm 'Đặt Chuẩn 0mm' hoặc chạy "
    "'Chuẩn Lên/Xuống "
    "(15s)' để khóa độ cao.";
inline constexpr std::string_view kAimAtHandVi =
    "Cam 2 chưa thấy bàn tay — Xoay nhẹ iPhone hướng vào chỗ ngón tay đang chỉ (đặt trái, phải, "
    "trước hay sau "
    "đều được!)";
inline constexpr std::string_view kDisconnectedPlacementVi = "Chưa kết nối";

// Names both sheets when both page tags are known (Cam 2's first, then Cam 1's twice).
std::string wrong_sheet_vi(std::optional<std::uint16_t> cam2_page_tag,
                           std::optional<std::uint16_t> cam1_page_tag);
std::string ready_waiting_hand_vi(std::string_view placement_vi, long angle_deg);
// `height_mm` present: the variant that reports Z.
std::string angle_too_flat_vi(long angle_deg, std::optional<double> height_mm);
std::string angle_too_steep_vi(long angle_deg, std::optional<double> height_mm);
std::string live_auto_vi(std::string_view placement_vi, long angle_deg, double height_mm);
std::string live_two_point_vi(double px_per_mm, std::string_view placement_vi, double height_mm);
std::string live_manual_vi(std::string_view placement_vi, long angle_deg, double height_mm);
std::string live_holding_vi(std::string_view placement_vi, long angle_deg, double height_mm);

}  // namespace side_guidance

}  // namespace sorvik_cv
