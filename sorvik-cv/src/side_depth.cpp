// Side-depth tracker state: camera context, resets, the two manual
// calibrations, the motion gradient, the learnt surface model and placement.

#include "sorvik_cv/side_depth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "side_depth_internal.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {

using side_depth_detail::deg;
using side_depth_detail::dist;
using side_depth_detail::rad;

// Maps a position on the 148 x 210 mm sheet to a grid cell. Positions off the sheet are clamped
// and so share the border cells; x = 74 falls halfway across the columns.
std::pair<int, int> sheet_mm_to_cell(double x_mm, double y_mm) {
  // NaN falls to the first cell rather than to an undefined conversion.
  const double x = std::isfinite(x_mm) ? std::clamp(x_mm, 0.0, 147.99) : 0.0;
  const double y = std::isfinite(y_mm) ? std::clamp(y_mm, 0.0, 209.99) : 0.0;
  // The min keeps the index inside the grid even if the division should round up to the column
  // count.
  const int col =
      std::min(static_cast<int>(std::floor(x / 148.0 * kSurfaceCellCols)), kSurfaceCellCols - 1);
  const int row =
      std::min(static_cast<int>(std::floor(y / 210.0 * kSurfaceCellRows)), kSurfaceCellRows - 1);
  return {col, row};
}

// Sorts the azimuth into four sectors with diagonal gaps between them. The sector is tested on the
// unrounded angle while the text shows whole degrees, so 28.4 is "diagonal" although it prints as
// 28.
PlacementClass classify_azimuth(double a) {
  const long whole = static_cast<long>(sorvik::round_half_away(a, 0));
  const auto text = [whole](const char* pattern) {
    return side_depth_detail::format_long(pattern, whole);
  };
  if (std::abs(a) <= 28) return {"front", text("Phía trước ({} độ)")};
  if (a >= 62 && a <= 118) return {"left", text("Bên trái ({} độ)")};
  if (a >= -118 && a <= -62) return {"right", text("Bên phải ({} độ)")};
  // This sector straddles the jump from 180 to -180, so it is tested on the absolute value: 170
  // and -170 both belong to it.
  if (std::abs(a) >= 152) return {"back", text("Phía trên ({} độ)")};
  return {"diagonal", text("Góc xéo ({} độ)")};
}

void SideDepthTracker::set_stereo_camera_context(const StereoCameraContext& context) {
  // A scale that is not finite or not above 0.1 is read as 1.0, for the old and the new context
  // alike, so a missing scale does not count as a change.
  const auto usable_scale = [](double s) { return std::isfinite(s) && s > 0.1 ? s : 1.0; };
  // Both ids must be present. An id that arrives for the first time, or goes missing, is not taken
  // as a camera switch.
  const bool camera_changed = !camera_context.cam2_camera_id.empty() &&
                              !context.cam2_camera_id.empty() &&
                              camera_context.cam2_camera_id != context.cam2_camera_id;
  // Must be read before the context is overwritten below.
  const double old_scale = usable_scale(camera_context.sheet_scale);
  const double new_scale = usable_scale(context.sheet_scale);
  camera_context = context;
  camera_context.sheet_scale = new_scale;
  if (!(std::abs(old_scale - new_scale) <= 0.05) || camera_changed) {
    // Pose translations are in millimetres and depend on the sheet scale. The focal length is
    // blended over frames, so an old value would leak into the new camera's estimates. A step from
    // 1.0 to 1.04 keeps everything, 1.0 to 1.1 drops it.
    planar_pose.reset();
    cam2_focal_px.reset();
    cam1_pose.reset();
  }
}

// Drops what was observed at the old camera angle or in the old upright pixel coordinates. The
// manual anchors, the calibration flag and the vertical scale stay; callers that want the scale
// gone reset it themselves.
void SideDepthTracker::clear_pose_dependent_state() {
  for (auto& cell : surface_cells) cell.occupied = false;
  floor_bands.fill(std::nullopt);
  tag_anchors.clear();
  motion_obs.clear();
  tip_history.clear();
  motion_gradient.reset();
  // A zero flag makes learn_background overwrite the stored grey instead of blending into it.
  background_flags.fill(0);
  remembered_homography.reset();
  remembered_page_tag.reset();
  planar_pose.reset();
  cam1_pose.reset();
  raw_pad_offset_mm.reset();
  last_tip.reset();
  optical_grazing.reset();
  auto_motion_grazing.reset();
  tip_live = false;
  // Keeps solve_grazing from comparing the next angle with one that belongs to the dropped state.
  angle_measured = false;
  calibration_strikes = 0;
}

