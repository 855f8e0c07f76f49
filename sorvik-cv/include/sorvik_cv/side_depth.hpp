#pragma once
// Fingertip height above the printed sheet from a side camera (Cam 2) that
// looks across the desk: where the sheet surface lies in the image under the
// fingertip, how many image pixels one millimetre of height spans, and the
// touch or hover verdict that follows. One tracker per side-camera stream; the
// owner serialises calls. The engine writes the sheet-context fields directly.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/hand_records.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_cv/pnp_3d.hpp"
#include "sorvik_cv/point.hpp"
#include "sorvik_cv/side_cam_output.hpp"

namespace sorvik_cv {

inline constexpr int kSurfaceCellCols = 5;
inline constexpr int kSurfaceCellRows = 6;
inline constexpr int kBackgroundCols = 96;
inline constexpr int kBackgroundRows = 72;

// Where a fingertip resting on the sheet (0 mm) was seen; pixels are upright coordinates.
struct SurfaceCell {
  bool occupied = false;
  double sheet_x_mm = 0;
  double sheet_y_mm = 0;
  double tip_u_px = 0;
  double tip_v_px = 0;
};

// Column then row of the 5 x 6 grid over the A5 sheet.
std::pair<int, int> sheet_mm_to_cell(double x_mm, double y_mm);

struct ManualZeroAnchor {
  std::optional<Point2> sheet_mm;  // absent when the calibration had no sheet position
  double tip_x_norm = 0;
  double tip_y_norm = 0;
  double tip_u_px = 0;
  double tip_v_px = 0;
};

// A sheet-surface point whose upright image position is known.
struct TagAnchor {
  double sheet_x_mm = 0;
  double sheet_y_mm = 0;
  double u_px = 0;
  double v_px = 0;
};

struct KinematicTipObs {
  std::optional<Point2> cam1_sheet_mm;
  double tip_u_px = 0;
  double tip_v_px = 0;
  double gap_height_mm = 0;
  bool blocked = false;
};

struct StereoCameraContext {
  std::optional<Homography> cam1_homography;  // sheet mm to Cam 1 pixels
  std::optional<std::pair<double, double>> cam1_frame_size;
  std::string cam1_camera_name;
  std::string cam2_camera_id;
  double sheet_scale = 1;  // printed width relative to A5 (210/148 for A4)
};

struct LastTip {
  double x_norm = 0;
  double y_norm = 0;
  bool live = false;
  double u_px = 0;
  double v_px = 0;
  std::optional<Point2> sheet_mm;
};

struct SurfacePrediction {
  double v_px = 0;
  double uncertainty_px = 0;
  bool reliable = false;
};

struct PlaneFit {
  double a = 0;
  double b = 0;
  double c = 0;
};

struct Placement {
  std::optional<double> azimuth_deg;  // rounded to 0.1
  std::string placement;
  std::string placement_vi;
};

struct PlacementClass {
  std::string placement;
  std::string placement_vi;
};
PlacementClass classify_azimuth(double azimuth_deg);

// One Cam 2 frame. Other callers' names for the same inputs: `imu_grazing_deg`
// is the phone's grazingAngleDeg / pitch, `gravity_dir` its gravityDown2d,
// `cam1_touch` Cam 1's contact-ok (cam1MonocularContactOk) and
// `cam1_touch_blocked` Cam 1's hover veto (cam1MonocularHoverVeto).
struct SideCamEvalInput {
  std::optional<Point2> cam2_tip_sheet_mm;
  std::optional<Point2> cam1_tip_sheet_mm;  // the touch target on the sheet
  std::optional<double> imu_grazing_deg;
  std::optional<double> roll_deg;
  std::optional<Point2> gravity_dir;
  std::span<const std::uint8_t> luma;  // frame_width x frame_height grey bytes
  std::span<const ScoredHandTouch> cam2_hands;
  std::span<const DetectedTag> cam2_tags;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  double max_touch_height_mm = 12;
  double frame_dt_ms = 33;
  bool cam2_sheet_locked = false;
  bool cam1_touch = false;
  bool cam1_touch_blocked = false;
};

class SideDepthTracker {
 public:
  // ---- sheet context, written by the engine before each evaluation ----
  std::optional<std::uint16_t> cam1_page_tag;
  std::optional<std::uint16_t> cam2_page_tag;
  bool sheet_mismatch = false;
  bool cam1_sheet_locked = false;
  std::optional<std::uint16_t> resolved_page_tag;   // the sheet the two cameras work on
  // Sheet mm to the pixels of the luma handed to `evaluate` (a frame shrunk
  // before evaluation needs its homography shrunk the same way); stands in
  // when the frame's own tags give none.
  std::optional<Homography> cam2_sheet_homography;
  bool desk_sheet = false;                          // desk study with a usable Cam 1 homography

