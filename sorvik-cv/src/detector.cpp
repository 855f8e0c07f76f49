/*
 * Finds AprilTag markers in an RGBA image and reports their ids, corners and quality. The pixels
 * become grey levels, a local threshold makes a map of dark pixels, and a flood fill gathers
 * connected dark blobs. A blob that passes the size and shape checks has its hull reduced to four
 * corners, and the code inside is sampled through a homography and matched. detect_april_tags does
 * the grey conversion and passes on to detect_april_tags_in, which runs the rest and merges
 * repeated finds. The row kernels have vector and scalar forms that must agree bit for bit.
 */
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/image.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SORVIK_CV_AVX2_KERNELS 1
#endif

#include "grey_frame.hpp"
#include "paper_record_json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_cv/apriltag.hpp"

namespace sorvik_cv {

namespace {

using detail::Plane;

// The member pointers are taken from the base class, so they apply to a plain DetectedTag. The
// strings are the JSON keys, and changing one changes the exchanged format.
struct DetectedTagView : DetectedTag {
  static constexpr const char* json_name = "DetectedTag";
  static constexpr auto json_fields() {
    using T = DetectedTag;
    return std::tuple{sorvik::json_field("id", &T::id),           sorvik::json_field("label", &T::label),
                      sorvik::json_field("rot", &T::rot),         sorvik::json_field("mirrored", &T::mirrored),
                      sorvik::json_field("hamming", &T::hamming), sorvik::json_field("contrast", &T::contrast),
                      sorvik::json_field("center", &T::center),   sorvik::json_field("corners", &T::corners),
                      sorvik::json_field("area_px", &T::area_px)};
  }
};

// Boundary pixels past this number still count towards a blob's area and bounding box but are not
// kept for its hull or edge fit.
constexpr std::size_t kMaxBoundaryPoints = 4096;

// With y pointing down, a positive result means that b lies clockwise from a on screen.
double cross(Point2 a, Point2 b) { return a.x * b.y - a.y * b.x; }
Point2 sub(Point2 a, Point2 b) { return {a.x - b.x, a.y - b.y}; }
double dot(Point2 a, Point2 b) { return a.x * b.x + a.y * b.y; }
// Squared distance: thresholds compared with it must be squared too.
double dist2(Point2 a, Point2 b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }

// Signed area, positive for corners in clockwise screen order; callers that want a size take the
// absolute value.
double shoelace(const std::array<Point2, 4>& q) {
  double s = 0;
  for (int i = 0; i < 4; ++i) s += cross(q[i], q[(i + 1) % 4]);
  return s / 2;
}

// The box limits are inclusive, so a width is max_x - min_x + 1. One object is reused for all
// blobs, and `boundary` is filled only for those that pass the shape checks.
struct Blob {
  std::size_t count = 0;
  int min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  std::vector<Point2> boundary;
};

// A line through `p` with unit direction `d` and unit outward normal `n`.
struct EdgeLine {
  Point2 p, d, n;
};

std::optional<Point2> intersect(const EdgeLine& a, const EdgeLine& b) {
  const double det = cross(a.d, b.d);
  // The directions have unit length, so `det` is the sine of the angle between the lines, and
  // near-parallel lines give no point. Written as a negated test so that NaN is rejected as well.
  if (!(std::fabs(det) >= 1e-9)) return std::nullopt;
  // Solves for the distance t along line a at which the offset from b.p is parallel to b's
  // direction.
  const double t = cross(sub(b.p, a.p), b.d) / det;
  return Point2{a.p.x + t * a.d.x, a.p.y + t * a.d.y};
}

// Raw edge k of `q` as a line with its outward normal (away from `c`).
EdgeLine raw_edge(const std::array<Point2, 4>& q, int k, Point2 c, double& length) {
  const Point2 a = q[k];
  const Point2 b = q[(k + 1) % 4];
  const Point2 e = sub(b, a);
  length = std::hypot(e.x, e.y);
  EdgeLine line{a, {0, 0}, {0, 0}};
  // A zero-length edge keeps zero vectors. Both callers look at `length` and give up on short
  // edges before they use the line.
  if (length > 0) line.d = {e.x / length, e.y / length};
  const Point2 mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
  line.n = {line.d.y, -line.d.x};
  // Of the two perpendiculars, the one pointing from the centre towards the edge's midpoint is
  // kept, so the result does not depend on the corner order.
  if (dot(line.n, sub(mid, c)) <= 0) line.n = {-line.d.y, line.d.x};
  return line;
}

Point2 centroid(const std::array<Point2, 4>& q) {
  return {(q[0].x + q[1].x + q[2].x + q[3].x) / 4, (q[0].y + q[1].y + q[2].y + q[3].y) / 4};
}

// The four hull vertices that best span the blob; nullopt drops the blob.
std::optional<std::array<Point2, 4>> hull_quad(const std::vector<Point2>& hull) {
  const std::size_t m = hull.size();
  if (m < 4) return std::nullopt;
  if (m == 4) return std::array<Point2, 4>{hull[0], hull[1], hull[2], hull[3]};

  // The two hull points farthest apart form one diagonal, found by comparing all pairs.
  std::size_t ia = 0, ib = 0;
  double best = -1;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j) {
      const double d = dist2(hull[i], hull[j]);
      if (d > best) best = d, ia = i, ib = j;
    }
  const Point2 a = hull[ia];
  const Point2 ab = sub(hull[ib], a);
  // The other two corners are the points farthest from that diagonal, one on each side.
  std::optional<std::size_t> pos, neg;
  double best_pos = 0, best_neg = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double c = cross(ab, sub(hull[i], a));
    if (c > best_pos) best_pos = c, pos = i;
    if (c < best_neg) best_neg = c, neg = i;
  }
  // With nothing on one side the outline is closer to a triangle, so there is no fourth corner to
  // use.
  if (!pos || !neg) return std::nullopt;

