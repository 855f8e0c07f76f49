// One side-camera frame: down direction, sheet homography and poses, grazing
// angle, fingertip choice, surface under the fingertip, height, verdict,
// tracking mode and guidance.

#include <algorithm>
#include <cmath>
#include <limits>

#include "side_depth_internal.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_cv/side_depth.hpp"

namespace sorvik_cv {

using side_depth_detail::deg;
using side_depth_detail::dist;
using side_depth_detail::rad;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Where a tag is printed, in sheet millimetres, with half its side length and its weight in the
// homography fit.
struct CanonicalTag {
  Point2 center;
  double half_side = 0;
  double weight = 0;
};

// Ids without a printed place return nothing, and the geometry steps then skip the tag.
std::optional<CanonicalTag> canonical_tag(std::uint16_t id) {
  switch (id) {
    case 0:
      return CanonicalTag{{25, 17}, 6.25, 1.35};
    case 1:
      return CanonicalTag{{129, 17}, 6.25, 1.35};
    case 2:
      return CanonicalTag{{129, 193}, 6.25, 1.35};
    case 3:
      return CanonicalTag{{25, 193}, 6.25, 1.35};
    case 24:
      return CanonicalTag{{77, 193.5}, 5.1, 1.15};
    case 25:
      return CanonicalTag{{12, 74}, 4.25, 1.0};
    case 26:
      return CanonicalTag{{12, 136}, 4.25, 1.0};
    case 27:
      return CanonicalTag{{142, 74}, 4.25, 1.0};
    case 28:
      return CanonicalTag{{142, 136}, 4.25, 1.0};
    case 32:
      return CanonicalTag{{12, 105}, 5.2, 1.15};
    case 33:
      return CanonicalTag{{142, 105}, 5.2, 1.15};
    default:
      break;
  }
  // All these ids share one printed spot: the id tells the page, not the position. Two of them
  // seen together therefore give no baseline for a homography.
  const bool page_tag = id == 4 || id == 5 || (id >= 16 && id <= 23) || (id >= 29 && id <= 31) ||
                        (id >= 34 && id <= 45);
  if (page_tag) return CanonicalTag{{77, 16}, 5.25, 1.15};
  return std::nullopt;
}

// Image corners paired with the printed square's corners (TL, TR, BR, BL).
std::optional<std::array<std::pair<Point2, Point2>, 4>> canonical_tag_corners_mm(
    const DetectedTag& tag) {
  const auto c = canonical_tag(tag.id);
  if (!c) return std::nullopt;
  const double g = c->half_side;
  const std::array<Point2, 4> sheet{
      Point2{c->center.x - g, c->center.y - g}, Point2{c->center.x + g, c->center.y - g},
      Point2{c->center.x + g, c->center.y + g}, Point2{c->center.x - g, c->center.y + g}};
  std::array<std::pair<Point2, Point2>, 4> out{};
  const int rot = tag.rot % 4;
  static constexpr std::array<int, 4> kMirrorBase{1, 0, 3, 2};
  for (int k = 0; k < 4; ++k) {
    const Point2 img = tag.corners[static_cast<std::size_t>(k)];
    // One corner that is not a number drops the whole tag, as four complete pairs are needed.
    if (!std::isfinite(img.x) || !std::isfinite(img.y)) return std::nullopt;
    // Undoes the tag's rotation, after swapping left and right for a mirrored one. With rot = 1,
    // image corner 0 maps to slot 3 (bottom left), or to slot 0 when mirrored. The "+ 4" is needed
    // because % keeps the sign of a negative operand.
    const int slot = tag.mirrored ? ((kMirrorBase[static_cast<std::size_t>(k)] - rot) % 4 + 4) % 4
                                  : ((k - rot) % 4 + 4) % 4;
    out[static_cast<std::size_t>(k)] = {img, sheet[static_cast<std::size_t>(slot)]};
  }
  return out;
}

// Also answers for ids that have no printed place, so relative sizes can still be compared. Id 24
// gives 2 * 5.1 = 10.2 mm.
double physical_tag_side_mm(std::uint16_t id) {
  if (id <= 3) return 12.5;
  if (id >= 24 && id <= 33) {
    if (auto c = canonical_tag(id)) return 2 * c->half_side;
  }
  return 10.5;
}

bool finite_h(const Homography& h) {
  return std::all_of(h.begin(), h.end(), [](double v) { return std::isfinite(v); });
}

// The homogeneous divisor. If its sign differs between two points of the sheet, the horizon runs
// between them and the projection there is meaningless.
double proj_w(const Homography& h, double x, double y) {
  return h[6] * x + h[7] * y + h[8];
}

// Jacobian columns (pixels per mm along sheet x and y) from 20 mm differences at the centre.
struct Jac {
  Point2 jx, jy;
};
// Forward differences. A step of 20 averages over the middle of the sheet, while callers that need
// the local value at a corner, tag or fingertip pass 1.
Jac centre_jacobian(const Homography& h, Point2 at, double step) {
  const Point2 c = apply_homography(h, at);
  const Point2 px = apply_homography(h, at.x + step, at.y);
  const Point2 py = apply_homography(h, at.x, at.y + step);
  return {{(px.x - c.x) / step, (px.y - c.y) / step}, {(py.x - c.x) / step, (py.y - c.y) / step}};
}

// Eigenvalues of JᵀJ, larger first.
std::pair<double, double> jtj_eigen(const Jac& j) {
  // The square roots are the largest and smallest stretch in pixels per millimetre, and for a
  // tilted plane their ratio is about the sine of the grazing angle. Stretches 4 and 2 give
  // eigenvalues 16 and 4, and sqrt(4 / 16) = 0.5 means 30 degrees. The max calls catch small
  // negatives from rounding.
  const double a = j.jx.x * j.jx.x + j.jx.y * j.jx.y;
  const double d = j.jy.x * j.jy.x + j.jy.y * j.jy.y;
  const double b = j.jx.x * j.jy.x + j.jx.y * j.jy.y;
  const double tr = a + d, det = a * d - b * b;
  const double disc = std::sqrt(std::max(tr * tr / 4 - det, 0.0));
  return {tr / 2 + disc, std::max(tr / 2 - disc, 0.0)};
}

// A point of the sheet (sheet units) raised `z_mm` along the sheet normal, in pixels.
std::optional<Point2> project_raised(const PlanarPose3D& p, double x, double y, double z_mm,
                                     double* depth = nullptr) {
  const double m = p.mm_per_unit;
  std::array<double, 3> cam{};
  for (int i = 0; i < 3; ++i) {
    // Sheet x and y are scaled by mm_per_unit, while z_mm is in millimetres already. Entries 0-2,
    // 3-5 and 6-8 of the rotation are used as the sheet's x axis, y axis and normal in camera
    // coordinates.
    cam[static_cast<std::size_t>(i)] = p.translation_mm[static_cast<std::size_t>(i)] +
                                       m * x * p.rotation[static_cast<std::size_t>(i)] +
                                       m * y * p.rotation[static_cast<std::size_t>(3 + i)] +
                                       z_mm * p.rotation[static_cast<std::size_t>(6 + i)];
  }
  // Written before the test below, so the caller gets the depth even when the point lies behind
  // the camera and nothing is returned.
  if (depth != nullptr) *depth = cam[2];
  if (!(cam[2] > 1e-6)) return std::nullopt;
  return Point2{p.focal_px * cam[0] / cam[2] + p.cx, p.focal_px * cam[1] / cam[2] + p.cy};
}

// Sorts the caller's vector in place. An even count averages the middle two, so 20 and 30 give 25.
std::optional<double> median_of(std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

long whole_deg(double theta) {
  return static_cast<long>(sorvik::round_half_away(theta, 0));
}

std::optional<Pair2> round_pair(std::optional<Pair2> p, int places) {
  if (!p) return std::nullopt;
  return Pair2{sorvik::round_half_away((*p)[0], places), sorvik::round_half_away((*p)[1], places)};
}

std::optional<double> round_opt(std::optional<double> v, int places) {
  if (!v) return std::nullopt;
  return sorvik::round_half_away(*v, places);
}

// A hand point that is not a number, or overflows once in pixels, counts as absent.
bool usable_point(const Point2Norm& p, double w, double h) {
  return std::isfinite(p.x * w) && std::isfinite(p.y * h);
}
bool usable_point(const std::optional<Point2Norm>& p, double w, double h) {
  return p && usable_point(*p, w, h);
}

struct TipCandidate {
  Point2Norm tip;
  std::size_t hand = 0;
};

// Picks the fingertip in two passes: the first pointing hand with a usable active tip wins
// outright, otherwise the candidate lying furthest along the down direction d. The offset turns an
// index within a one-hand span back into an index of the full list, which measure needs to find
// the wrist.
std::optional<TipCandidate> select_cam2_tip(std::span<const ScoredHandTouch> hands,
                                            std::size_t offset, Point2 d, double w, double h) {
  for (std::size_t i = 0; i < hands.size(); ++i) {
    if (hands[i].is_pointing && usable_point(hands[i].active_tip, w, h))
      return TipCandidate{*hands[i].active_tip, offset + i};
  }
  std::optional<TipCandidate> best;
  double best_dot = -kInf;
  const auto consider = [&](const Point2Norm& p, std::size_t hand) {
    if (!usable_point(p, w, h)) return;
    const double dot = d.x * p.x + d.y * p.y;
    if (!best || dot > best_dot) {
      best = TipCandidate{p, hand};
      best_dot = dot;
    }
  };
  for (std::size_t i = 0; i < hands.size(); ++i) {
    const auto& hand = hands[i];
    if (hand.index_tip) consider(*hand.index_tip, offset + i);
    if (hand.thumb_tip) consider(*hand.thumb_tip, offset + i);
    for (const auto& f : hand.fingers) {
      // The index finger counts even when it is not extended, since it is the one most likely to
      // point; other fingers must be extended.
      if (f.confidence >= 0.24 && (f.extended || f.name == "index")) consider(f.tip, offset + i);
    }
  }
  return best;
}

// 85th-percentile grey of every fourth pixel of the central region.
double percentile85(const std::array<std::uint32_t, 256>& hist, std::uint32_t count) {
  // With no samples the result is 0, which stays below every brightness threshold and so switches
  // off the shadow search. The high percentile follows the bare paper rather than print or shadow:
  // for 200 samples it is the grey at which the running count reaches 170.
  if (count == 0) return 0;
  const auto target = static_cast<std::uint32_t>(0.85 * count);
  std::uint32_t running = 0;
  for (int i = 0; i < 256; ++i) {
    running += hist[static_cast<std::size_t>(i)];
    if (running >= target) return i;
  }
  return 255;
}

}  // namespace

// Working values of a single evaluate call, handed from step to step. Whatever must outlive the
// frame goes into the tracker's own fields instead.
struct SideDepthTracker::Frame {
  double max_touch = 12;
  double dt = 33;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool frame_ok = false;
  std::vector<DetectedTag> tags;
  bool sheet_locked = false;
  std::optional<Homography> h_in_use;
  double theta = 25;
  std::string source;
  std::string quality;
  double paper_level = 0;
  Placement placement;

