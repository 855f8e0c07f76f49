/*
 * Recovers where a camera stands relative to a flat printed sheet, and from that how high a
 * fingertip is above it. A focal length, guessed from the camera name and optionally refined from
 * the homography, lets the homography be split into rotation and translation. The translation can
 * then be re-solved from detected tag corners, with the rotation kept. Sheet coordinates times
 * mm_per_unit are millimetres, and the axis r3 points from the paper toward the camera's side.
 * Functions that cannot reach a plausible pose or height return nullopt instead of a rough result.
 */
#include "sorvik_cv/pnp_3d.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <string>
#include <vector>

#include "sorvik_common/text.hpp"
#include "sorvik_cv/lens_intrinsics.hpp"

namespace sorvik_cv {
namespace {

constexpr double kSheetCenterX = 74;
constexpr double kSheetCenterY = 105;
constexpr double kMinDistanceMm = 35;
constexpr double kMaxDistanceMm = 3500;
constexpr double kRadToDeg = 180 / std::numbers::pi;

double dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double norm(const Vec3& a) {
  return std::sqrt(dot(a, a));
}
Vec3 scale(const Vec3& a, double s) {
  return {a[0] * s, a[1] * s, a[2] * s};
}
Vec3 add(const Vec3& a, const Vec3& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec3 sub(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

bool all_finite(const Homography& h) {
  return std::all_of(h.begin(), h.end(), [](double v) { return std::isfinite(v); });
}

// A missing or tiny frame side counts as 64 px.
double frame_side(double v) {
  return std::isfinite(v) ? std::max(v, 64.0) : 64.0;
}

// Camera position, distance, elevation and azimuth from r1..r3 and t; false
// when the camera is implausibly close to or far from the sheet.
bool derive_camera_placement(PlanarPose3D& pose) {
  const Vec3& t = pose.translation_mm;
  // The camera centre in sheet axes is minus the transposed rotation times t, so rotation,
  // translation and mm_per_unit must be set before the call. c[2] is the height above the paper.
  const Vec3 c{-dot(t, pose.r1()), -dot(t, pose.r2()), -dot(t, pose.r3())};
  const double m = pose.mm_per_unit;
  const Vec3 delta{c[0] - kSheetCenterX * m, c[1] - kSheetCenterY * m, c[2]};
  const double distance = norm(delta);
  if (!std::isfinite(distance) || distance < kMinDistanceMm || distance > kMaxDistanceMm)
    return false;
  // Nothing is written until the distance has passed, so a rejected pose keeps its old placement
  // fields.
  pose.camera_position_mm = c;
  pose.distance_mm = distance;
  pose.elevation_deg = std::clamp(std::asin(std::min(c[2] / distance, 1.0)) * kRadToDeg, 2.0, 89.0);
  // Azimuth is 0 when the camera is on the +y side of the sheet centre and grows toward -x. An
  // offset of (0, 300, 400) mm gives distance 500, elevation 53.1 and azimuth 0; (-300, 0, 400)
  // gives azimuth 90.
  pose.azimuth_deg = std::atan2(-delta[0], delta[1]) * kRadToDeg;
  return true;
}

// Corners of the printed square of an anchor tag, TL, TR, BR, BL, in sheet units.
std::optional<std::array<Point2, 4>> printed_corners(std::uint16_t id) {
  static const SheetSpec sheet = a5_sheet_spec();
  const auto anchor_spec = anchor_spec_for_tag(id, sheet);
  if (!anchor_spec) return std::nullopt;
  // Sheet y grows downward, so subtracting the half size from both coordinates gives the top-left
  // corner.
  const double g = anchor_spec->size_mm / 2, x = anchor_spec->center_mm.x, y = anchor_spec->center_mm.y;
  return std::array<Point2, 4>{{{x - g, y - g}, {x + g, y - g}, {x + g, y + g}, {x - g, y + g}}};
}

// Solves a 3x3 system by Gaussian elimination with partial pivoting.
std::optional<Vec3> solve_3x3(std::array<std::array<double, 4>, 3> a) {
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    // The negated comparison also rejects a NaN pivot. A tiny pivot means the equations do not fix
    // all three unknowns.
    if (!(std::abs(a[pivot][col]) >= 1e-10)) return std::nullopt;
    std::swap(a[col], a[pivot]);
    for (int r = col + 1; r < 3; ++r) {
      const double k = a[r][col] / a[col][col];
      for (int c = col; c < 4; ++c) a[r][c] -= k * a[col][c];
    }
  }
  // Back substitution runs from the last row up, because each row needs the unknowns to its right
  // already solved.
  Vec3 x{};
  for (int r = 2; r >= 0; --r) {
    double s = a[r][3];
    for (int c = r + 1; c < 3; ++c) s -= a[r][c] * x[c];
    x[r] = s / a[r][r];
  }
  return x;
}

}  // namespace

double resolve_camera_prior_focal_px(std::string_view camera_name, double width, double height) {
  const std::string name = sorvik::to_ascii_lower(sorvik::trim(camera_name));
  const double w = frame_side(width), h = frame_side(height);
  const double longest = std::max(w, h);
  // A 4:3 picture is treated as a 16:9 frame with its sides cut off, which leaves the focal length
  // in pixels tied to the wider frame. For 640 x 480 the reference is 853 px, so the first group
  // below gives 0.8342 * 853 = 712 px.
  const double reference = std::max(w, h * 16 / 9);  // width of the 16:9 frame holding the image
  auto has_any = [&name](std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&name](std::string_view n) { return name.find(n) != std::string::npos; });
  };
  // The first matching group wins, so the order of these tests matters for a name that contains
  // fragments from two groups.
  if (has_any({"c920", "c925", "082d", "0892"}))
    return std::clamp(0.8342 * reference, 0.4 * longest, 2.1 * longest);
  if (has_any({"c922", "085c", "streamcam"}))
    return std::clamp(0.7076 * reference, 0.4 * longest, 2.1 * longest);
  if (has_any({"brio", "085e", "c930"}))
    return std::clamp(0.576 * reference, 0.35 * longest, 2.1 * longest);
  if (has_any({"studio display", "center stage"}))
    return std::clamp(0.35 * reference, 0.32 * longest, 1.8 * longest);
  const CameraLensIntrinsics lens = infer_lens_intrinsics(camera_name, "", false, 1);
  // Dividing by kRadToDeg turns degrees into radians. Half the longest side over the tangent of
  // half the angle is the pinhole focal length: 90 degrees across 1280 px gives 640 px.
  const double hfov = std::clamp(lens.hfov_deg, 24.0, 145.0) / kRadToDeg;
  return std::clamp((longest / 2) / std::max(std::tan(hfov / 2), 1e-6), 0.35 * longest,
                    2.1 * longest);
}

