// The sheet constellation: which detected tags form the printed A5 sheet, and
// the homography between sheet millimetres and camera pixels.

#include <algorithm>
#include <cmath>

#include "paper_record_json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_cv/apriltag.hpp"
#include "sorvik_cv/detector.hpp"

namespace sorvik_cv {

namespace {

// Adds no data of its own: it only ties each JSON key to a PageSolve member for the to_json and
// from_json overloads below. A PageSolve field without an entry in this tuple is neither written
// nor read by them.
struct PageSolveView : PageSolve {
  static constexpr const char* json_name = "PageSolve";
  static constexpr auto json_fields() {
    using T = PageSolve;
    return std::tuple{sorvik::json_field("locked", &T::locked),
                      sorvik::json_field("estimated_4th", &T::estimated_4th),
                      sorvik::json_field("corner_count", &T::corner_count),
                      sorvik::json_field("anchor_count", &T::anchor_count),
                      sorvik::json_field("confidence", &T::confidence),
                      sorvik::json_field("reproj_err_mm", &T::reproj_err_mm),
                      sorvik::json_field("mirrored_suggested", &T::mirrored_suggested),
                      sorvik::json_field("px_per_mm", &T::px_per_mm),
                      sorvik::json_field("page_tag_id", &T::page_tag_id),
                      sorvik::json_field("fresh_page_tag_id", &T::fresh_page_tag_id),
                      sorvik::json_field("h_mm_to_cam", &T::h_mm_to_cam),
                      sorvik::json_field("h_cam_to_mm", &T::h_cam_to_mm),
                      sorvik::json_field("page_corners_cam", &T::page_corners_cam)};
  }
};

// Slots 0 to 3 are the corner tags, 4 is the page tag and 5 to 11 the remaining anchors, as handed
// out by anchor_spec_for_tag. Several arrays of this size are indexed by slot without a bounds
// check, so a new slot there means raising this number too.
constexpr std::size_t kSlotCount = 12;
// Bounds the four nested corner loops: at most 6 * 6 * 6 * 6 = 1296 quads per frame.
constexpr std::size_t kMaxPerSlot = 6;
// Bounds the triple search: 24 candidates give at most 2024 combinations.
constexpr std::size_t kMaxTripleCandidates = 24;

double distance(Point2 a, Point2 b) { return std::hypot(a.x - b.x, a.y - b.y); }
double cross(Point2 o, Point2 a, Point2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }
// Adding 4 before subtracting keeps the remainder non-negative. For 0 and 2 the result is 2, a
// half turn; for 0 and 1 it is 3, so a quarter-turn difference is still tolerated.
bool half_turn_apart(std::uint8_t a, std::uint8_t b) { return (a + 4 - b) % 4 == 2; }
double triangle_area(Point2 a, Point2 b, Point2 c) { return std::fabs(cross(a, b, c)) / 2; }

// Majority vote over quarter turns. The strict comparison gives ties to the lowest value, so four
// different rotations yield 0, while 0, 1, 1, 3 yields 1.
std::uint8_t dominant_rot(std::span<const std::uint8_t> rots) {
  std::array<int, 4> count{};
  for (auto r : rots) ++count[r & 3];
  std::uint8_t best = 0;
  for (std::uint8_t r = 1; r < 4; ++r)
    if (count[r] > count[best]) best = r;
  return best;
}

SheetQuad map_quad(const Homography& h, const SheetQuad& q) {
  return {apply_homography(h, q[0]), apply_homography(h, q[1]), apply_homography(h, q[2]), apply_homography(h, q[3])};
}

struct QuadEdges {
  double top, right, bottom, left;
};

// Edges of a corner-tag quad TL, TR, BR, BL.
QuadEdges edges_of(const SheetQuad& q) {
  return {distance(q[1], q[0]), distance(q[2], q[1]), distance(q[2], q[3]), distance(q[3], q[0])};
}

// Averages the horizontal and vertical scale. With the A5 spacing of 104 by 176 mm, edges of 208
// and 352 px both give 2 px per mm. Relies on the TL, TR, BR, BL order of the sheet's corner
// centres.
double px_per_mm_of(const QuadEdges& e, const SheetSpec& sheet) {
  const double across = sheet.corner_centers_mm[1].x - sheet.corner_centers_mm[0].x;
  const double down = sheet.corner_centers_mm[3].y - sheet.corner_centers_mm[0].y;
  return ((e.top + e.bottom) / 2 / across + (e.left + e.right) / 2 / down) / 2;
}

// The square root of the area stands in for the side length, so a tilted tag still gets one size.
// The floor keeps tiny tags from producing sizes near zero in the ratios built on it.
double tag_side(const DetectedTag& tag, double floor_px) { return std::max(std::sqrt(tag.area_px), floor_px); }

// Local scale (px per mm) of `h` at `p`, from central differences of ±1 mm.
double local_scale(const Homography& h, Point2 p) {
  const Point2 xp = apply_homography(h, p.x + 1, p.y), xm = apply_homography(h, p.x - 1, p.y);
  const Point2 yp = apply_homography(h, p.x, p.y + 1), ym = apply_homography(h, p.x, p.y - 1);
  const Point2 jx{(xp.x - xm.x) / 2, (xp.y - xm.y) / 2};
  const Point2 jy{(yp.x - ym.x) / 2, (yp.y - ym.y) / 2};
  // The determinant is the local area scale, so its square root is the length scale: a plain 2 px
  // per mm map gives 2 * 2 - 0 = 4, hence 2. If the map nearly collapses here, the mean length of
  // the two derivative vectors is used instead.
  const double det = jx.x * jy.y - jx.y * jy.x;
  const double scale = std::fabs(det) > 1e-6 ? std::sqrt(std::fabs(det))
                                             : (std::hypot(jx.x, jx.y) + std::hypot(jy.x, jy.y)) / 2;
  return std::max(scale, 0.25);
}

using SlotMatches = std::array<const AnchorCandidate*, kSlotCount>;

// For each slot, picks the candidate whose detected centre lies nearest to where `h` projects its
// printed position, provided flip, rotation, distance and apparent size all agree. Slots without a
// match stay null. The returned pointers refer into `candidates`, which must outlive them.
SlotMatches match_pass(const Homography& h, bool mirrored, std::uint8_t rot,
                       std::span<const AnchorCandidate> candidates, double radius, double lo, double hi) {
  SlotMatches best{};
  std::array<double, kSlotCount> best_d{};
  for (const AnchorCandidate& c : candidates) {
    if (c.tag->mirrored != mirrored || half_turn_apart(c.tag->rot, rot) || c.bit >= kSlotCount) continue;
    const double d = distance(c.tag->center, apply_homography(h, c.center_mm));
    // Written as a negation so that a NaN distance is rejected as well.
    if (!(d <= radius)) continue;
    const double expected = std::max(c.size_mm * local_scale(h, c.center_mm), 1.0);
    const double ratio = tag_side(*c.tag, 5) / expected;
    if (!within(ratio, lo, hi)) continue;
    // The null test is needed because best_d starts at zero. On equal distances the earlier
    // candidate stays.
    if (!best[c.bit] || d < best_d[c.bit]) best[c.bit] = &c, best_d[c.bit] = d;
  }
  return best;
}

}  // namespace

void to_json(sorvik::Json& j, const PageSolve& page) { paper_json::write<PageSolveView>(j, page); }
void to_json(sorvik::OrderedJson& j, const PageSolve& page) { paper_json::write<PageSolveView>(j, page); }
void from_json(const sorvik::Json& j, PageSolve& page) { paper_json::read<PageSolveView>(j, page); }

// The corner centres must stay in the order TL, TR, BR, BL: edge lengths, scale, winding checks
// and corner tag ids all depend on it.
SheetSpec a5_sheet_spec() {
  return SheetSpec{{Point2{25, 17}, Point2{129, 17}, Point2{129, 193}, Point2{25, 193}}, {138.5, 30, 5.5, 150}, 148,
                   210};
}

// Maps a tag id to its printed centre, slot, size in mm and fit weight, or nothing if the tag has
// no place on the sheet. A corner id serves directly as array index and slot, so the corner class
// must cover ids 0 to 3 only. Page tags share one position and slot whatever their id.
std::optional<AnchorSpec> anchor_spec_for_tag(std::uint16_t id, const SheetSpec& sheet) {
  switch (tag_class(id)) {
    case TagClass::corner: return AnchorSpec{sheet.corner_centers_mm[id], static_cast<std::uint8_t>(id), 12.5, 1.35};
    case TagClass::page: return AnchorSpec{{77, 16}, 4, 10.5, 1.15};
    case TagClass::anchor: break;
    default: return std::nullopt;
  }
  switch (id) {
    case 24: return AnchorSpec{{77, 193.5}, 5, 10.2, 1.15};
    case 25: return AnchorSpec{{12, 74}, 6, 8.5, 1.0};
    case 26: return AnchorSpec{{12, 136}, 7, 8.5, 1.0};
    case 27: return AnchorSpec{{142, 74}, 8, 8.5, 1.0};
    case 28: return AnchorSpec{{142, 136}, 9, 8.5, 1.0};
    case 32: return AnchorSpec{{12, 105}, 10, 10.4, 1.15};
    case 33: return AnchorSpec{{142, 105}, 11, 10.4, 1.15};
    default: return std::nullopt;
  }
}

// Sums four parts whose maxima, 0.44, 0.28, 0.18 and 0.1, add up to 1. Four anchors with a hull
// above 16500 square mm, an rms of 1 px and a contrast of 69 give 0.396 + 0.28 + 0.144 + 0.05 =
// 0.87.
double compute_lock_confidence(std::size_t anchor_count, std::span<const Point2> positions, double rms_px,
                               double mean_contrast) {
  static constexpr double kBase[] = {0.2816, 0.2816, 0.2816, 0.352, 0.396, 0.418, 0.4268, 0.4334, 0.44};
  // Eight or more anchors share the last entry.
  const double base = kBase[std::min<std::size_t>(anchor_count, 8)];
  double coverage = 0.1176;
  if (anchor_count >= 3) {
    const auto hull = convex_hull({positions.begin(), positions.end()});
    coverage = 0.28 * std::min(std::max(polygon_area(hull) / 16500, 0.25), 1.0);
  }
  const double value = base + coverage + 0.18 * std::clamp(1 - rms_px / 5, 0.15, 1.0) +
                       0.1 * std::clamp((mean_contrast - 14) / 110, 0.35, 1.0);
  return sorvik::round_half_away(std::clamp(value, 0.0, 1.0), 3);
}

// Requires all four turns to have the same direction, which makes the quad convex. With y pointing
// down, TL, TR, BR, BL turns positive; a mirrored sheet turns negative. Sides under 10 px, corners
// sharper than about 31 degrees or flatter than about 149, and areas up to 600 are rejected.
bool is_physically_valid_sheet_quad(const SheetQuad& q, bool mirrored) {
  for (int k = 0; k < 4; ++k) {
    const Point2 e0{q[(k + 1) % 4].x - q[k].x, q[(k + 1) % 4].y - q[k].y};
    const Point2 e1{q[(k + 2) % 4].x - q[(k + 1) % 4].x, q[(k + 2) % 4].y - q[(k + 1) % 4].y};
    const double c = e0.x * e1.y - e0.y * e1.x;
    // A cross product beyond 1 in size also rules out zero-length edges, so the division by l0 *
    // l1 below has a non-zero divisor. NaN fails the negated comparison.
    if (mirrored ? !(c < -1) : !(c > 1)) return false;
    const double l0 = std::hypot(e0.x, e0.y), l1 = std::hypot(e1.x, e1.y);
    if (!(l0 >= 10)) return false;
    if (!(std::fabs(e0.x * e1.x + e0.y * e1.y) / (l0 * l1) <= 0.86)) return false;
  }
  return polygon_area(q) > 600;
}

// A homography needs four correspondences with no three in line. This looks for four points whose
// four triangles each cover at least 2000 square mm. Anchors in one column, such as (12, 74), (12,
// 105) and (12, 136), span no area and cannot supply three of them.
bool has_general_position_quad(std::span<const Point2> p) {
  const std::size_t n = p.size();
  if (n <= 3) return false;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      for (std::size_t k = j + 1; k < n; ++k) {
        if (triangle_area(p[i], p[j], p[k]) < 2000) continue;
        for (std::size_t l = k + 1; l < n; ++l)
          if (triangle_area(p[i], p[j], p[l]) >= 2000 && triangle_area(p[i], p[k], p[l]) >= 2000 &&
              triangle_area(p[j], p[k], p[l]) >= 2000)
            return true;
      }
  return false;
}

// Gives 1 for equal sides and smaller values as perspective squeezes the tag. Zero-length and
// non-finite edges are ignored.
double tag_min_max_edge_ratio(const DetectedTag& tag) {
  double shortest = INFINITY, longest = 0;
  for (int k = 0; k < 4; ++k) {
    const double e = distance(tag.corners[k], tag.corners[(k + 1) % 4]);
    if (!(e > 0) || !std::isfinite(e)) continue;
    shortest = std::min(shortest, e);
    longest = std::max(longest, e);
  }
  // With no usable edge, shortest is still infinite and longest zero, so this return must come
  // before the division.
  if (longest <= 1e-6) return 1;
  return std::clamp(shortest / longest, 0.0, 1.0);
}

// Rewards a page centred in the frame with up to 520 points and takes off 150 for each page corner
// outside it, allowing a margin of 3 percent in x and 4 in y. An unknown frame size contributes
// nothing to the score.
double full_page_center_and_visibility_bonus(double page_w, double page_h, const Homography& h, double fw,
                                             double fh) {
  if (!(fw > 0) || !(fh > 0)) return 0;
  const SheetQuad page = map_quad(h, {Point2{0, 0}, Point2{page_w, 0}, Point2{page_w, page_h}, Point2{0, page_h}});
  int outside = 0;
  Point2 mean{0, 0};
  for (const Point2& p : page) {
    if (!(within(p.x, -0.03 * fw, 1.03 * fw) && within(p.y, -0.04 * fh, 1.04 * fh))) ++outside;
    mean.x += p.x / 4, mean.y += p.y / 4;
  }
  const double ex = (mean.x - fw / 2) / (fw / 2), ey = (mean.y - fh / 2) / (fh / 2);
  // The reward falls off faster sideways than vertically. A page centred on the right border has
  // ex = 1 and ey = 0, which leaves about 78 of the 520.
  return 520 * std::exp(-1.9 * (ex * ex + 0.7 * ey * ey)) - 150.0 * outside;
}

// Favours the hypothesis closest to the previous quad: 220 points for no movement, about 81 when
// the corners moved 140 px on average.
double temporal_stickiness_bonus(const SheetQuad& quad, const std::optional<SheetQuad>& previous, double fw,
                                 double fh) {
  if (!previous) return 0;
  double d = 0, mean_x = 0;
  bool off_frame = false;
  for (int k = 0; k < 4; ++k) {
    const Point2& p = (*previous)[k];
    d += distance(quad[k], p) / 4;
    mean_x += p.x / 4;
    if (!within(p.x, 0, fw) || !within(p.y, 0, fh)) off_frame = true;
  }
  double bonus = 220 * std::exp(-d / 140);
  // A previous quad that left the frame, or sat far to one side, keeps only a quarter of its pull,
  // so a better centred sheet can take over. In a frame 1920 px wide the sideways limit is about
  // 634 px from the middle.
  if (fw > 0 && fh > 0 && (off_frame || std::fabs(mean_x - fw / 2) > 0.66 * (fw / 2))) bonus /= 4;
  return bonus;
}

// Turns a rough map into a scored constellation: check its shape, match tags in a wide and then a
// narrow pass, refit, and check the result again. Any failed check drops the hypothesis. `rot` and
// `mirrored` decide which candidates may take part.
std::optional<SheetConstellation> refine_hypothesis_constellation(
    const Homography& h, bool mirrored, std::uint8_t rot, std::span<const AnchorCandidate> candidates,
    const SheetSpec& sheet, const std::optional<SheetQuad>& previous, double fw, double fh) {
  const SheetQuad q = map_quad(h, sheet.corner_centers_mm);
  // Must precede the edge ratios below, as it guarantees sides long enough to divide by.
  if (!is_physically_valid_sheet_quad(q, mirrored)) return std::nullopt;
  const QuadEdges e = edges_of(q);
  if (e.top < 12 || e.bottom < 12 || e.left < 12 || e.right < 12) return std::nullopt;

  double ratio_sum = 0;
  std::size_t compatible = 0;
  for (const AnchorCandidate& c : candidates)
    if (c.tag->mirrored == mirrored && !half_turn_apart(c.tag->rot, rot)) ratio_sum += tag_min_max_edge_ratio(*c.tag), ++compatible;
  const double tb = e.top / e.bottom, lr = e.left / e.right;
  // Opposite edges differing by 10 percent, or tags that look squeezed on average, indicate a
  // steep view. The limits on shape are then widened, because a tilted sheet breaks the narrow
  // ones.
  const bool strong = std::max(std::fabs(tb - 1), std::fabs(lr - 1)) >= 0.1 ||
                      (compatible > 0 && ratio_sum / static_cast<double>(compatible) <= 0.84);
  const double side_lo = strong ? 0.22 : 0.38, side_hi = strong ? 4.6 : 2.62;
  const double aspect = (e.left + e.right) / (e.top + e.bottom);
  if (!within(tb, side_lo, side_hi) || !within(lr, side_lo, side_hi) ||
      !within(aspect, strong ? 0.25 : 0.82, strong ? 5.6 : 3.2))
    return std::nullopt;
  const double ppm = px_per_mm_of(e, sheet);

  auto collect = [](const SlotMatches& m, std::vector<Point2>& mm, std::vector<Point2>& cam, std::vector<double>& w) {
    mm.clear(), cam.clear(), w.clear();
    for (const AnchorCandidate* c : m)
      if (c) mm.push_back(c->center_mm), cam.push_back(c->tag->center), w.push_back(c->weight);
  };
  std::vector<Point2> mm, cam;
  std::vector<double> weights;

  // The starting map may rest on three tags only, so the first search is generous: 22 mm around
  // each expected position, or 44 px at 2 px per mm.
  const SlotMatches first = match_pass(h, mirrored, rot, candidates, std::max(22 * ppm, 28.0), 0.52, 1.7);
  collect(first, mm, cam, weights);
  Homography h1 = h;
  // Refits only when the matches can determine a full homography. Otherwise, or when the solver
  // fails, the second pass runs with the original map.
  if (mm.size() >= 4 && has_general_position_quad(mm))
    h1 = compute_homography_lsq(mm, cam, weights).value_or(h);

  // Searches again from the improved map with a tighter radius, 15 px at 2 px per mm. Only these
  // matches count from here on, and collect replaces the first set.
  const SlotMatches second = match_pass(h1, mirrored, rot, candidates, std::max(7.5 * ppm, 14.0), 0.55, 1.65);
  collect(second, mm, cam, weights);
  SheetConstellation out;
  double contrast_sum = 0, edge_ratio_sum = 0;
  // Runs in slot order, as collect does, so anchors, mm, cam and weights share the same index.
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    const AnchorCandidate* c = second[slot];
    if (!c) continue;
    out.anchors.push_back({*c->tag, c->bit, c->center_mm, c->weight});
    if (slot < 4) out.corner_tags[slot] = *c->tag, ++out.corner_count;
    if (slot == 4) out.page_tag_id = c->tag->id;
    contrast_sum += c->tag->contrast;
    edge_ratio_sum += tag_min_max_edge_ratio(*c->tag);
  }
  const std::size_t matches = out.anchors.size();
  // Three matches are the minimum for an affine map, and a small hull would leave the far parts of
  // the page poorly determined.
  if (matches < 3 || polygon_area(convex_hull(mm)) < 1800) return std::nullopt;