  std::array<std::size_t, 4> s{ia, ib, *pos, *neg};
  // Sorted indices keep the four points in hull order, so the cyclic neighbours of entry k are its
  // neighbours on the outline.
  std::sort(s.begin(), s.end());
  // Twice the area of the triangle formed with the two neighbours, which grows with the distance
  // of p from their chord.
  auto spread = [&](std::size_t prev, std::size_t next, std::size_t p) {
    return std::fabs(cross(sub(hull[next], hull[prev]), sub(hull[p], hull[prev])));
  };
  // Improves one corner at a time while the others stay fixed. A changed corner alters the chord
  // of its neighbours, so the pass is repeated until nothing moves, at most four times.
  for (int pass = 0; pass < 4; ++pass) {
    bool moved = false;
    for (int k = 0; k < 4; ++k) {
      const std::size_t prev = s[(k + 3) % 4];
      const std::size_t next = s[(k + 1) % 4];
      double best_value = spread(prev, next, s[k]);
      std::size_t best_index = s[k];
      // Walks the hull from just after prev to just before next, wrapping at the end, so corners
      // cannot swap or coincide.
      for (std::size_t p = (prev + 1) % m; p != next; p = (p + 1) % m) {
        const double v = spread(prev, next, p);
        // The small margin stops rounding differences between equally good points from counting as
        // movement.
        if (v > best_value + 1e-6) best_value = v, best_index = p;
      }
      if (best_index != s[k]) s[k] = best_index, moved = true;
    }
    if (!moved) break;
  }
  return std::array<Point2, 4>{hull[s[0]], hull[s[1]], hull[s[2]], hull[s[3]]};
}

// Fits a line to the boundary pixels along each raw edge and intersects neighbouring lines, which
// places corners between pixels. It falls back in steps: to the whole raw quad, to a single raw
// edge or to a single raw corner.
std::array<Point2, 4> edge_fit_quad(const std::array<Point2, 4>& raw, const std::vector<Point2>& boundary) {
  const Point2 c = centroid(raw);
  std::array<EdgeLine, 4> lines;
  for (int k = 0; k < 4; ++k) {
    double len = 0;
    EdgeLine edge = raw_edge(raw, k, c, len);
    // One edge under 5 pixels gives too little to fit, so the raw corners are returned for the
    // whole quad.
    if (len < 5) return raw;
    double sx = 0, sy = 0;
    std::size_t n = 0;
    std::vector<Point2> pts;
    for (const Point2& p : boundary) {
      const Point2 rel = sub(p, raw[k]);
      const double along = dot(edge.d, rel);
      const double off = dot(edge.n, rel);
      // Leaves out 12 % at either end, where rounded corners would bend the fit, and keeps pixels
      // from 0.35 inside to 1.35 outside the edge. On a 50-pixel edge that is the stretch from 6
      // to 44.
      if (along >= 0.12 * len && along <= 0.88 * len && off >= -0.35 && off <= 1.35) {
        pts.push_back(p);
        sx += p.x, sy += p.y, ++n;
      }
    }
    EdgeLine line = edge;
    // With fewer than three pixels the raw edge is used in place of a fit.
    if (n >= 3) {
      const Point2 mean{sx / static_cast<double>(n), sy / static_cast<double>(n)};
      double sxx = 0, syy = 0, sxy = 0;
      for (const Point2& p : pts) {
        const double dx = p.x - mean.x, dy = p.y - mean.y;
        sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
      }
      // The angle of the main axis of the points' scatter. Unlike a fit of y over x it handles
      // vertical edges: sxx = 0 and sxy = 0 give atan2(0, negative) / 2, a right angle.
      const double theta = 0.5 * std::atan2(2 * sxy, sxx - syy);
      line.p = mean;
      line.d = {std::cos(theta), std::sin(theta)};
      line.n = {line.d.y, -line.d.x};
    }
    // The fitted direction may run either way along the edge, so the normal has to be turned
    // outward again before the shift below.
    if (dot(line.n, sub(line.p, c)) < 0) line.n = {-line.n.x, -line.n.y};
    // Boundary points are positions of dark pixels, which lie just inside the real edge, so the
    // line is moved out by 0.42 of a pixel.
    line.p = {line.p.x + 0.42 * line.n.x, line.p.y + 0.42 * line.n.y};
    lines[k] = line;
  }
  std::array<Point2, 4> out = raw;
  for (int k = 0; k < 4; ++k) {
    // Edge k starts at corner k, so that corner is where edge k - 1 meets edge k.
    auto p = intersect(lines[(k + 3) % 4], lines[k]);
    // A corner that moved more than 5 pixels (25 squared) points to a bad fit, and the raw one is
    // kept.
    if (p && dist2(*p, raw[k]) <= 25) out[k] = *p;
  }
  return order_corners_cw(out);
}

// Moves the four raw edges outward without looking at boundary pixels, which gives a second
// candidate where a fit has little to go on. Unlike edge_fit_quad it yields nothing if any edge is
// short or any corner cannot be computed.
std::optional<std::array<Point2, 4>> expanded_quad(const std::array<Point2, 4>& raw) {
  const Point2 c = centroid(raw);
  std::array<EdgeLine, 4> lines;
  for (int k = 0; k < 4; ++k) {
    double len = 0;
    lines[k] = raw_edge(raw, k, c, len);
    if (len < 4) return std::nullopt;
    lines[k].p = {lines[k].p.x + 0.42 * lines[k].n.x, lines[k].p.y + 0.42 * lines[k].n.y};
  }
  std::array<Point2, 4> out;
  for (int k = 0; k < 4; ++k) {
    auto p = intersect(lines[(k + 3) % 4], lines[k]);
    if (!p) return std::nullopt;
    out[k] = *p;
  }
  return order_corners_cw(out);
}

// One successful reading of a quad; `h` maps the 8 by 8 tag grid to image positions and belongs to
// `quad`.
struct Decoded {
  TagMatch match;
  double contrast = 0;
  Homography h{};
  std::array<Point2, 4> quad{};
};