double refine_focal_zhang(const Homography& hm, double width, double height, double prior_focal) {
  const double w = frame_side(width), h = frame_side(height), longest = std::max(w, h);
  const double lo = 0.35 * longest, hi = 2.15 * longest;
  // An unusable prior is replaced by 0.85 of the longest side. This value is also the answer when
  // the homography gives no usable evidence.
  const double f0 = std::clamp(
      std::isfinite(prior_focal) && prior_focal > 10 ? prior_focal : 0.85 * longest, lo, hi);
  if (!all_finite(hm)) return f0;
  const double cx = w / 2, cy = h / 2;
  const double h6 = hm[6], h7 = hm[7];
  // Moving the principal point to the image centre leaves the focal length as the one unknown in
  // both constraints below.
  const double ax = hm[0] - cx * h6, ay = hm[3] - cy * h6;
  const double bx = hm[1] - cx * h7, by = hm[4] - cy * h7;
  double sum = f0, weight = 1;
  auto take = [&](double f2, double w_k) {
    // An estimate outside the plausible range is dropped, not clamped, so it cannot pull the mean
    // to a limit. A negative square fails the first bound as well.
    if (std::isfinite(f2) && f2 >= lo * lo && f2 <= hi * hi) {
      sum += w_k * std::sqrt(f2);
      weight += w_k;
    }
  };
  // The two sheet axes are orthogonal ...
  const double s1 = w * h * std::abs(h6 * h7);
  // The strength s1 is near zero when the view has little perspective along one axis, where the
  // division would amplify noise. It also sets the weight against the prior's weight of 1: with
  // prior 1000, an estimate of 1100 and s1 = 0.1, the weight is 1.4 and the mean 1058. The
  // estimate ignores the overall scale of hm, but s1 does not, so rescaling hm changes the
  // weighting.
  if (s1 > 0.00015) take(-(ax * bx + ay * by) / (h6 * h7), std::min(14 * s1, 2.5));
  // ... and equally long in metric space.
  const double s2 = w * h * std::abs(h6 * h6 - h7 * h7);
  if (s2 > 0.00015)
    take((bx * bx + by * by - ax * ax - ay * ay) / (h6 * h6 - h7 * h7), std::min(18 * s2, 3.5));
  return std::clamp(sum / weight, lo, hi);
}

