/*
 * Judges how two cameras see a paper sheet and fuses their fingertip positions into a height above
 * it. SheetViewGeometry::from_homography() derives tilt and a weight from one homography;
 * evaluate() uses these for both cameras to pick a mode, smooth the angle between the views and
 * tell touch from hover. The angle, the height and the time since the last fusion persist in the
 * tracker, so it needs one call per frame, in order. score_camera_overhead_view() rates a single
 * camera and shares just the geometry step.
 */
#include "sorvik_cv/front_stereo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {

namespace {

bool counts(double v) {
  return std::isfinite(v) && v > 0;
}

bool tip_present(const std::optional<Point2>& p) {
  return p && std::isfinite(p->x) && std::isfinite(p->y);
}

double len(Point2 p) {
  return std::hypot(p.x, p.y);
}

// Zero takes an unlocked camera out of the weighting. A lock without a homography falls back to
// the reported quality, held within 0.2 to 1, or to 0.5 if that is not finite.
double lock_weight(bool locked, const std::optional<SheetViewGeometry>& g, double quality) {
  if (!locked) return 0;
  if (g) return g->weight;
  return std::isfinite(quality) ? std::clamp(quality, 0.2, 1.0) : 0.5;
}

// One template serves both JSON types, so their fields cannot drift apart. Empty optionals become
// null, which keeps the set of keys the same in each mode.
template <typename J>
J to_value(const FrontStereoOutput& o) {
  const auto opt = [](const auto& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["active"] = o.active;
  j["mode"] = o.mode;
  j["activeSource"] = o.active_source;
  j["bestFlatCamera"] = o.best_flat_camera;
  j["rescuedByCam2"] = o.rescued_by_cam2;
  j["resolvedPageTagId"] = opt(o.resolved_page_tag_id);
  j["fusedTipMm"] = o.fused_tip_mm ? J::array({o.fused_tip_mm->x, o.fused_tip_mm->y}) : J(nullptr);
  j["disparityMm"] = opt(o.disparity_mm);
  j["perpHeightMm"] = opt(o.perp_height_mm);
  j["stereoAngleDeg"] = o.stereo_angle_deg;
  j["cam1ObliquityDeg"] = opt(o.cam1_obliquity_deg);
  j["cam2ObliquityDeg"] = opt(o.cam2_obliquity_deg);
  j["cam1Weight"] = o.cam1_weight;
  j["cam2Weight"] = o.cam2_weight;
  j["touchConfirmed"] = opt(o.touch_confirmed);
  j["hoverVetoed"] = o.hover_vetoed;
  j["guidanceVi"] = o.guidance_vi;
  return j;
}

}  // namespace

SheetViewGeometry SheetViewGeometry::from_homography(const Homography& h, double quality) {
  const auto p = [&](double x, double y) { return apply_homography(h, x, y); };
  // Samples 10 mm either side of the sheet's centre (74, 105); dividing the differences by 20
  // gives image pixels per sheet millimetre along each axis.
  const Point2 ax = p(84, 105), bx = p(64, 105), ay = p(74, 115), by = p(74, 95);
  const Point2 jx{(ax.x - bx.x) / 20, (ax.y - bx.y) / 20};
  const Point2 jy{(ay.x - by.x) / 20, (ay.y - by.y) / 20};
  // The largest and smallest scale follow from s, the sum of their squares, and d, their product.
  // With 4 px/mm across and 2 px/mm down, s = 20, d = 8 and q = 12, so smax = 4 and smin = 2. The
  // max() calls absorb rounding that would put a negative number under a root.
  const double s = jx.x * jx.x + jx.y * jx.y + jy.x * jy.x + jy.y * jy.y;
  const double d = std::abs(jx.x * jy.y - jx.y * jy.x);
  const double q = std::sqrt(std::max(s * s - 4 * d * d, 0.0));
  const double smax = std::max(std::sqrt((s + q) / 2), 0.0001);
  const double smin = std::sqrt(std::max(s - q, 0.0) / 2);
  // This foreshortening is read as the cosine of the viewing angle: 0.5 means 60 degrees. The 0.15
  // floor also keeps the weight of a very slanted view above zero.
  const double ratio = std::clamp(smin / smax, 0.15, 1.0);

  SheetViewGeometry g;
  g.obliquity_deg = std::clamp(std::acos(ratio) * 180.0 / std::numbers::pi, 0.0, 80.0);
  g.px_per_mm = smax;
  const Point2 tl = p(0, 0), tr = p(148, 0), br = p(148, 210), bl = p(0, 210);
  const auto span = [](Point2 a, Point2 b) { return std::hypot(a.x - b.x, a.y - b.y); };
  const double left = span(tl, bl), right = span(tr, br), top = span(tl, tr), bottom = span(bl, br);
  // Positive when the right edge looks longer than the left; tb does the same for bottom against
  // top.
  const double lr = (right - left) / std::max(left + right, 1.0);
  const double tb = (bottom - top) / std::max(top + bottom, 1.0);
  if (std::abs(lr) + std::abs(tb) <= 0.0001) {
    // Equal opposite edges give no direction, so the whole angle goes to the axis that is more
    // compressed.
    if (len(jy) <= len(jx)) {
      g.tilt_tb_deg = g.obliquity_deg;
    } else {
      g.tilt_lr_deg = g.obliquity_deg;
    }
  } else {
    // Splits the angle in proportion: lr 0.03 and tb 0.04 at 50 degrees give 30 and 40, whose
    // hypotenuse is 50 again.
    const double n = std::max(std::hypot(lr, tb), 1e-9);
    g.tilt_lr_deg = g.obliquity_deg * lr / n;
    g.tilt_tb_deg = g.obliquity_deg * tb / n;
  }
  g.tilt_lr_deg = std::clamp(g.tilt_lr_deg, -75.0, 75.0);
  g.tilt_tb_deg = std::clamp(g.tilt_tb_deg, -75.0, 75.0);
  // A slanted view counts for less: quality 0.9 at a ratio of 0.5 weighs 0.45.
  g.weight = std::clamp(std::isfinite(quality) ? quality : 0.5, 0.1, 1.0) * ratio;
  return g;
}

OverheadViewScore score_camera_overhead_view(bool sheet_locked, const std::optional<Homography>& h,
                                             std::size_t tag_count,
                                             std::optional<std::uint16_t> page_tag_id,
                                             bool has_fallback_elevation, double confidence,
                                             double fallback_elevation_deg, double frame_width,
                                             double frame_height) {
  constexpr double kSheetW = 148, kSheetH = 210;
  const auto sin_deg = [](double deg) { return std::sin(deg * std::numbers::pi / 180.0); };
  // Tags beyond the fifth add nothing to the score.
  const double tags = static_cast<double>(std::min<std::size_t>(tag_count, 5));

  OverheadViewScore out;
  out.tag_count = tag_count;
  out.page_tag_id = page_tag_id;
  out.sheet_locked = sheet_locked;
  double elevation = 0, score = 0, area_ratio = 0, conf = 0;
  bool has_elevation = false;
  std::uint32_t in_frame = 0;

  if (sheet_locked && h) {
    // A homography whose obliquity is not a number reads as the lowest view.
    const double obliquity = SheetViewGeometry::from_homography(*h, confidence).obliquity_deg;
    elevation = std::fmin(std::fmax(90 - obliquity, 3.0), 89.0);
    has_elevation = true;
    if (std::isfinite(frame_width) && std::isfinite(frame_height) && frame_width > 1 &&
        frame_height > 1) {
      // A corner still counts when it lies outside the frame by up to 8 percent of its size: x
      // from -80 to 1080 for a width of 1000.
      const std::array<Point2, 4> corners{
          apply_homography(*h, 0, 0), apply_homography(*h, kSheetW, 0),
          apply_homography(*h, kSheetW, kSheetH), apply_homography(*h, 0, kSheetH)};
      for (const Point2& c : corners)
        if (std::isfinite(c.x) && std::isfinite(c.y) && c.x >= -0.08 * frame_width &&
            c.x <= 1.08 * frame_width && c.y >= -0.08 * frame_height && c.y <= 1.08 * frame_height)
          ++in_frame;
      double area = polygon_area(corners);
      if (!std::isfinite(area)) area = 0;
      area_ratio = std::min(area / (frame_width * frame_height), 1.5);
    } else {
      // With no usable frame size the corners are taken as visible, so the score loses nothing for
      // it.
      in_frame = 4;
      area_ratio = 0.35;
    }
    conf = std::clamp(std::isfinite(confidence) ? confidence : 0.5, 0.0, 1.0);
    // At 60 degrees with 5 tags, 4 corners and full confidence: 24 + 41.6 + 12 + 10 + 6 = 93.6.
    score = std::clamp(24 + 48 * sin_deg(elevation) + 2.4 * tags + 2.5 * in_frame + 6 * conf, 0.0,
                       100.0);
  } else {
    // Also reached by a locked sheet that has no homography.
    has_elevation = has_fallback_elevation && std::isfinite(fallback_elevation_deg);
    if (has_elevation) elevation = std::clamp(fallback_elevation_deg, 3.0, 89.0);
    conf = std::clamp(std::isfinite(confidence) ? confidence : 0.0, 0.0, 1.0);
    if (tag_count < 3) {
      score = std::min(5.0 * static_cast<double>(tag_count), 10.0);
    } else if (has_elevation) {
      // The cap of 62 stays below the 68 that overhead_primary asks for, so a fallback elevation
      // cannot earn that label. 30 degrees and 3 tags give 14 + 17 + 7.2 = 38.2.
      score = std::clamp(14 + 34 * sin_deg(elevation) + 2.4 * tags, 0.0, 62.0);
    } else {
      score = 10;
    }
  }

  if (has_elevation) {
    out.elevation_deg = sorvik::round_half_away(elevation, 1);
    out.tilt_deg = sorvik::round_half_away(std::clamp(90 - elevation, 1.0, 87.0), 1);
  }
  out.corners_in_frame = in_frame;
  out.sheet_area_ratio = sorvik::round_half_away(area_ratio, 3);
  out.confidence = sorvik::round_half_away(conf, 3);
  out.score = sorvik::round_half_away(score, 1);
  // Compares the rounded values, so an elevation of 39.96 passes as 40.0.
  if (out.elevation_deg && *out.elevation_deg >= 40 && out.score >= 68) {
    out.label = "overhead_primary";
  } else if (out.elevation_deg && *out.elevation_deg <= 38) {
    out.label = "low_angle_side";
  } else {
    // Takes the remainder: no elevation, one between 38 and 40, or a steeper view that scores
    // under 68.
    out.label = "no_sheet";
  }
  return out;
}

void to_json(sorvik::OrderedJson& j, const FrontStereoOutput& out) {
  j = to_value<sorvik::OrderedJson>(out);
}

sorvik::Json front_stereo_to_json(const FrontStereoOutput& out) {
  return to_value<sorvik::Json>(out);
}

FrontStereoOutput FrontStereoTracker::evaluate(const FrontStereoInput& in) {
  // An unusable step counts as 33 ms and a long stall as at most 500 ms.
  const double dt = counts(in.dt_ms) ? std::min(in.dt_ms, 500.0) : 33.0;
  const double threshold =
      counts(in.touch_threshold_mm) ? std::clamp(in.touch_threshold_mm, 4.0, 60.0) : 12.0;
  const bool tip1 = tip_present(in.cam1_tip_mm);
  const bool tip2 = tip_present(in.cam2_tip_mm);

  std::optional<SheetViewGeometry> g1, g2;
  if (in.cam1_locked && in.cam1_homography)
    g1 = SheetViewGeometry::from_homography(*in.cam1_homography, in.cam1_quality);
  if (in.cam2_locked && in.cam2_homography)
    g2 = SheetViewGeometry::from_homography(*in.cam2_homography, in.cam2_quality);
  if (g1 && g2) {
    const double sep =
        std::clamp(std::hypot(g1->tilt_lr_deg - g2->tilt_lr_deg, g1->tilt_tb_deg - g2->tilt_tb_deg),
                   10.0, 65.0);
    // The first angle is taken as it is; later ones move it by a quarter of the difference, so 20
    // followed by 40 gives 25. While either geometry is missing the last angle is kept.
    stereo_angle_deg = angle_seen ? 0.25 * sep + 0.75 * stereo_angle_deg : sep;
    angle_seen = true;
  }
  const double w1 = lock_weight(in.cam1_locked, g1, in.cam1_quality);
  const double w2 = lock_weight(in.cam2_locked, g2, in.cam2_quality);

  FrontStereoOutput out;
  out.active = in.cam2_present || in.cam2_locked;
  // Camera 2 must be more than 8 percent better to be named when both are locked, while the tag
  // choice below uses a plain comparison. With weights 0.50 and 0.53 the name is cam1 but camera
  // 2's tag is preferred.
  out.best_flat_camera = (!in.cam2_locked || (in.cam1_locked && w2 <= 1.08 * w1)) ? "cam1" : "cam2";
  const bool cam1_primary = !in.cam2_locked || w2 <= w1;
  const auto& primary_tag = cam1_primary ? in.cam1_page_tag_id : in.cam2_page_tag_id;
  const auto& other_tag = cam1_primary ? in.cam2_page_tag_id : in.cam1_page_tag_id;
  out.resolved_page_tag_id = primary_tag ? primary_tag : other_tag;
  if (g1) out.cam1_obliquity_deg = g1->obliquity_deg;
  if (g2) out.cam2_obliquity_deg = g2->obliquity_deg;
  out.cam1_weight = w1;
  out.cam2_weight = w2;
  out.stereo_angle_deg = stereo_angle_deg;

  const bool fuse = in.cam1_locked && in.cam2_locked && tip1 && tip2;
  if (!fuse) {
    // Gaps of up to 220 ms keep the smoothed height, so one lost tip does not restart it. At 33 ms
    // per frame the seventh miss drops it.
    since_fuse_ms += dt;
    if (since_fuse_ms > 220) {
      height_mm.reset();
      last_touch.reset();
    }
  }

  // One camera's fingertip carries the position but says nothing about
  // height, so it is never reported as a confirmed touch.
  if (!in.cam1_locked && !in.cam2_locked) {
    out.mode = "searching_sheet";
    out.active_source = "none";
    out.guidance_vi =
        !in.cam2_present ? "Đang tìm tờ giấy — giơ mặt giấy có mã góc hướng về camera phía trước"
        : in.hand_visible
            ? "Cam 2 đã thấy bàn tay nhưng chưa khóa được tờ giấy — giơ rõ mặt giấy có mã góc "
              "trước hai camera"
            : "Đang tìm tờ giấy từ cả hai camera phía trước — giơ mặt giấy hướng về màn hình";
  } else if (!in.cam1_locked) {
    out.mode = "front_cam2_rescue";
    out.rescued_by_cam2 = true;
    // Just camera 2's tip is considered, as camera 1 has no sheet lock in this branch.
    if (tip2) {
      out.active_source = "cam2_rescue";
      out.fused_tip_mm = in.cam2_tip_mm;
      out.guidance_vi =
          "Cam 2 đang cứu khóa tờ giấy và đầu ngón tay khi Cam 1 bị lóa hoặc che khuất";
    } else {
      out.active_source = "none";
      out.guidance_vi =
          in.hand_visible
              ? "Cam 2 đang giữ khóa tờ giấy thay Cam 1 — đưa đầu ngón trỏ chỉ rõ vào mục trên giấy"
              : "Cam 2 đang giữ khóa tờ giấy thay Cam 1 — nghiêng nhẹ giấy về giữa hai camera để "
                "bật stereo 3D";
    }
  } else if (!in.cam2_locked) {
    out.mode = "front_cam1_solo";
    out.active_source = tip1 ? "cam1_primary" : "none";
    if (tip1) out.fused_tip_mm = in.cam1_tip_mm;
    out.guidance_vi = !in.cam2_present ? "Đang khóa tờ giấy bằng Cam 1 — kết nối thêm Cam 2 phía "
                                         "trước để đo chiều sâu 3D hai góc nhìn"
                                       : "Cam 1 đang khóa tờ giấy — xoay nhẹ mặt giấy để Cam 2 "
                                         "cùng nhìn thấy các mã góc và kích hoạt stereo 3D";
  } else {
    out.mode = "front_dual_stereo";
    if (fuse) {
      const Point2 a = *in.cam1_tip_mm, b = *in.cam2_tip_mm;
      // Both tips are given as sheet positions. A tip on the paper maps to the same spot from both
      // cameras, while one above it lands apart, the more so the wider the angle between the
      // views.
      const double disparity = std::hypot(a.x - b.x, a.y - b.y);
      // 30 degrees gives 2 * tan(15) = 0.536. The lower bound keeps a narrow angle from inflating
      // the height.
      const double base =
          std::clamp(2 * std::tan(stereo_angle_deg / 2 * std::numbers::pi / 180.0), 0.26, 1.15);
      // The first 4.2 mm of disparity count as no height: 10 mm at base 0.536 gives 5.8 / 0.536 =
      // 10.8 mm.
      const double h_raw = std::min(std::max(disparity - 4.2, 0.0) / base, 180.0);
      // Smoothing delays a touch a little. With 20 mm remembered, repeated raw readings of 10.8
      // give 14.5, 12.3 and 11.4, so at the default threshold of 12 the third frame confirms.
      const double h = height_mm ? 0.4 * *height_mm + 0.6 * h_raw : h_raw;
      height_mm = h;
      since_fuse_ms = 0;
      const bool touch = h <= threshold;
      last_touch = touch;
      out.active_source = "stereo_fused";
      out.touch_confirmed = touch;
      out.hover_vetoed = !touch;
      const double ws = std::max(w1 + w2, 1e-6);
      // The better view pulls harder: weights 0.6 and 0.2 with x at 40 and 44 give 41.
      out.fused_tip_mm = Point2{(a.x * w1 + b.x * w2) / ws, (a.y * w1 + b.y * w2) / ws};
      out.disparity_mm = disparity;
      out.perp_height_mm = h;
      out.guidance_vi =
          touch ? fmt::format(
                      "Stereo hai camera trước đang khóa chặt (góc tách {} độ) — xác nhận chạm mặt "
                      "giấy (Z = "
                      "{} mm)",
                      sorvik::format_shortest(stereo_angle_deg), sorvik::format_fixed(h, 1))
                : fmt::format(
                      "Tay đang lơ lửng trước mặt giấy ({} mm) — chạm sát đầu ngón tay vào mặt "
                      "giấy để chọn",
                      sorvik::format_shortest(h));
    } else if (tip2) {
      // Both sheets are locked here, so a failed fusion means a tip is missing and at most one of
      // the two single-camera branches can apply.
      out.active_source = "cam2_rescue";
      out.rescued_by_cam2 = true;
      out.fused_tip_mm = in.cam2_tip_mm;
      out.guidance_vi = "Cam 2 đang hỗ trợ theo dõi đầu ngón tay trên giấy khi Cam 1 bị che tay";
    } else if (tip1) {
      out.active_source = "cam1_primary";
      out.fused_tip_mm = in.cam1_tip_mm;
      out.guidance_vi =
          "Cam 1 đang theo dõi đầu ngón tay trên tờ giấy — hai camera vẫn đồng bộ khóa mặt giấy";
    } else {
      out.active_source = "none";
      out.guidance_vi =
          in.hand_visible
              ? "Hai camera trước đã khóa tờ giấy — đưa đầu ngón trỏ chỉ rõ vào vị trí cần chọn"
              : fmt::format(
                    "Hai camera trước đã khóa tờ giấy (góc tách {} độ) — chỉ trực tiếp lên mặt "
                    "giấy để tương tác",
                    sorvik::format_shortest(stereo_angle_deg));
    }
  }
  return out;
}

}  // namespace sorvik_cv