// The full reset: manual calibration, learnt surface, fingertip and verdict. The down direction
// and the current angle survive, so a frame already in progress can go on.
void SideDepthTracker::forget_learnt_state() {
  for (auto& cell : surface_cells) cell.occupied = false;
  floor_bands.fill(std::nullopt);
  manual_zero_anchors.clear();
  calibrated_zero = false;
  tip_live = false;
  vertical_px_per_mm.reset();
  calibrated_grazing.reset();
  zero_down_dir.reset();
  zero_motion_gradient.reset();
  // Starting pad offset, equal to the fallback used where no calibrated offset exists.
  pad_offset_mm = 5.5;
  calibrated_pad_offset_mm.reset();
  last_tip.reset();
  last_height_mm.reset();
  surface_y_norm.reset();
  surface_point_norm.reset();
  hold_state.reset();
  clear_pose_dependent_state();
}

// Removes the user's calibration and the surface cells but, unlike forget_learnt_state, keeps the
// poses, the motion gradient and the remembered homography, which do not depend on it.
void SideDepthTracker::reset_manual_calibration() {
  manual_zero_anchors.clear();
  for (auto& cell : surface_cells) cell.occupied = false;
  calibrated_pad_offset_mm.reset();
  zero_down_dir.reset();
  zero_motion_gradient.reset();
  vertical_px_per_mm.reset();
  calibrated_grazing.reset();
  // The angle the two-point scale solved and the surface line the 0 mm touch
  // set would otherwise outlive the calibration they came from.
  current_grazing.reset();
  surface_y_norm.reset();
  surface_point_norm.reset();
  calibrated_zero = false;
  tip_live = false;
  hold_state.reset();
}

// Forgets the current finger only. Calibration and learnt surface stay, so measuring can resume
// with the next fingertip.
void SideDepthTracker::reset_live_state() {
  tip_live = false;
  last_tip.reset();
  last_height_mm.reset();
  tip_history.clear();
  angle_measured = false;
  hold_state.reset();
  tip_missing_ms = 0;
  tip_seen_ms = 0;
}

// These go together because solve_geometry falls back from one to the next; any one left behind
// would bring the old sheet back.
void SideDepthTracker::clear_cam2_sheet_state() {
  cam2_sheet_homography.reset();
  cam2_homography.reset();
  remembered_homography.reset();
  remembered_page_tag.reset();
  planar_pose.reset();
}