std::optional<Decoded> decode_quad(const std::array<Point2, 4>& q, std::span<const std::uint8_t> gray,
                                   std::size_t width, std::size_t height, const DetectOptions& opt) {
  // These hold squared lengths, so the factors below are squares: the shortest edge must reach
  // about 0.57 of min_side_px and about 0.28 of the longest edge.
  double shortest = INFINITY, longest = 0;
  for (int k = 0; k < 4; ++k) {
    const double e = dist2(q[k], q[(k + 1) % 4]);
    shortest = std::min(shortest, e);
    longest = std::max(longest, e);
  }
  const double min_side = static_cast<double>(opt.min_side_px);
  if (shortest < 0.32 * min_side * min_side || shortest < 0.08 * longest) return std::nullopt;
  // One unit of the grid is one tag cell, so cell centres lie at .5 positions. Corner order
  // matters: q[0] becomes grid corner (0, 0).
  auto h = compute_homography({Point2{0, 0}, Point2{8, 0}, Point2{8, 8}, Point2{0, 8}}, q);
  if (!h) return std::nullopt;
  auto sample = [&](double u, double v) {
    const Point2 p = apply_homography(*h, u, v);
    return sample_gray_bilinear(gray, width, height, p.x, p.y);
  };

  double border = 0;
  int border_n = 0;
  // Averages the centres of the outer ring of cells, 64 - 36 = 28 of them, which form the tag's
  // black border.
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      if (row == 0 || row == 7 || col == 0 || col == 7) border += sample(col + 0.5, row + 0.5), ++border_n;
  border /= border_n;

  const double w = static_cast<double>(width), hh = static_cast<double>(height);
  double margin = 0;
  int margin_n = 0;
  // Up to 12 points lie about half a cell outside the quad, three along each side. Those beyond
  // the image are skipped, because the sampler would report them as white.
  for (double c : {1.5, 3.5, 5.5})
    for (double s : {-0.55, 8.55})
      for (const Point2 uv : {Point2{c, s}, Point2{s, c}}) {
        const Point2 p = apply_homography(*h, uv.x, uv.y);
        if (p.x >= 1 && p.x < w - 1 && p.y >= 1 && p.y < hh - 1) {
          margin += sample_gray_bilinear(gray, width, height, p.x, p.y);
          ++margin_n;
        }
      }
  // With no usable point outside, a light surround of 220 is assumed.
  margin = margin_n ? margin / margin_n : 220.0;
  const double contrast = margin - border;
  // The surround must be at least 11 levels lighter than the border; a light shape on a dark
  // ground comes out negative and is dropped too.
  if (contrast < 11) return std::nullopt;

  // At 580 square pixels a cell is about 3 pixels wide (24 / 8). Below that only the centre is
  // read; larger cells average five points with the centre counted twice, hence the division by 6.
  const bool small = std::fabs(shoelace(q)) < 580;
  std::array<double, kTagCodeBits> bits{};
  for (int i = 0; i < kTagCodeBits; ++i) {
    const double u = kTag36h11BitX[i] + 0.5, v = kTag36h11BitY[i] + 0.5;
    bits[i] = small ? sample(u, v)
                    : (2 * sample(u, v) + sample(u - 0.1, v) + sample(u + 0.1, v) + sample(u, v - 0.1) +
                       sample(u, v + 0.1)) /
                          6;
  }
  const auto [lo_it, hi_it] = std::minmax_element(bits.begin(), bits.end());
  const double lo = *lo_it, hi = *hi_it;
  const double m = std::min(border, lo), mm = std::max(margin, hi);
  // No single cut suits all lighting, so four are tried. With bits from 40 to 200, border 30 and
  // margin 220 they are 112, 120, 131.2 and 121.2; the last takes the border and surround into
  // account.
  const double thresholds[] = {lo + 0.45 * (hi - lo), (lo + hi) / 2, lo + 0.57 * (hi - lo), m + 0.48 * (mm - m)};
  std::optional<TagMatch> best;
  for (double t : thresholds) {
    // Light cells become ones, and the first listed cell goes into the highest bit.
    std::uint64_t code = 0;
    for (int i = 0; i < kTagCodeBits; ++i)
      if (bits[i] > t) code |= std::uint64_t{1} << (kTagCodeBits - 1 - i);
    auto match = match_code(code, opt.max_hamming);
    // Only a strictly better match replaces the current one, so on a tie the earlier threshold
    // wins.
    if (match && (!best || match->hamming < best->hamming)) best = std::move(match);
    if (best && best->hamming == 0) break;
  }
  if (!best) return std::nullopt;
  return Decoded{std::move(*best), contrast, *h, q};
}

// Tries two versions of the blob's outline, keeps the reading with fewer wrong bits, and fills the
// public tag from it.
std::optional<DetectedTag> decode_blob(const Blob& blob, const std::vector<Point2>& hull,
                                       std::span<const std::uint8_t> gray, std::size_t width,
                                       std::size_t height, const DetectOptions& opt) {
  const auto quad = hull_quad(hull);
  if (!quad) return std::nullopt;
  const auto raw = order_corners_cw(*quad);
  const auto a = edge_fit_quad(raw, blob.boundary);
  const auto b = expanded_quad(raw);
  const int bw = blob.max_x - blob.min_x + 1, bh = blob.max_y - blob.min_y + 1;
  std::vector<std::array<Point2, 4>> order;
  // From 29 pixels up the edge fit goes first, below that the expanded outline. The order matters
  // because an exact match ends the search and a tie keeps the first.
  if (std::max(bw, bh) >= 29) {
    order.push_back(a);
    if (b) order.push_back(*b);
  } else {
    if (b) order.push_back(*b);
    order.push_back(a);
  }
  std::optional<Decoded> best;
  for (const auto& q : order) {
    auto d = decode_quad(q, gray, width, height, opt);
    if (d && (!best || d->match.hamming < best->match.hamming)) best = std::move(d);
    if (best && best->match.hamming == 0) break;
  }
  if (!best) return std::nullopt;
  DetectedTag tag;
  tag.id = best->match.id;
  tag.label = std::move(best->match.label);
  tag.rot = best->match.rot;
  tag.mirrored = best->match.mirrored;
  tag.hamming = best->match.hamming;
  tag.contrast = static_cast<std::int32_t>(sorvik::round_half_away(best->contrast));
  // The middle of the grid sent through the homography, which follows perspective; the average of
  // the corners would be off on a tilted tag.
  tag.center = apply_homography(best->h, 4, 4);
  tag.corners = best->quad;
  tag.area_px = sorvik::round_half_away(std::fabs(shoelace(best->quad)));
  return tag;
}

}  // namespace

// Writing and reading share one field table, so the two directions stay in step.
void to_json(sorvik::Json& j, const DetectedTag& tag) { paper_json::write<DetectedTagView>(j, tag); }
void to_json(sorvik::OrderedJson& j, const DetectedTag& tag) { paper_json::write<DetectedTagView>(j, tag); }
void from_json(const sorvik::Json& j, DetectedTag& tag) { paper_json::read<DetectedTagView>(j, tag); }