std::optional<PlanarPose3D> decompose_planar_pose_3d(const Homography& hm, double mm_per_unit,
                                                     double width, double height, double focal_px) {
  // The size and focal tests are negated so that NaN is refused too.
  if (!all_finite(hm) || !(width >= 16) || !(height >= 16) || !std::isfinite(focal_px) ||
      !(focal_px > 20))
    return std::nullopt;
  const double m = std::isfinite(mm_per_unit) && mm_per_unit > 0.1 ? mm_per_unit : 1;
  // The first two columns are per sheet unit and become per millimetre. The third column belongs
  // to the sheet origin and needs no such factor.
  const double k = 1 / m;
  const double h6 = k * hm[6], h7 = k * hm[7];
  // Orient by the sheet centre, which must lie in front of the camera.
  const double wc = hm[8] + kSheetCenterX * hm[6] + kSheetCenterY * hm[7];
  if (!std::isfinite(wc) || std::abs(wc) < 1e-9) return std::nullopt;
  // A homography is defined up to sign. Flipping by the sign of the centre's denominator puts the
  // sheet in front of the camera instead of behind it.
  const double s = wc < 0 ? -1 : 1;
  const double cx = width / 2, cy = height / 2, f = focal_px;
  // Removing the principal point and the focal length from each column leaves r1, r2 and t up to
  // one common scale.
  const Vec3 g1 = scale({(k * hm[0] - cx * h6) / f, (k * hm[3] - cy * h6) / f, h6}, s);
  const Vec3 g2 = scale({(k * hm[1] - cx * h7) / f, (k * hm[4] - cy * h7) / f, h7}, s);
  const Vec3 g3 = scale({(hm[2] - cx * hm[8]) / f, (hm[5] - cy * hm[8]) / f, hm[8]}, s);
  const double n1 = norm(g1), n2 = norm(g2);
  if (!std::isfinite(n1) || !std::isfinite(n2) || n1 < 1e-8 || n2 < 1e-8) return std::nullopt;

  // Unequal axis lengths mean the focal length or the homography is off; an
  // almost affine view must balance more tightly since it has no depth cue.
  const double ratio = std::max(n1 / n2, n2 / n1);
  const double perspective = 100 * std::hypot(h6, h7) / std::max(std::abs(hm[8]), 1e-9);
  if (ratio > (perspective < 0.0005 ? 1.15 : 1.85)) return std::nullopt;

  // Both axes should have length 1, so their mean length fixes the scale. Lengths 0.0010 and
  // 0.0012 give a lambda of 909, and their ratio 1.2 passes unless the view is almost affine.
  const double lambda = 2 / (n1 + n2);
  Vec3 r1 = scale(g1, lambda), r2 = scale(g2, lambda);
  const Vec3 t = scale(g3, lambda);

  // Symmetric orthonormalisation: split the error between the two axes.
  const Vec3 u1 = scale(r1, 1 / norm(r1)), u2 = scale(r2, 1 / norm(r2));
  // The sum and difference of two unit vectors are perpendicular, so axes rebuilt at 45 degrees to
  // both are exactly orthogonal. Axes found 80 degrees apart each turn outward by 5. Parallel or
  // opposite axes leave one of the two vectors near zero and are refused.
  const Vec3 a = add(u1, u2), d = sub(u1, u2);
  const double na = norm(a), nd = norm(d);
  if (!(na >= 1e-6) || !(nd >= 1e-6)) return std::nullopt;
  const Vec3 an = scale(a, 1 / na), dn = scale(d, 1 / nd);
  r1 = scale(add(an, dn), 1 / std::numbers::sqrt2);
  r2 = scale(sub(an, dn), 1 / std::numbers::sqrt2);
  Vec3 r3 = cross(r1, r2);
  const double n3 = norm(r3);
  if (!std::isfinite(n3) || n3 < 0.5) return std::nullopt;
  r3 = scale(r3, 1 / n3);
  // Minus dot(t, r3) is the camera's height, so the flip makes that height positive. It can leave
  // the three axes left-handed, so do not convert them to a form that assumes a proper rotation,
  // such as a quaternion.
  if (dot(t, r3) > 0) r3 = scale(r3, -1);

  // A camera less than 12 mm above the sheet plane is refused.
  if (!std::isfinite(dot(t, r1)) || !std::isfinite(dot(t, r2)) || !std::isfinite(dot(t, r3)) ||
      dot(t, r3) > -12)
    return std::nullopt;

  PlanarPose3D pose;
  pose.homography = hm;
  pose.mm_per_unit = m;
  pose.focal_px = f;
  pose.cx = cx;
  pose.cy = cy;
  // The axes are stored one after another, r1 first. They and the translation must be in place
  // before derive_camera_placement reads them.
  pose.rotation = {r1[0], r1[1], r1[2], r2[0], r2[1], r2[2], r3[0], r3[1], r3[2]};
  pose.translation_mm = t;
  if (!derive_camera_placement(pose)) return std::nullopt;
  return pose;
}