// Takes the live fingertip as resting on the paper and stores it as a 0 mm anchor. It needs a
// preceding frame that saw the fingertip; the early returns leave all state untouched. Without a
// given sheet position the fingertip's own is used, which may be absent too.
bool SideDepthTracker::calibrate_zero_with_sheet_mm(std::optional<Point2> sheet_mm) {
  if (!tip_live || !last_tip || !last_tip->live) return false;
  if (sheet_mm && !(std::isfinite(sheet_mm->x) && std::isfinite(sheet_mm->y))) return false;
  const LastTip tip = *last_tip;
  const std::optional<Point2> p = sheet_mm ? sheet_mm : tip.sheet_mm;

  bool stale = false;
  if (calibrated_grazing && current_grazing &&
      std::abs(*calibrated_grazing - *current_grazing) > 6.5)
    stale = true;
  // A dot product below 0.96 means the down direction has turned by more than about 16 degrees.
  if (zero_down_dir && zero_down_dir->x * down_dir.x + zero_down_dir->y * down_dir.y < 0.96)
    stale = true;
  if (zero_motion_gradient && motion_gradient) {
    const Point2 a = *zero_motion_gradient, b = *motion_gradient;
    const double cosine =
        (a.x * b.x + a.y * b.y) / std::max(std::hypot(a.x, a.y) * std::hypot(b.x, b.y), 1e-6);
    // About 31 degrees of turn in the motion gradient.
    if (cosine < 0.86) stale = true;
  }
  if (stale) {
    // Anchors taken from another camera position cannot lie on one plane with the new touch, so
    // the set starts again.
    manual_zero_anchors.clear();
    for (auto& cell : surface_cells) cell.occupied = false;
    vertical_px_per_mm.reset();
  } else if (current_grazing && motion_gradient && p) {
    const double s = std::max(std::sin(rad(std::clamp(*current_grazing, 8.0, 68.0))), 0.22);
    const Point2 g = *motion_gradient;
    // Cross-checks older anchors against the new touch by predicting their rows from it. With s =
    // 0.5, g = (3, 0) and the new tip at row 300, an anchor 40 mm further along y should sit at
    // 360; one stored at 385 is 25 px off and is removed.
    std::erase_if(manual_zero_anchors, [&](const ManualZeroAnchor& a) {
      if (!a.sheet_mm) return false;
      const double predicted =
          tip.v_px + s * (g.x * (a.sheet_mm->y - p->y) - g.y * (a.sheet_mm->x - p->x));
      return !(std::abs(predicted - a.tip_v_px) <= 22);
    });
  }

  const ManualZeroAnchor sample{p, tip.x_norm, tip.y_norm, tip.u_px, tip.v_px};
  // Touching the same spot again replaces its sample, so repeated touches do not crowd out the
  // others. Sheet distance is used when both have one, image distance otherwise.
  auto same_place =
      std::find_if(manual_zero_anchors.begin(), manual_zero_anchors.end(), [&](const auto& a) {
        if (p && a.sheet_mm) return dist(*p, *a.sheet_mm) <= 18;
        return std::hypot(a.tip_x_norm - tip.x_norm, a.tip_y_norm - tip.y_norm) <= 0.08;
      });
  if (same_place != manual_zero_anchors.end()) {
    *same_place = sample;
  } else {
    // At most eight anchors; the oldest goes first.
    if (manual_zero_anchors.size() > 7) manual_zero_anchors.erase(manual_zero_anchors.begin());
    manual_zero_anchors.push_back(sample);
  }

  const auto set_cell = [&] {
    if (!p) return;
    const auto [col, row] = sheet_mm_to_cell(p->x, p->y);
    surface_cells[static_cast<std::size_t>(row * kSurfaceCellCols + col)] = {true, p->x, p->y,
                                                                             tip.u_px, tip.v_px};
  };
  set_cell();
  if (p) push_motion_obs(p->x, p->y, tip.u_px);
  if (raw_pad_offset_mm) calibrated_pad_offset_mm = std::clamp(*raw_pad_offset_mm, -8.0, 24.0);
  // The first calibration discards cells learnt without it and writes its own cell again, as the
  // clearing has just wiped it. Later touches keep the cells, so several can build up a surface.
  if (!calibrated_zero) {
    for (auto& cell : surface_cells) cell.occupied = false;
    set_cell();
  }

  calibrated_zero = true;
  // The default angle must not become the reference that later frames are compared with.
  calibrated_grazing = angle_measured ? current_grazing : std::nullopt;
  zero_down_dir = down_dir;
  zero_motion_gradient = motion_gradient;
  last_height_mm = 0.0;
  hold_state = false;
  surface_y_norm = tip.y_norm;
  surface_point_norm = Pair2{tip.x_norm, tip.y_norm};
  return true;
}