std::array<Point2, 4> order_corners_cw(const std::array<Point2, 4>& pts) {
  const Point2 c = centroid(pts);
  std::array<int, 4> idx{0, 1, 2, 3};
  std::array<double, 4> angle;
  // With y down, increasing atan2 angles run clockwise on screen.
  for (int i = 0; i < 4; ++i) angle[i] = std::atan2(pts[i].y - c.y, pts[i].x - c.x);
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return angle[a] < angle[b]; });
  // The corner with the smallest x + y leads, the one nearest the top left. For a square from (10,
  // 10) to (50, 50) the sums are 20, 60, 100 and 60, so (10, 10) comes first.
  int start = 0;
  for (int k = 1; k < 4; ++k)
    if (pts[idx[k]].x + pts[idx[k]].y < pts[idx[start]].x + pts[idx[start]].y) start = k;
  return {pts[idx[start]], pts[idx[(start + 1) % 4]], pts[idx[(start + 2) % 4]], pts[idx[(start + 3) % 4]]};
}

double sample_gray_bilinear(std::span<const std::uint8_t> gray, std::size_t width, std::size_t height, double x,
                            double y) {
  // Positions outside the image read as white. The last row and column are excluded because the
  // blend reads one pixel to the right and one below, and the negated form also turns away NaN.
  if (!(x >= 0 && y >= 0 && x < static_cast<double>(width) - 1 && y < static_cast<double>(height) - 1)) return 255;
  const auto x0 = static_cast<std::size_t>(x);
  const auto y0 = static_cast<std::size_t>(y);
  const double fx = x - static_cast<double>(x0), fy = y - static_cast<double>(y0);
  const std::uint8_t* p = gray.data() + y0 * width + x0;
  // Blends across, then down: levels 100 and 140 with fx = 0.25 give 110 for the upper pair.
  const double top = p[0] + (p[1] - p[0]) * fx;
  const double bottom = p[width] + (p[width + 1] - p[width]) * fx;
  return top + (bottom - top) * fy;
}

namespace {

// Monotone chain over points sorted by x, then y: clockwise on screen from the
// first point, collinear points dropped.
std::vector<Point2> hull_of_sorted(std::span<const Point2> pts) {
  // A turn is clockwise on screen (y down) when its cross product is positive.
  auto turn = [](Point2 o, Point2 a, Point2 b) { return cross(sub(a, o), sub(b, o)); };
  // Needs at least two points, which both callers check: the second pass starts from pts.size() -
  // 1, and the closing pop would remove a lone point.
  std::vector<Point2> hull;
  hull.reserve(pts.size() + 1);
  for (const Point2& p : pts) {
    while (hull.size() >= 2 && turn(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
    hull.push_back(p);
  }
  // The second pass must not remove points of the finished first one, so popping stops at this
  // size.
  const std::size_t upper = hull.size() + 1;
  // Begins at the second-last point, as the last one already ends the first pass.
  for (std::size_t i = pts.size() - 1; i-- > 0;) {
    while (hull.size() >= upper && turn(hull[hull.size() - 2], hull.back(), pts[i]) <= 0) hull.pop_back();
    hull.push_back(pts[i]);
  }
  hull.pop_back();  // the start point closes the loop
  return hull;
}

// The hull of a blob's boundary pixels. A pixel between the top and bottom
// pixels of its column is inside the hull or on a vertical edge, where the
// chain drops it, so those two per column give the same hull without a sort.
std::vector<Point2> blob_hull(const std::vector<Point2>& boundary, int min_x, int max_x,
                              std::vector<std::int32_t>& top, std::vector<std::int32_t>& bottom,
                              std::vector<Point2>& extremes) {
  const auto columns = static_cast<std::size_t>(max_x - min_x + 1);
  // These start values leave top above bottom in a column without pixels, which is how the loop
  // below recognises and skips it.
  top.assign(columns, INT32_MAX);
  bottom.assign(columns, INT32_MIN);
  for (const Point2& p : boundary) {
    const auto c = static_cast<std::size_t>(static_cast<int>(p.x) - min_x);
    const auto y = static_cast<std::int32_t>(p.y);
    top[c] = std::min(top[c], y);
    bottom[c] = std::max(bottom[c], y);
  }
  // Going by column, top before bottom, yields the order by x and then y that hull_of_sorted
  // expects.
  extremes.clear();
  for (std::size_t c = 0; c < columns; ++c) {
    if (top[c] > bottom[c]) continue;
    const double x = static_cast<double>(min_x) + static_cast<double>(c);
    extremes.push_back({x, static_cast<double>(top[c])});
    // A column with a single pixel adds it once, so no duplicate enters the chain.
    if (bottom[c] != top[c]) extremes.push_back({x, static_cast<double>(bottom[c])});
  }
  if (extremes.size() < 2) return extremes;
  return hull_of_sorted(extremes);
}

// AVX2 twins of the row kernels below, compiled for that target alone and
// used only on CPUs that have it. Integer lanes all, so they give the same
// bytes as the SSE2 and scalar ones. The test seam may turn them off while
// other threads detect.
std::atomic<bool> wide_kernels_allowed{true};

#if defined(SORVIK_CV_AVX2_KERNELS)
// The CPU is asked once, on the first call, while the switch is read each time. Relaxed order is
// enough: the flag guards no other data, and both settings give the same output.
bool wide_kernels() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has && wide_kernels_allowed.load(std::memory_order_relaxed);
}

// Allows AVX2 instructions in the marked functions only, so they may be called only after
// wide_kernels() has returned true.
#define SORVIK_CV_AVX2 __attribute__((target("avx2")))

// Sixteen columns a step; the rest is left to the caller.
SORVIK_CV_AVX2 std::size_t update_columns_avx2(std::uint16_t* column, const std::uint8_t* a,
                                               std::size_t step_a, const std::uint8_t* b,
                                               std::size_t step_b, std::size_t width) {
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    // A step of 0 loads the same 16 bytes each time, which is how an absent row of zeros is read.
    const __m256i va =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * step_a)));
    const __m256i vb =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * step_b)));
    __m256i* c = reinterpret_cast<__m256i*>(column + x);
    // Differences may be negative but wrap correctly in 16 bits: 1000 + (10 - 30) gives 980.
    _mm256_storeu_si256(c, _mm256_add_epi16(_mm256_loadu_si256(c), _mm256_sub_epi16(va, vb)));
  }
  return x;
}

