/*
 * Scores the fingers of a hand against a grey image, names the hand's pose and ranks several hands
 * on a desk sheet. score_hand_touch first runs measure_fingers, which derives a hand scale and
 * axis, measures geometry and fingertip optics, and sorts the scores. classify_pose then uses
 * those results to choose the active finger and the pose word. rank_bimanual_desk_hands takes
 * finished records, demotes hands by their place on the sheet or by a typing posture, and sorts
 * them. Positions are frame fractions until the optics turn them into pixels and the ranking into
 * sheet coordinates.
 */
#include "sorvik_cv/hand_touch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {
namespace {

using sorvik::round_half_away;

struct V2 {
  double x = 0;
  double y = 0;
};
V2 operator-(V2 a, V2 b) {
  return {a.x - b.x, a.y - b.y};
}
V2 operator/(V2 a, double k) {
  return {a.x / k, a.y / k};
}
double dot(V2 a, V2 b) {
  return a.x * b.x + a.y * b.y;
}
double len(V2 a) {
  return std::hypot(a.x, a.y);
}
double dist(V2 a, V2 b) {
  return len(a - b);
}
V2 v2(const Point2Norm& p) {
  return {p.x, p.y};
}

// Joint acceptance thresholds.
constexpr double kWristMin = 0.15;
constexpr double kMiddleKnuckleMin = 0.15;
constexpr double kTipMin = 0.18;
constexpr double kKnuckleMin = 0.14;
constexpr double kPipMin = 0.16;
constexpr double kDipMin = 0.18;

// A joint counts when present and confident enough; NaN confidence never counts.
// Positions are fractions of the frame; one far outside any frame (or not a
// number) would overflow the spreads and ratios, so it does not count.
constexpr double kMaxJointCoordinate = 1e6;

std::optional<V2> counted(const std::optional<Joint2D>& joint, double threshold) {
  // The negated comparison is what turns NaN away: a plain less-than test would be false for NaN
  // and let the joint through.
  if (!joint || !(joint->confidence >= threshold)) return std::nullopt;
  if (!(std::abs(joint->x) <= kMaxJointCoordinate) || !(std::abs(joint->y) <= kMaxJointCoordinate))
    return std::nullopt;
  return V2{joint->x, joint->y};
}

// The yardstick for one hand's fingers. The defaults stand when too few joints count; axis (0, -1)
// points towards the first image row.
struct HandFrame {
  double scale = 0.22;
  V2 axis{0, -1};
  V2 palm{0.5, 0.75};
};

struct FingerEntry {
  std::string_view name;
  const RawFingerChain RawHandPose::*chain;
  // Added to the score as it stands, so equal measurements rank index, middle, ring, little, with
  // 0.18 between the first and the last.
  double prior;
};
constexpr std::array<FingerEntry, 4> kFingers{{
    {"index", &RawHandPose::index, 0.04},
    {"middle", &RawHandPose::middle, 0.0},
    {"ring", &RawHandPose::ring, -0.08},
    {"little", &RawHandPose::little, -0.14},
}};

// Working record of one measured finger.
struct RawCand {
  // Views a string literal from kFingers, so it never dangles.
  std::string_view name;
  V2 tip;
  std::optional<double> tip_z;
  double tip_confidence = 0;
  double prior = 0;
  double straightness = 0;
  double pip_cos = 0;
  double dip_cos = 0;
  double axis_alignment = 0;
  double reach_ratio = 0;
  double chain_len = 0;
  double tip_beyond_pip = 0;
  double tip_beyond_dip = 0;
  double wrist_ratio = 0;
  double pip_proj = 0;
  double tip_proj = 0;
  double width_px = 0;
  double sharpness = 0;
  bool shadow_gap = false;
  bool extended = false;
  double score = 0;
  std::optional<V2> dip;  // the joint below the tip when it counts
};

// Takes the scale from the best evidence at hand: wrist to middle knuckle, else the
// index-to-little knuckle width over 0.72, else the longest knuckle-to-PIP segment over 0.45, else
// 0.22. A knuckle width of 0.18 gives 0.25, and a segment of 0.09 gives 0.2. Only the first source
// also sets the axis. The clamp keeps later divisions by the scale bounded.
HandFrame hand_frame(const RawHandPose& hand) {
  HandFrame f;
  auto wrist = counted(hand.wrist, kWristMin);
  auto middle_mcp = counted(hand.middle.mcp, kMiddleKnuckleMin);
  double d = (wrist && middle_mcp) ? dist(*middle_mcp, *wrist) : 0;
  if (wrist && middle_mcp && d > 0.04) {
    // Divides by the raw distance, not the clamped scale, so the axis has unit length and dot
    // products with it are true projections.
    f.axis = (*middle_mcp - *wrist) / d;
    f.scale = std::clamp(d, 0.1, 0.55);
  } else {
    auto index_mcp = counted(hand.index.mcp, kKnuckleMin);
    auto little_mcp = counted(hand.little.mcp, kKnuckleMin);
    double w = (index_mcp && little_mcp) ? dist(*index_mcp, *little_mcp) : 0;
    if (index_mcp && little_mcp && w > 0.04) {
      f.scale = std::clamp(w / 0.72, 0.1, 0.55);
    } else {
      double g = 0;
      for (const RawFingerChain* chain : {&hand.index, &hand.middle, &hand.ring}) {
        auto m = counted(chain->mcp, kKnuckleMin);
        auto q = counted(chain->pip, kPipMin);
        // Taking the longest segment keeps one bent or foreshortened finger from shrinking the
        // estimate.
        if (m && q) g = std::max(g, dist(*q, *m));
      }
      f.scale = g <= 0.025 ? 0.22 : std::clamp(g / 0.45, 0.1, 0.55);
    }
  }
  // This happens even when the wrist does not count. The origin cancels out wherever projections
  // of the same hand are compared.
  if (middle_mcp) f.palm = *middle_mcp;
  return f;
}

void measure_geometry(RawCand& c, const RawFingerChain& chain, const std::optional<V2>& wrist,
                      const HandFrame& frame) {
  // Works in three tiers: the whole chain when the knuckle, PIP and DIP count, a partial estimate
  // when only the knuckle is missing, and neutral constants when the PIP or DIP is missing. Each
  // tier fills the same fields, so the extension test at the end need not know which one ran.
  const double s = frame.scale;
  const V2 a = frame.axis;
  const V2 t = c.tip;
  auto m = counted(chain.mcp, kKnuckleMin);
  auto q = counted(chain.pip, kPipMin);
  auto d = counted(chain.dip, kDipMin);
  c.dip = d;
  if (d && q) {
    V2 e = a;
    if (m) {
      double l1 = dist(*q, *m), l2 = dist(*d, *q), l3 = dist(t, *d), lc = dist(t, *m);
      // Segments of 0.005 or less have no dependable direction and would divide by nearly zero, so
      // a neutral 0.85 replaces the cosine. The clamps absorb rounding that would push a cosine
      // past 1.
      c.axis_alignment = lc > 0.005 ? std::clamp(dot(t - *m, a) / lc, -1.0, 1.0) : 0.85;
      c.pip_cos = (l1 > 0.005 && l2 > 0.005)
                      ? std::clamp(dot(*q - *m, *d - *q) / (l1 * l2), -1.0, 1.0)
                      : 0.85;
      c.dip_cos = (l2 > 0.005 && l3 > 0.005)
                      ? std::clamp(dot(*d - *q, t - *d) / (l2 * l3), -1.0, 1.0)
                      : 0.85;
      if (l1 > 0.005) e = (*q - *m) / l1;
      // Chord over the summed segments: 0.08, 0.05 and 0.04 with a knuckle-to-tip distance of
      // 0.153 give 0.9. A straight finger gives 1.
      c.straightness = std::min(lc / std::max(l1 + l2 + l3, 0.001), 1.0);
      c.chain_len = lc;
      c.reach_ratio = lc / s;
    } else {
      double l2 = dist(*d, *q), l3 = dist(t, *d);
      if (l2 <= 0.005) {
        c.straightness = 0.86;
        c.dip_cos = 0.85;
      } else if (l3 <= 0.005) {
        c.straightness = 0.86;
        c.dip_cos = 0.85;
        e = (*d - *q) / l2;
      } else {
        c.dip_cos = std::clamp(dot(*d - *q, t - *d) / (l2 * l3), -1.0, 1.0);
        // Maps the bend cosine from -1..1 onto 0..1 with a floor of 0.6, so 0.8 gives 0.9 and
        // anything below 0.2 gives 0.6.
        c.straightness = std::max((c.dip_cos + 1) / 2, 0.6);
        e = (*d - *q) / l2;
      }
      // The PIP bend cannot be measured without the knuckle, so the DIP bend serves for both.
      c.pip_cos = c.dip_cos;
      c.axis_alignment = 0.85;
      // Treats PIP to tip as 0.55 of the full reach: at scale 0.2 a distance of 0.11 gives 1.
      // chain_len is then derived back from the ratio, which keeps it equal to scale times
      // reach_ratio, as in the full tier.
      c.reach_ratio = std::clamp(dist(t, *q) / (0.55 * s), 0.0, 1.5);
      c.chain_len = s * c.reach_ratio;
    }
    // Here e is the direction of a finger bone, or the hand axis if that bone is too short. A tip
    // that folds back past the joint gives a negative value.
    c.tip_beyond_pip = dot(t - *q, e);
    c.tip_beyond_dip = dot(t - *d, e);
    bool wrist_ok = true;
    if (wrist) {
      double tw = dist(t, *wrist), qw = dist(*q, *wrist);
      c.wrist_ratio = tw / std::max(qw, 0.0001);
      // The tip must be over 4 percent farther from the wrist than the PIP, which a curled finger
      // fails. With no wrist the test passes.
      wrist_ok = tw > 1.04 * qw;
    } else {
      c.wrist_ratio = 1.1;
    }
    c.extended = wrist_ok;
  } else {
    // These constants pass every gate below except tip confidence, so a finger known only by its
    // tip counts as extended once that confidence reaches 0.22.
    c.tip_beyond_dip = 0.12 * s;
    c.tip_beyond_pip = 0.3 * s;
    c.reach_ratio = 0.72;
    c.chain_len = 0.72 * s;
    c.straightness = 0.86;
    c.pip_cos = c.dip_cos = c.axis_alignment = 0.85;
    c.wrist_ratio = 1.1;
    c.extended = true;
  }
  // c.extended holds the wrist test so far.
  const double min_reach = c.name == "little" ? 0.44 : 0.5;
  // The confidence gate of 0.22 lies above the 0.18 a tip needs to count, so a tip at 0.2 is
  // measured and scored but not extended by this test.
  c.extended = c.extended && c.dip_cos >= 0.35 && c.pip_cos >= 0.55 && c.tip_confidence >= 0.22 &&
               c.straightness >= 0.85 && c.reach_ratio >= min_reach &&
               c.tip_beyond_pip >= 0.16 * s && c.tip_beyond_dip >= 0.04 * s;
  c.tip_proj = dot(t - frame.palm, a);
  // Without a PIP the tip stands in, so try_promote still has a value to compare.
  c.pip_proj = q ? dot(*q - frame.palm, a) : c.tip_proj;
}

// Grey lookups with the index clamped to the image first; NaN reads the first row/column.
class GreyImage {
 public:
  // Borrows the bytes, so the caller's buffer must outlive this object.
  GreyImage(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h)
      : bytes_(bytes), w_(w), h_(h) {}
  // Must hold before any lookup, since at() checks no bounds. The sides are widened before
  // multiplying so that the product is not computed in 32 bits, and 17 pixels leave room inside
  // the margin at_inner excludes.
  bool usable() const {
    return w_ >= 17 && h_ >= 17 &&
           bytes_.size() >= static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_);
  }
  double width() const { return w_; }
  double height() const { return h_; }
  int at(std::size_t x, std::size_t y) const { return bytes_[y * w_ + x]; }
  int at_clamped(double x, double y) const { return at(clamp_index(x, w_), clamp_index(y, h_)); }
  // Whole-pixel sample inside the 2-pixel margin, or nothing.
  std::optional<int> at_inner(double x, double y) const {
    // Written as a negation so that NaN also yields nothing and never reaches the integer casts.
    if (!(x >= 2 && x < width() - 2 && y >= 2 && y < height() - 2)) return std::nullopt;
    return at(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
  }

 private:
  static std::size_t clamp_index(double v, std::uint32_t n) {
    // The range tests come before the cast because converting NaN, a negative or an oversized
    // double to an integer is undefined.
    if (!(v >= 0)) return 0;
    if (v >= n - 1.0) return n - 1;
    return static_cast<std::size_t>(v);
  }
  std::span<const std::uint8_t> bytes_;
  std::uint32_t w_;
  std::uint32_t h_;
};

double clamp_round(double v, double lo, double hi) {
  return std::clamp(round_half_away(v), lo, hi);
}

// Paper level: the 90th-percentile grey of every second pixel in a box around the tip.
int paper_level(const GreyImage& img, double tx, double ty, double radius) {
  double cx = std::trunc(tx), cy = std::trunc(ty);
  double x0 = std::max(cx - radius, 0.0), x1 = std::min(cx + radius, img.width() - 1);
  double y0 = std::max(cy - radius, 0.0), y1 = std::min(cy + radius, img.height() - 1);
  // A tip well outside the image leaves an empty box; a fixed bright level stands in for the
  // missing samples.
  if (!(x0 <= x1 && y0 <= y1)) return 235;
  std::array<std::uint32_t, 256> histogram{};
  std::uint32_t count = 0;
  const auto xa = static_cast<std::size_t>(x0), xb = static_cast<std::size_t>(x1);
  const auto ya = static_cast<std::size_t>(y0), yb = static_cast<std::size_t>(y1);
  for (std::size_t y = ya; y <= yb; y += 2) {
    for (std::size_t x = xa; x <= xb; x += 2) {
      ++histogram[static_cast<std::size_t>(img.at(x, y))];
      ++count;
    }
  }
  // Walks the histogram up from black until 90 percent of the samples are covered: of 100 samples,
  // the grey of the 90th darkest is taken. Bright paper therefore sets the level even when the
  // finger fills much of the box.
  const auto k = static_cast<std::uint32_t>(0.9 * count);
  std::uint32_t running = 0;
  int level = 255;
  for (int bin = 0; bin < 256; ++bin) {
    running += histogram[static_cast<std::size_t>(bin)];
    if (running >= k) {
      level = bin;
      break;
    }
  }
  // The floor keeps a dark surround from dragging the thresholds down: a box that is grey 100
  // throughout still returns 145.
  return std::max(level, 145);
}

struct WalkResult {
  int count = 0;
  int largest_step = 0;
};

// Walks one pixel at a time to one side of the finger, sigma (-1 or +1) choosing the side, until
// the grey reaches the threshold, the inner image area ends or limit is used up. The step count is
// that side's share of the width; largest_step keeps the biggest jump between neighbouring samples
// as edge evidence.
WalkResult edge_walk(const GreyImage& img, double sx, double sy, V2 across, double sigma, int limit,
                     int threshold) {
  WalkResult r;
  int previous = img.at_clamped(std::trunc(sx), std::trunc(sy));
  for (int i = 1;; ++i) {
    if (i > limit) {
      r.count = limit;
      return r;
    }
    auto g = img.at_inner(round_half_away(sx + sigma * across.x * i),
                          round_half_away(sy + sigma * across.y * i));
    if (!g) {
      r.count = i;
      return r;
    }
    r.largest_step = std::max(r.largest_step, std::abs(*g - previous));
    previous = *g;
    // The first two steps cannot end the walk, so a bright spot right at the start is not taken
    // for the edge.
    if (i >= 3 && *g >= threshold) {
      r.count = i;
      return r;
    }
  }
}

// Width, edge sharpness and shadow-gap evidence of one fingertip.
void analyze_fingertip_optics(RawCand& c, const GreyImage& img, V2 axis) {
  const double m = std::min(img.width(), img.height());
  // For a shorter side of 200 pixels the radius is 16, the walk 28 and the probe 12. From 350
  // pixels upward all three sit at their caps.
  const double radius = clamp_round(0.08 * m, 12, 28);
  const int walk_limit = static_cast<int>(clamp_round(0.14 * m, 12, 36));
  const int probe_len = static_cast<int>(clamp_round(0.06 * m, 8, 20));
  const double w = img.width(), h = img.height();

  V2 u = axis;
  double distal = 0.08 * m;
  if (c.dip) {
    // The joints are scaled to pixels before taking the direction, because width and height may
    // differ. At 2 pixels or less the direction is too coarse, and the hand axis stays in use.
    V2 v{(c.tip.x - c.dip->x) * w, (c.tip.y - c.dip->y) * h};
    double lv = len(v);
    if (lv > 2) {
      u = v / lv;
      distal = lv;
    }
  }
  const double tx = c.tip.x * w, ty = c.tip.y * h;
  const int level = paper_level(img, tx, ty, radius);
  const int edge_threshold = level - 22;

  // Moves back from the tip into the finger before measuring, so the width is not taken at the
  // rounded end. With a last segment of 50 pixels the step is 21; at 100 pixels in an image 640
  // wide, the horizontal factor is capped at 38.4 rather than 42.
  const double sx = tx - u.x * std::min(0.42 * distal, 0.06 * w);
  const double sy = ty - u.y * std::min(0.42 * distal, 0.06 * h);
  // The finger direction turned by a right angle. It keeps unit length, so each step of edge_walk
  // is one pixel long.
  const V2 across{-u.y, u.x};
  WalkResult left = edge_walk(img, sx, sy, across, -1, walk_limit, edge_threshold);
  WalkResult right = edge_walk(img, sx, sy, across, +1, walk_limit, edge_threshold);
  c.width_px = left.count + right.count;
  int sharp = std::max(left.largest_step, right.largest_step);

  int previous = img.at_clamped(std::trunc(tx), std::trunc(ty));
  bool seen_bright = false;
  for (int k = 1; k <= probe_len; ++k) {
    auto g = img.at_inner(round_half_away(tx + u.x * k), round_half_away(ty + u.y * k));
    if (!g) break;
    // Only the first six steps past the tip feed the sharpness, so contrast farther out on the
    // page does not count as a fingertip edge.
    if (k <= 6) sharp = std::max(sharp, std::abs(*g - previous));
    previous = *g;
    if (k >= 2) {
      bool bright = *g >= level - 16;
      // A gap is a mid-grey sample that follows a bright one: with a paper level of 200, bright
      // starts at 184 and the gap spans 115 to 170. seen_bright is updated after this test, so the
      // bright sample must come from an earlier step.
      if (!bright && seen_bright && *g >= 115 && *g <= level - 30) c.shadow_gap = true;
      seen_bright = seen_bright || bright;
    }
  }
  c.sharpness = sharp;
}

// A lone straight index (or middle) finger that clearly outreaches the rest.
bool try_promote(std::vector<RawCand>& cands, std::size_t idx, double s) {
  RawCand& c = cands[idx];
  // Accepts far less reach than measure_geometry, 0.2 against 0.5, as with a finger pointing
  // towards the camera. In exchange it asks for straighter joints, 0.92 against 0.85.
  if (!(c.tip_confidence >= 0.26 && c.straightness >= 0.92 && c.pip_cos >= 0.78 &&
        c.dip_cos >= 0.65 && c.axis_alignment >= 0.65 && c.reach_ratio >= 0.2 &&
        c.tip_beyond_pip >= 0.028 * s && c.tip_beyond_dip >= 0.01 * s && c.wrist_ratio >= 1.015))
    return false;
  int counted_others = 0;
  double max_pip = -INFINITY, max_tip = -INFINITY;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const RawCand& o = cands[i];
    if (i == idx || !(o.tip_confidence >= 0.24)) continue;
    // One other confident finger that is fairly straight, or has at least three quarters of this
    // reach, rules the promotion out.
    if ((o.pip_cos >= 0.35 && o.straightness >= 0.78 && o.wrist_ratio >= 0.98) ||
        o.reach_ratio >= 0.75 * c.reach_ratio)
      return false;
    ++counted_others;
    max_pip = std::max(max_pip, o.pip_proj);
    max_tip = std::max(max_tip, o.tip_proj);
  }
  // At least one other finger must have been compared, since the maxima are otherwise still minus
  // infinity and the lead tests would pass by default. At scale 0.2 the tip must lead the other
  // tips by 0.02 and their PIP joints by 0.005.
  if (counted_others > 0 && c.tip_proj >= max_tip + 0.1 * s && c.tip_proj >= max_pip + 0.025 * s) {
    c.extended = true;
    return true;
  }
  return false;
}