// Second calibration point: with the finger at a known height, the gap between the predicted paper
// row and the fingertip gives pixels per millimetre. Paper at 400, tip at 250 and 50 mm give 3
// px/mm. A failed call returns nothing and changes no state.
std::optional<double> SideDepthTracker::calibrate_hover_height_mm(std::optional<Point2> sheet_mm,
                                                                  double known_height_mm) {
  if (!std::isfinite(known_height_mm) || known_height_mm < 5 || known_height_mm > 150)
    return std::nullopt;
  if (!tip_live || !last_tip || !last_tip->live) return std::nullopt;
  if (sheet_mm && !(std::isfinite(sheet_mm->x) && std::isfinite(sheet_mm->y))) return std::nullopt;
  const LastTip tip = *last_tip;
  const std::optional<Point2> p = sheet_mm ? sheet_mm : tip.sheet_mm;

  // Values for a 640 x 480 image, used when no frame size is known: 480 * 0.0042 = 2.016.
  double long_side = 640;
  double k = 2.016;
  if (image_width >= 16 && image_height >= 16) {
    long_side = std::max(image_width, image_height);
    k = std::min(image_width, image_height) * 0.0042;
  }
  if (motion_gradient) k = std::hypot(motion_gradient->x, motion_gradient->y);
  k = std::clamp(k, 0.45, 18.0);
  const double s =
      std::max(std::sin(rad(std::clamp(current_grazing.value_or(30.0), 8.0, 68.0))), 0.22);

  std::optional<double> surface_v;
  if (calibrated_zero) {
    if (auto pred = predict_surface_v_px_ex(true, p, tip.u_px, k, s, long_side))
      surface_v = pred->v_px;
  }
  // Without an answer from the manual anchors, cells and tag corners are tried alone, and after
  // that the single nearest anchor.
  if (!surface_v) {
    if (auto pred = predict_surface_v_px_ex(false, p, tip.u_px, k, s, long_side))
      surface_v = pred->v_px;
  }
  if (!surface_v && !manual_zero_anchors.empty()) {
    const ManualZeroAnchor* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& a : manual_zero_anchors) {
      const double d = (p && a.sheet_mm) ? dist(*p, *a.sheet_mm) : std::abs(a.tip_u_px - tip.u_px);
      if (d < best) {
        best = d;
        nearest = &a;
      }
    }
    if (nearest == nullptr) nearest = &manual_zero_anchors.front();
    surface_v = nearest->tip_v_px;
  }
  if (!surface_v) return std::nullopt;

  // Rows grow downwards, so a raised finger gives a positive gap. Below 4 px the quotient would be
  // mostly noise.
  const double gap = *surface_v - tip.v_px;
  if (!std::isfinite(gap) || gap < 4) return std::nullopt;
  const double px_per_mm = std::clamp(gap / known_height_mm, 0.2, 28.0);
  vertical_px_per_mm = px_per_mm;
  if (motion_gradient) {
    const double g = std::hypot(motion_gradient->x, motion_gradient->y);
    if (g >= 0.45) {
      // The vertical scale is the lateral scale times the cosine of the grazing angle, so the
      // angle follows from their ratio: 3 / 4 = 0.75 gives about 41 degrees.
      const double angle =
          std::clamp(deg(std::acos(std::min(std::max(px_per_mm / g, 0.15), 0.996))), 4.0, 80.0);
      current_grazing = angle;
      calibrated_grazing = angle;
      angle_measured = true;
    }
  }
  last_height_mm = known_height_mm;
  return px_per_mm;
}

// Estimates how the upright image column changes per millimetre along sheet x and y. The fit uses
// differences between pairs of samples, which cancels the unknown column offset.
void SideDepthTracker::push_motion_obs(double x_mm, double y_mm, double u_px) {
  if (!std::isfinite(x_mm) || !std::isfinite(y_mm) || !std::isfinite(u_px)) return;
  // A finger that barely moves adds no sample, so it cannot fill the 28 places with one spot; the
  // fit below still runs.
  const bool near_last = !motion_obs.empty() &&
                         std::hypot(x_mm - motion_obs.back()[0], y_mm - motion_obs.back()[1]) < 7;
  if (!near_last) {
    if (motion_obs.size() > 27) motion_obs.erase(motion_obs.begin());
    motion_obs.push_back({x_mm, y_mm, u_px});
  }
  if (motion_obs.size() < 3) return;

  double sxx = 0, sxy = 0, syy = 0, sxu = 0, syu = 0;
  int pairs = 0;
  const auto for_pairs = [&](auto&& fn) {
    for (std::size_t i = 0; i < motion_obs.size(); ++i) {
      for (std::size_t j = i + 1; j < motion_obs.size(); ++j) {
        const double dx = motion_obs[j][0] - motion_obs[i][0];
        const double dy = motion_obs[j][1] - motion_obs[i][1];
        // Over short distances pixel noise would outweigh the motion.
        if (std::hypot(dx, dy) < 12) continue;
        fn(dx, dy, motion_obs[j][2] - motion_obs[i][2]);
      }
    }
  };
  for_pairs([&](double dx, double dy, double du) {
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
    sxu += dx * du;
    syu += dy * du;
    ++pairs;
  });
  if (pairs < 2) return;
  const double det = sxx * syy - sxy * sxy;
  // Rejects motion along a single line, which says nothing about the other axis. With sxx = syy =
  // 100, sxy = 95 gives 975 against a limit of 600 and passes; sxy = 98 gives 396 and fails.
  if (!(det > 0.001) || det < 0.015 * (sxx + syy) * (sxx + syy)) return;
  const double gx = (syy * sxu - sxy * syu) / det;
  const double gy = (sxx * syu - sxy * sxu) / det;
  const double len = std::hypot(gx, gy);
  if (!std::isfinite(gx) || !std::isfinite(gy) || len < 0.35 || len > 22) return;
  double sq = 0;
  for_pairs([&](double dx, double dy, double du) {
    const double r = du - (gx * dx + gy * dy);
    sq += r * r;
  });
  if (!(std::sqrt(sq / pairs) <= 38)) return;
  if (motion_gradient) {
    motion_gradient =
        Point2{0.35 * gx + 0.65 * motion_gradient->x, 0.35 * gy + 0.65 * motion_gradient->y};
  } else {
    motion_gradient = Point2{gx, gy};
  }
}