// Eight prefix sums a step; returns how far it got, with the running sum.
// Each step's sums are made apart from the running one, which only adds the
// step's total, so steps do not wait on each other's lane crossings.
SORVIK_CV_AVX2 std::size_t prefix_row_avx2(const std::uint16_t* column, std::uint32_t* prefix,
                                           std::size_t width, std::uint32_t& run) {
  std::size_t x = 0;
  __m256i carry = _mm256_setzero_si256();
  for (; x + 8 <= width; x += 8) {
    __m256i v =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + x)));
    // Both shifts work within 128-bit halves. Columns 1 to 8 become 1, 3, 6, 10 and 5, 11, 18, 26;
    // adding the low total 10 to the high half gives 15, 21, 28, 36.
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // The low half's total carries into the high half.
    const __m256i low_total = _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
    // The selector 0x08 puts zeros in the low half and the low half's total in the high one.
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
    const __m256i total = _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7));
    // Stored one place on, because prefix[0] is the zero that the caller has written.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x + 1), _mm256_add_epi32(v, carry));
    carry = _mm256_add_epi32(carry, total);
  }
  run = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(carry));
  return x;
}

// Dword groups of four from two packs, back in order.
SORVIK_CV_AVX2 inline __m256i unpacked_order(__m256i v) {
  // The 256-bit packs work on each half apart, so after two rounds the groups stand as 0, 2, 4, 6,
  // 1, 3, 5, 7; this permutation sorts them.
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Eight pixels: the SSE2 kernel's sums, a half per four pixels.
SORVIK_CV_AVX2 inline __m256i luma_eight(const std::uint8_t* p) {
  // The weights add up to 256, so the shift by 8 divides exactly and white stays 255. Alpha has
  // weight 0.
  const __m256i weights =
      _mm256_setr_epi16(77, 150, 29, 0, 77, 150, 29, 0, 77, 150, 29, 0, 77, 150, 29, 0);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256 l = _mm256_castsi256_ps(_mm256_madd_epi16(_mm256_unpacklo_epi8(v, zero), weights));
  const __m256 h = _mm256_castsi256_ps(_mm256_madd_epi16(_mm256_unpackhi_epi8(v, zero), weights));
  // Each pixel has two sums side by side, red with green and blue alone; the two shuffles gather
  // them into separate vectors for adding.
  const __m256i rg = _mm256_castps_si256(_mm256_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i b = _mm256_castps_si256(_mm256_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_srli_epi32(_mm256_add_epi32(rg, b), 8);
}

// Thirty-two pixels a step; returns how far it got.
SORVIK_CV_AVX2 std::size_t luma_row_avx2(const std::uint8_t* rgba, std::uint8_t* grey,
                                         std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* p = rgba + 4 * x;
    // Levels are at most 255, so the saturating packs alter nothing.
    const __m256i a = _mm256_packs_epi32(luma_eight(p), luma_eight(p + 32));
    const __m256i b = _mm256_packs_epi32(luma_eight(p + 64), luma_eight(p + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x),
                        unpacked_order(_mm256_packus_epi16(a, b)));
  }
  return x;
}

// The middle run's dark test of eight pixels from `at`, all bits set where dark.
struct DarkTest {
  const std::uint32_t* hi;
  const std::uint32_t* lo;
  const std::uint8_t* g;
  __m256i k, per_level, base;
};

SORVIK_CV_AVX2 inline __m256i dark_eight(const DarkTest& t, long at) {
  const __m256i sum =
      _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.hi + at)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.lo + at)));
  const __m256i level =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.g + at)));
  return _mm256_cmpgt_epi32(_mm256_mullo_epi32(t.k, sum),
                            _mm256_add_epi32(_mm256_mullo_epi32(t.per_level, level), t.base));
}

// The middle run's dark test, d[x] = k·(hi[x] − lo[x]) > per_level·g[x] + base,
// thirty-two pixels a step. No term passes 2^31, so signed lanes compare as
// the unsigned ones do. Returns where it stopped.
SORVIK_CV_AVX2 long dark_run_avx2(const std::uint32_t* hi, const std::uint32_t* lo,
                                  const std::uint8_t* g, std::uint8_t* d, long begin, long end,
                                  std::uint32_t k, std::uint32_t per_level, std::uint32_t base) {
  const DarkTest t{hi,
                   lo,
                   g,
                   _mm256_set1_epi32(static_cast<int>(k)),
                   _mm256_set1_epi32(static_cast<int>(per_level)),
                   _mm256_set1_epi32(static_cast<int>(base))};
  // The comparison gives all bits set, while the map needs exactly 1 for dark, the value the blob
  // search looks for.
  const __m256i ones = _mm256_set1_epi8(1);
  long x = begin;
  for (; x + 32 <= end; x += 32) {
    const __m256i a = _mm256_packs_epi32(dark_eight(t, x), dark_eight(t, x + 8));
    const __m256i b = _mm256_packs_epi32(dark_eight(t, x + 16), dark_eight(t, x + 24));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                        _mm256_and_si256(unpacked_order(_mm256_packs_epi16(a, b)), ones));
  }
  return x;
}
#endif

// Running column sums: adds the row `in` and takes away the row `out`
// (either may be absent); sums wrap like the 16-bit values they are.
void update_columns(std::uint16_t* column, const std::uint8_t* in, const std::uint8_t* out,
                    std::size_t width) {
  // Sixteen zeros cover one full vector load, and with a step of 0 the pointer never moves past
  // them.
  static const std::uint8_t kNone[16] = {};
  const std::uint8_t* a = in ? in : kNone;
  const std::uint8_t* b = out ? out : kNone;
  const std::size_t step_a = in ? 1 : 0, step_b = out ? 1 : 0;
  std::size_t x = 0;
#if defined(SORVIK_CV_AVX2_KERNELS)
  // Each stage carries on from the x where the one before stopped, and the plain loop takes the
  // last columns.
  if (wide_kernels()) x = update_columns_avx2(column, a, step_a, b, step_b, width);
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= width; x += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * step_a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * step_b));
    __m128i* c = reinterpret_cast<__m128i*>(column + x);
    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
    _mm_storeu_si128(c, _mm_add_epi16(_mm_loadu_si128(c), lo));
    _mm_storeu_si128(c + 1, _mm_add_epi16(_mm_loadu_si128(c + 1), hi));
  }