// Gives null for a finger whose tip did not count. The pointer refers into the vector and is valid
// only while that is unchanged.
const RawCand* find_cand(const std::vector<RawCand>& cands, std::string_view name) {
  for (const auto& c : cands)
    if (c.name == name) return &c;
  return nullptr;
}

const FingerTouchScore* find_score(const std::vector<FingerTouchScore>& fingers,
                                   std::string_view name) {
  for (const auto& f : fingers)
    if (f.name == name) return &f;
  return nullptr;
}

// Makes two passes: the first gathers extremes over the whole hand, the second scores each finger
// relative to them. A finger's score therefore depends on which other fingers were measured.
void score_fingers(std::vector<RawCand>& cands) {
  if (cands.empty()) return;
  double max_tip = -INFINITY, min_tip = INFINITY, max_sharp = 0;
  std::optional<double> ref_width;
  double z_min = INFINITY, z_max = -INFINITY;
  int z_count = 0;
  for (const auto& c : cands) {
    max_tip = std::max(max_tip, c.tip_proj);
    min_tip = std::min(min_tip, c.tip_proj);
    max_sharp = std::max(max_sharp, c.sharpness);
    // The narrowest well-measured finger becomes the width reference; doubtful ones are kept out
    // so they cannot set it too low.
    if (c.width_px >= 8 && c.tip_confidence >= 0.5 && c.straightness >= 0.9)
      ref_width = ref_width ? std::min(*ref_width, c.width_px) : c.width_px;
    if (c.tip_z) {
      z_min = std::min(z_min, *c.tip_z);
      z_max = std::max(z_max, *c.tip_z);
      ++z_count;
    }
  }
  // The floor avoids a division by zero and keeps tiny differences in tip position from earning
  // the full 0.26.
  const double spread = std::max(max_tip - min_tip, 0.05);
  const double sharp_scale = std::max(1.0, max_sharp);
  const double z_range = z_max - z_min;
  // Depth is used only when two or more tips carry it and it differs noticeably; otherwise z_range
  // may be infinite or too small to divide by.
  const bool use_depth = z_count >= 2 && z_range > 0.005;
  for (auto& c : cands) {
    double score =
        cands.size() >= 2 ? 0.26 * std::clamp((c.tip_proj - min_tip) / spread, 0.0, 1.0) : 0.26;
    score +=
        0.4 * c.straightness + 0.24 * std::max(c.pip_cos, 0.0) + 0.22 * c.tip_confidence + c.prior;
    // Fingers over 1.12 times the reference width lose score: 1.4 times costs 0.18, and the cap of
    // 0.27 is reached at 1.6 times.
    if (ref_width && c.width_px > 1.12 * *ref_width)
      score -= std::min((c.width_px / *ref_width - 1) * 0.45, 0.27);
    if (sharp_scale > 12) score += 0.1 * c.sharpness / sharp_scale;
    if (c.shadow_gap) score -= 0.08;
    if (use_depth && c.tip_z) score += 0.22 * std::clamp((*c.tip_z - z_min) / z_range, 0.0, 1.0);
    // The penalty of 0.45 exceeds the weight of any single term above, which pushes bent fingers
    // down the order without removing them.
    if (!(c.extended && c.pip_cos >= 0.65 && c.straightness >= 0.86 && c.dip_cos >= 0.45))
      score -= 0.45;
    c.score = score;
  }
}