  std::optional<Homography> fit;
  const bool general = has_general_position_quad(mm);
  // Without four well spread points only an affine map is fitted, from the triangle with the
  // largest area because it is the least sensitive to errors in the centres. The other matches
  // then matter only through the rms below.
  if (matches == 3 || !general) {
    double best_area = -1;
    std::array<std::size_t, 3> tri{0, 1, 2};
    for (std::size_t i = 0; i < matches; ++i)
      for (std::size_t j = i + 1; j < matches; ++j)
        for (std::size_t k = j + 1; k < matches; ++k) {
          const double a = triangle_area(mm[i], mm[j], mm[k]);
          if (a > best_area) best_area = a, tri = {i, j, k};
        }
    fit = compute_affine_3({mm[tri[0]], mm[tri[1]], mm[tri[2]]}, {cam[tri[0]], cam[tri[1]], cam[tri[2]]});
    out.projective = false;
  } else {
    fit = compute_homography_lsq(mm, cam, weights);
    out.projective = true;
  }
  // When fitting yields nothing, the incoming hypothesis stands and still has to pass the checks
  // that follow.
  const Homography h2 = fit.value_or(h);
  const auto h2_inv = invert_homography(h2);
  if (!h2_inv) return std::nullopt;

  const SheetQuad q2 = map_quad(h2, sheet.corner_centers_mm);
  if (!is_physically_valid_sheet_quad(q2, mirrored)) return std::nullopt;
  const QuadEdges e2 = edges_of(q2);
  const double ppm2 = px_per_mm_of(e2, sheet);
  if (!(ppm2 >= 0.25)) return std::nullopt;