#endif
  for (; x < width; ++x)
    column[x] = static_cast<std::uint16_t>(column[x] + a[x * step_a] - b[x * step_b]);
}

// Screen mode's highlight squash of one grey row: g above 180 becomes
// 180 + (g - 180)·65 / 75. For the numerators 0..4875 that occur, the
// division is exactly a multiply by 874 and a 16-bit shift.
void squash_row(std::uint8_t* grey, std::size_t width) {
  std::size_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i knee = _mm_set1_epi16(180), slope = _mm_set1_epi16(65),
                inverse = _mm_set1_epi16(874);
  const __m128i knee8 = _mm_set1_epi8(static_cast<char>(180));
  // The saturating subtraction gives 0 for levels up to 180, so those pixels get nothing added.
  auto above = [&](__m128i g16) {
    return _mm_mulhi_epu16(_mm_mullo_epi16(_mm_subs_epu16(g16, knee), slope), inverse);
  };
  for (; x + 16 <= width; x += 16) {
    __m128i* p = reinterpret_cast<__m128i*>(grey + x);
    const __m128i g = _mm_loadu_si128(p);
    const __m128i q =
        _mm_packus_epi16(above(_mm_unpacklo_epi8(g, zero)), above(_mm_unpackhi_epi8(g, zero)));
    // The level capped at 180 plus the squashed excess: 200 gives 180 + 17 = 197, and 255 gives
    // 180 + 65 = 245.
    _mm_storeu_si128(p, _mm_add_epi8(_mm_min_epu8(g, knee8), q));
  }
#endif
  for (; x < width; ++x)
    if (grey[x] >= 181) grey[x] = static_cast<std::uint8_t>(180 + (grey[x] - 180) * 65 / 75);
}

// Prefix sums of the column sums: prefix[x + 1] = column[0] + … + column[x].
void prefix_row(const std::uint16_t* column, std::uint32_t* prefix, std::size_t width) {
  prefix[0] = 0;
  std::size_t x = 0;
  std::uint32_t run = 0;
#if defined(SORVIK_CV_AVX2_KERNELS)
  // Finishes the row and returns, since the SSE2 loop below starts with a carry of zero and would
  // lose the sum reached here.
  if (wide_kernels()) {
    x = prefix_row_avx2(column, prefix, width, run);
    for (; x < width; ++x) prefix[x + 1] = run += column[x];
    return;
  }
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i carry = zero;
  // Sums four values, adds the total so far and keeps the last lane as the next carry, so the
  // calls must go from left to right.
  auto scan = [&](__m128i v, std::uint32_t* out) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    carry = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
  };
  for (; x + 8 <= width; x += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + x));
    scan(_mm_unpacklo_epi16(c, zero), prefix + x + 1);
    scan(_mm_unpackhi_epi16(c, zero), prefix + x + 5);
  }
  run = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carry));
#endif
  for (; x < width; ++x) prefix[x + 1] = run += column[x];
}

// Grey levels of one row of RGBA pixels.
void luma_row(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t width) {
  std::size_t x = 0;
#if defined(SORVIK_CV_AVX2_KERNELS)
  // A remainder of 16 to 31 pixels goes on to the SSE2 loop.
  if (wide_kernels()) x = luma_row_avx2(rgba, grey, width);
#endif
#if defined(__SSE2__)
  // Sixteen pixels a step: per pixel 77·R + 150·G and 29·B as 32-bit pairs, summed.
  const __m128i weights = _mm_setr_epi16(77, 150, 29, 0, 77, 150, 29, 0);
  const __m128i zero = _mm_setzero_si128();
  auto four = [&](const std::uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights);
    const __m128 l = _mm_castsi128_ps(lo), h = _mm_castsi128_ps(hi);
    const __m128i rg = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i b = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_srli_epi32(_mm_add_epi32(rg, b), 8);
  };
  for (; x + 16 <= width; x += 16) {
    const std::uint8_t* p = rgba + 4 * x;
    const __m128i a = _mm_packs_epi32(four(p), four(p + 16));
    const __m128i b = _mm_packs_epi32(four(p + 32), four(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + x), _mm_packus_epi16(a, b));
  }
#endif
  for (; x < width; ++x) grey[x] = luma(rgba + 4 * x);
}

