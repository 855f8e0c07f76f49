#pragma once
// Metric 3-D geometry of a camera over the printed sheet: a focal-length
// guess, the camera pose recovered from the sheet homography, its translation
// tightened against detected tag corners, and the height of a fingertip
// rising from a known sheet point.
//
// Camera coordinates: x right, y down, z forward, millimetres; one focal
// length for both axes, principal point at the image centre. Sheet units are
// millimetres of the A5 layout (origin top-left, x right, y down); a print of
// the same layout at another scale passes its `mm_per_unit`.

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_cv/point.hpp"

namespace sorvik_cv {

using Vec3 = std::array<double, 3>;

struct PlanarPose3D {
  Homography homography{};  // sheet units -> pixels, the one this pose explains
  double mm_per_unit = 1;
  double focal_px = 0;
  double cx = 0;
  double cy = 0;
  // r1 (sheet x), r2 (sheet y), r3 (sheet normal toward the camera's side) in
  // camera coordinates, three values each. r3 is chosen so that t·r3 < 0,
  // which makes the frame left-handed when the camera looks down on the sheet.
  std::array<double, 9> rotation{};
  Vec3 translation_mm{};      // t: the sheet origin in camera coordinates
  Vec3 camera_position_mm{};  // C = -Rᵀt in sheet mm; C[2] is the height above the sheet
  double elevation_deg = 0;   // 2..89
  double azimuth_deg = 0;     // direction from which the camera looks at the sheet centre
  double distance_mm = 0;     // from the sheet centre to C, 35..3500

  Vec3 r1() const { return {rotation[0], rotation[1], rotation[2]}; }
  Vec3 r2() const { return {rotation[3], rotation[4], rotation[5]}; }
  Vec3 r3() const { return {rotation[6], rotation[7], rotation[8]}; }

  // K·[m·r1, m·r2, t], normalised by t.z unless that is (near) zero.
  Homography rebuild_homography() const;
};

struct FingerReachHint {
  Point2 anchor_mm;  // where the finger comes from (e.g. the knuckle), sheet mm
  double length_mm = 0;
};

struct FingerHeightEstimate {
  Point2 foot_px;                     // image of the sheet point the finger rises from
  std::array<double, 2> image_dir{};  // unit image direction of rising from `foot_px`
  Point2 tip_sheet;                   // sheet point (sheet units) under the fingertip
  double along_mm = 0;                // distance along the rising direction, signed
  double height_mm = 0;               // above the sheet, never below 0
  double off_axis_px = 0;             // observed point's distance from the rising line
};

// Focal length guess from the camera's name for a width x height frame.
double resolve_camera_prior_focal_px(std::string_view camera_name, double width, double height);

// Blends `prior_focal` with the focal lengths implied by the homography's two
// sheet axes being orthogonal and equally long; a head-on view keeps the prior.
double refine_focal_zhang(const Homography& h, double width, double height, double prior_focal);

std::optional<PlanarPose3D> decompose_planar_pose_3d(const Homography& h, double mm_per_unit,
                                                     double width, double height, double focal_px);

// Re-estimates only the translation from the corners of the sheet's anchor
// tags; none when the fit is poor or moves the camera implausibly far.
std::optional<PlanarPose3D> refine_pose_translation_from_tags(const PlanarPose3D& pose,
                                                              std::span<const DetectedTag> tags);

// Height of a fingertip seen at pixel (u, v) that rises from sheet point
// (x, y) (sheet units), leaning toward the reach hint's anchor when given.
std::optional<FingerHeightEstimate> triangulate_finger_height_3d(
    const PlanarPose3D& pose, const std::optional<FingerReachHint>& reach, double x, double y,
    double u, double v, double pad_offset_mm);

}  // namespace sorvik_cv