  double sq = 0;
  for (std::size_t i = 0; i < matches; ++i) {
    const double d = distance(apply_homography(h2, mm[i]), cam[i]);
    sq += d * d;
  }
  const double rms = std::sqrt(sq / static_cast<double>(matches));
  // The error is in camera pixels. A map with all four corner tags is allowed more than one that
  // lacks some. An affine fit through exactly three matches reproduces them, so this test hardly
  // constrains that case.
  if (!(rms <= (out.corner_count == 4 ? 6.2 : 3.2))) return std::nullopt;

  const double tb2 = e2.top / std::max(e2.bottom, 1.0), lr2 = e2.left / std::max(e2.right, 1.0);
  const double aspect2 = (e2.left + e2.right) / 2 / std::max((e2.top + e2.bottom) / 2, 1.0);
  // Wide shape limits must be earned: three matches, a poor fit or no visible tilt all lead to the
  // narrow ones.
  const bool normal = matches == 3 || rms > 3.8 ||
                      (edge_ratio_sum / static_cast<double>(matches) > 0.84 &&
                       std::max(std::fabs(tb2 - 1), std::fabs(lr2 - 1)) < 0.1);
  const double lo2 = normal ? 0.38 : 0.2, hi2 = normal ? 2.62 : 4.8;
  if (!within(tb2, lo2, hi2) || !within(lr2, lo2, hi2) ||
      !within(aspect2, normal ? 0.82 : 0.25, normal ? 3.2 : 5.6))
    return std::nullopt;