// The dark map has a one-pixel light frame, so neighbour reads need no bounds
// checks: off the image counts as light, which also makes border pixels
// boundary points. 0: light, 1: dark (the blob search marks 2: dark and taken).
Plane<std::uint8_t> dark_map(std::span<const std::uint8_t> gray, std::size_t width,
                             std::size_t height, std::uint32_t threshold_offset) {
  // Half the window size, about 1/22 of the shorter side: 480 gives 22 and so a window of 45 by
  // 45. The upper limit of 34 is what bounds the sums described below.
  const long r = std::clamp(
      static_cast<long>(sorvik::round_half_away(static_cast<double>(std::min(width, height)) / 22)),
      16L, 34L);
  // Keeps the factor 95 - t between 85 and 93.
  const std::int32_t t =
      static_cast<std::int32_t>(std::clamp<std::uint32_t>(threshold_offset, 2, 10));
  const std::size_t pw = width + 2;
  Plane<std::uint8_t> dark_store(pw * (height + 2));
  std::uint8_t* const dark = dark_store.data();
  // Clears only the top and bottom frame rows; the side cells are cleared row by row in the loop.
  std::memset(dark, 0, pw);
  std::memset(dark + (height + 1) * pw, 0, pw);

  // Window sums from running column sums over the window's rows and a prefix
  // sum along each row. A window holds at most 69 × 69 pixels, so column sums
  // fit 16 bits and every term of the test fits 32 bits.
  const long w = static_cast<long>(width), h = static_cast<long>(height);
  std::vector<std::uint16_t> column(width, 0);
  std::vector<std::uint32_t> prefix(width + 1, 0);
  const std::uint8_t* const g0 = gray.data();
  auto row_of = [&](long y) { return g0 + static_cast<std::size_t>(y) * width; };
  // Loads rows 0 to r, the window of the first row, before any sliding starts.
  for (long y = 0; y <= std::min(h - 1, r); ++y)
    update_columns(column.data(), row_of(y), nullptr, width);
  for (long y = 0; y < h; ++y) {
    if (y > 0) {
      // Moving down one row brings in row y + r and drops row y - r - 1. Near the top or bottom
      // one of them does not exist and is passed as null.
      const std::uint8_t* in = y + r <= h - 1 ? row_of(y + r) : nullptr;
      const std::uint8_t* out = y - r - 1 >= 0 ? row_of(y - r - 1) : nullptr;
      if (in || out) update_columns(column.data(), in, out, width);
    }
    // The number of rows really in the window; with r = 16 it is 17 for the first row and 33 once
    // the window fits.
    const auto rows = static_cast<std::int32_t>(std::min(h - 1, y + r) - std::max(0L, y - r) + 1);
    prefix_row(column.data(), prefix.data(), width);
    const std::uint8_t* g = gray.data() + static_cast<std::size_t>(y) * width;
    std::uint8_t* d = dark + static_cast<std::size_t>(y + 1) * pw + 1;
    d[-1] = 0, d[width] = 0;
    // A pixel is dark if it lies below (95 - t) % of the window's mean minus 2. With t = 5 and a
    // mean of 150 the limit is 133. Both sides are multiplied by 100 times the area to avoid
    // division.
    auto decide = [&](long x, long x0, long x1) {
      const auto s = static_cast<std::int32_t>(prefix[static_cast<std::size_t>(x1 + 1)] -
                                               prefix[static_cast<std::size_t>(x0)]);
      const std::int32_t area = rows * static_cast<std::int32_t>(x1 - x0 + 1);
      d[x] = 100 * static_cast<std::int32_t>(g[x]) * area < (95 - t) * s - 200 * area;
    };
    // Windows clipped by the left or right edge, then the full-width middle run.
    const long inner_begin = std::min(r, w), inner_end = std::max(inner_begin, w - r);
    for (long x = 0; x < inner_begin; ++x) decide(x, 0, std::min(w - 1, x + r));
    for (long x = inner_end; x < w; ++x) decide(x, std::max(0L, x - r), w - 1);
    // The same test as k·S > 100·A·g + 200·A in unsigned lanes (no term
    // passes 2^31), with no table lookup in the way of vectorising the loop.
    const auto area = static_cast<std::uint32_t>(rows) * static_cast<std::uint32_t>(2 * r + 1);
    const auto k = static_cast<std::uint32_t>(95 - t), per_level = 100 * area, base = 200 * area;
    // For column x the difference hi[x] - lo[x] is prefix[x + r + 1] - prefix[x - r], the sum over
    // columns x - r to x + r.
    const std::uint32_t* hi = prefix.data() + r + 1;
    const std::uint32_t* lo = prefix.data() - r;
    long x = inner_begin;
#if defined(SORVIK_CV_AVX2_KERNELS)
    if (wide_kernels()) x = dark_run_avx2(hi, lo, g, d, x, inner_end, k, per_level, base);
#endif
    for (; x < inner_end; ++x)
      d[x] = k * (hi[x] - lo[x]) > per_level * static_cast<std::uint32_t>(g[x]) + base;
  }
  return dark_store;
}

}  // namespace

void use_wide_detector_kernels_for_test(bool wide) {
  wide_kernels_allowed.store(wide, std::memory_order_relaxed);
}

DetectorPlanes detector_planes_for_test(std::span<const std::uint8_t> rgba, std::size_t width,
                                        std::size_t height, const DetectOptions& options) {
  DetectorPlanes planes;
  // Dividing the buffer size instead of multiplying the dimensions avoids overflow with huge
  // values, and the width test before it rules out division by zero. Bad input returns empty
  // planes.
  if (width < 24 || height < 24 || rgba.size() / 4 / width < height) return planes;
  Plane<std::uint8_t> grey = detail::grey_plane(rgba, width, height);
  if (options.screen_mode)
    for (std::size_t y = 0; y < height; ++y) squash_row(grey.data() + y * width, width);
  const Plane<std::uint8_t> dark =
      dark_map({grey.data(), width * height}, width, height, options.threshold_offset);
  planes.grey.assign(grey.begin(), grey.end());
  planes.dark.reserve(width * height);
  for (std::size_t y = 1; y <= height; ++y) {
    // Skips the frame: image row 0 is map row 1, and its first pixel is one cell in.
    const auto row = dark.begin() + static_cast<std::ptrdiff_t>(y * (width + 2) + 1);
    planes.dark.insert(planes.dark.end(), row, row + static_cast<std::ptrdiff_t>(width));
  }
  return planes;
}