// cands keeps finger order and unrounded values, while fingers is rounded and sorted by score.
// Match the two by name, never by position.
struct Measured {
  HandFrame frame;
  std::vector<RawCand> cands;
  std::vector<FingerTouchScore> fingers;
};

// Skips fingers whose tip does not count, so the result holds from none to four.
Measured measure_fingers(const RawHandPose& hand, const GreyImage& img) {
  Measured out;
  out.frame = hand_frame(hand);
  const auto wrist = counted(hand.wrist, kWristMin);
  const bool usable = img.usable();
  out.cands.reserve(4);
  for (const auto& entry : kFingers) {
    const RawFingerChain& chain = hand.*(entry.chain);
    auto tip = counted(chain.tip, kTipMin);
    if (!tip) continue;
    RawCand c;
    c.name = entry.name;
    c.tip = *tip;
    c.tip_z = chain.tip->z;
    c.tip_confidence = chain.tip->confidence;
    c.prior = entry.prior;
    measure_geometry(c, chain, wrist, out.frame);
    // Without a usable image the width and sharpness stay 0 and shadow_gap false, which makes the
    // optical terms of the score drop out.
    if (usable) analyze_fingertip_optics(c, img, out.frame.axis);
    out.cands.push_back(c);
  }

  bool any_extended =
      std::any_of(out.cands.begin(), out.cands.end(), [](const RawCand& c) { return c.extended; });
  // Promotion is a last resort for a hand with no extended finger, and the middle finger gets its
  // turn only if the index was not promoted.
  if (!any_extended && !out.cands.empty()) {
    bool promoted = false;
    for (std::size_t i = 0; i < out.cands.size(); ++i)
      if (out.cands[i].name == "index") promoted = try_promote(out.cands, i, out.frame.scale);
    if (!promoted)
      for (std::size_t i = 0; i < out.cands.size(); ++i)
        if (out.cands[i].name == "middle") try_promote(out.cands, i, out.frame.scale);
  }

  // Has to follow promotion, because the score depends on the extended flag.
  score_fingers(out.cands);
  out.fingers.reserve(out.cands.size());
  for (const auto& c : out.cands) {
    out.fingers.push_back(FingerTouchScore{
        .name = std::string(c.name),
        .tip = Point2Norm{c.tip.x, c.tip.y},
        .straightness = round_half_away(c.straightness, 3),
        .reach_ratio = round_half_away(c.reach_ratio, 3),
        .extended = c.extended,
        .width_px = round_half_away(c.width_px, 1),
        .sharpness = round_half_away(c.sharpness, 1),
        .shadow_gap = c.shadow_gap,
        .score = round_half_away(c.score, 3),
        .confidence = round_half_away(c.tip_confidence, 3),
    });
  }
  // Compares rounded scores, so 0.8124 and 0.8121 tie at 0.812; the stable sort then keeps the
  // order of kFingers.
  std::stable_sort(
      out.fingers.begin(), out.fingers.end(),
      [](const FingerTouchScore& l, const FingerTouchScore& r) { return l.score > r.score; });
  return out;
}