Homography PlanarPose3D::rebuild_homography() const {
  const double m = mm_per_unit, f = focal_px;
  const Vec3 a = r1(), b = r2(), t = translation_mm;
  // This is the camera matrix times the columns m * r1, m * r2 and t, row by row, so it accepts
  // sheet units again. Dividing by t[2] then makes the last element 1, unless the sheet origin
  // lies almost in the camera's own plane.
  Homography h{f * m * a[0] + cx * m * a[2],
               f * m * b[0] + cx * m * b[2],
               f * t[0] + cx * t[2],
               f * m * a[1] + cy * m * a[2],
               f * m * b[1] + cy * m * b[2],
               f * t[1] + cy * t[2],
               m * a[2],
               m * b[2],
               t[2]};
  if (std::abs(t[2]) > 1e-9)
    for (double& v : h) v /= t[2];
  return h;
}

std::optional<PlanarPose3D> refine_pose_translation_from_tags(const PlanarPose3D& pose,
                                                              std::span<const DetectedTag> tags) {
  struct Pair {
    Vec3 a;  // X·r1 + Y·r2: the sheet point rotated into the camera frame, mm
    double u, v;
  };
  const Vec3 r1 = pose.r1(), r2 = pose.r2(), r3 = pose.r3();
  const double m = pose.mm_per_unit;
  std::vector<Pair> pairs;
  for (const DetectedTag& tag : tags) {
    const auto square = printed_corners(tag.id);
    if (!square) continue;
    const bool finite = std::all_of(tag.corners.begin(), tag.corners.end(), [](const Point2& p) {
      return std::isfinite(p.x) && std::isfinite(p.y);
    });
    if (!finite) continue;
    for (int j = 0; j < 4; ++j) {
      // A turned or mirrored print starts its detected corner order elsewhere on the square.
      const int corner =
          tag.mirrored ? ((1 - tag.rot - j) % 4 + 8) % 4 : ((j - tag.rot) % 4 + 4) % 4;
      // The remainder of a negative number is negative in C++, hence the added 4. With rot = 1,
      // detected corner 0 is printed corner 3 on a plain tag; on a mirrored tag with rot = 0 it is
      // printed corner 1.
      const Point2& s = (*square)[static_cast<std::size_t>(corner)];
      pairs.push_back({add(scale(r1, s.x * m), scale(r2, s.y * m)),
                       tag.corners[static_cast<std::size_t>(j)].x,
                       tag.corners[static_cast<std::size_t>(j)].y});
    }
  }
  // A single recognised tag supplies four corners and is enough, since only the three translation
  // components are unknown.
  if (pairs.size() < 4) return std::nullopt;

  // Each corner gives t.x - p·t.z = p·a.z - a.x and t.y - q·t.z = q·a.z - a.y.
  std::array<std::array<double, 4>, 3> normal{};
  // Sums the normal equations of the least-squares problem one row at a time, with the right-hand
  // side in the fourth column as solve_3x3 expects.
  auto accumulate = [&normal](const std::array<double, 3>& row, double rhs) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) normal[i][j] += row[i] * row[j];
      normal[i][3] += row[i] * rhs;
    }
  };
  const double f = pose.focal_px;
  for (const Pair& pr : pairs) {
    const double p = (pr.u - pose.cx) / f, q = (pr.v - pose.cy) / f;
    accumulate({1, 0, -p}, p * pr.a[2] - pr.a[0]);
    accumulate({0, 1, -q}, q * pr.a[2] - pr.a[1]);
  }
  const auto t = solve_3x3(normal);
  if (!t || !std::all_of(t->begin(), t->end(), [](double v) { return std::isfinite(v); }))
    return std::nullopt;
  // The solution may correct the old translation by at most 40 mm and must keep the camera at
  // least 12 mm above the sheet. NaN fails both tests.
  if (!(norm(sub(*t, pose.translation_mm)) <= 40) || !(dot(*t, r3) <= -12)) return std::nullopt;

  // The linear equations do not minimise pixel distance, so the fit is judged again in pixels.
  // Corners that are each off by 3 px and 4 px give an RMS of 5, within the limit of 7.5.
  double squared = 0;
  for (const Pair& pr : pairs) {
    const Vec3 c = add(pr.a, *t);
    if (!(c[2] > 10)) return std::nullopt;
    const double du = f * c[0] / c[2] + pose.cx - pr.u, dv = f * c[1] / c[2] + pose.cy - pr.v;
    squared += du * du + dv * dv;
  }
  if (!(std::sqrt(squared / static_cast<double>(pairs.size())) <= 7.5)) return std::nullopt;

  // Work goes on in a copy, and the homography is rebuilt last because it contains the new
  // translation.
  PlanarPose3D refined = pose;
  refined.translation_mm = *t;
  if (!derive_camera_placement(refined)) return std::nullopt;
  refined.homography = refined.rebuild_homography();
  return refined;
}