  // The corner-tag spacing's aspect (176 / 104 on the A5 sheet).
  const double ideal = (sheet.corner_centers_mm[3].y - sheet.corner_centers_mm[0].y) /
                       (sheet.corner_centers_mm[1].x - sheet.corner_centers_mm[0].x);
  const auto m = static_cast<double>(matches);
  // The page tag and the first four matches dominate. A perfect fit with four corners and the page
  // tag scores 45 + 60 + 300 + 460 + 18 + 100 = 983 before the framing and stickiness bonuses.
  out.score = 45 * (1 - std::min(std::fabs(aspect2 - ideal) / ideal, 1.0)) + 60 * (1 - std::min(rms / 5, 1.0)) +
              (out.page_tag_id ? 300 : 0) + 115 * std::min(m, 4.0) + 18 * std::max(m - 4, 0.0) +
              25.0 * out.corner_count +
              full_page_center_and_visibility_bonus(sheet.width_mm, sheet.height_mm, h2, fw, fh) +
              temporal_stickiness_bonus(q2, previous, fw, fh);
  out.anchor_count = static_cast<std::uint32_t>(matches);
  out.corner_quad_cam = q2;
  out.h_mm_to_cam = h2;
  out.h_cam_to_mm = *h2_inv;
  out.px_per_mm = sorvik::round_half_away(ppm2, 2);
  out.reproj_err = sorvik::round_half_away(rms, 2);
  out.confidence = compute_lock_confidence(matches, mm, rms, contrast_sum / m);
  out.mirrored = mirrored;
  return out;
}