// ---- pose classification ----

struct PoseContext {
  // These references point into the Measured that classify_pose works on, so the context must not
  // be used once the fingers are moved out.
  const HandFrame& frame;
  const std::vector<RawCand>& cands;
  const std::vector<FingerTouchScore>& fingers;
  std::optional<V2> thumb;
  std::optional<V2> index_tip;
  std::optional<V2> middle_tip;
  bool middle_curled = false;
};

// The finger meets the thumb as in a pen grip.
bool pen_contact(const PoseContext& ctx, const FingerTouchScore& f) {
  // The tests run in order: first those that rule contact out for a finger clearly pointing or far
  // from the thumb, then those that accept it by closeness. Moving an accepting test up would turn
  // straight pointing fingers into pen grips.
  if (!ctx.thumb) return false;
  const V2 thumb = *ctx.thumb;
  const V2 tip = v2(f.tip);
  const double s = ctx.frame.scale;
  const double d_t = dist(tip, thumb);
  const double proj = dot(tip - thumb, ctx.frame.axis);
  const RawCand* cand = find_cand(ctx.cands, f.name);
  const double c = cand ? cand->pip_cos : 0;
  const bool dip_touch = cand && cand->dip && dist(*cand->dip, thumb) < 0.048;

  const FingerTouchScore* middle_score = find_score(ctx.fingers, "middle");
  if (f.name == "index" && !(middle_score && middle_score->extended)) {
    // A straight, long index clear of the thumb is pointing unless the middle tip lies within
    // 0.075 of it, as when both hold a pen.
    if (c >= 0.82 && f.straightness >= 0.95 && d_t >= 0.034 && f.reach_ratio >= 1.15) {
      if (!ctx.middle_tip || dist(*ctx.middle_tip, tip) >= 0.075) return false;
    }
    const RawCand* index_cand = find_cand(ctx.cands, "index");
    if (ctx.middle_curled && c >= 0.78 && f.straightness >= 0.93 && f.reach_ratio >= 0.2 &&
        d_t >= 0.034 && index_cand && index_cand->axis_alignment >= 0.65) {
      if (ctx.middle_tip && dist(*ctx.middle_tip, tip) >= 0.065 &&
          dist(*ctx.middle_tip, thumb) >= 0.068)
        return false;
    }
  }
  if (c >= 0.82 && f.straightness >= 0.93 && d_t >= 0.055 && proj >= 0.24 * s) return false;
  if (d_t >= 0.088 && d_t / s >= 0.34) return false;
  // At scale 0.25 a distance of 0.06 is too far for the first two tests, so it counts only if the
  // finger is bent to a straightness below 0.935.
  if (d_t < 0.052 || d_t / s < 0.22 || (d_t < 0.072 && f.straightness < 0.935)) return true;
  return dip_touch && f.straightness < 0.945;
}