std::optional<FingerHeightEstimate> triangulate_finger_height_3d(
    const PlanarPose3D& pose, const std::optional<FingerReachHint>& reach, double x, double y,
    double u, double v, double pad_offset_mm) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(u) || !std::isfinite(v))
    return std::nullopt;
  const Point2 p0 = apply_homography(pose.homography, x, y);
  if (!std::isfinite(p0.x) || !std::isfinite(p0.y)) return std::nullopt;
  const double m = pose.mm_per_unit;
  const Point2 x0{m * x, m * y};
  const Vec3 r1 = pose.r1(), r2 = pose.r2(), r3 = pose.r3();
  // Depth of the foot point along the camera's viewing axis. It turns the image measurement below
  // into millimetres.
  const double z0 = pose.translation_mm[2] + r1[2] * x0.x + r2[2] * x0.y;
  if (!(z0 > 25)) return std::nullopt;

  // A finger leans from its anchor toward the tip rather than rising straight up.
  double lean_x = 0, lean_y = 0;
  if (reach && std::isfinite(reach->length_mm) && reach->length_mm > 40) {
    // The lean is sideways travel per millimetre of height. The clamp keeps a distant anchor from
    // laying the line almost flat on the sheet.
    lean_x = std::clamp((reach->anchor_mm.x - x0.x) / reach->length_mm, -1.8, 1.8);
    lean_y = std::clamp((reach->anchor_mm.y - x0.y) / reach->length_mm, -1.8, 1.8);
  }
  const Vec3 d = add(add(scale(r1, lean_x), scale(r2, lean_y)), r3);

  // Image of the rising line, scaled by the foot's depth.
  const double gx = pose.focal_px * d[0] - (p0.x - pose.cx) * d[2];
  const double gy = pose.focal_px * d[1] - (p0.y - pose.cy) * d[2];
  const double g2 = gx * gx + gy * gy;
  // A gradient shorter than 8 means the camera looks nearly along the rising line, where height
  // hardly moves the image.
  if (!std::isfinite(g2) || g2 < 64) return std::nullopt;
  const double ox = u - p0.x, oy = v - p0.y;
  // The pixel offset from the foot is projected onto the image line, which gives kappa = s / (z0 +
  // s * d[2]). Solving for s gives the step below: z0 = 500, d[2] = -0.8 and kappa = 0.05 give 25
  // / 1.04 = 24 mm.
  const double kappa = (ox * gx + oy * gy) / g2;
  const double den = 1 - d[2] * kappa;
  if (!std::isfinite(den) || !(den > 0.25)) return std::nullopt;
  const double s = z0 * kappa / den;
  if (!std::isfinite(s)) return std::nullopt;

  FingerHeightEstimate e;
  // The reported height loses the pad offset and stops at zero, while along_mm keeps the raw and
  // possibly negative s.
  e.height_mm = std::max(s - (std::isfinite(pad_offset_mm) ? pad_offset_mm : 0.0), 0.0);
  e.foot_px = p0;
  const double gn = std::sqrt(g2);
  e.image_dir = {gx / gn, gy / gn};
  // Only the sideways shift of the tip uses the capped rise; height_mm itself is not limited to
  // 150.
  const double rise = std::min(e.height_mm, 150.0);
  e.tip_sheet = {(x0.x + lean_x * rise) / m, (x0.y + lean_y * rise) / m};
  e.along_mm = s;
  e.off_axis_px = std::abs(ox * gy - oy * gx) / gn;
  return e;
}

}  // namespace sorvik_cv