// Builds hypotheses first from full sets of corner tags, then if needed from triples of any
// anchors, refines each against all candidates and keeps the highest score. Returns nothing with
// fewer than three candidates or when no hypothesis survives.
std::optional<SheetConstellation> select_best_sheet_constellation(std::span<const DetectedTag> tags,
                                                                  const SheetSpec& sheet,
                                                                  const std::optional<SheetQuad>& previous,
                                                                  double fw, double fh) {
  std::vector<const DetectedTag*> ordered;
  ordered.reserve(tags.size());
  for (const DetectedTag& t : tags) ordered.push_back(&t);
  // Sorting by distance from the frame centre has to come before the caps: it decides which
  // duplicates of a slot survive and which candidates reach the triple search. The stable sort
  // keeps the input order on ties.
  if (fw > 0 && fh > 0) {
    auto off_centre = [&](const DetectedTag* t) {
      const double dx = (t->center.x - fw / 2) / (fw / 2), dy = (t->center.y - fh / 2) / (fh / 2);
      return dx * dx + 0.7 * dy * dy;
    };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const DetectedTag* a, const DetectedTag* b) { return off_centre(a) < off_centre(b); });
  }

  std::vector<AnchorCandidate> candidates;
  std::array<std::size_t, kSlotCount> per_slot{};
  std::array<std::vector<const AnchorCandidate*>, 4> corners;
  candidates.reserve(ordered.size());
  for (const DetectedTag* t : ordered) {
    const auto anchor_spec = anchor_spec_for_tag(t->id, sheet);
    if (!anchor_spec || per_slot[anchor_spec->bit] >= kMaxPerSlot) continue;
    ++per_slot[anchor_spec->bit];
    candidates.push_back({anchor_spec->center_mm, anchor_spec->bit, anchor_spec->size_mm, anchor_spec->weight, t});
  }
  if (candidates.size() < 3) return std::nullopt;
  // The corner lists hold pointers into `candidates`, so they are filled only once that vector has
  // stopped growing.
  for (const AnchorCandidate& c : candidates)
    if (c.bit < 4) corners[c.bit].push_back(&c);

  std::optional<SheetConstellation> best;
  auto consider = [&](std::optional<SheetConstellation> c) {
    // The strict comparison lets the earlier hypothesis win a tie, so corner quads go ahead of
    // triples.
    if (c && (!best || c->score > best->score)) best = std::move(c);
  };

  for (const AnchorCandidate* tl : corners[0])
    for (const AnchorCandidate* tr : corners[1])
      for (const AnchorCandidate* br : corners[2])
        for (const AnchorCandidate* bl : corners[3]) {
          const std::array<const DetectedTag*, 4> four{tl->tag, tr->tag, br->tag, bl->tag};
          bool ok = true;
          // Every pair is tested because passing is not transitive: rotations 0 and 1 agree, 1 and
          // 2 agree, but 0 and 2 are a half turn apart.
          for (int i = 0; i < 4 && ok; ++i)
            for (int j = i + 1; j < 4 && ok; ++j)
              ok = four[i]->mirrored == four[j]->mirrored && !half_turn_apart(four[i]->rot, four[j]->rot);
          if (!ok) continue;
          const SheetQuad p{four[0]->center, four[1]->center, four[2]->center, four[3]->center};
          if (!(polygon_area(p) > 600)) continue;
          int positive = 0, negative = 0;
          for (int k = 0; k < 4; ++k) {
            // Accepts either winding here, as long as all four corners turn the same way. Whether
            // it fits the mirrored flag is checked during refinement.
            const double c = cross(p[k], p[(k + 1) % 4], p[(k + 2) % 4]);
            positive += c > 1, negative += c < -1;
          }
          if (positive != 4 && negative != 4) continue;
          const QuadEdges e = edges_of(p);
          if (e.top < 12 || e.right < 12 || e.bottom < 12 || e.left < 12) continue;
          double smin = INFINITY, smax = 0, ssum = 0;
          for (const DetectedTag* t : four) {
            const double s = tag_side(*t, 6);
            smin = std::min(smin, s), smax = std::max(smax, s), ssum += s;
          }
          // Corner tags share one printed size, so a larger spread in apparent size suggests that
          // they belong to different sheets.
          if (smax > 3.2 * smin) continue;
          const double tb = e.top / e.bottom, lr = e.left / e.right;
          const bool strong = smax / smin >= 1.1 && (std::fabs(tb - 1) >= 0.1 || std::fabs(lr - 1) >= 0.1);
          const double lo = strong ? 0.22 : 0.38, hi = strong ? 4.5 : 2.6;
          const double aspect = (e.left + e.right) / (e.top + e.bottom);
          if (!within(tb, lo, hi) || !within(lr, lo, hi) || !within(aspect, strong ? 0.26 : 0.85, strong ? 5.4 : 3.1))
            continue;
          const double ppm = px_per_mm_of(e, sheet);
          // Compares the mean tag side with the size implied by the tag spacing. At 2 px per mm
          // 25.6 px is expected, and roughly 13 to 42 px passes. This weeds out quads assembled
          // from tags of several sheets.
          if (!within(ssum / 4 / std::max(12.8 * ppm, 1.0), 0.52, 1.65)) continue;
          const auto h = compute_homography(sheet.corner_centers_mm, p);
          if (!h || !invert_homography(*h)) continue;
          const std::array<std::uint8_t, 4> rots{four[0]->rot, four[1]->rot, four[2]->rot, four[3]->rot};
          consider(refine_hypothesis_constellation(*h, four[0]->mirrored, dominant_rot(rots), candidates, sheet,
                                                   previous, fw, fh));
        }

  // The triple search runs only if no quad worked or the best result leaves more than two
  // candidates unused: with 9 candidates, 6 anchors trigger it and 7 do not. Duplicates in a slot
  // count as candidates too.
  if (!best || best->anchor_count + 2 < candidates.size()) {
    const std::size_t n = std::min(candidates.size(), kMaxTripleCandidates);
    // Dividing by the printed size makes tags of different sizes comparable, as each then gives
    // its own estimate of px per mm.
    auto scale = [](const AnchorCandidate& c) { return tag_side(*c.tag, 5) / c.size_mm; };
    auto similar = [](double a, double b) { return b / std::max(a, 0.01) <= 2.9 && a / std::max(b, 0.01) <= 2.9; };
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        for (std::size_t k = j + 1; k < n; ++k) {
          const AnchorCandidate &a = candidates[i], &b = candidates[j], &c = candidates[k];
          // Two candidates in one slot share a printed position and could not span a triangle.
          if (a.bit == b.bit || a.bit == c.bit || b.bit == c.bit) continue;
          if (a.tag->mirrored != b.tag->mirrored || a.tag->mirrored != c.tag->mirrored) continue;
          if (half_turn_apart(a.tag->rot, b.tag->rot) || half_turn_apart(a.tag->rot, c.tag->rot) ||
              half_turn_apart(b.tag->rot, c.tag->rot))
            continue;
          const double sa = scale(a);
          if (!similar(sa, scale(b)) || !similar(sa, scale(c))) continue;
          // Nearly collinear or tightly packed anchors would magnify small centre errors across
          // the whole page.
          if (triangle_area(a.center_mm, b.center_mm, c.center_mm) < 1800) continue;
          const auto h = compute_affine_3({a.center_mm, b.center_mm, c.center_mm},
                                          {a.tag->center, b.tag->center, c.tag->center});
          if (!h) continue;
          const std::array<std::uint8_t, 3> rots{a.tag->rot, b.tag->rot, c.tag->rot};
          consider(refine_hypothesis_constellation(*h, a.tag->mirrored, dominant_rot(rots), candidates, sheet,
                                                   previous, fw, fh));
        }
  }
  return best;
}