std::vector<Point2> convex_hull(std::vector<Point2> pts) {
  // Fewer than four points come back as given, neither sorted nor cleared of collinear ones.
  if (pts.size() < 4) return pts;
  std::sort(pts.begin(), pts.end(),
            [](Point2 a, Point2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  return hull_of_sorted(pts);
}

detail::Plane<std::uint8_t> detail::grey_plane(std::span<const std::uint8_t> rgba,
                                               std::size_t width, std::size_t height) {
  // Written before it is read; its block is kept for the next frame's.
  Plane<std::uint8_t> grey(width * height);
  for (std::size_t y = 0; y < height; ++y)
    luma_row(rgba.data() + y * width * 4, grey.data() + y * width, width);
  return grey;
}

std::vector<DetectedTag> detect_april_tags(std::span<const std::uint8_t> rgba, std::size_t width,
                                           std::size_t height, const DetectOptions& options) {
  // An image under 24 pixels on either side, or a buffer too short for its size, gives no tags
  // rather than an error.
  if (width < 24 || height < 24 || rgba.size() / 4 / width < height) return {};
  Plane<std::uint8_t> grey = detail::grey_plane(rgba, width, height);
  return detail::detect_april_tags_in(grey, width, height, options);
}

std::vector<DetectedTag> detail::detect_april_tags_in(Plane<std::uint8_t>& grey, std::size_t width,
                                                      std::size_t height,
                                                      const DetectOptions& options) {
  std::vector<DetectedTag> tags;
  if (width < 24 || height < 24) return tags;
  const std::size_t n = width * height;
  const std::span<std::uint8_t> gray(grey.data(), n);
  // Changes the caller's plane in place, so passing the same plane twice in screen mode would
  // squash it twice. It has to come before the dark map, so that threshold and sampling see the
  // same levels.
  if (options.screen_mode)
    for (std::size_t y = 0; y < height; ++y) squash_row(gray.data() + y * width, width);

  // Every buffer below is written before it is read; their blocks are kept
  // for the next frame's.

  const std::size_t pw = width + 2;
  Plane<std::uint8_t> dark_store = dark_map(gray, width, height, options.threshold_offset);
  std::uint8_t* const dark = dark_store.data();

  // A blob wider or taller than 65 % of the longer image side is later dropped as too large for a
  // tag.
  const std::size_t max_side = static_cast<std::size_t>(std::floor(0.65 * static_cast<double>(std::max(width, height))));
  struct Pixel {
    std::uint32_t x, y;
  };
  // Every pixel is pushed at most once, so the stack never outgrows the image.
  Plane<Pixel> stack(n);
  // A blob's boundary pixels, one spare slot ahead of the count; most blobs
  // fail the checks below before they are ever needed as points.
  std::vector<Pixel> edge_pixels(kMaxBoundaryPoints + 1);
  Blob blob;
  blob.boundary.reserve(kMaxBoundaryPoints);
  std::vector<std::int32_t> hull_top, hull_bottom;
  std::vector<Point2> hull_points;
  const std::size_t cells = pw * (height + 2);
  // Starts after the top frame row. Pixels already taken hold 2, so the search for 1 cannot find
  // the same blob again.
  for (std::size_t seed = pw; seed < cells; ++seed) {
    // Row-major scan for the next untaken dark pixel.
    const void* next = std::memchr(dark + seed, 1, cells - seed);
    if (!next) break;
    seed = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - dark);
    // Takes off the one-pixel frame to get image coordinates.
    const auto sx = static_cast<std::uint32_t>(seed % pw - 1),
               sy = static_cast<std::uint32_t>(seed / pw - 1);
    blob.count = 0;
    blob.min_x = blob.max_x = static_cast<int>(sx);
    blob.min_y = blob.max_y = static_cast<int>(sy);
    // A pixel is marked when pushed, not when popped; otherwise several neighbours could push it
    // and overrun the stack.
    dark[seed] = 2;
    std::size_t top = 0, edges = 0;
    stack[top++] = {sx, sy};
    // A boundary pixel's slot is written ahead and counted only when it is one.
    const auto up_cell = -static_cast<std::ptrdiff_t>(pw),
               down_cell = static_cast<std::ptrdiff_t>(pw);
    while (top > 0) {
      const Pixel at = stack[--top];
      const std::uint32_t ux = at.x, uy = at.y;
      const int x = static_cast<int>(ux), y = static_cast<int>(uy);
      std::uint8_t* const p = dark + (static_cast<std::size_t>(uy) + 1) * pw + ux + 1;
      ++blob.count;
      blob.min_x = std::min(blob.min_x, x), blob.max_x = std::max(blob.max_x, x);
      blob.min_y = std::min(blob.min_y, y), blob.max_y = std::max(blob.max_y, y);
      // Read once, before any marking. A taken neighbour holds 2 and still counts as dark, so only
      // true light cells make this pixel a boundary point.
      const std::uint8_t left = p[-1], right = p[1], up = p[up_cell], down = p[down_cell];
      const bool edge = (left == 0) | (right == 0) | (up == 0) | (down == 0);
      edge_pixels[edges] = at;
      // Adds 1 without a branch. At the limit the count stays put, and later pixels just overwrite
      // the spare slot.
      edges += static_cast<std::size_t>(edge & (edges < kMaxBoundaryPoints));
      // Neighbours in the order left, right, up, down; marked as they are pushed.
      if (left == 1) p[-1] = 2, stack[top++] = {ux - 1, uy};
      if (right == 1) p[1] = 2, stack[top++] = {ux + 1, uy};
      if (up == 1) p[up_cell] = 2, stack[top++] = {ux, uy - 1};
      if (down == 1) p[down_cell] = 2, stack[top++] = {ux, uy + 1};
    }

    const auto bw = static_cast<std::size_t>(blob.max_x - blob.min_x + 1);
    const auto bh = static_cast<std::size_t>(blob.max_y - blob.min_y + 1);
    // The cheap tests come first, so most blobs are dropped before any hull or sampling work.
    if (bw > max_side || bh > max_side || bw < options.min_side_px || bh < options.min_side_px) continue;
    const double aspect = static_cast<double>(bw) / static_cast<double>(bh);
    if (aspect < 0.2 || aspect > 5.0) continue;
    const double fill = static_cast<double>(blob.count) / static_cast<double>(bw * bh);
    // Share of dark pixels in the bounding box. Thin lines fall below 0.1, and nearly solid shapes
    // with no light cells inside pass 0.94: 1520 of 40 * 40 pixels is 0.95 and is dropped.
    if (fill < 0.1 || fill > 0.94) continue;
    if (edges < 14) continue;
    // Copied to points only now, since the hull and the edge fit work with doubles.
    blob.boundary.clear();
    for (std::size_t i = 0; i < edges; ++i)
      blob.boundary.push_back(
          {static_cast<double>(edge_pixels[i].x), static_cast<double>(edge_pixels[i].y)});

    auto tag = decode_blob(
        blob, blob_hull(blob.boundary, blob.min_x, blob.max_x, hull_top, hull_bottom, hull_points),
        gray, width, height, options);
    if (!tag) continue;
    // Two finds with one id count as the same tag if their centres are within 1.15 tag sides. An
    // area of 1600 gives 46 pixels, and the floor of 12 gives small tags at least 13.8.
    const double reach = 1.15 * std::max(std::sqrt(tag->area_px), 12.0);
    auto same = std::find_if(tags.begin(), tags.end(), [&](const DetectedTag& old) {
      return old.id == tag->id && std::sqrt(dist2(old.center, tag->center)) <= reach;
    });
    // Of two finds of one tag, the one with fewer wrong bits stays, then the one with higher
    // contrast. The same id farther away is kept as a separate entry.
    if (same == tags.end()) {
      tags.push_back(std::move(*tag));
    } else if (tag->hamming < same->hamming || (tag->hamming == same->hamming && tag->contrast > same->contrast)) {
      *same = std::move(*tag);
    }
  }

  // Orders by id, with the strongest contrast first among equal ids, so the output does not follow
  // scan order except on full ties.
  std::stable_sort(tags.begin(), tags.end(), [](const DetectedTag& a, const DetectedTag& b) {
    return a.id != b.id ? a.id < b.id : a.contrast > b.contrast;
  });
  return tags;
}

}  // namespace sorvik_cv