// classify_pose reads lead_or_flat first: false means a curled hand. A false point_shaped then
// means an open palm. A pen held in the palm overrides both, and the defaults let pointing
// through.
struct ShapeFacts {
  bool lead_or_flat = true;
  bool point_shaped = true;
};

ShapeFacts shape_facts(const std::vector<RawCand>& cands,
                       const std::vector<FingerTouchScore>& fingers, double s, bool tight_cluster) {
  const RawCand* index = find_cand(cands, "index");
  const RawCand* middle = find_cand(cands, "middle");
  const RawCand* ring = find_cand(cands, "ring");
  const RawCand* little = find_cand(cands, "little");
  auto ext = [](const RawCand* c) { return c && c->extended; };

  bool spread3 = false;
  if (!tight_cluster && ext(index) && ext(middle) && ext(ring)) {
    // Dereferences without a check, which is sound because the enclosing condition has established
    // that all three fingers exist.
    auto firm = [](const RawCand* c) {
      return c->tip_confidence >= 0.55 && c->straightness >= 0.9;
    };
    spread3 = firm(index) && firm(middle) && firm(ring) &&
              middle->reach_ratio >= 0.78 * index->reach_ratio &&
              middle->reach_ratio <= 1.15 * index->reach_ratio &&
              ring->reach_ratio >= 0.68 * std::max(index->reach_ratio, middle->reach_ratio) &&
              std::abs(index->tip_proj - middle->tip_proj) <= 0.16 * std::max(s, 0.12);
  }
  const bool ring_or_little_confident = (ext(ring) && ring->tip_confidence >= 0.55) ||
                                        (ext(little) && little->tip_confidence >= 0.55);

  std::vector<double> projections;
  std::vector<double> lengths;
  for (const auto& c : cands) {
    if (!c.extended) continue;
    projections.push_back(c.tip_proj);
    if (c.tip_confidence >= 0.55) lengths.push_back(c.chain_len);
  }
  std::sort(projections.begin(), projections.end(), std::greater<>());
  std::sort(lengths.begin(), lengths.end(), std::greater<>());
  // With fewer than two extended fingers the scale stands in for the gap, which makes single_leads
  // true for a lone pointing finger.
  const double tip_gap = projections.size() >= 2 ? projections[0] - projections[1] : s;

  bool index_leads = false;
  if (ext(index) && ext(middle)) {
    // When three fingers are spread or the ring or little is surely extended, the index must stand
    // out more: at scale 0.2 by 0.028 instead of 0.008, and in length and reach as well.
    if (spread3 || ring_or_little_confident) {
      index_leads = index->chain_len >= 1.22 * middle->chain_len &&
                    index->tip_proj >= middle->tip_proj + 0.14 * s &&
                    index->reach_ratio >= 1.25 * middle->reach_ratio;
    } else {
      index_leads = index->tip_proj >= middle->tip_proj + 0.04 * s;
    }
  }
  bool single_leads = false;
  if (lengths.size() >= 3) {
    const double f = spread3 ? 0.3 : 0.24;
    single_leads = tip_gap >= f * std::max(s, 0.72 * lengths[0]) &&
                   (lengths[0] >= 1.18 * lengths[1] || lengths[0] >= 1.24 * lengths[2]);
  } else {
    single_leads = tip_gap >= 0.24 * s;
  }
  const bool lead = index_leads || single_leads;

  auto strong = [&](std::string_view name) {
    const FingerTouchScore* f = find_score(fingers, name);
    return f && f->extended && f->straightness >= 0.94 && f->reach_ratio >= 0.62;
  };
  int straight_extended = 0;
  double max_reach = -INFINITY;
  for (const auto& f : fingers) {
    if (!f.extended) continue;
    if (f.straightness >= 0.94) ++straight_extended;
    max_reach = std::max(max_reach, f.reach_ratio);
  }
  const bool open_palm = (strong("index") && strong("middle") && strong("ring")) ||
                         (strong("index") && strong("middle") && strong("little")) ||
                         straight_extended >= 4;
  // With no extended finger max_reach is still minus infinity, so this is true.
  const bool short_reach = !(max_reach >= 1.38);

  ShapeFacts out;
  if (tight_cluster) return out;
  auto qualifies = [](const RawCand* c) {
    return c && c->reach_ratio >= 0.54 && c->straightness >= 0.85 && c->tip_confidence >= 0.55;
  };
  const bool both_qualify = qualifies(index) && qualifies(middle);
  bool r = !spread3;
  if (both_qualify && qualifies(ring)) {
    const double m = std::max(index->chain_len, middle->chain_len);
    // A ring finger under 78 percent of the longer of index and middle counts as folded: with 0.3
    // for the longer one, the limit is 0.234.
    r = ring->chain_len < 0.78 * m && !spread3;
  }
  out.lead_or_flat = lead || r || (open_palm && short_reach);
  // The last term keeps point_shaped true whenever lead_or_flat is false, so the two facts are
  // never both false.
  out.point_shaped = lead || !(spread3 || open_palm) || !out.lead_or_flat;
  return out;
}