// Solves one frame on its own: no previous quad is passed, so stickiness plays no part. Without a
// lock the result still reports how many distinct corners and slots were seen, and whether any
// sheet tag was mirrored.
PageSolve solve_a5_page_homography_with_frame(std::span<const DetectedTag> tags, const SheetSpec& sheet,
                                              double fw, double fh) {
  PageSolve page;
  bool mirrored = false;
  std::array<bool, kSlotCount> slots{};
  std::array<bool, 4> corner_ids{};
  for (const DetectedTag& t : tags) {
    const auto anchor_spec = anchor_spec_for_tag(t.id, sheet);
    if (!anchor_spec) continue;
    mirrored = mirrored || t.mirrored;
    slots[anchor_spec->bit] = true;
    if (t.id < 4) corner_ids[t.id] = true;
  }
  const auto found = select_best_sheet_constellation(tags, sheet, std::nullopt, fw, fh);
  if (!found) {
    page.corner_count = static_cast<std::uint32_t>(std::count(corner_ids.begin(), corner_ids.end(), true));
    page.anchor_count = static_cast<std::uint32_t>(std::count(slots.begin(), slots.end(), true));
    page.mirrored_suggested = mirrored;
    return page;
  }
  page.locked = true;
  // True when at least one corner position comes from the fitted map instead of its own tag.
  page.estimated_4th = found->corner_count < 4 || found->anchor_count < 4;
  page.corner_count = found->corner_count;
  page.anchor_count = found->anchor_count;
  page.confidence = found->confidence;
  page.reproj_err_mm = found->reproj_err;
  page.mirrored_suggested = found->mirrored;
  page.px_per_mm = found->px_per_mm;
  page.page_tag_id = found->page_tag_id;
  page.fresh_page_tag_id = found->page_tag_id;
  page.h_mm_to_cam = found->h_mm_to_cam;
  page.h_cam_to_mm = found->h_cam_to_mm;
  // These are the projected corners of the paper itself, not the corner tag centres, and they may
  // lie outside the frame.
  page.page_corners_cam = map_quad(found->h_mm_to_cam, {Point2{0, 0}, Point2{sheet.width_mm, 0},
                                                        Point2{sheet.width_mm, sheet.height_mm},
                                                        Point2{0, sheet.height_mm}});
  return page;
}

}  // namespace sorvik_cv