// Least-squares plane through (x, y, row) samples. A single point beyond max_residual_px rejects
// the whole fit, and the callers then fall back or give up.
std::optional<PlaneFit> SideDepthTracker::fit_affine_surface_plane_px(
    std::span<const std::array<double, 3>> points, double max_residual_px) {
  if (points.size() < 3) return std::nullopt;
  const double n = static_cast<double>(points.size());
  double mx = 0, my = 0;
  for (const auto& p : points) {
    mx += p[0];
    my += p[1];
  }
  mx /= n;
  my /= n;
  double vxx = 0, vyy = 0, vxy = 0;
  for (const auto& p : points) {
    vxx += (p[0] - mx) * (p[0] - mx);
    vyy += (p[1] - my) * (p[1] - my);
    vxy += (p[0] - mx) * (p[1] - my);
  }
  vxx /= n;
  vyy /= n;
  vxy /= n;
  // Spread test on the covariance determinant, which is 0 for points on one line. The corners of a
  // 12.5 mm square reach about 1526 and pass.
  if (!(vxx * vyy - vxy * vxy >= 1200)) return std::nullopt;

  // Normal equations of v = a·x + b·y + c.
  std::array<std::array<double, 4>, 3> m{};
  for (const auto& p : points) {
    const std::array<double, 3> row{p[0], p[1], 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += row[r] * row[c];
      m[r][3] += row[r] * p[2];
    }
  }
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    // Picks the largest pivot, which keeps the elimination stable; a pivot near zero means the
    // system has no unique solution.
    for (int r = col + 1; r < 3; ++r) {
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    }
    if (!(std::abs(m[pivot][col]) >= 1e-6)) return std::nullopt;
    std::swap(m[col], m[pivot]);
    for (int r = 0; r < 3; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int c = col; c < 4; ++c) m[r][c] -= f * m[col][c];
    }
  }
  const PlaneFit fit{m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
  if (!std::isfinite(fit.a) || !std::isfinite(fit.b) || !std::isfinite(fit.c)) return std::nullopt;
  for (const auto& p : points) {
    if (!(std::abs(fit.a * p[0] + fit.b * p[1] + fit.c - p[2]) <= max_residual_px))
      return std::nullopt;
  }
  return fit;
}

namespace {

// The first point within 18 mm wins, so the order of calls sets the priority: manual anchors, then
// cells, then tag corners. A 12.5 mm tag has a diagonal of 17.7 mm and so adds at most one point.
void gather_point(std::vector<TagAnchor>& out, const TagAnchor& a) {
  for (const auto& g : out) {
    if (std::hypot(g.sheet_x_mm - a.sheet_x_mm, g.sheet_y_mm - a.sheet_y_mm) < 18) return;
  }
  out.push_back(a);
}

}  // namespace