// Consumes measured: the finger list may be reordered and is moved into the result at the end.
ScoredHandTouch classify_pose(const RawHandPose& hand, Measured& measured) {
  const HandFrame& frame = measured.frame;
  const double s = frame.scale;
  const V2 a = frame.axis;
  std::vector<FingerTouchScore>& fingers = measured.fingers;
  const std::vector<RawCand>& cands = measured.cands;

  ScoredHandTouch out;
  out.chirality = hand.chirality;

  // Extended count and tight cluster.
  std::uint32_t extended_count = 0;
  std::vector<V2> tips;
  for (const auto& f : fingers) {
    if (!f.extended) continue;
    ++extended_count;
    tips.push_back(v2(f.tip));
  }
  bool tight_cluster = false;
  if (tips.size() >= 2) {
    double widest = 0;
    for (std::size_t i = 0; i < tips.size(); ++i)
      for (std::size_t j = i + 1; j < tips.size(); ++j)
        widest = std::max(widest, dist(tips[i], tips[j]));
    tight_cluster = widest < 0.065;
  }
  // Extended tips all within 0.065 of each other count as one finger. An extended index moves to
  // the front, which makes it the first candidate below; the rotation keeps the others in score
  // order.
  if (tight_cluster) {
    extended_count = 1;
    auto it = std::find_if(fingers.begin(), fingers.end(), [](const FingerTouchScore& f) {
      return f.extended && f.name == "index";
    });
    if (it != fingers.end()) std::rotate(fingers.begin(), it, it + 1);
  }

  const ShapeFacts shape = shape_facts(cands, fingers, s, tight_cluster);

  PoseContext ctx{frame,
                  cands,
                  fingers,
                  counted(hand.thumb_tip, kTipMin),
                  counted(hand.index.tip, kTipMin),
                  counted(hand.middle.tip, kTipMin)};
  std::optional<double> pinch;
  if (ctx.thumb && ctx.index_tip) pinch = round_half_away(dist(*ctx.thumb, *ctx.index_tip), 3);
  // pen_contact reads this flag, so it must be set before the contact tests below.
  if (const RawCand* mid = find_cand(cands, "middle"); mid && !mid->extended)
    ctx.middle_curled = mid->pip_cos < 0.35 || mid->wrist_ratio < 0.96 || mid->straightness < 0.75;

  // Active finger.
  std::vector<std::size_t> pointers;
  // Collects positions in score order, so pointers[0] is the better finger. fingers must not be
  // reordered from here on.
  for (std::size_t i = 0; i < fingers.size(); ++i)
    if (fingers[i].extended && (fingers[i].name == "index" || fingers[i].name == "middle"))
      pointers.push_back(i);
  std::optional<std::size_t> active;
  std::size_t active_pointer_pos = 0;
  bool pen_touch = false;
  bool no_reaching = false;
  std::vector<bool> contact;
  if (!pointers.empty()) {
    // contact runs parallel to pointers, not to fingers.
    for (std::size_t i : pointers) contact.push_back(pen_contact(ctx, fingers[i]));
    if (std::none_of(contact.begin(), contact.end(), [](bool b) { return b; })) {
      active = pointers[0];
    } else {
      for (std::size_t p = 0; p < pointers.size(); ++p) {
        const FingerTouchScore& f = fingers[pointers[p]];
        if (contact[p]) {
          pen_touch = true;
          continue;
        }
        const RawCand* cand = find_cand(cands, f.name);
        // The thumb is known to exist here, since pen_contact returns false without one and this
        // branch needs a contact. A free finger must also lead the thumb by 0.24 of the scale to
        // be active.
        if (f.straightness >= 0.91 && cand && cand->pip_cos >= 0.78 &&
            dot(v2(f.tip) - *ctx.thumb, a) >= 0.24 * s) {
          active = pointers[p];
          active_pointer_pos = p;
          break;
        }
      }
    }
  } else {
    auto reaching = [](const FingerTouchScore& f) {
      return f.extended && f.reach_ratio >= 0.62 && f.confidence >= 0.62;
    };
    // Set only when neither index nor middle is extended. It later separates a resting fist from a
    // pen grip in which a finger does reach out.
    no_reaching = std::none_of(fingers.begin(), fingers.end(), reaching);
    const bool thumb_pinches =
        ctx.thumb && ((ctx.index_tip && dist(*ctx.index_tip, *ctx.thumb) < 0.068) ||
                      (ctx.middle_tip && dist(*ctx.middle_tip, *ctx.thumb) < 0.068));
    if (!thumb_pinches) {
      for (std::size_t i = 0; i < fingers.size(); ++i) {
        if (reaching(fingers[i]) && !pen_contact(ctx, fingers[i])) {
          active = i;
          break;
        }
      }
    }
  }

  // Pen held in the palm while pointing.
  bool pen_in_palm = false;
  if (active && ctx.thumb) {
    const FingerTouchScore& f = fingers[*active];
    // A pointer after the active one meeting the thumb: the pen lies along it.
    const bool later_contact =
        !contact.empty() &&
        std::any_of(contact.begin() + static_cast<std::ptrdiff_t>(active_pointer_pos) + 1,
                    contact.end(), [](bool b) { return b; });
    // True when a better-scored pointer than the active one touches the thumb, because the search
    // stops at the active finger.
    if (pen_touch) {
      pen_in_palm = true;
    } else if (later_contact) {
      pen_in_palm = extended_count < 3;
    } else if (extended_count > 2 || dot(v2(f.tip) - *ctx.thumb, a) < 0.24 * s) {
      pen_in_palm = false;
    } else if (f.name == "index") {
      pen_in_palm = std::any_of(fingers.begin(), fingers.end(), [&](const FingerTouchScore& m) {
        return m.name == "middle" && !m.extended && dist(v2(m.tip), *ctx.thumb) < 0.055;
      });
    } else {
      // Remaining case, an active finger other than the index: a close thumb and index suggest
      // they hold the pen.
      pen_in_palm = pinch && *pinch < 0.075;
    }
  }

  std::string_view pose_word;
  // The order decides. Pointers that were all held back by thumb contact leave no_reaching false
  // and so end as a pen grip. The shape tests apply only when no pen lies in the palm.
  if (!active && no_reaching) {
    pose_word = pose::kFistOrResting;
  } else if (!active) {
    pose_word = pose::kWritingPenGrip;
  } else if (!(shape.lead_or_flat || pen_in_palm)) {
    pose_word = pose::kCCurlHoverOrReading;
  } else if (!(shape.point_shaped || pen_in_palm)) {
    pose_word = pose::kOpenPalmResting;
  } else if (pen_in_palm) {
    pose_word = pose::kPointingWithPenInPalm;
  } else {
    pose_word = pose::kPointing;
  }

  auto norm = [](const std::optional<V2>& p) -> std::optional<Point2Norm> {
    if (!p) return std::nullopt;
    return Point2Norm{p->x, p->y};
  };
  out.index_tip = norm(ctx.index_tip);
  out.thumb_tip = norm(ctx.thumb);
  out.wrist = norm(counted(hand.wrist, kWristMin));
  out.pose_state = std::string(pose_word);
  out.extended_count = extended_count;
  out.pinch_dist = pinch;
  out.is_pointing = pose_word == pose::kPointing || pose_word == pose::kPointingWithPenInPalm;
  double confidence = hand.confidence;
  if (out.is_pointing) {
    // Both pointing words are chosen only with an active finger, so the dereference holds. The
    // name and tip are copied before fingers is moved out below.
    const FingerTouchScore& f = fingers[*active];
    out.active_finger = f.name;
    out.active_tip = f.tip;
    confidence = f.confidence;
  } else if (hand.index.tip) {
    confidence = hand.index.tip->confidence;
  }
  out.confidence = round_half_away(confidence, 3);
  out.fingers = std::move(fingers);
  return out;
}