  Point2 upright(Point2 px, Point2 d) const {
    // Turns image pixels into u across and v along the down direction. For d = (0, 1) nothing
    // changes; for d = (1, 0) the point (x, y) becomes (-y, x). Reversing d negates both u and v,
    // which flip_vote relies on.
    return {d.y * px.x - d.x * px.y, d.x * px.x + d.y * px.y};
  }
  bool in_bounds(Point2 p) const {
    // Allows half a frame beyond each edge, as the sheet may reach outside the picture.
    // Coordinates that are not numbers fail the comparisons.
    return p.x >= -0.5 * w && p.x <= 1.5 * w && p.y >= -0.5 * h && p.y <= 1.5 * h;
  }
};

// Takes the down direction from the gravity vector, else from the roll angle, else keeps what it
// has. It must run first in a frame, because the steps after it express rows and columns relative
// to this direction.
void SideDepthTracker::update_down_direction(const SideCamEvalInput& in) {
  std::optional<Point2> cand;
  if (in.gravity_dir && std::isfinite(in.gravity_dir->x) && std::isfinite(in.gravity_dir->y)) {
    // A very short vector has no dependable direction and is treated as absent.
    const double len = std::hypot(in.gravity_dir->x, in.gravity_dir->y);
    if (len > 0.25) cand = Point2{in.gravity_dir->x / len, in.gravity_dir->y / len};
  }
  if (!cand && in.roll_deg && std::isfinite(*in.roll_deg)) {
    // Inverse of the roll in base_output: 0 degrees gives (0, 1) and 90 degrees gives (1, 0).
    cand = Point2{std::sin(rad(*in.roll_deg)), std::cos(rad(*in.roll_deg))};
  }
  if (!cand) {
    if (!down_dir_set) down_dir = {0, 1};
    return;
  }
  // A reading more than 120 degrees from the previous one means the phone was turned round, so a
  // reversal learnt by flip_vote no longer applies.
  if (last_gravity_dir && cand->x * last_gravity_dir->x + cand->y * last_gravity_dir->y < -0.5) {
    flip_flag = false;
    flip_counter = 0;
  }
  // Stored before the flip is applied, so that the test above compares raw readings with raw
  // readings.
  last_gravity_dir = cand;
  if (flip_flag) cand = Point2{-cand->x, -cand->y};
  if (!down_dir_set) {
    down_dir = *cand;
    down_dir_set = true;
    return;
  }
  const double dot = std::clamp(cand->x * down_dir.x + cand->y * down_dir.y, -1.0, 1.0);
  // Small changes are blended in at 28 percent to calm jitter; larger ones are real turns and are
  // taken over at once.
  if (deg(std::acos(dot)) <= 20) {
    const Point2 b{0.28 * cand->x + 0.72 * down_dir.x, 0.28 * cand->y + 0.72 * down_dir.y};
    const double len = std::max(std::hypot(b.x, b.y), 1e-6);
    down_dir = {b.x / len, b.y / len};
  } else {
    down_dir = *cand;
    // With a manual calibration the decision is left to solve_grazing, which compares the
    // direction with the one stored at calibration.
    if (!calibrated_zero) {
      vertical_px_per_mm.reset();
      clear_pose_dependent_state();
    }
  }
}

// Finds the sheet homography and both camera poses for the frame. The order matters: a held pose
// refined by few tags comes first, then a fresh fit from several tags, then the engine's
// homography, and only then the poses, the down direction and the memory that build on them.
void SideDepthTracker::solve_geometry(Frame& f, const SideCamEvalInput& in) {
  cam2_homography.reset();
  const double w = f.w, h = f.h;
  // True when every known tag lies within 18 px of its predicted centre. Unknown ids are skipped,
  // so a frame without known tags passes as well.
  const auto tags_fit_pose = [&](const Homography& hom) {
    for (const auto& t : f.tags) {
      const auto c = canonical_tag(t.id);
      if (!c) continue;
      if (!(dist(apply_homography(hom, c->center), t.center) <= 18)) return false;
    }
    return true;
  };

  // Sparse tags against a held pose.
  if ((f.tags.size() == 1 || f.tags.size() == 2) && !sheet_mismatch && planar_pose) {
    // One or two tags can correct a pose that is already held, but a tag in the wrong place shows
    // that the camera or sheet has moved, and the pose is dropped.
    if (!tags_fit_pose(planar_pose->homography)) {
      planar_pose.reset();
    } else if (auto refined = refine_pose_translation_from_tags(*planar_pose, f.tags)) {
      planar_pose = refined;
      cam2_homography = refined->homography;
    }
  }

  // Homography from two or more tags.
  if (f.tags.size() >= 2 && !cam2_homography && !sheet_mismatch && f.w > 0 && f.h > 0) {
    struct Anchor {
      const DetectedTag* tag;
      CanonicalTag anchor_spec;
    };
    std::vector<Anchor> anchors;
    for (const auto& t : f.tags) {
      const auto c = canonical_tag(t.id);
      if (!c) continue;
      // If one id was detected twice, the reading with fewer bit errors is kept, and at equal
      // errors the one with more contrast.
      auto same = std::find_if(anchors.begin(), anchors.end(),
                               [&](const Anchor& a) { return a.tag->id == t.id; });
      if (same == anchors.end()) {
        anchors.push_back({&t, *c});
      } else if (t.hamming < same->tag->hamming ||
                 (t.hamming == same->tag->hamming && t.contrast > same->tag->contrast)) {
        same->tag = &t;
      }
    }
    // Largest printed distance between tag centres. Below 35 mm a fit would have to extrapolate
    // over most of the sheet, so small corner errors would grow large; a single tag has a span of
    // 0 and never gets that far.
    double span = 0;
    for (const auto& a : anchors) {
      for (const auto& b : anchors)
        span = std::max(span, dist(a.anchor_spec.center, b.anchor_spec.center));
    }
    std::vector<Point2> src, dst;
    std::vector<double> weights;
    std::vector<std::pair<Point2, Point2>> corner_pairs;
    for (const auto& a : anchors) {
      const auto pairs = canonical_tag_corners_mm(*a.tag);
      if (!pairs) continue;
      for (const auto& [img, sheet] : *pairs) {
        src.push_back(sheet);
        dst.push_back(img);
        weights.push_back(a.anchor_spec.weight);
        corner_pairs.emplace_back(img, sheet);
      }
    }
    if (span >= 35 && src.size() >= 4) {
      if (auto hom = compute_homography_lsq(src, dst, weights); hom && finite_h(*hom)) {
        // The fit has to pass all the tests below before it is used: tag centres within 6.5 px,
        // corners within 9 px, no horizon across the sheet, sheet corners not absurdly far away,
        // and a plausible viewing angle.
        bool ok = true;
        for (const auto& a : anchors) {
          if (!(dist(apply_homography(*hom, a.anchor_spec.center), a.tag->center) <= 6.5))
            ok = false;
        }
        for (const auto& [img, sheet] : corner_pairs) {
          if (!(dist(apply_homography(*hom, sheet), img) <= 9)) ok = false;
        }
        const std::array<Point2, 5> probes{Point2{0, 0}, Point2{148, 0}, Point2{148, 210},
                                           Point2{0, 210}, Point2{74, 105}};
        const double w0 = proj_w(*hom, 0, 0);
        for (const auto& p : probes) {
          const double pw = proj_w(*hom, p.x, p.y);
          // Written as !(…) so that a value that is not a number also fails.
          if (!(std::abs(pw) > 0.0001) || (pw > 0) != (w0 > 0)) ok = false;
        }
        for (int i = 0; ok && i < 4; ++i) {
          const Point2 c = apply_homography(*hom, probes[static_cast<std::size_t>(i)]);
          if (!(c.x >= -3 * w && c.x <= 4 * w && c.y >= -3 * h && c.y <= 4 * h)) ok = false;
        }
        if (ok) {
          const Jac j = centre_jacobian(*hom, {74, 105}, 20);
          const double det = j.jx.x * j.jy.y - j.jx.y * j.jy.x;
          const auto [lmax, lmin] = jtj_eigen(j);
          // Grazing angle from the two stretches. Below 5 degrees the sheet is seen almost edge
          // on, and above 78 the view counts as too close to vertical for a side camera.
          const double obl =
              lmax > 0 ? deg(std::asin(std::sqrt(std::clamp(lmin / lmax, 0.0, 1.0)))) : 0;
          if (!(std::abs(det) >= 0.0001) || !(lmax >= 0.05) || obl < 5 || obl > 78) ok = false;
        }
        if (ok) cam2_homography = *hom;
      }
    }
  }

  // Without tags to go by, the sheet homography the engine knows for this camera.
  if (!cam2_homography && cam2_sheet_homography) cam2_homography = cam2_sheet_homography;

  const double scale = camera_context.sheet_scale;
  // Cam 1 pose from the overhead camera's homography.
  cam1_pose.reset();
  if (camera_context.cam1_homography && camera_context.cam1_frame_size &&
      camera_context.cam1_frame_size->first > 15 && camera_context.cam1_frame_size->second > 15) {
    const auto [w1, h1] = *camera_context.cam1_frame_size;
    const Homography& h1m = *camera_context.cam1_homography;
    // The overhead pose is rebuilt each frame and not smoothed. The lens prior is only a starting
    // point for the focal length that is refined from the homography.
    const double prior = resolve_camera_prior_focal_px(camera_context.cam1_camera_name, w1, h1);
    const double focal = refine_focal_zhang(h1m, w1, h1, prior);
    cam1_pose = decompose_planar_pose_3d(h1m, scale, w1, h1, focal);
  }

  // Cam 2 pose.
  if (f.w >= 16 && f.h >= 16 && !sheet_mismatch) {
    const double prior = resolve_camera_prior_focal_px(camera_context.cam2_camera_id, w, h);
    if (cam2_homography) {
      double focal = refine_focal_zhang(*cam2_homography, w, h, prior);
      // The focal length should not change between frames, so a new value moves it by a quarter
      // only: 1000 against a held 900 gives 925.
      if (cam2_focal_px) focal = 0.25 * focal + 0.75 * *cam2_focal_px;
      planar_pose = decompose_planar_pose_3d(*cam2_homography, scale, w, h, focal);
      cam2_focal_px = focal;
    } else if (!planar_pose) {
      // With neither a homography nor a pose, the pose is rebuilt from the last accepted
      // homography.
      if (remembered_homography) {
        planar_pose = decompose_planar_pose_3d(*remembered_homography, scale, w, h,
                                               cam2_focal_px.value_or(prior));
      }
    } else if (!f.tags.empty()) {
      // Tags are visible but gave no homography this time. They may still refute the held pose or
      // shift it; without tags the pose simply stays.
      if (!tags_fit_pose(planar_pose->homography)) {
        planar_pose.reset();
      } else if (auto refined = refine_pose_translation_from_tags(*planar_pose, f.tags)) {
        planar_pose = refined;
        // Keeps the memory in step with the refined pose, so the fallback further down uses the
        // corrected sheet position.
        remembered_homography = refined->homography;
      }
    }
  }

  // Down direction from the pose when the phone gives no orientation.
  if (planar_pose && !in.gravity_dir && !in.roll_deg && !in.imu_grazing_deg) {
    double d0 = 0, d1 = 0;
    // Projects the sheet centre on the paper and 15 mm above it. The line from the raised point to
    // the paper point is the image's down direction.
    const auto surface = project_raised(*planar_pose, 74, 105, 0, &d0);
    const auto raised = project_raised(*planar_pose, 74, 105, 15, &d1);
    if (surface && raised && d0 > 10 && d1 > 10) {
      const double len = dist(*surface, *raised);
      if (len > 1e-9) {
        const Point2 n{(surface->x - raised->x) / len, (surface->y - raised->y) / len};
        // Blended with the previous direction at 45 percent, to damp jitter of the pose.
        const Point2 b{0.45 * n.x + 0.55 * down_dir.x, 0.45 * n.y + 0.55 * down_dir.y};
        const double bl = std::hypot(b.x, b.y);
        if (bl > 0.0001) down_dir = {b.x / bl, b.y / bl};
      }
    }
  }

  // Homography memory.
  f.h_in_use.reset();
  // On the wrong sheet, positions would refer to other paper than the overhead camera's, so
  // neither the current homography nor the memory may be used.
  if (sheet_mismatch) {
    remembered_homography.reset();
    remembered_page_tag.reset();
    cam2_homography.reset();
  } else if (cam2_homography) {
    remembered_homography = cam2_homography;
    remembered_page_tag = cam2_page_tag ? cam2_page_tag : resolved_page_tag;
    // This is still the previous frame's angle, as solve_grazing runs after this method; the
    // comparison further down therefore uses values of the same kind.
    remembered_grazing_deg = current_grazing.value_or(30);
    remembered_down_dir = down_dir;
    f.h_in_use = cam2_homography;
  } else if (remembered_homography) {
    const auto tag_now = cam2_page_tag ? cam2_page_tag : resolved_page_tag;
    const bool tags_agree = !(tag_now && remembered_page_tag && *tag_now != *remembered_page_tag);
    // The remembered homography holds only while nothing has moved: same page as far as known,
    // angle within 4.5 degrees, down direction within about 10 degrees, and visible tags where it
    // predicts them. Otherwise it is forgotten and not tried again.
    const bool ok =
        tags_agree && std::abs(current_grazing.value_or(30) - remembered_grazing_deg) <= 4.5 &&
        down_dir.x * remembered_down_dir.x + down_dir.y * remembered_down_dir.y >= 0.985 &&
        tags_fit_pose(*remembered_homography);
    if (ok) {
      f.h_in_use = remembered_homography;
    } else {
      remembered_homography.reset();
      remembered_page_tag.reset();
    }
  }

  // Motion gradient from the homography, until fingertip motion gives one.
  if (!planar_pose && !motion_gradient && f.h_in_use) {
    // Steps of 1 mm along sheet x and y, keeping only the change in column u. That is the same
    // quantity push_motion_obs fits from finger motion, which later blends into this start value.
    const Point2 c = f.upright(apply_homography(*f.h_in_use, 74, 105), down_dir);
    const Point2 px = f.upright(apply_homography(*f.h_in_use, 75, 105), down_dir);
    const Point2 py = f.upright(apply_homography(*f.h_in_use, 74, 106), down_dir);
    const Point2 g{px.x - c.x, py.x - c.x};
    const double len = std::hypot(g.x, g.y);
    if (len >= 0.35 && len < 22) motion_gradient = g;
  }
}

// Sets the grazing angle from the best source at hand: the phone's sensor, the pose, the
// homography, single tags, the last optical angle, the two-point scale, learnt motion, and at last
// a fixed 25 degrees. It then rates the angle and discards learnt state if the camera has moved.
void SideDepthTracker::solve_grazing(Frame& f, const SideCamEvalInput& in) {
  std::optional<double> theta;
  bool optical = false;
  if (in.imu_grazing_deg && std::isfinite(*in.imu_grazing_deg)) {
    theta = std::min(std::max(*in.imu_grazing_deg, 2.0), 88.0);
    f.source = "imu";
  } else if (!sheet_mismatch && planar_pose) {
    theta = std::clamp(planar_pose->elevation_deg, 3.0, 85.0);
    f.source = "optical_tags";
    optical = true;
  } else if (!sheet_mismatch && f.h_in_use) {
    const auto [lmax, lmin] = jtj_eigen(centre_jacobian(*f.h_in_use, {74, 105}, 20));
    // Requires a stretch of at least about 0.22 px per mm (the square root of 0.05); a smaller
    // image of the sheet has no measurable shape.
    if (lmax >= 0.05) {
      theta = std::max(deg(std::asin(std::clamp(std::sqrt(lmin / lmax), 0.04, 0.995))), 3.0);
      f.source = "optical_tags";
      optical = true;
    }
  }
  // Single tags are judged one by one when no sheet geometry is available, which works even for
  // one tag.
  if (!theta && !sheet_mismatch && !f.tags.empty()) {
    std::vector<double> per_tag;
    const Point2 d = down_dir, p{d.y, -d.x};
    for (const auto& t : f.tags) {
      const auto pairs = canonical_tag_corners_mm(t);
      if (!pairs) continue;
      std::optional<double> value;
      std::array<Point2, 4> src{}, dst{};
      for (std::size_t k = 0; k < 4; ++k) {
        dst[k] = (*pairs)[k].first;
        src[k] = (*pairs)[k].second;
      }
      if (auto th = compute_homography(src, dst)) {
        const auto c = canonical_tag(t.id);
        const auto [lmax, lmin] = jtj_eigen(centre_jacobian(*th, c->center, 1));
        // 64 is a squared stretch, so the tag must cover at least 8 px per mm; smaller ones use
        // the cruder measure below.
        if (lmax >= 64) value = deg(std::asin(std::clamp(std::sqrt(lmin / lmax), 0.0, 1.0)));
      }
      if (!value) {
        // Compares the tag's extent along the down direction with its extent across it: 10 px by
        // 20 px gives asin(0.5) = 30 degrees. Under 8 px of width it gives no value.
        double amin = kInf, amax = -kInf, cmin = kInf, cmax = -kInf;
        for (const auto& q : t.corners) {
          const double a = q.x * d.x + q.y * d.y, c = q.x * p.x + q.y * p.y;
          amin = std::min(amin, a);
          amax = std::max(amax, a);
          cmin = std::min(cmin, c);
          cmax = std::max(cmax, c);
        }
        if (cmax - cmin >= 8)
          value = deg(std::asin(std::clamp((amax - amin) / (cmax - cmin), 0.0, 1.0)));
      }
      if (value) per_tag.push_back(std::clamp(*value, 3.0, 85.0));
    }
    // The median keeps one badly read tag from setting the angle when there are several.
    if (auto med = median_of(per_tag)) {
      theta = std::clamp(*med, 3.0, 85.0);
      f.source = "optical_tags";
      optical = true;
    }
  }
  // Holds the last optical angle while no tag is seen. The optical flag stays false, so the held
  // value is not blended into itself again.
  if (!theta && !sheet_mismatch && f.tags.empty() && optical_grazing) {
    theta = *optical_grazing;
    f.source = "optical_tags";
  }
  if (!theta) {
    const double g = motion_gradient ? std::hypot(motion_gradient->x, motion_gradient->y) : 0;
    // The same relation as in calibrate_hover_height_mm, solved again with the current gradient.
    if (vertical_px_per_mm && motion_gradient && g >= 0.45) {
      theta = std::min(
          std::max(deg(std::acos(std::clamp(*vertical_px_per_mm / g, 0.15, 0.996))), 4.0), 80.0);
      f.source = "calibrated_2pt";
    } else if (solve_auto_motion_grazing_deg()) {
      theta = *auto_motion_grazing;
      f.source = "auto_motion";
    } else {
      theta = 25;
      f.source = "uncalibrated_usb";
    }
  }
  // Optical angles are smoothed over frames at 35 percent. The sensor's angle and the motion-based
  // ones do not pass through here.
  if (optical) {
    if (optical_grazing) theta = std::clamp(0.35 * *theta + 0.65 * *optical_grazing, 3.0, 85.0);
    optical_grazing = theta;
  }
  f.theta = *theta;
  // Checked from the extremes inwards: above 56 too steep, below 9 too flat, 14 to 38 optimal.
  // What remains, such as 12 or 45, is acceptable.
  f.quality = f.theta > 56                       ? "too_steep"
              : f.theta < 9                      ? "too_flat"
              : (f.theta >= 14 && f.theta <= 38) ? "optimal"
                                                 : "acceptable";

  // A camera that moved invalidates what was learnt at the old angle.
  if (current_grazing) {
    // The old angle has to be compared before it is overwritten below.
    const double p = *current_grazing;
    if (!calibrated_zero) {
      // Without manual calibration relearning is cheap, so 4.5 degrees is enough to start again.
      if (angle_measured && std::abs(f.theta - p) > 4.5) {
        vertical_px_per_mm.reset();
        clear_pose_dependent_state();
      }
    } else if ((angle_measured && std::abs(f.theta - p) > 7.5) ||
               (calibrated_grazing && std::abs(f.theta - *calibrated_grazing) > 8.5) ||
               (zero_down_dir &&
                zero_down_dir->x * down_dir.x + zero_down_dir->y * down_dir.y < 0.94)) {
      // A manual calibration tolerates more: 7.5 degrees between frames, 8.5 from the calibrated
      // angle, or about 20 degrees of turn in the down direction. Comparing with the calibrated
      // angle also catches a slow drift that no single frame would show.
      forget_learnt_state();
    }
  }
  current_grazing = f.theta;
  // The fixed 25 degrees does not count as measured, so the first real angle does not look like a
  // camera movement and erases nothing.
  angle_measured = f.source != "uncalibrated_usb";
}

// Checks the down direction against perspective. In a side view the near part of the sheet appears
// larger and should lie lower in the image; if it repeatedly lies higher, the direction is
// reversed. Near edge-on and near vertical views are left out, as is a direction that did not come
// from a phone reading.
void SideDepthTracker::flip_vote(Frame& f) {
  if (!(f.theta >= 8 && f.theta <= 72) || !last_gravity_dir) return;
  std::optional<double> vote;
  const Point2 d = down_dir;
  if (f.h_in_use) {
    std::array<std::pair<double, Point2>, 4> corners{};
    const std::array<Point2, 4> sheet{Point2{0, 0}, Point2{148, 0}, Point2{148, 210},
                                      Point2{0, 210}};
    for (std::size_t i = 0; i < 4; ++i) {
      const Jac j = centre_jacobian(*f.h_in_use, sheet[i], 1);
      // The determinant is the local area scale in square pixels per square millimetre, which is
      // larger at the near corners.
      corners[i] = {std::abs(j.jx.x * j.jy.y - j.jx.y * j.jy.x),
                    apply_homography(*f.h_in_use, sheet[i])};
    }
    std::sort(corners.begin(), corners.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const double small = 0.5 * (corners[0].first + corners[1].first);
    const double large = 0.5 * (corners[2].first + corners[3].first);
    // At least 12 percent difference is needed; a flatter perspective does not show which side is
    // near.
    if (small > 0 && large >= 1.12 * small) {
      const Point2 ps{0.5 * (corners[0].second.x + corners[1].second.x),
                      0.5 * (corners[0].second.y + corners[1].second.y)};
      const Point2 pl{0.5 * (corners[2].second.x + corners[3].second.x),
                      0.5 * (corners[2].second.y + corners[3].second.y)};
      // Positive when the near pair lies further along the down direction, which confirms it;
      // negative speaks for a flip.
      vote = (pl.x - ps.x) * d.x + (pl.y - ps.y) * d.y;
    }
  } else {
    double sum = 0;
    int n = 0;
    for (std::size_t i = 0; i < f.tags.size(); ++i) {
      for (std::size_t j = i + 1; j < f.tags.size(); ++j) {
        // Longest edge in pixels per printed millimetre, so tags of different sizes can be
        // compared by distance.
        const auto size_of = [](const DetectedTag& t) {
          double e = 0;
          for (std::size_t k = 0; k < 4; ++k)
            e = std::max(e, dist(t.corners[k], t.corners[(k + 1) % 4]));
          return e / physical_tag_side_mm(t.id);
        };
        const DetectedTag* a = &f.tags[i];
        const DetectedTag* b = &f.tags[j];
        double sa = size_of(*a), sb = size_of(*b);
        if (sa < sb) {
          std::swap(a, b);
          std::swap(sa, sb);
        }
        // Only pairs with a clear size difference vote, always from the nearer tag's point of
        // view.
        if (sb > 0 && sa >= 1.18 * sb) {
          sum += (a->center.x - b->center.x) * d.x + (a->center.y - b->center.y) * d.y;
          ++n;
        }
      }
    }
    if (n > 0) vote = sum / n;
  }
  if (!vote) return;
  // Votes within 12 px of zero change nothing. The counter needs two opposing votes more than
  // confirming ones: -20, +5, -20 gives 1, 1, 2 and flips, while a confirming vote in between
  // takes one step back.
  if (*vote < -12) {
    flip_counter = std::min(flip_counter + 1, 6);
  } else if (*vote > 12) {
    flip_counter = std::max(flip_counter - 1, 0);
  }
  if (flip_counter >= 2) {
    flip_flag = !flip_flag;
    flip_counter = 0;
    down_dir = {-down_dir.x, -down_dir.y};
    // Reversing the down direction negates every upright coordinate, so the calibration that is
    // kept must be negated with it to describe the same points. Everything else in the old
    // coordinates is cleared below.
    if (zero_down_dir) zero_down_dir = Point2{-zero_down_dir->x, -zero_down_dir->y};
    if (zero_motion_gradient)
      zero_motion_gradient = Point2{-zero_motion_gradient->x, -zero_motion_gradient->y};
    for (auto& a : manual_zero_anchors) {
      a.tip_u_px = -a.tip_u_px;
      a.tip_v_px = -a.tip_v_px;
    }
    clear_pose_dependent_state();
  }
}

// Measures the general paper brightness and keeps a coarse map of how dark each part of the scene
// is without a hand. Callers must have checked frame_ok, because the rows are indexed straight
// from width and height.
void SideDepthTracker::learn_background(Frame& f, const SideCamEvalInput& in) {
  const std::uint32_t w = f.w, h = f.h;
  const std::uint8_t* g = in.luma.data();
  std::array<std::uint32_t, 256> hist{};
  std::uint32_t count = 0;
  // Samples the middle 80 percent in both directions, which leaves out much of the table around
  // the sheet.
  for (std::uint32_t y = h / 10; y < 9 * h / 10; y += 4) {
    const std::uint8_t* row = g + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = w / 10; x < 9 * w / 10; x += 4) {
      ++hist[row[x]];
      ++count;
    }
  }
  f.paper_level = percentile85(hist, count);

  // After a size change the cells cover different pixels, so their old greys mean nothing.
  if (background_width != w || background_height != h) {
    background_flags.fill(0);
    background_width = w;
    background_height = h;
  }
  // Hand boxes in normalised coordinates, widened so the hand's own edge is not learnt as paper.
  constexpr double kMargin = 0.04;
  std::vector<std::array<double, 4>> boxes;
  for (const auto& hand : in.cam2_hands) {
    std::array<double, 4> b{kInf, kInf, -kInf, -kInf};
    const auto add = [&](const std::optional<Point2Norm>& p) {
      if (!usable_point(p, w, h)) return;
      b[0] = std::min(b[0], p->x);
      b[1] = std::min(b[1], p->y);
      b[2] = std::max(b[2], p->x);
      b[3] = std::max(b[3], p->y);
    };
    add(hand.index_tip);
    add(hand.active_tip);
    add(hand.thumb_tip);
    add(hand.wrist);
    for (const auto& fg : hand.fingers) add(fg.tip);
    // A hand without a usable point leaves the box at its infinite start values, which fails this
    // test and adds no box.
    if (b[0] <= b[2])
      boxes.push_back({b[0] - kMargin, b[1] - kMargin, b[2] + kMargin, b[3] + kMargin});
  }
  for (int r = 0; r < kBackgroundRows; ++r) {
    const double cy = (r + 0.5) / kBackgroundRows;
    const std::uint32_t y0 = static_cast<std::uint32_t>(r) * h / kBackgroundRows;
    // Gives each cell at least one row even when the image has fewer rows than the grid; the
    // loop's y < h keeps that inside the image.
    const std::uint32_t y1 =
        std::max(static_cast<std::uint32_t>(r + 1) * h / kBackgroundRows, y0 + 1);
    for (int c = 0; c < kBackgroundCols; ++c) {
      const double cx = (c + 0.5) / kBackgroundCols;
      const bool covered = std::any_of(boxes.begin(), boxes.end(), [&](const auto& b) {
        return cx >= b[0] && cx <= b[2] && cy >= b[1] && cy <= b[3];
      });
      // A covered cell keeps what it learnt before, so a resting hand does not become background.
      if (covered) continue;
      const std::uint32_t x0 = static_cast<std::uint32_t>(c) * w / kBackgroundCols;
      const std::uint32_t x1 =
          std::max(static_cast<std::uint32_t>(c + 1) * w / kBackgroundCols, x0 + 1);
      // The darkest sample is kept, not the mean: a cell containing print must be remembered as
      // dark, or measure would take the print for a finger's shadow.
      std::uint8_t m = 255;
      for (std::uint32_t y = y0; y < y1 && y < h; y += 2) {
        const std::uint8_t* row = g + static_cast<std::size_t>(y) * w;
        for (std::uint32_t x = x0; x < x1 && x < w; x += 2) m = std::min(m, row[x]);
      }
      const std::size_t idx = static_cast<std::size_t>(r * kBackgroundCols + c);
      if (background_flags[idx] == 0) {
        background_grey[idx] = m;
        background_flags[idx] = 1;
      } else {
        // Slow average: a stored 200 and a new 120 give (120 + 1400) / 8 = 190, so a passing
        // shadow leaves little trace.
        background_grey[idx] = static_cast<std::uint8_t>((m + 7u * background_grey[idx]) / 8u);
      }
    }
  }
}

// Tests whether the manual 0 mm anchors still agree with where the sheet is seen now, and erases
// the calibration after three frames of disagreement in a row. A frame in which nothing can be
// tested leaves `passed` empty and counts as no disagreement.
void SideDepthTracker::check_manual_calibration(Frame& f) {
  std::optional<bool> passed;
  if (f.h_in_use) {
    for (const auto& a : manual_zero_anchors) {
      if (!a.sheet_mm) continue;
      const Point2 img = apply_homography(*f.h_in_use, *a.sheet_mm);
      if (!f.in_bounds(img)) continue;
      const Point2 up = f.upright(img, down_dir);
      const Jac j = centre_jacobian(*f.h_in_use, *a.sheet_mm, 1);
      const Point2 ux = f.upright({j.jx.x, j.jx.y}, down_dir),
                   uy = f.upright({j.jy.x, j.jy.y}, down_dir);
      const double lateral = std::hypot(ux.x, uy.x), depth = std::hypot(ux.y, uy.y);
      // Across the view a millimetre covers L pixels and in depth L times the sine of the angle,
      // so the root of the difference of squares is L times the cosine, the scale for height.
      // Lateral 5 and depth 3 give 4 px per mm.
      double scale = std::sqrt(std::max(lateral * lateral - depth * depth, 0.0));
      if (!(scale >= 0.35)) scale = 0.45;
      scale = std::clamp(scale, 0.45, 22.0);
      const double pad = calibrated_pad_offset_mm.value_or(5.5);
      // The tracked fingertip point sits a pad's height above the paper, so its row is higher: 5.5
      // mm at 3 px per mm is 16.5 px.
      const double row = up.y - pad * scale;
      // One matching anchor is enough; a single poor touch among good ones does not count against
      // the calibration.
      passed = passed.value_or(false) || std::abs(row - a.tip_v_px) <= 14;
    }
  } else if (!tag_anchors.empty()) {
    const TagAnchor& first = tag_anchors.front();
    std::vector<std::array<double, 3>> pts;
    for (const auto& a : manual_zero_anchors) {
      if (a.sheet_mm) pts.push_back({a.sheet_mm->x, a.sheet_mm->y, a.tip_v_px});
    }
    std::optional<double> predicted;
    if (auto fit = fit_affine_surface_plane_px(pts, 28)) {
      predicted = fit->a * first.sheet_x_mm + fit->b * first.sheet_y_mm + fit->c;
    } else if (motion_gradient) {
      const ManualZeroAnchor* nearest = nullptr;
      double best = kInf;
      for (const auto& a : manual_zero_anchors) {
        if (!a.sheet_mm) continue;
        const double d =
            std::hypot(a.sheet_mm->x - first.sheet_x_mm, a.sheet_mm->y - first.sheet_y_mm);
        if (d < best) {
          best = d;
          nearest = &a;
        }
      }
      if (nearest != nullptr) {
        const double s = std::max(std::sin(rad(std::clamp(f.theta, 8.0, 68.0))), 0.22);
        const Point2 g = *motion_gradient;
        predicted = nearest->tip_v_px + s * (g.x * (first.sheet_y_mm - nearest->sheet_mm->y) -
                                             g.y * (first.sheet_x_mm - nearest->sheet_mm->x));
      }
    }
    if (predicted) passed = std::abs(*predicted - first.v_px) <= 14;
  }
  if (passed && !*passed) {
    calibration_strikes = static_cast<std::uint8_t>(std::min(calibration_strikes + 1, 255));
    // Three frames in a row, because a single bad homography should not cost the user the
    // calibration. Any other frame sets the count back to 0.
    if (calibration_strikes >= 3) {
      forget_learnt_state();
      calibration_strikes = 0;
    }
  } else {
    calibration_strikes = 0;
  }
}

// Recognises a finger that came down and stopped: the last three samples are still, and earlier
// ones nearby were clearly higher. Returns the mean sheet position of the three; mean_u and mean_v
// are written only on success.
std::optional<Point2> SideDepthTracker::detect_rigid_descent_arrest_floor(double paper_level,
                                                                          double* mean_u,
                                                                          double* mean_v) const {
  const std::size_t n = tip_history.size();
  if (n < 5 || paper_level < 118) return std::nullopt;
  const auto& last = tip_history.back();
  if (!last.cam1_sheet_mm) return std::nullopt;
  double su = 0, sv = 0, sx = 0, sy = 0;
  for (std::size_t i = n - 3; i < n; ++i) {
    const auto& e = tip_history[i];
    // Any shadow gap, blocked touch or missing position among the three rules out a resting
    // finger.
    if (e.blocked || e.gap_height_mm > 0.1 || !e.cam1_sheet_mm) return std::nullopt;
    if (dist(*e.cam1_sheet_mm, *last.cam1_sheet_mm) > 4.5) return std::nullopt;
    if (i > n - 3 && std::abs(e.tip_v_px - tip_history[i - 1].tip_v_px) > 2.2) return std::nullopt;
    su += e.tip_u_px;
    sv += e.tip_v_px;
    sx += e.cam1_sheet_mm->x;
    sy += e.cam1_sheet_mm->y;
  }
  const double mv = sv / 3;
  for (std::size_t i = n - 3; i < n; ++i) {
    // Together with the 2.2 px limit between neighbours this also refuses a slow, steady slide.
    if (std::abs(tip_history[i].tip_v_px - mv) > 1.9) return std::nullopt;
  }
  double vmin = kInf, vmax = -kInf;
  for (std::size_t i = 0; i + 3 < n; ++i) {
    const auto& e = tip_history[i];
    // Samples more than 24 mm away belong to another spot, where the paper has a different row.
    if (!e.cam1_sheet_mm || dist(*e.cam1_sheet_mm, *last.cam1_sheet_mm) > 24) continue;
    vmin = std::min(vmin, e.tip_v_px);
    vmax = std::max(vmax, e.tip_v_px);
  }
  // With a resting row of 300, some earlier sample must be at 294.5 or higher up, and none below
  // 302.5. If no earlier sample qualified, vmin is still infinite and the test fails.
  if (!std::isfinite(vmin) || vmin > mv - 5.5 || vmax > mv + 2.5) return std::nullopt;
  *mean_u = su / 3;
  *mean_v = mv;
  return Point2{sx / 3, sy / 3};
}

// Fills the fields shared by frames with and without a fingertip; the callers add tip, height,
// verdict and guidance. It copies the current state, so measure calls it only after its learning
// steps.
SideCamEvalOutput SideDepthTracker::base_output(const Frame& f) const {
  SideCamEvalOutput out;
  out.active = true;
  out.cam2_sheet_locked = f.sheet_locked;
  out.cam2_tag_count = static_cast<std::uint32_t>(f.tags.size());
  out.calibrated_zero = calibrated_zero;
  // A manual calibration counts even on a mismatched sheet, a surface learnt automatically does
  // not.
  out.surface_calibrated = (sheet_mismatch && !calibrated_zero) ? false
                           : calibrated_zero                    ? true
                                                                : has_learned_surface_floor();
  out.calibrated_vertical_px_per_mm = round_opt(vertical_px_per_mm, 3);
  out.grazing_angle_deg = sorvik::round_half_away(f.theta, 1);
  out.angle_quality = f.quality;
  out.max_touch_height_mm = sorvik::round_half_away(f.max_touch, 1);
  out.down_dir = {sorvik::round_half_away(down_dir.x, 3), sorvik::round_half_away(down_dir.y, 3)};
  out.roll_deg = sorvik::round_half_away(deg(std::atan2(down_dir.x, down_dir.y)), 1);
  out.cam2_azimuth_deg = f.placement.azimuth_deg;
  out.cam2_placement = f.placement.placement;
  out.cam2_placement_vi = f.placement.placement_vi;
  out.cam1_page_tag_id = cam1_page_tag;
  out.cam2_page_tag_id = cam2_page_tag;
  out.sheet_mismatch = sheet_mismatch;
  out.angle_source = f.source;
  out.recommended_primary_cam = "cam1";
  out.solver3d_mode =
      planar_pose ? (cam1_pose ? "pnp_stereo_2ray" : "pnp_single_ray") : "legacy_horizon";
  if (planar_pose) {
    out.cam2_focal_px = sorvik::round_half_away(planar_pose->focal_px, 1);
    out.cam2_distance_mm = sorvik::round_half_away(planar_pose->distance_mm, 1);
  }
  return out;
}

// Answers a frame without a usable fingertip. It measures nothing: it either repeats the last
// confirmed touch or asks for a hand, and it republishes the last known surface point.
SideCamEvalOutput SideDepthTracker::without_tip(Frame& f, const SideCamEvalInput& in) {
  tip_live = false;
  tip_missing_ms += f.dt;
  tip_seen_ms += f.dt;
  const bool hold =
      in.cam1_tip_sheet_mm && tip_missing_ms <= 350 && hold_state == true && !in.cam1_touch_blocked;
  if (tip_missing_ms >= 450) {
    last_tip.reset();
    last_height_mm.reset();
    tip_history.clear();
    hold_state.reset();
  }
  SideCamEvalOutput out = base_output(f);
  out.cam2_paper_visible = f.h_in_use.has_value();
  out.surface_y_norm = round_opt(surface_y_norm, 3);
  out.surface_point_norm = round_pair(surface_point_norm, 3);
  const std::string& place = f.placement.placement_vi;
  const bool angle_warn =
      f.source != "uncalibrated_usb" && (f.quality == "too_flat" || f.quality == "too_steep");
  const auto angle_text = [&](std::optional<double> z) {
    out.guidance_code = std::string(f.quality == "too_flat" ? side_guidance::kAngleTooFlat
                                                            : side_guidance::kAngleTooSteep);
    out.guidance_vi = f.quality == "too_flat"
                          ? side_guidance::angle_too_flat_vi(whole_deg(f.theta), z)
                          : side_guidance::angle_too_steep_vi(whole_deg(f.theta), z);
  };
  if (hold && last_tip) {
    // The result is reported as a touch, so the height is capped at the threshold, which may have
    // been lowered since it was measured.
    const double z =
        sorvik::round_half_away(std::min(last_height_mm.value_or(0.0), f.max_touch), 1);
    out.tracking_mode = tracking_mode;
    out.cam2_hand_visible = true;
    out.tip_norm = round_pair(Pair2{last_tip->x_norm, last_tip->y_norm}, 3);
    out.est_height_mm = z;
    out.touch_confirmed = true;
    if (sheet_mismatch) {
      out.guidance_code = std::string(side_guidance::kWrongSheetInCam2);
      out.guidance_vi = side_guidance::wrong_sheet_vi(cam2_page_tag, cam1_page_tag);
    } else if (angle_warn) {
      angle_text(z);
    } else {
      out.guidance_code = std::string(side_guidance::kTracking3dLive);
      out.guidance_vi = side_guidance::live_holding_vi(place, whole_deg(f.theta), z);
    }
    return out;
  }
  out.tracking_mode = "waiting_hand";
  // Guidance goes by urgency: wrong sheet, then a bad angle, then a finger that only the overhead
  // camera sees, and otherwise the ready message.
  if (sheet_mismatch) {
    out.guidance_code = std::string(side_guidance::kWrongSheetInCam2);
    out.guidance_vi = side_guidance::wrong_sheet_vi(cam2_page_tag, cam1_page_tag);
  } else if (angle_warn) {
    angle_text(std::nullopt);
  } else if (in.cam1_tip_sheet_mm) {
    out.guidance_code = std::string(side_guidance::kAimAtHand);
    out.guidance_vi = std::string(side_guidance::kAimAtHandVi);
  } else {
    out.guidance_code = std::string(side_guidance::kReadyWaitingHand);
    out.guidance_vi = side_guidance::ready_waiting_hand_vi(place, whole_deg(f.theta));
  }
  return out;
}

// Entry point for each frame. Direction, geometry, angle and flip check run in this order because
// each uses the results before it; tag anchors, background and fingertip follow once the down
// direction is final for the frame. The tracker carries state from frame to frame, so frames must
// arrive in sequence.
SideCamEvalOutput SideDepthTracker::evaluate(const SideCamEvalInput& in) {
  // A sheet position that is not a number counts as absent; it would
  // otherwise reach the height and stay in its smoothing.
  auto not_finite = [](const std::optional<Point2>& p) {
    return p && !(std::isfinite(p->x) && std::isfinite(p->y));
  };
  if (not_finite(in.cam1_tip_sheet_mm) || not_finite(in.cam2_tip_sheet_mm)) {
    SideCamEvalInput clean = in;
    if (not_finite(clean.cam1_tip_sheet_mm)) clean.cam1_tip_sheet_mm.reset();
    if (not_finite(clean.cam2_tip_sheet_mm)) clean.cam2_tip_sheet_mm.reset();
    // Recurses only once: the copy no longer holds a position that is not a number, so it passes
    // the test above. Ordinary frames are not copied.
    return evaluate(clean);
  }
  Frame f;
  f.max_touch =
      std::isfinite(in.max_touch_height_mm) ? std::clamp(in.max_touch_height_mm, 4.0, 60.0) : 12.0;
  f.dt = std::isfinite(in.frame_dt_ms) ? std::clamp(in.frame_dt_ms, 10.0, 500.0) : 33.0;
  f.w = in.frame_width;
  f.h = in.frame_height;
  // Anchors, rows and scales are in pixels and lose their meaning when the size changes. Zero for
  // both stored sizes means there was no earlier frame.
  if ((image_width != 0 || image_height != 0) && (image_width != f.w || image_height != f.h))
    forget_learnt_state();
  image_width = f.w;
  image_height = f.h;
  // On a mismatched sheet the tag list stays empty, so none of the later steps can learn from the
  // wrong paper.
  if (!sheet_mismatch) f.tags.assign(in.cam2_tags.begin(), in.cam2_tags.end());
  f.sheet_locked = !sheet_mismatch && in.cam2_sheet_locked;
  // Guards the direct pixel access in learn_background and measure; without enough image data both
  // skip it, and the geometry still works.
  f.frame_ok = f.w >= 16 && f.h >= 16 && in.luma.size() >= static_cast<std::size_t>(f.w) * f.h;

  update_down_direction(in);
  if (f.w >= 16 && f.h >= 16) solve_geometry(f, in);
  solve_grazing(f, in);
  flip_vote(f);

  // Rebuilt every frame, after flip_vote, because the rows depend on the final down direction.
  tag_anchors.clear();
  if (f.frame_ok && f.h_in_use) {
    for (const auto& t : f.tags) {
      const auto pairs = canonical_tag_corners_mm(t);
      if (!pairs) continue;
      for (const auto& [img, sheet] : *pairs) {
        const Point2 up = f.upright(img, down_dir);
        tag_anchors.push_back({sheet.x, sheet.y, up.x, up.y});
      }
    }
  }
  if (f.frame_ok) learn_background(f, in);
  f.placement = current_placement();

  // Fingertip of the frame, checked against where the overhead camera puts it.
  std::optional<TipCandidate> tip;
  const double w = f.w, h = f.h;
  const auto hands = in.cam2_hands;
  bool decided = false;
  // With a position from the overhead camera each hand offers one candidate, and the one closest
  // to the expected place wins. This keeps a second hand in view from being measured.
  if (in.cam1_tip_sheet_mm && f.w > 0 && f.h > 0) {
    const Point2 cam1 = *in.cam1_tip_sheet_mm;
    std::vector<TipCandidate> cands;
    for (std::size_t i = 0; i < hands.size(); ++i) {
      if (auto c = select_cam2_tip(hands.subspan(i, 1), i, down_dir, w, h)) cands.push_back(*c);
    }
    if (f.h_in_use) {
      const Point2 proj = apply_homography(*f.h_in_use, cam1);
      if (f.in_bounds(proj)) {
        // Set even if no candidate turns out close enough. The tip then stays empty and the frame
        // is treated as having none, rather than falling back to some other hand.
        decided = true;
        // Only the column is compared: raising the finger moves it along the down direction but
        // hardly sideways.
        const double pu = f.upright(proj, down_dir).x;
        std::vector<std::pair<double, TipCandidate>> scored;
        for (const auto& c : cands) {
          scored.emplace_back(std::abs(f.upright({c.tip.x * w, c.tip.y * h}, down_dir).x - pu), c);
        }
        // A stable sort keeps the hands' input order on equal distances, so the choice does not
        // jump about.
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The limit is generous, 268.8 px for a 640 px wide image, because it only has to reject a
        // hand that is clearly elsewhere.
        if (!scored.empty() && scored.front().first <= std::max(0.42 * std::max(w, h), 135.0)) {
          tip = scored.front().second;
        }
      }
    }
    if (!decided && planar_pose) {
      decided = true;
      std::vector<std::pair<double, TipCandidate>> scored;
      for (const auto& c : cands) {
        // With a pose but no homography, the candidate is measured against the line that rises
        // from the overhead position.
        const auto tri = triangulate_finger_height_3d(*planar_pose, std::nullopt, cam1.x, cam1.y,
                                                      c.tip.x * w, c.tip.y * h, 0.0);
        if (!tri) continue;
        // Heights far below the paper or beyond 230 mm are implausible; the extra 500 px puts them
        // behind any plausible candidate.
        const double err =
            tri->off_axis_px + ((tri->along_mm < -28 || tri->along_mm > 230) ? 500.0 : 0.0);
        scored.emplace_back(err, c);
      }
      std::stable_sort(scored.begin(), scored.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      if (!scored.empty() && scored.front().first <= std::max(0.16 * std::max(w, h), 68.0)) {
        tip = scored.front().second;
      }
    }
  }
  // Without an overhead position, or when it cannot be placed in this image, the choice rests on
  // the hands alone.
  if (!decided) tip = select_cam2_tip(hands, 0, down_dir, w, h);

  if (!tip || f.w == 0 || f.h == 0) return without_tip(f, in);
  return measure(f, in, tip->tip, tip->hand);
}

namespace {

// Median of a 3 x 3 patch laid along the down direction and across it.
std::optional<double> sample_patch_median_oriented(std::span<const std::uint8_t> luma,
                                                   std::uint32_t w, std::uint32_t h, Point2 at,
                                                   Point2 d, Point2 p) {
  // The median ignores single dark or bright pixels, so thin print and sensor noise do not break a
  // run along a ray.
  std::array<double, 9> v{};
  std::size_t n = 0;
  for (int j = -1; j <= 1; ++j) {
    for (int i = -1; i <= 1; ++i) {
      const double x = sorvik::round_half_away(at.x + j * d.x + i * p.x, 0);
      const double y = sorvik::round_half_away(at.y + j * d.y + i * p.y, 0);
      // Positions outside the image are skipped, and the negated test also catches values that are
      // not numbers before they are converted to an index.
      if (!(x >= 0 && y >= 0 && x < w && y < h)) continue;
      v[n++] = luma[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
    }
  }
  if (n == 0) return std::nullopt;
  std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  // Nine samples give the fifth smallest; at the border six samples give the fourth.
  return v[n / 2];
}

}  // namespace

// Turns one fingertip into a height and a verdict. It updates the motion gradient, chooses a
// vertical scale, looks for the gap to the shadow, finds the paper's row under the finger,
// converts the gap to millimetres, learns from reported touches and finally smooths. Several steps
// write state that the next frame reads, so their order must be kept.
SideCamEvalOutput SideDepthTracker::measure(Frame& f, const SideCamEvalInput& in,
                                            Point2Norm tip_norm, std::size_t hand_index) {
  const double w = f.w, h = f.h;
  const Point2 d = down_dir;
  const Point2 tip_px{tip_norm.x * w, tip_norm.y * h};
  const Point2 up = f.upright(tip_px, d);
  const std::optional<Point2> cam1 = in.cam1_tip_sheet_mm;

  // Fingertip record.
  if (last_tip &&
      std::hypot(tip_norm.x - last_tip->x_norm, tip_norm.y - last_tip->y_norm) <= 0.12) {
    tip_missing_ms += f.dt;
  } else {
    tip_missing_ms = 0;
  }
  tip_seen_ms = 0;
  // Done before the scale is chosen, so a gradient that becomes available with this sample is used
  // at once.
  if (cam1) push_motion_obs(cam1->x, cam1->y, up.x);
  if (calibrated_zero && motion_gradient) {
    if (zero_motion_gradient) {
      const Point2 a = *zero_motion_gradient, b = *motion_gradient;
      const double cosine =
          (a.x * b.x + a.y * b.y) / std::max(std::hypot(a.x, a.y) * std::hypot(b.x, b.y), 1e-6);
      // A turn of more than about 35 degrees from the gradient at calibration means the camera now
      // stands elsewhere around the sheet.
      if (cosine < 0.82) forget_learnt_state();
    } else {
      // The calibration came before any gradient was known; the first one becomes its reference.
      zero_motion_gradient = motion_gradient;
    }
  }
  // Must come after the possible reset above, which would clear it again.
  last_tip = LastTip{tip_norm.x, tip_norm.y, true, up.x, up.y, cam1 ? cam1 : in.cam2_tip_sheet_mm};
  tip_live = true;
  f.placement = current_placement();

  // Vertical scale: pixels of image rise per millimetre of fingertip height.
  const double m = std::max(std::min(w, h), 64.0);
  // Lateral scale k in pixels per millimetre, from the best source: the motion gradient, visible
  // tags, the size of the hand, or a share of the frame size.
  double k = 0;
  if (motion_gradient) {
    k = std::clamp(std::hypot(motion_gradient->x, motion_gradient->y), 0.45, 18.0);
  } else {
    double sum = 0;
    int n = 0;
    for (const auto& t : f.tags) {
      if (!canonical_tag(t.id)) continue;
      // Takes the longer of two opposite edges, as perspective shortens the further one.
      const double e = std::max(dist(t.corners[0], t.corners[1]), dist(t.corners[2], t.corners[3]));
      if (e < 10) continue;
      sum += e / physical_tag_side_mm(t.id);
      ++n;
    }
    if (n > 0) {
      k = sum / n;
    } else {
      double reach = 0;
      if (hand_index < in.cam2_hands.size()) {
        const auto& hand = in.cam2_hands[hand_index];
        if (usable_point(hand.wrist, w, h)) {
          const Point2 wr{hand.wrist->x * w, hand.wrist->y * h};
          const auto add = [&](const std::optional<Point2Norm>& q) {
            if (usable_point(q, w, h)) reach = std::max(reach, dist(wr, {q->x * w, q->y * h}));
          };
          add(hand.thumb_tip);
          add(hand.index_tip);
          for (const auto& fg : hand.fingers) add(fg.tip);
        }
      }
      // Takes wrist to furthest fingertip as 152 mm, so a reach of 304 px gives 2 px per mm. Under
      // 45 px the hand is too small to measure by.
      k = reach >= 45 ? reach / 152 : 0.0042 * m;
    }
    // Bounds only the estimates made without a gradient. For a 640 x 480 image they stay between
    // 1.056 and 4.08.
    k = std::clamp(k, 0.0022 * m, 0.0085 * m);
  }
  const double theta_c = std::clamp(f.theta, 8.0, 68.0);
  const double sin_g = std::max(std::sin(rad(theta_c)), 0.22);
  // A calibrated scale is used as it is. Otherwise height shows up with the cosine of the angle: k
  // = 4 at 30 degrees gives about 3.46 px per mm. The lower limits keep later divisions from
  // producing huge heights.
  const double vscale = vertical_px_per_mm
                            ? std::max(*vertical_px_per_mm, 0.2)
                            : std::max(k * std::max(std::cos(rad(theta_c)), 0.38), 0.45);

  // Paper behind the fingertip and the gap to its shadow.
  double gap_height = 0;
  std::optional<double> fan_gap;
  bool fan_strong = false;
  std::uint32_t kept_bright = 0;
  if (f.frame_ok) {
    const Point2 p{d.y, -d.x};
    std::array<std::uint32_t, 256> hist{};
    std::uint32_t count = 0;
    // Samples a patch on both sides of the fingertip, 14 to 54 px out so that the finger itself is
    // left out, for the brightness of the paper right there.
    for (int j = -6; j <= 22; j += 2) {
      for (int i = 14; i <= 54; i += 2) {
        for (int sign : {-1, 1}) {
          const double x = sorvik::round_half_away(tip_px.x + j * d.x + sign * i * p.x, 0);
          const double y = sorvik::round_half_away(tip_px.y + j * d.y + sign * i * p.y, 0);
          if (!(x >= 0 && y >= 0 && x < w && y < h)) continue;
          ++hist[in.luma[static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x)]];
          ++count;
        }
      }
    }
    const double ring = percentile85(hist, count);
    const double level = std::max(ring, f.paper_level);
    // On a dim scene a shadow cannot be told from the paper, so the search is skipped and the gap
    // height stays 0.
    if (level >= 125) {
      // Darkest learnt grey among the cell and its neighbours, so that print just across a cell
      // border is still expected. Empty when none of them has been learnt.
      const auto background_min = [&](Point2 q) -> std::optional<double> {
        const int cx = std::min(static_cast<int>(q.x * kBackgroundCols / w), kBackgroundCols - 1);
        const int cy = std::min(static_cast<int>(q.y * kBackgroundRows / h), kBackgroundRows - 1);
        std::optional<double> best;
        for (int yy = cy - 1; yy <= cy + 1; ++yy) {
          for (int xx = cx - 1; xx <= cx + 1; ++xx) {
            if (xx < 0 || yy < 0 || xx >= kBackgroundCols || yy >= kBackgroundRows) continue;
            const std::size_t idx = static_cast<std::size_t>(yy * kBackgroundCols + xx);
            if (background_flags[idx] == 0) continue;
            if (!best || background_grey[idx] < *best) best = background_grey[idx];
          }
        }
        return best;
      };
      struct RayResult {
        bool strong = false;
        int start = 0;
        std::uint32_t bright = 0;
      };
      std::optional<RayResult> kept;
      // Five rays fan out below the fingertip, up to about 22 degrees to each side, because the
      // shadow need not fall straight beneath it.
      for (double a : {-0.4, -0.2, 0.0, 0.2, 0.4}) {
        std::uint32_t bright = 0;
        int run_start = -1, strong_run = 0, weak_run = 0;
        std::optional<RayResult> result;
        // Walks away from the tip and expects bright paper first and then a dark run. The start of
        // that run is the distance to the shadow; a finger on the paper has no bright paper in
        // between.
        for (int kk = 2; kk <= 140; ++kk) {
          const Point2 q{tip_px.x + kk * d.x + a * kk * p.x, tip_px.y + kk * d.y + a * kk * p.y};
          if (!(q.x >= 1 && q.x < w && q.y >= 1 && q.y < h)) break;
          const auto g = sample_patch_median_oriented(in.luma, f.w, f.h, q, d, p);
          if (!g) continue;
          const auto bg = background_min(q);
          // Bright means close to the paper level and not clearly darker than this spot usually
          // is.
          const bool is_bright = *g >= level - 22 && (!bg || *g >= *bg - 14);
          if (is_bright) {
            ++bright;
            run_start = -1;
            strong_run = weak_run = 0;
            continue;
          }
          if (bright == 0) {
            // The first pixels may still show the finger itself. If no paper has appeared by step
            // 15, the ray is given up.
            if (kk < 15) continue;
            break;
          }
          const auto end_run = [&] {
            run_start = -1;
            strong_run = weak_run = 0;
          };
          // A shadow needs at least six bright steps before it and must be clearly darker than the
          // paper. Values only slightly below the bright limit end a run without starting one.
          if (bright < 6 || *g > level - 26) {
            end_run();
            continue;
          }
          if (bg) {
            // Strong evidence: this spot is known to be bright and is now at least 20 levels
            // darker, so it is not print. At level 200, a learnt 190 and a current 150 qualify.
            // Two such steps in a row suffice.
            if (*bg >= level - 22 && *bg >= *g + 20) {
              if (run_start < 0) run_start = kk;
              if (++strong_run >= 2) {
                result = RayResult{true, run_start, bright};
                break;
              }
            } else {
              // The spot is dark without a hand as well, so the darkness may be print.
              end_run();
            }
          } else if (calibrated_zero || *g < 70) {
            // With no learnt background only weak evidence is possible. It is ignored once a
            // manual calibration exists, and very dark pixels are passed over as more likely ink
            // than shadow.
            end_run();
          } else {
            if (run_start < 0) run_start = kk;
            // Weak evidence needs four steps in a row instead of two.
            if (++weak_run >= 4) {
              if (!(kept && kept->strong)) result = RayResult{false, run_start, bright};
              break;
            }
          }
        }
        if (!result) continue;
        if (result->strong) {
          // A strong ray beats any weak one; among equals the ray with more bright paper wins, and
          // on a tie the earlier ray stays.
          if (!(kept && kept->strong && kept->bright >= result->bright)) kept = result;
        } else if (!kept || result->bright > kept->bright) {
          kept = result;
        }
      }
      if (kept) {
        kept_bright = kept->bright;
        fan_strong = kept->strong;
        if (kept->bright > 5) fan_gap = kept->start;
      }
      std::optional<double> straight_gap;
      // Covers a fingertip whose surroundings are dark although the sheet is bright. The search is
      // then reversed: it looks for the first run of ten bright steps below the tip.
      if (f.paper_level >= 135 && ring <= 111 && !calibrated_zero) {
        int run_start = -1, run = 0;
        for (int kk = 8; kk <= 180; ++kk) {
          const Point2 q{tip_px.x + kk * d.x, tip_px.y + kk * d.y};
          if (!(q.x >= 1 && q.x < w && q.y >= 1 && q.y < h)) break;
          const auto g = sample_patch_median_oriented(in.luma, f.w, f.h, q, d, p);
          if (!g) continue;
          if (*g >= f.paper_level - 22) {
            if (run_start < 0) run_start = kk;
            if (++run >= 10) {
              straight_gap = run_start;
              break;
            }
          } else {
            run_start = -1;
            run = 0;
          }
        }
      }
      // Pixels to millimetres: a shadow starting 30 px away at 3 px per mm is 10 mm.
      const double fan_h = fan_gap ? *fan_gap / vscale : 0;
      const double straight_h = straight_gap ? *straight_gap / vscale : 0;
      if (fan_strong && fan_gap) {
        gap_height = std::max(fan_h, straight_h);
      } else if (!calibrated_zero) {
        gap_height = straight_gap ? std::max(fan_h, straight_h) : fan_h;
      } else {
        // After a manual calibration only a strong shadow may raise the height. Clearing the gap
        // also keeps a weak one from being learnt as floor further down.
        gap_height = 0;
        fan_gap.reset();
      }
    } else {
      kept_bright = 0;
    }
  }
  // Added before the learning steps, so detect_rigid_descent_arrest_floor sees this frame as its
  // latest sample.
  tip_history.push_back({cam1, up.x, up.y, gap_height, in.cam1_touch_blocked});
  while (tip_history.size() > 14) tip_history.pop_front();
  const bool resting = gap_height <= 0.1 && !in.cam1_touch_blocked;

  // May erase the calibration, in which case the branches below already take the uncalibrated path
  // in this frame.
  if (calibrated_zero) check_manual_calibration(f);

  // Sheet surface under the fingertip.
  std::optional<double> surface_v;
  double uncertainty = 0;
  double scale_used = vscale;
  const double long_side = std::max(w, h);
  bool decided = false;
  bool from_zero_anchors = false;
  // First choice for the paper's row: project the overhead camera's position through the
  // homography, which needs no learnt state at all.
  if (f.h_in_use && cam1) {
    const Point2 img = apply_homography(*f.h_in_use, *cam1);
    if (f.in_bounds(img)) {
      decided = true;
      surface_v = f.upright(img, d).y;
      // The sheet's own foreshortening under the fingertip, not the pose: a
      // pose assumes a centred principal point, and an off-centre lens skews
      // its focal length and angle and so every height it scales.
      const Jac j = centre_jacobian(*f.h_in_use, *cam1, 1);
      const Point2 ux = f.upright({j.jx.x, j.jx.y}, d), uy = f.upright({j.jy.x, j.jy.y}, d);
      const double lateral = std::hypot(ux.x, uy.x), depth = std::hypot(ux.y, uy.y);
      // The same relation as in check_manual_calibration. If the result is too small, the scale
      // chosen earlier stays in use.
      const double local = std::sqrt(std::max(lateral * lateral - depth * depth, 0.0));
      if (local >= 0.35) scale_used = std::clamp(local, 0.45, 22.0);
    }
  }
  if (!decided && calibrated_zero) {
    // Set even without a prediction: once calibrated, the automatically learnt floors must not
    // answer in its place.
    decided = true;
    if (auto pred = predict_surface_v_px_ex(true, cam1, up.x, k, sin_g, long_side)) {
      surface_v = pred->v_px;
      uncertainty = pred->uncertainty_px;
      from_zero_anchors = true;
    }
  }
  if (!decided && cam1) {
    auto& cell = surface_cells[static_cast<std::size_t>([&] {
      const auto [col, row] = sheet_mm_to_cell(cam1->x, cam1->y);
      return row * kSurfaceCellCols + col;
    }())];
    // The shadow marks where the paper is, so tip row plus gap is an observation of the floor.
    if (fan_gap && !sheet_mismatch) {
      const double observed = up.y + *fan_gap;
      if (cell.occupied) {
        // The floor row may only move down. Stored 400 and observed 420 give 407, while an
        // observed 380 leaves 400, so one short reading cannot lift the floor and shrink later
        // heights.
        cell.tip_v_px = std::max(cell.tip_v_px, 0.35 * observed + 0.65 * cell.tip_v_px);
        cell.sheet_x_mm = 0.35 * cam1->x + 0.65 * cell.sheet_x_mm;
        cell.sheet_y_mm = 0.35 * cam1->y + 0.65 * cell.sheet_y_mm;
        cell.tip_u_px = 0.35 * up.x + 0.65 * cell.tip_u_px;
      } else {
        cell = {true, cam1->x, cam1->y, up.x, observed};
      }
    }
    // With a Cam 1 position the cell path decides, even for an empty cell:
    // the floor bands serve only frames without one.
    decided = true;
    // A raised finger may use neighbouring cells and tags. A resting one uses its own cell only,
    // so that errors of extrapolation do not show up as hovering.
    if (!resting) {
      if (auto pred = predict_surface_v_px_ex(false, cam1, up.x, k, sin_g, long_side)) {
        surface_v = pred->v_px;
        uncertainty = pred->uncertainty_px;
      }
    } else if (cell.occupied) {
      surface_v = cell.tip_v_px;
      // Grows with the distance from where the cell was learnt, foreshortened like any step in
      // depth.
      uncertainty = sin_g * k * std::hypot(cam1->x - cell.sheet_x_mm, cam1->y - cell.sheet_y_mm);
    }
  }
  if (!decided) {
    const int band =
        std::min(static_cast<int>(std::floor(std::clamp(up.x / w + 0.5, 0.0, 0.999) * 8)), 7);
    auto& stored = floor_bands[static_cast<std::size_t>(band)];
    if (fan_gap) {
      const double observed = up.y + *fan_gap;
      // A mismatched sheet may be measured against a band but must not change it.
      if (sheet_mismatch) {
        surface_v = stored ? *stored : observed;
      } else {
        stored = stored ? std::max(*stored, 0.35 * observed + 0.65 * *stored) : observed;
        surface_v = stored;
      }
    } else if (stored) {
      surface_v = stored;
      // A finger resting lower than the band shows that the floor was set too high; the band
      // follows by 30 percent per frame.
      if (resting && up.y >= *stored - 1.5 && !sheet_mismatch)
        stored = std::max(*stored, 0.3 * up.y + 0.7 * *stored);
    }
  }

  // The uncertainty is taken off the gap, so a doubtful surface leans towards "on the paper"
  // rather than inventing a hover. Without a surface the gap is 0.
  const double gap_px = surface_v ? std::max(*surface_v - up.y - uncertainty, 0.0) : 0.0;
  const double above_mm = gap_px / scale_used;

  // Pad offset: how far the tracked fingertip point sits above the contact point.
  if (surface_v) {
    const double raw = gap_px / std::max(scale_used, 0.45);
    raw_pad_offset_mm = raw;
    // While the overhead camera reports a touch, whatever gap remains must be the pad. It is
    // learnt slowly: 5.5 with a reading of 4 becomes 5.275. Readings above 6.5 mm are left out, as
    // they may be a real hover.
    if (!calibrated_zero && in.cam1_touch && !sheet_mismatch && resting && raw >= -2 &&
        raw <= 6.5) {
      pad_offset_mm = 0.85 * pad_offset_mm + 0.15 * std::max(raw, 2.0);
    }
  }
  const double pad = calibrated_zero ? calibrated_pad_offset_mm.value_or(5.5) : pad_offset_mm;

  // Height. Rows predicted from the 0 mm calibration are where the tracked
  // fingertip point sat on the paper, so the pad is already inside them (the
  // hover calibration scales the same gap without it).
  const double pad_in_gap = from_zero_anchors ? 0.0 : pad;
  // With a gap of 30 px at 3 px per mm and a pad of 5.5 mm the height is 4.5 mm; predicted from
  // the zero anchors, the same gap gives the full 10 mm.
  const double raw_height = surface_v ? std::max(above_mm - pad_in_gap, 0.0) : 0.0;
  std::optional<double> disparity;
  double height = 0;
  bool stereo = false;
  // A finger above the paper projects to different sheet positions in the two cameras, and the
  // distance between them grows with its height.
  if (in.cam2_tip_sheet_mm && cam1 && !(sheet_mismatch && !calibrated_zero)) {
    const double dmm = dist(*in.cam2_tip_sheet_mm, *cam1);
    disparity = sorvik::round_half_away(dmm, 1);
    // The first 3.5 mm are taken as alignment error: a distance of 20 mm gives 16.5 * 0.95, or
    // 15.7 mm. The other two estimates count at a discount and can only raise the result.
    height = std::max({sorvik::round_half_away(std::max(dmm - 3.5, 0.0) * 0.95, 1),
                       0.75 * raw_height, 0.85 * gap_height});
    stereo = true;
  } else {
    height = std::max(raw_height, gap_height);
  }

  std::string mode;
  if (stereo || f.sheet_locked || (sheet_mismatch && !calibrated_zero)) {
    mode = "planar_stereo_4tag";
  } else {
    mode = f.tags.empty() ? "zero_tag_side_profile" : "partial_tag_side";
  }

  // Learning the 0 mm cells from touches the overhead camera reports; this
  // comes before the unscaled and mismatch endings so a resting fingertip
  // can start a cell.
  if (!sheet_mismatch && in.cam1_touch && cam1 && f.paper_level >= 120) {
    auto& cell = surface_cells[static_cast<std::size_t>([&] {
      const auto [col, row] = sheet_mm_to_cell(cam1->x, cam1->y);
      return row * kSurfaceCellCols + col;
    }())];
    double au = 0, av = 0;
    const auto arrest = detect_rigid_descent_arrest_floor(f.paper_level, &au, &av);
    if (!cell.occupied) {
      // A cell starts only with tags in view or after a seen descent, so that a false touch report
      // alone cannot set a floor.
      if (!f.tags.empty() || arrest) cell = {true, cam1->x, cam1->y, up.x, up.y};
    } else if (arrest) {
      // Only the position and the column move here; the row is left to the steps below.
      cell.sheet_x_mm = 0.35 * arrest->x + 0.65 * cell.sheet_x_mm;
      cell.sheet_y_mm = 0.35 * arrest->y + 0.65 * cell.sheet_y_mm;
      cell.tip_u_px = 0.35 * au + 0.65 * cell.tip_u_px;
    }
    // A touch at or below the stored row, with 2 px of slack, shows the real paper, so the cell is
    // set anew from this sample.
    if (cell.occupied && raw_height <= 3 && up.y >= cell.tip_v_px - 2)
      cell = {true, cam1->x, cam1->y, up.x, up.y};
  }
  // Ordinary resting touches also pull an existing cell along by 30 percent, which lets it follow
  // small shifts. The bound on the raw height keeps a hovering finger from being learnt as floor.
  if (resting && in.cam1_touch && cam1 && !sheet_mismatch && raw_height <= 1.15 * f.max_touch) {
    const auto [col, row] = sheet_mm_to_cell(cam1->x, cam1->y);
    auto& cell = surface_cells[static_cast<std::size_t>(row * kSurfaceCellCols + col)];
    if (cell.occupied) {
      cell.sheet_x_mm = 0.3 * cam1->x + 0.7 * cell.sheet_x_mm;
      cell.sheet_y_mm = 0.3 * cam1->y + 0.7 * cell.sheet_y_mm;
      cell.tip_u_px = 0.3 * up.x + 0.7 * cell.tip_u_px;
      cell.tip_v_px = 0.3 * up.y + 0.7 * cell.tip_v_px;
    }
  }

  SideCamEvalOutput out = base_output(f);
  out.cam2_hand_visible = true;
  out.tip_live_observed = true;
  out.tip_norm = round_pair(Pair2{tip_norm.x, tip_norm.y}, 3);
  // Carries the number of bright steps counted on the kept ray, not the distance at which the
  // shadow starts.
  out.shadow_gap_px = kept_bright;
  out.cam2_paper_visible = surface_v.has_value();
  const std::string& place = f.placement.placement_vi;
  const bool angle_warn =
      f.source != "uncalibrated_usb" && (f.quality == "too_flat" || f.quality == "too_steep");

  // On the wrong sheet no height or verdict is given, and the hold state is cleared so that a
  // following frame without a tip cannot prolong an old touch.
  if (sheet_mismatch) {
    tracking_mode = mode;
    hold_state.reset();
    out.tracking_mode = mode;
    out.guidance_code = std::string(side_guidance::kWrongSheetInCam2);
    out.guidance_vi = side_guidance::wrong_sheet_vi(cam2_page_tag, cam1_page_tag);
    return out;
  }
  // No surface, no shadow and no second position: the height stays empty, because a 0 would read
  // as a touch.
  if (!stereo && !surface_v && gap_height <= 0.1) {
    mode = f.tags.empty() ? "zero_tag_side_profile" : "partial_tag_side";
    tracking_mode = mode;
    hold_state.reset();
    out.tracking_mode = mode;
    if (f.source != "uncalibrated_usb" && angle_warn) {
      out.guidance_code = std::string(f.quality == "too_flat" ? side_guidance::kAngleTooFlat
                                                              : side_guidance::kAngleTooSteep);
      out.guidance_vi = f.quality == "too_flat"
                            ? side_guidance::angle_too_flat_vi(whole_deg(f.theta), std::nullopt)
                            : side_guidance::angle_too_steep_vi(whole_deg(f.theta), std::nullopt);
    } else {
      out.guidance_code = std::string(side_guidance::kNeedsUpDownCalibration);
      out.guidance_vi = std::string(side_guidance::kNeedsUpDownCalibrationVi);
    }
    return out;
  }

  // Smoothing and verdict.
  double hs = std::clamp(height, 0.0, 180.0);
  // Smooths over frames, so a finger coming down from 10 mm reads 4.2 and then 1.8 when the raw
  // height is 0. With a threshold of 4 mm the touch is confirmed on the second frame.
  if (last_height_mm) hs = 0.42 * *last_height_mm + 0.58 * hs;
  last_height_mm = hs;
  const double reported = sorvik::round_half_away(hs, 1);
  // Decided on the rounded height, so the published number and the verdict always agree: 12.04
  // reads as 12.0 and counts as a touch at a threshold of 12.
  const bool touching = reported <= f.max_touch;
  hold_state = touching;

  // Surface point under the fingertip, kept for the frames that follow.
  const double drop = touching ? gap_px : pad * scale_used;
  // Kept 2 percent inside the frame, so the point can still be drawn when the projected spot lies
  // outside.
  const Pair2 surface_point{std::clamp((tip_px.x + drop * d.x) / w, 0.02, 0.98),
                            std::clamp((tip_px.y + drop * d.y) / h, 0.02, 0.98)};
  surface_point_norm = surface_point;
  surface_y_norm = surface_point[1];
  tracking_mode = mode;

  out.tracking_mode = mode;
  out.surface_y_norm = sorvik::round_half_away(surface_point[1], 3);
  out.surface_point_norm = round_pair(surface_point, 3);
  out.disparity_mm = disparity;
  out.est_height_mm = reported;
  out.touch_confirmed = touching;
  out.hover_vetoed = !touching;
  // The warning replaces only the guidance text; height and verdict above are reported all the
  // same.
  if (angle_warn) {
    out.guidance_code = std::string(f.quality == "too_flat" ? side_guidance::kAngleTooFlat
                                                            : side_guidance::kAngleTooSteep);
    out.guidance_vi = f.quality == "too_flat"
                          ? side_guidance::angle_too_flat_vi(whole_deg(f.theta), reported)
                          : side_guidance::angle_too_steep_vi(whole_deg(f.theta), reported);
  } else {
    out.guidance_code = std::string(side_guidance::kTracking3dLive);
    // The wording shows how the height was obtained: without calibration, with both calibration
    // points, or with the 0 mm touch alone.
    if (!calibrated_zero) {
      out.guidance_vi = side_guidance::live_auto_vi(place, whole_deg(f.theta), reported);
    } else if (vertical_px_per_mm) {
      out.guidance_vi = side_guidance::live_two_point_vi(*vertical_px_per_mm, place, reported);
    } else {
      out.guidance_vi = side_guidance::live_manual_vi(place, whole_deg(f.theta), reported);
    }
  }
  return out;
}

}  // namespace sorvik_cv