// Predicts the image row of the paper under the finger, trying in turn a plane, the nearest point
// shifted by the motion gradient, the nearest point with a wide uncertainty, and the anchor
// nearest by column.
std::optional<SurfacePrediction> SideDepthTracker::predict_surface_v_px_ex(
    bool use_anchors, std::optional<Point2> query, double tip_u_px, double k, double s,
    double long_side) const {
  std::vector<TagAnchor> gathered;
  if (use_anchors) {
    for (const auto& a : manual_zero_anchors) {
      if (a.sheet_mm)
        gather_point(gathered, {a.sheet_mm->x, a.sheet_mm->y, a.tip_u_px, a.tip_v_px});
    }
  }
  for (const auto& cell : surface_cells) {
    if (cell.occupied)
      gather_point(gathered, {cell.sheet_x_mm, cell.sheet_y_mm, cell.tip_u_px, cell.tip_v_px});
  }
  for (const auto& a : tag_anchors) gather_point(gathered, a);

  if (query && !gathered.empty()) {
    std::vector<std::array<double, 3>> pts;
    pts.reserve(gathered.size());
    for (const auto& a : gathered) pts.push_back({a.sheet_x_mm, a.sheet_y_mm, a.v_px});
    if (auto fit = fit_affine_surface_plane_px(pts, 28)) {
      return SurfacePrediction{fit->a * query->x + fit->b * query->y + fit->c, 2.5, true};
    }
    const TagAnchor* nearest = &gathered.front();
    double e = std::numeric_limits<double>::infinity();
    for (const auto& a : gathered) {
      const double d = std::hypot(a.sheet_x_mm - query->x, a.sheet_y_mm - query->y);
      if (d < e) {
        e = d;
        nearest = &a;
      }
    }
    if (!std::isfinite(e))
      e = std::hypot(nearest->sheet_x_mm - query->x, nearest->sheet_y_mm - query->y);
    if (motion_gradient) {
      const Point2 g = *motion_gradient;
      // Depth runs at right angles to the column gradient and is foreshortened by the sine s,
      // hence the swapped and signed components.
      const double row = nearest->v_px + s * (g.x * (query->y - nearest->sheet_y_mm) -
                                              g.y * (query->x - nearest->sheet_x_mm));
      const double unc = e <= 4 ? 0.0 : std::clamp(s * e * 0.28 * std::hypot(g.x, g.y), 3.0, 42.0);
      const bool reliable = !(gathered.size() == 1 && e > 65);
      return SurfacePrediction{row, unc, reliable};
    }
    // Without a gradient the direction of the offset is unknown, so the row is not shifted and the
    // possible shift becomes uncertainty: r = 50 and du = 30 leave 40 px, times s = 0.5 gives 20.
    const double r = std::max(1.95 * k, 0.0072 * long_side) * e;
    const double du = tip_u_px - nearest->u_px;
    return SurfacePrediction{nearest->v_px, s * std::sqrt(std::max(r * r - du * du, 0.0)), e <= 35};
  }
  if (use_anchors && !manual_zero_anchors.empty()) {
    const ManualZeroAnchor* nearest = &manual_zero_anchors.front();
    for (const auto& a : manual_zero_anchors) {
      if (std::abs(a.tip_u_px - tip_u_px) < std::abs(nearest->tip_u_px - tip_u_px)) nearest = &a;
    }
    return SurfacePrediction{nearest->tip_v_px, 0, true};
  }
  return std::nullopt;
}

bool SideDepthTracker::has_learned_surface_floor() const {
  return std::any_of(surface_cells.begin(), surface_cells.end(),
                     [](const auto& c) { return c.occupied; }) ||
         std::any_of(floor_bands.begin(), floor_bands.end(),
                     [](const auto& b) { return b.has_value(); });
}

// The gradient comes first and the pose azimuth second; with neither the placement is "learning".
Placement SideDepthTracker::current_placement() const {
  std::optional<double> azimuth;
  if (motion_gradient) {
    azimuth = deg(std::atan2(motion_gradient->y, motion_gradient->x));
  } else if (planar_pose) {
    azimuth = planar_pose->azimuth_deg;
  }
  if (!azimuth || !std::isfinite(*azimuth))
    return {std::nullopt, "learning", "Chưa rõ hướng đặt (Trái/Phải/Trước)"};
  auto cls = classify_azimuth(*azimuth);
  return {sorvik::round_half_away(*azimuth, 1), std::move(cls.placement),
          std::move(cls.placement_vi)};
}

// The paper's row slope divided by the lateral scale is the sine of the grazing angle: 2 / 4 gives
// 30 degrees. A failed solve keeps the earlier estimate.
bool SideDepthTracker::solve_auto_motion_grazing_deg() {
  if (sheet_mismatch || !motion_gradient) return false;
  const double g = std::hypot(motion_gradient->x, motion_gradient->y);
  if (!std::isfinite(g) || g < 0.45) return false;
  std::vector<TagAnchor> gathered;
  for (const auto& cell : surface_cells) {
    if (cell.occupied)
      gather_point(gathered, {cell.sheet_x_mm, cell.sheet_y_mm, cell.tip_u_px, cell.tip_v_px});
  }
  for (const auto& a : tag_anchors) gather_point(gathered, a);
  std::vector<std::array<double, 3>> pts;
  for (const auto& a : gathered) pts.push_back({a.sheet_x_mm, a.sheet_y_mm, a.v_px});
  const auto fit = fit_affine_surface_plane_px(pts, 26);
  if (!fit) return false;
  const double h = std::hypot(fit->a, fit->b);
  double angle = std::clamp(deg(std::asin(std::clamp(h / g, 0.08, 0.96))), 6.0, 75.0);
  if (auto_motion_grazing)
    angle = std::clamp(0.35 * angle + 0.65 * *auto_motion_grazing, 6.0, 75.0);
  auto_motion_grazing = angle;
  return true;
}

}  // namespace sorvik_cv