// ---- desk ranking ----

struct Box {
  double x0, x1, y0, y1;
  // Edges count as inside, and a NaN coordinate lies in no box.
  bool contains(V2 p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
};
// Each box lies within the one before it, so the demands on position tighten from keeping a
// pointing hand to recognising typing.
constexpr Box kPointingBox{7, 144, 17, 195};
constexpr Box kAnchorBox{8, 140, 18, 194};
constexpr Box kActiveTipBox{10, 138, 24, 192};
constexpr Box kFingerBox{14, 134, 24, 190};
constexpr Box kTypingBox{16, 132, 26, 190};
constexpr double kUsableFingerConfidence = 0.3;

bool is_resting_pose(std::string_view word) {
  return word == pose::kOpenPalmResting || word == pose::kMultiFingerConflict ||
         word == pose::kCCurlHoverOrReading;
}

// Clears the pointing fields together, so a demoted hand names no active finger. The confidence
// stays and still orders hands of equal rank.
void demote(ScoredHandTouch& hand, std::string_view word) {
  hand.is_pointing = false;
  hand.active_tip.reset();
  hand.active_finger.reset();
  hand.pose_state = std::string(word);
}

}  // namespace

ScoredHandTouch score_hand_touch(const RawHandPose& hand, std::span<const std::uint8_t> grey,
                                 std::uint32_t width, std::uint32_t height) {
  // A grey span too short for the given size is no error: the optics are skipped and geometry
  // alone decides.
  const GreyImage img(grey, width, height);
  Measured measured = measure_fingers(hand, img);
  return classify_pose(hand, measured);
}