  // ---- learnt surface and calibration ----
  std::array<SurfaceCell, kSurfaceCellCols * kSurfaceCellRows> surface_cells{};
  std::array<std::optional<double>, 8> floor_bands{};
  std::optional<Point2> motion_gradient;  // image u pixels per sheet mm along x and y
  std::vector<std::array<double, 3>> motion_obs;
  std::vector<ManualZeroAnchor> manual_zero_anchors;
  std::vector<TagAnchor> tag_anchors;
  std::deque<KinematicTipObs> tip_history;
  StereoCameraContext camera_context;
  std::optional<PlanarPose3D> planar_pose;
  std::optional<double> cam2_focal_px;
  std::optional<PlanarPose3D> cam1_pose;
  std::optional<Homography> cam2_homography;
  std::string tracking_mode = "waiting_hand";
  std::optional<Point2> last_gravity_dir;
  bool flip_flag = false;
  int flip_counter = 0;
  Point2 down_dir{0, 1};
  bool down_dir_set = false;
  std::optional<Homography> remembered_homography;
  std::optional<std::uint16_t> remembered_page_tag;
  double remembered_grazing_deg = 30;
  Point2 remembered_down_dir{0, 1};
  std::optional<double> optical_grazing;
  std::optional<double> current_grazing;
  std::optional<double> auto_motion_grazing;
  double pad_offset_mm = 5.5;
  std::optional<double> raw_pad_offset_mm;
  std::optional<double> calibrated_pad_offset_mm;
  std::optional<double> vertical_px_per_mm;
  std::optional<double> calibrated_grazing;
  std::optional<Point2> zero_down_dir;
  std::optional<Point2> zero_motion_gradient;
  std::optional<LastTip> last_tip;
  std::optional<double> surface_y_norm;
  std::optional<Pair2> surface_point_norm;
  std::optional<double> last_height_mm;  // the smoothed height carried between frames
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::array<std::uint8_t, kBackgroundCols * kBackgroundRows> background_flags{};
  std::array<std::uint8_t, kBackgroundCols * kBackgroundRows> background_grey{};
  std::uint32_t background_width = 0;
  std::uint32_t background_height = 0;
  bool calibrated_zero = false;
  bool tip_live = false;
  bool angle_measured = false;
  std::optional<bool> hold_state;  // the touch verdict carried between frames
  double tip_missing_ms = 0;
  double tip_seen_ms = 0;  // time without a measured fingertip; cleared by every measured one
  std::uint8_t calibration_strikes = 0;

  // ---- operations ----
  void set_stereo_camera_context(const StereoCameraContext& context);
  void clear_pose_dependent_state();
  // Forgets everything learnt (as on a change of frame size).
  void forget_learnt_state();
  // Forgets both manual calibrations and the live fingertip flag.
  void reset_manual_calibration();
  // Back to the initial fingertip track: no live tip, height, history or held touch.
  void reset_live_state();
  // Drops the Cam 2 sheet homography and every pose and homography derived from it.
  void clear_cam2_sheet_state();

  bool calibrate_zero_with_sheet_mm(std::optional<Point2> sheet_mm);
  // The new vertical scale in pixels per millimetre, or nothing when refused.
  std::optional<double> calibrate_hover_height_mm(std::optional<Point2> sheet_mm,
                                                  double known_height_mm);
  void push_motion_obs(double x_mm, double y_mm, double u_px);
  // `use_anchors` adds the manual 0 mm anchors to the learnt cells and tag anchors.
  std::optional<SurfacePrediction> predict_surface_v_px_ex(bool use_anchors,
                                                           std::optional<Point2> query_mm,
                                                           double tip_u_px, double px_per_mm_guess,
                                                           double sin_grazing,
                                                           double image_long_side) const;
  static std::optional<PlaneFit> fit_affine_surface_plane_px(
      std::span<const std::array<double, 3>> points, double max_residual_px);
  bool has_learned_surface_floor() const;
  Placement current_placement() const;
  bool solve_auto_motion_grazing_deg();

  SideCamEvalOutput evaluate(const SideCamEvalInput& input);

 private:
  struct Frame;
  void update_down_direction(const SideCamEvalInput& in);
  void solve_geometry(Frame& f, const SideCamEvalInput& in);
  void solve_grazing(Frame& f, const SideCamEvalInput& in);
  void flip_vote(Frame& f);
  void learn_background(Frame& f, const SideCamEvalInput& in);
  SideCamEvalOutput measure(Frame& f, const SideCamEvalInput& in, Point2Norm tip, std::size_t hand);
  SideCamEvalOutput without_tip(Frame& f, const SideCamEvalInput& in);
  SideCamEvalOutput base_output(const Frame& f) const;
  void check_manual_calibration(Frame& f);
  std::optional<Point2> detect_rigid_descent_arrest_floor(double paper_level, double* mean_u,
                                                          double* mean_v) const;
};

}  // namespace sorvik_cv