void rank_bimanual_desk_hands(std::vector<ScoredHandTouch>& hands,
                              const DeskSheetMapping& mapping) {
  auto to_mm = [&](const Point2Norm& p) {
    // With an origin of -20 and a span of 200, a fraction of 0.5 lands at 80.
    return V2{mapping.origin_x + p.x * mapping.span_x, mapping.origin_y + p.y * mapping.span_y};
  };
  auto in_box = [&](const std::optional<Point2Norm>& p, const Box& box) {
    return p && box.contains(to_mm(*p));
  };

  for (auto& hand : hands) {
    if (hand.is_pointing) {
      if (hand.active_tip && !in_box(hand.active_tip, kPointingBox))
        demote(hand, pose::kMarginHolding);
      continue;
    }
    // A hand that is not pointing stays on the sheet if any one of the index tip, thumb tip or a
    // usable finger lies in the anchor box.
    bool anchored =
        in_box(hand.index_tip, kAnchorBox) || in_box(hand.thumb_tip, kAnchorBox) ||
        std::any_of(hand.fingers.begin(), hand.fingers.end(), [&](const FingerTouchScore& f) {
          return f.confidence >= kUsableFingerConfidence && kAnchorBox.contains(to_mm(f.tip));
        });
    if (!anchored) hand.pose_state = std::string(pose::kMarginHolding);
  }
  // The margin check above applies to a single hand too; the rest compares hands.
  if (hands.size() < 2) return;

  struct Summary {
    bool resting = false;
    std::optional<V2> point;
  };
  std::vector<Summary> summaries(hands.size());
  for (std::size_t i = 0; i < hands.size(); ++i) {
    const ScoredHandTouch& hand = hands[i];
    // Margin hands keep an empty summary, so they neither count as typists nor affect another
    // hand.
    if (hand.pose_state == pose::kMarginHolding) continue;
    Summary& sum = summaries[i];
    sum.resting = is_resting_pose(hand.pose_state);
    V2 total{0, 0};
    int n = 0;
    // The active tip is added here and normally again among the fingers, so the mean leans towards
    // it: with three fingers inside, it has two of four shares.
    if (in_box(hand.active_tip, kActiveTipBox)) {
      V2 p = to_mm(*hand.active_tip);
      total = {total.x + p.x, total.y + p.y};
      ++n;
    }
    for (const auto& f : hand.fingers) {
      V2 p = to_mm(f.tip);
      if (f.confidence >= kUsableFingerConfidence && kFingerBox.contains(p)) {
        total = {total.x + p.x, total.y + p.y};
        ++n;
      }
    }
    if (n > 0) {
      sum.point = total / n;
    } else if (in_box(hand.index_tip, kFingerBox)) {
      sum.point = to_mm(*hand.index_tip);
    }
  }

  auto typing_point = [&](std::size_t i) {
    return summaries[i].point && kTypingBox.contains(*summaries[i].point);
  };
  int typists = 0;
  for (std::size_t i = 0; i < hands.size(); ++i)
    if (hands[i].extended_count >= 2 && typing_point(i)) ++typists;
  std::vector<bool> marked(hands.size(), false);
  for (std::size_t j = 0; j < hands.size(); ++j) {
    if (!hands[j].is_pointing || !summaries[j].point) continue;
    // Two or more hands with at least two extended fingers in the typing area mean typing, so each
    // pointing hand that has a point is marked.
    if (typists >= 2) {
      marked[j] = true;
      continue;
    }
    const V2 pj = *summaries[j].point;
    for (std::size_t k = 0; k < hands.size() && !marked[j]; ++k) {
      if (k == j || !summaries[k].resting || !typing_point(k)) continue;
      const V2 pk = *summaries[k].point;
      // The resting hand must lie beside the pointing one: (60, 100) and (110, 120) differ by 20
      // in height and 50 sideways, so the pointing hand is marked.
      if (std::abs(pj.y - pk.y) <= 72 && std::abs(pj.x - pk.x) >= 32) marked[j] = true;
    }
  }
  for (std::size_t j = 0; j < hands.size(); ++j)
    if (marked[j]) demote(hands[j], pose::kBimanualTypingOrResting);

  auto rank = [&](const ScoredHandTouch& h) {
    // Pointing hands outside the box were demoted above, so rank 2 is left for those without an
    // active tip.
    if (h.is_pointing) return in_box(h.active_tip, kPointingBox) ? 3 : 2;
    return h.pose_state == pose::kMarginHolding ? 0 : 1;
  };
  std::stable_sort(hands.begin(), hands.end(),
                   [&](const ScoredHandTouch& l, const ScoredHandTouch& r) {
                     int rl = rank(l), rr = rank(r);
                     if (rl != rr) return rl > rr;
                     // strong_order also places NaN, which keeps the comparison consistent as the
                     // sort requires. Higher confidence comes first, and full ties keep their
                     // input order.
                     return std::strong_order(l.confidence, r.confidence) > 0;
                   });
}

}  // namespace sorvik_cv
