// The page-pose tracker and its reconstructions of the page from the anchors
// that a hand leaves visible.

#include "sorvik_cv/pose_tracker.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {

namespace {

// Frame interval bounds: a stalled or bursty stream must not freeze or fling the settle window.
constexpr double kMinDtMs = 10;
constexpr double kMaxDtMs = 250;

// Jump check: how far the sheet may move between readings, and where a new
// reading counts as drifting toward the frame edge.
constexpr double kJumpPx = 145;
// A reading that shows the tracked page tag again may jump this far at once; any other reading
// must stay within kJumpPx.
constexpr double kSamePageJumpPx = 260;
// Edge offsets are fractions of half the frame width, 0 at the centre and 1 at the side. In a 1280
// px frame 0.42 is about 269 px off centre.
constexpr double kEdgeOffset = 0.42;
constexpr double kEdgeGain = 0.12;
constexpr std::uint32_t kEdgeRejectCoastFrames = 18;

// Stillness: shifts of the visible anchors against their baselines.
constexpr double kStillMedianPx = 2.2;
constexpr double kStillMaxPx = 3.5;
constexpr double kStillSinglePx = 2.0;
constexpr double kBaselineRefreshPx = 1.6;
constexpr double kRawTagNearBaselinePx = 35;

constexpr double kFullLockReprojPx = 2.5;
constexpr double kAffineConfidenceCap = 0.84;

constexpr std::uint32_t kMaxCoastFrames = 30;

constexpr double kFirstLockSettleMs = 120;
constexpr double kMoveSettleMs = 180;

const char* const kModeFourCorner = "4-corner";
const char* const kModeMultiAnchor = "multi-anchor";
const char* const kModeAffine = "3-corner-affine";
const char* const kModeTwoAnchor = "2-corner-sim";
const char* const kModeOneAnchor = "1-corner-sim";
const char* const kModeCoast = "coast";
const char* const kModeLost = "lost";

double distance(Point2 a, Point2 b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}
double cross(Point2 u, Point2 v) {
  return u.x * v.y - u.y * v.x;
}
Point2 minus(Point2 a, Point2 b) {
  return {a.x - b.x, a.y - b.y};
}

Point2 mean_of(const SheetQuad& q) {
  return {(q[0].x + q[1].x + q[2].x + q[3].x) / 4, (q[0].y + q[1].y + q[2].y + q[3].y) / 4};
}

// The slot numbering does not depend on the sheet's corner positions.
std::optional<std::uint8_t> slot_of(std::uint16_t id) {
  const auto anchor_spec = anchor_spec_for_tag(id, SheetSpec{});
  if (!anchor_spec || anchor_spec->bit >= kAnchorSlotCount) return std::nullopt;
  return anchor_spec->bit;
}

std::uint16_t slot_bit(std::uint8_t slot) {
  return static_cast<std::uint16_t>(1u << slot);
}

// Mean corner-by-corner distance between a tag and a recorded quad.
double quad_shift(const SheetQuad& corners, const SheetQuad& baseline) {
  double sum = 0;
  for (std::size_t k = 0; k < 4; ++k) sum += distance(corners[k], baseline[k]);
  return sum / 4;
}

// Largest corner distance from the smoothed corners.
double displacement(const SheetQuad& quad, const SheetQuad& smoothed) {
  double d = 0;
  for (std::size_t k = 0; k < 4; ++k) d = std::max(d, distance(quad[k], smoothed[k]));
  return d;
}

// Takes a copy because it sorts. The list must not be empty; shifts_are_still checks the size
// before calling.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool shifts_are_still(const std::vector<double>& shifts) {
  // The median lets one noisy anchor pass and the maximum limits how noisy it may be. Shifts of 1,
  // 2 and 4 px have a median of 2 but fail on the 4.
  return shifts.size() >= 2 && median_of(shifts) <= kStillMedianPx &&
         *std::max_element(shifts.begin(), shifts.end()) <= kStillMaxPx;
}

SheetQuad map_quad(const Homography& h, const SheetQuad& q) {
  return {apply_homography(h, q[0]), apply_homography(h, q[1]), apply_homography(h, q[2]),
          apply_homography(h, q[3])};
}

template <typename T>
void saturating_increment(T& value) {
  // Stopping at the maximum keeps a long run from wrapping to 0, which would undo conditions such
  // as full_lock_frames > 2.
  if (value < std::numeric_limits<T>::max()) ++value;
}

// With hold, the tracker returns to the reference corners exactly and reports itself frozen. With
// smooth, it moves part of the way toward the new corners.
enum class Motion { smooth, hold };

// A pose found in this frame, before it is smoothed and published.
struct FramePose {
  SheetQuad corners{};
  const char* mode = kModeLost;
  double confidence = 0;
  std::uint32_t corner_count = 0;
  std::uint32_t anchor_count = 0;
  double reproj_err = 0;
  Motion motion = Motion::smooth;
  bool from_reading = false;       // came from this frame's sheet reading
  bool reference_updated = false;  // that reading became the new reference
};

// What one step produced: a pose, or the counts a frame without one reports.
struct StepResult {
  // Both members empty means that no reading was used, and update_with_frame then counts the raw
  // tags itself.
  std::optional<FramePose> pose;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> counts;  // corner count, anchor count
};

struct RawCounts {
  std::uint32_t corners = 0;
  std::uint32_t slots = 0;
};

RawCounts raw_counts(std::span<const DetectedTag> tags) {
  // A bit mask counts duplicate tags of a slot once. Tags in slots 0, 2, 2 and 4 give two corners
  // and three slots, since slots 0 to 3 are the corners.
  std::uint16_t slots = 0;
  for (const DetectedTag& t : tags)
    if (const auto s = slot_of(t.id)) slots |= slot_bit(*s);
  return {static_cast<std::uint32_t>(std::popcount(static_cast<std::uint16_t>(slots & 0xF))),
          static_cast<std::uint32_t>(std::popcount(slots))};
}

// Shifts of the anchors used of an accepted reading against their slots' baselines.
std::vector<double> measure_visible_anchor_shift_vs_baseline(const PaperPoseTracker& t,
                                                             std::span<const MatchedAnchor> used) {
  // Anchors without a baseline add nothing, so the result can be shorter than the input or empty.
  std::vector<double> shifts;
  for (const MatchedAnchor& a : used)
    if (a.bit < kAnchorSlotCount && t.anchor_baselines[a.bit])
      shifts.push_back(quad_shift(a.tag.corners, *t.anchor_baselines[a.bit]));
  return shifts;
}

// Per slot (in slot order) the smallest shift of a raw tag that still sits on
// its slot's baseline.
std::vector<double> measure_raw_tags_shift_vs_baseline(const PaperPoseTracker& t,
                                                       std::span<const DetectedTag> tags) {
  std::array<std::optional<double>, kAnchorSlotCount> best{};
  for (const DetectedTag& tag : tags) {
    if (tag.mirrored != t.mirrored) continue;
    const auto slot = slot_of(tag.id);
    if (!slot) continue;
    // In slot 4, a tag whose id differs from the tracked page tag is ignored.
    if (*slot == 4 && t.page_tag_id && *t.page_tag_id != tag.id) continue;
    const auto& baseline = t.anchor_baselines[*slot];
    // A tag far from its baseline is left out instead of being counted as a large shift, so a
    // stray detection elsewhere in the frame cannot veto stillness.
    if (!baseline || !(distance(tag.center, mean_of(*baseline)) < kRawTagNearBaselinePx)) continue;
    const double s = quad_shift(tag.corners, *baseline);
    if (!best[*slot] || s < *best[*slot]) best[*slot] = s;
  }
  std::vector<double> shifts;
  for (const auto& s : best)
    if (s) shifts.push_back(*s);
  return shifts;
}

// Drops what was learnt about the visible anchors. The reference corners and homography stay, so a
// caller that wants those gone must reset them itself.
void forget_page(PaperPoseTracker& t) {
  t.seen_slots = 0;
  t.full_lock_frames = 0;
  t.validated_slots = 0;
  t.anchor_baselines.fill(std::nullopt);
}

// A reading that survived the jump check.
StepResult take_reading(PaperPoseTracker& t, const SheetConstellation& c) {
  bool same_page = true;
  if (c.page_tag_id) {
    // The first page tag ever seen also counts as a new page, because there is no earlier id to
    // compare with. A reading without a page tag keeps the current page and its baselines.
    same_page = t.page_tag_id && *t.page_tag_id == *c.page_tag_id;
    if (!same_page) forget_page(t);
    t.page_tag_id = c.page_tag_id;
  }
  t.mirrored = c.mirrored;

  // Full locks are counted over the life of the page, not as an unbroken run. This must come
  // before the filter below, which relies on the slots validated here.
  if (c.corner_count == 4 && c.reproj_err <= kFullLockReprojPx) {
    saturating_increment(t.full_lock_frames);
    t.validated_slots |= 0xF;
    for (const MatchedAnchor& a : c.anchors)
      if (a.bit < kAnchorSlotCount) t.validated_slots |= slot_bit(a.bit);
  }

  // Once the sheet has been seen whole, a partial reading trusts only the
  // anchors that took part in a full lock.
  std::span<const MatchedAnchor> used = c.anchors;
  // This vector backs the span `used` after filtering. It must live as long as the span and must
  // not grow once the span points at it.
  std::vector<MatchedAnchor> validated;
  if (t.full_lock_frames > 2 && c.corner_count < 4) {
    for (const MatchedAnchor& a : c.anchors)
      if (a.bit < kAnchorSlotCount && (t.validated_slots & slot_bit(a.bit))) validated.push_back(a);
    used = validated;
  }
  for (const MatchedAnchor& a : used)
    if (a.bit < kAnchorSlotCount) t.seen_slots |= slot_bit(a.bit);
  // The current anchors were added to seen_slots just above, so the comparison asks whether a slot
  // seen earlier is absent now. Five slots seen and four used means one is covered.
  const bool missing =
      c.corner_count < 4 || used.size() < static_cast<std::size_t>(std::popcount(t.seen_slots));

  bool still = false;
  double max_shift = 0;
  if (t.locked && t.reference_corners && t.reference_homography && same_page) {
    const std::vector<double> shifts = measure_visible_anchor_shift_vs_baseline(t, used);
    still = shifts_are_still(shifts);
    if (!shifts.empty()) max_shift = *std::max_element(shifts.begin(), shifts.end());
  }

  const bool general = anchors_have_general_position_quad(used);
  FramePose pose;
  pose.corner_count = c.corner_count;
  pose.anchor_count = static_cast<std::uint32_t>(used.size());
  pose.reproj_err = c.reproj_err;
  pose.from_reading = true;
  // These labels go out with the pose. Five or fewer anchors that include the four corners count
  // as a plain four-corner lock; other accepted combinations are reported as multi-anchor.
  const char* full_mode =
      used.size() <= 5 && c.corner_count == 4 ? kModeFourCorner : kModeMultiAnchor;
  if (c.projective && (c.corner_count == 4 || general)) {
    pose.mode = full_mode;
    pose.confidence = c.confidence;
  } else {
    pose.mode = kModeAffine;
    pose.confidence = std::min(c.confidence, kAffineConfidenceCap);
  }

  if (still) {
    // If anchors are covered but the visible ones are still, the page has not moved, and the
    // reference is better than a partial estimate. With nothing covered, holding needs shifts of
    // at most 1.6 px; a still reading at 3 px goes on and may become the new reference.
    bool hold = missing;
    if (!missing && max_shift <= kBaselineRefreshPx &&
        std::all_of(t.anchor_baselines.begin(), t.anchor_baselines.begin() + 4,
                    [](const auto& b) { return b.has_value(); })) {
      // Only empty slots get a baseline here. Overwriting existing ones would let a slow drift
      // restart from zero in each frame and never be noticed.
      for (const MatchedAnchor& a : used)
        if (a.bit < kAnchorSlotCount && !t.anchor_baselines[a.bit])
          t.anchor_baselines[a.bit] = a.tag.corners;
      hold = true;
    }
    if (hold) {
      pose.corners = *t.reference_corners;
      pose.motion = Motion::hold;
      return {pose, std::nullopt};
    }
  }

  bool accepted = false;
  std::optional<SheetQuad> affine;
  bool affine_tried = false;
  if (c.projective) {
    // Four seen corners settle the matter. With fewer, the missing corners are extrapolated, so
    // they are compared with an affine prediction from the last reference.
    if (c.corner_count >= 4) {
      accepted = true;
    } else if (general) {
      // Without a lock or a reference there is nothing to compare with, so the reading is taken as
      // it is.
      if (!t.locked || !t.reference_homography) {
        accepted = true;
      } else {
        affine = reconstruct_3_anchor_affine(t, used);
        affine_tried = true;
        if (!affine || !is_valid_quad(*affine)) {
          accepted = true;
        } else {
          // The estimated corners must not stray from where the visible anchors carry the page.
          double est = 0, obs = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            if (c.corner_tags[k])
              obs = std::max(obs, distance(c.corner_quad_cam[k], t.smoothed_corners[k]));
            else
              est = std::max(est, distance(c.corner_quad_cam[k], (*affine)[k]));
          }
          // The tolerance grows with the movement actually seen. If visible corners moved up to 20
          // px, estimated corners may differ from the affine prediction by up to 45 px.
          accepted = est <= 1.35 * obs + 18;
        }
      }
    }
  }

  if (accepted) {
    // Corners, homography and the used anchors' baselines change together, because a later hold
    // returns these corners on the strength of shifts against those baselines.
    t.reference_corners = c.corner_quad_cam;
    t.reference_homography = c.h_mm_to_cam;
    for (const MatchedAnchor& a : used)
      if (a.bit < kAnchorSlotCount) t.anchor_baselines[a.bit] = a.tag.corners;
    pose.corners = c.corner_quad_cam;
    pose.mode = full_mode;
    pose.confidence = c.confidence;
    pose.reference_updated = true;
    return {pose, std::nullopt};
  }

  // A reading that was not accepted still moves the page but never becomes the reference, so its
  // error does not carry into later reconstructions. affine_tried avoids repeating a search that
  // already ran above.
  if (!affine_tried) affine = reconstruct_3_anchor_affine(t, used);
  if (affine && is_valid_quad(*affine)) {
    pose.corners = *affine;
  } else if (is_valid_quad(c.corner_quad_cam)) {
    pose.corners = c.corner_quad_cam;
  } else {
    return {std::nullopt, std::pair{pose.corner_count, pose.anchor_count}};
  }
  pose.mode = kModeAffine;
  pose.confidence = std::min(c.confidence, kAffineConfidenceCap);
  return {pose, std::nullopt};
}

// No usable reading: hold on still raw anchors, else rebuild from two or one of them.
StepResult follow_raw_tags(const PaperPoseTracker& t, std::span<const DetectedTag> tags,
                           const SheetSpec& sheet) {
  // The tracker is const here, so this path cannot alter the reference. Without a lock it gives
  // nothing, which means that after a loss only a sheet reading can start tracking again.
  if (!t.locked || !t.reference_homography) return {};
  FramePose pose;
  pose.corner_count = raw_counts(tags).corners;
  if (t.reference_corners) {
    const std::vector<double> shifts = measure_raw_tags_shift_vs_baseline(t, tags);
    // A single anchor has no second shift to confirm it, so it has to meet the tighter limit of 2
    // px.
    const bool still = shifts.size() >= 2 ? shifts_are_still(shifts)
                                          : shifts.size() == 1 && shifts[0] <= kStillSinglePx;
    if (still) {
      const bool pair = shifts.size() >= 2;
      pose.corners = *t.reference_corners;
      pose.mode = pair ? kModeTwoAnchor : kModeOneAnchor;
      pose.confidence = pair ? 0.68 : 0.56;
      pose.anchor_count = static_cast<std::uint32_t>(shifts.size());
      // A hold measures no new reprojection error, so the last one is carried on. The two rebuilds
      // below report fixed values instead.
      pose.reproj_err = t.last_reproj_err_mm;
      pose.motion = Motion::hold;
      return {pose, std::nullopt};
    }
  }
  // Two anchors are tried first because their distance fixes rotation and scale better than the
  // corners of one small tag do.
  if (const auto r = reconstruct_2_anchor_similarity_multi(t, tags, sheet)) {
    pose.corners = r->corners, pose.confidence = r->confidence;
    pose.mode = kModeTwoAnchor, pose.anchor_count = 2, pose.reproj_err = 1.5;
    return {pose, std::nullopt};
  }
  if (const auto r = reconstruct_1_anchor_similarity(t, tags)) {
    pose.corners = r->corners, pose.confidence = r->confidence;
    pose.mode = kModeOneAnchor, pose.anchor_count = 1, pose.reproj_err = 2.2;
    return {pose, std::nullopt};
  }
  return {};
}

void publish_from(PaperPoseTracker& t, const Homography& h) {
  // If the homography cannot be inverted, the previously published pose stays in place. Both
  // directions are replaced together, so they always belong to the same fit.
  if (const auto inv = invert_homography(h)) t.published_pose = PublishedPose{h, *inv};
}

void publish_by_fitting(PaperPoseTracker& t, const SheetSpec& sheet) {
  // Fitting to the smoothed corners makes the published pose follow the damped motion, not the raw
  // reading of this frame.
  const auto h = compute_homography(sheet.corner_centers_mm, t.smoothed_corners);
  if (!h) return;
  if (const auto inv = invert_homography(*h)) t.published_pose = PublishedPose{*h, *inv};
}

// Small moves are damped, large ones followed almost at once.
double follow_fraction(double d) {
  // The largest corner movement picks one fraction for the whole quad. A movement of 1.2 px is
  // ignored, 2 px is followed by 0.7 px and 10 px by 8.5 px.
  if (d < 1.3) return 0;
  if (d < 3.5) return 0.35;
  if (d < 12) return 0.85;
  return 0.96;
}

}  // namespace

// Accepts a convex quad of more than 600 square pixels, wound in either direction so that a
// mirrored sheet passes too. The four turns must share one sign, which rules out a crossed
// outline, and a turn within 1 of zero counts as straight and fails. NaN coordinates fail the area
// test.
bool is_valid_quad(const SheetQuad& q) {
  double twice_area = 0;
  for (std::size_t k = 0; k < 4; ++k) twice_area += cross(q[k], q[(k + 1) % 4]);
  if (!(std::fabs(twice_area) / 2 > 600)) return false;
  int positive = 0, negative = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const double turn = cross(minus(q[(k + 1) % 4], q[k]), minus(q[(k + 2) % 4], q[(k + 1) % 4]));
    positive += turn > 1;
    negative += turn < -1;
  }
  return positive == 4 || negative == 4;
}

// The test uses positions on the sheet, not in the image, so the answer depends on which anchors
// are present and not on the viewing angle.
bool anchors_have_general_position_quad(std::span<const MatchedAnchor> anchors) {
  if (anchors.size() < 4) return false;
  std::vector<Point2> positions;
  positions.reserve(anchors.size());
  for (const MatchedAnchor& a : anchors) positions.push_back(a.center_mm);
  return has_general_position_quad(positions);
}

// Expresses the reference corners in a frame spanned by three anchors, then rebuilds them from
// where those anchors are now. Three point pairs fix an affine map exactly, so perspective change
// since the reference is not modelled. The widest triangle on the sheet is used because a narrow
// one magnifies detection noise.
std::optional<SheetQuad> reconstruct_3_anchor_affine(const PaperPoseTracker& tracker,
                                                     std::span<const MatchedAnchor> anchors) {
  if (anchors.size() < 3 || !tracker.reference_corners || !tracker.reference_homography)
    return std::nullopt;
  const std::size_t n = anchors.size();
  double best_area = -1;
  std::array<std::size_t, 3> tri{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      for (std::size_t k = j + 1; k < n; ++k) {
        const double area = std::fabs(cross(minus(anchors[j].center_mm, anchors[i].center_mm),
                                            minus(anchors[k].center_mm, anchors[i].center_mm))) /
                            2;
        if (area > best_area) best_area = area, tri = {i, j, k};
      }
  // The minimum area equals a right triangle with legs of 60 mm, and no usable triangle may be
  // smaller.
  if (best_area < 1800) return std::nullopt;

  const Homography& h = *tracker.reference_homography;
  const Point2 qi = apply_homography(h, anchors[tri[0]].center_mm);
  const Point2 u = minus(apply_homography(h, anchors[tri[1]].center_mm), qi);
  const Point2 v = minus(apply_homography(h, anchors[tri[2]].center_mm), qi);
  const double det = cross(u, v);
  if (std::fabs(det) < 0.001) return std::nullopt;

  const Point2 ti = anchors[tri[0]].tag.center;
  const Point2 tu = minus(anchors[tri[1]].tag.center, ti);
  const Point2 tv = minus(anchors[tri[2]].tag.center, ti);
  SheetQuad out{};
  for (std::size_t c = 0; c < 4; ++c) {
    // Cramer's rule writes w as alpha * u + beta * v. With u = (100, 0), v = (0, 50) and w = (50,
    // 100), det is 5000, alpha 0.5 and beta 2; the same weights then apply to the current offsets
    // tu and tv.
    const Point2 w = minus((*tracker.reference_corners)[c], qi);
    const double alpha = cross(w, v) / det;
    const double beta = cross(u, w) / det;
    out[c] = {ti.x + alpha * tu.x + beta * tv.x, ti.y + alpha * tu.y + beta * tv.y};
  }
  return out;
}

// Fits a shift, rotation and uniform scale to two tags in different slots and carries the
// reference corners along. All pairs are tried, and the valid quad nearest to the smoothed corners
// wins, which settles duplicate detections in favour of the least movement.
std::optional<ReconstructedCorners> reconstruct_2_anchor_similarity_multi(
    const PaperPoseTracker& tracker, std::span<const DetectedTag> tags, const SheetSpec& sheet) {
  if (!tracker.reference_corners || !tracker.reference_homography) return std::nullopt;
  struct Candidate {
    std::uint8_t slot;
    Point2 sheet_mm;
    Point2 predicted;
    const DetectedTag* tag;
  };
  constexpr std::size_t kPerSlot = 4;
  std::vector<Candidate> candidates;
  std::array<std::size_t, kAnchorSlotCount> per_slot{};
  for (const DetectedTag& tag : tags) {
    const auto anchor_spec = anchor_spec_for_tag(tag.id, sheet);
    // Capping the candidates per slot bounds the pair loop even when a frame yields many false
    // detections.
    if (!anchor_spec || anchor_spec->bit >= kAnchorSlotCount || per_slot[anchor_spec->bit] >= kPerSlot) continue;
    ++per_slot[anchor_spec->bit];
    candidates.push_back({anchor_spec->bit, anchor_spec->center_mm,
                          apply_homography(*tracker.reference_homography, anchor_spec->center_mm), &tag});
  }

  std::optional<ReconstructedCorners> best;
  double best_displacement = 0;
  for (std::size_t j = 0; j < candidates.size(); ++j)
    for (std::size_t k = j + 1; k < candidates.size(); ++k) {
      const Candidate &cj = candidates[j], &ck = candidates[k];
      if (cj.slot == ck.slot || cj.tag->mirrored != ck.tag->mirrored) continue;
      const Point2 dp = minus(ck.predicted, cj.predicted),
                   dt = minus(ck.tag->center, cj.tag->center);
      const double dp2 = dp.x * dp.x + dp.y * dp.y;
      // Anchors predicted less than 25 px apart are skipped, since a small error in either centre
      // would swing the distant corners widely.
      if (!(dp2 >= 625)) continue;
      const double scale = std::hypot(dt.x, dt.y) / std::sqrt(dp2);
      if (!(scale >= 0.72 && scale <= 1.38)) continue;
      // Here a and b are scale times cosine and scale times sine of the rotation. For dp = (100,
      // 0) and dt = (0, 100) they are 0 and 1, a quarter turn that sends the offset (50, 0) to (0,
      // 50).
      const double a = (dp.x * dt.x + dp.y * dt.y) / dp2;
      const double b = cross(dp, dt) / dp2;
      SheetQuad quad{};
      for (std::size_t c = 0; c < 4; ++c) {
        const Point2 d = minus((*tracker.reference_corners)[c], cj.predicted);
        quad[c] = {cj.tag->center.x + a * d.x - b * d.y, cj.tag->center.y + b * d.x + a * d.y};
      }
      if (!is_valid_quad(quad)) continue;
      const double moved = displacement(quad, tracker.smoothed_corners);
      if (!(moved <= 180)) continue;
      if (best && !(moved < best_displacement)) continue;
      const std::array<Point2, 2> positions{cj.sheet_mm, ck.sheet_mm};
      const double contrast = (cj.tag->contrast + ck.tag->contrast) / 2.0;
      // Widely separated anchors earn a little extra confidence: 100 mm changes nothing, while 200
      // mm or more adds 0.04.
      const double spread = std::min(distance(ck.sheet_mm, cj.sheet_mm) / 200, 1.0);
      const double confidence =
          compute_lock_confidence(2, positions, 1.5, contrast) + (spread - 0.5) * 0.08;
      best = ReconstructedCorners{quad, std::clamp(confidence, 0.45, 0.72)};
      best_displacement = moved;
    }
  return best;
}

// Fits the same kind of transform to the four corners of one tag against its baseline. Reaching
// from a small tag to the whole page magnifies errors: 1 px at 20 px from the tag centre becomes
// 20 px at 400 px. The residual, scale and displacement limits are there to contain this.
std::optional<ReconstructedCorners> reconstruct_1_anchor_similarity(
    const PaperPoseTracker& tracker, std::span<const DetectedTag> tags) {
  if (!tracker.reference_corners || tags.empty()) return std::nullopt;
  std::optional<ReconstructedCorners> best;
  double best_displacement = 0;
  for (const DetectedTag& tag : tags) {
    const auto slot = slot_of(tag.id);
    if (!slot || tag.mirrored != tracker.mirrored || !tracker.anchor_baselines[*slot]) continue;
    const SheetQuad& base = *tracker.anchor_baselines[*slot];
    const Point2 bo = mean_of(base), to = mean_of(tag.corners);
    double spread = 0, tag_spread = 0, dot = 0, crs = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const Point2 bk = minus(base[k], bo), tk = minus(tag.corners[k], to);
      spread += bk.x * bk.x + bk.y * bk.y;
      tag_spread += tk.x * tk.x + tk.y * tk.y;
      dot += bk.x * tk.x + bk.y * tk.y;
      crs += cross(bk, tk);
    }
    // The spread is the sum of squared corner distances from the centre, twice the squared side
    // for a square tag. The limit of 64 therefore needs a side of about 5.7 px and keeps the
    // divisions below away from zero.
    if (!(spread >= 64)) continue;
    const double scale = std::sqrt(tag_spread / spread);
    if (!(scale >= 0.76 && scale <= 1.32)) continue;
    const double a = dot / spread, b = crs / spread;
    auto map = [&](Point2 x) {
      const Point2 d = minus(x, bo);
      return Point2{to.x + a * d.x - b * d.y, to.y + b * d.x + a * d.y};
    };
    double residual = 0;
    for (std::size_t k = 0; k < 4; ++k)
      residual = std::max(residual, distance(map(base[k]), tag.corners[k]));
    if (!(residual <= 4.5)) continue;
    SheetQuad quad{};
    for (std::size_t c = 0; c < 4; ++c) quad[c] = map((*tracker.reference_corners)[c]);
    if (!is_valid_quad(quad)) continue;
    const double moved = displacement(quad, tracker.smoothed_corners);
    if (!(moved <= 130)) continue;
    if (best && !(moved < best_displacement)) continue;
    // Contrast raises the confidence and misfit lowers it: contrast 110 with a residual of 1 px
    // gives 0.42 + 0.06 - 0.02 = 0.46.
    const double confidence = 0.42 + 0.12 * std::min(tag.contrast / 220.0, 1.0) - 0.02 * residual;
    best = ReconstructedCorners{quad, std::clamp(confidence, 0.36, 0.56)};
    best_displacement = moved;
  }
  return best;
}

// Runs one frame: find a sheet reading, check it for an implausible jump, turn it or the raw tags
// into a pose, then smooth, publish and report. Dropping the reading in the jump check hands the
// frame to follow_raw_tags, so a refused reading does not by itself end the track.
PaperPoseUpdate PaperPoseTracker::update_with_frame(std::span<const DetectedTag> tags,
                                                    const SheetSpec& sheet, double dt_ms,
                                                    double width, double height) {
  // NaN would pass the clamp and stay in the settle timer.
  const double dt = std::isnan(dt_ms) ? kMinDtMs : std::clamp(dt_ms, kMinDtMs, kMaxDtMs);
  // The clamped interval is at least 10 ms, so the speed divisions below never divide by zero.
  const double dt_s = dt / 1000;
  settle_ms = std::max(settle_ms - dt, 0.0);

  std::optional<SheetConstellation> reading = select_best_sheet_constellation(
      tags, sheet, locked ? std::optional<SheetQuad>(smoothed_corners) : std::nullopt, width,
      height);

  // The jump check needs a tracked position to compare with and a positive width to divide by.
  if (locked && width > 0 && height > 0) {
    if (!reading) {
      // A frame without a reading breaks the run, so a jump must be confirmed in consecutive
      // frames.
      jump_frames = 0;
    } else {
      const Point2 seen = mean_of(reading->corner_quad_cam), tracked = mean_of(smoothed_corners);
      const double jump = distance(seen, tracked);
      const bool same_tag =
          reading->page_tag_id && page_tag_id && *reading->page_tag_id == *page_tag_id;
      if (jump <= kJumpPx || (same_tag && jump < kSamePageJumpPx)) {
        jump_frames = 0;
      } else {
        const double half = width / 2;
        // In a 1280 px frame, a sheet tracked at x = 700 has offset 0.09. A reading at x = 940 has
        // 0.47, which is beyond 0.42 and more than 0.12 further out, so it counts as edge-bound.
        const double prev_off = std::fabs(tracked.x - half) / half,
                     new_off = std::fabs(seen.x - half) / half;
        // A reading sliding off toward the frame edge is more likely a second
        // sheet or a misread than the tracked sheet moving there.
        const bool edge_bound = new_off > kEdgeOffset && new_off > prev_off + kEdgeGain;
        bool rejected = false;
        if (edge_bound) {
          // An edge-bound jump is refused while the tracker has coasted for fewer than 18 frames,
          // and after that as long as raw tags can still rebuild the tracked page.
          rejected =
              coast_frames < kEdgeRejectCoastFrames ||
              (reference_homography && (reconstruct_2_anchor_similarity_multi(*this, tags, sheet) ||
                                        reconstruct_1_anchor_similarity(*this, tags)));
        }
        if (rejected) {
          jump_frames = 0;
          reading.reset();
        } else {
          saturating_increment(jump_frames);
          // A jump that ends near the centre is believed on its second consecutive frame, one
          // further out on its third.
          const std::uint8_t needed = new_off <= kEdgeOffset ? 2 : 3;
          if (jump_frames < needed) {
            reading.reset();
          } else {
            jump_frames = 0;
            // The sheet is now treated as a new one. Clearing the reference stops the old page
            // from constraining the reading, setting the page tag first keeps take_reading from
            // seeing another page change, and clearing locked makes the corners snap to the new
            // place instead of gliding there.
            forget_page(*this);
            reference_corners.reset();
            reference_homography.reset();
            page_tag_id = reading->page_tag_id;
            locked = false;
          }
        }
      }
    }
  }

  const StepResult step =
      reading ? take_reading(*this, *reading) : follow_raw_tags(*this, tags, sheet);

  PaperPoseUpdate u;
  double confidence = 0;
  double shift = 0;
  bool lost = false;
  std::uint32_t corner_count = 0, anchor_count = 0;
  if (step.pose) {
    const FramePose& pose = *step.pose;
    coast_frames = 0;
    last_reproj_err_mm = pose.reproj_err;
    u.mode = pose.mode;
    confidence = pose.confidence;
    corner_count = pose.corner_count;
    anchor_count = pose.anchor_count;
    if (!locked) {
      // With no earlier position to blend with, the first pose is taken whole.
      smoothed_corners = pose.corners;
      locked = true;
      settle_ms = kFirstLockSettleMs;
      // A reference left over from before a loss no longer describes the
      // sheet; only a reference taken from this very frame may be published.
      if (pose.reference_updated && reference_homography)
        publish_from(*this, *reference_homography);
      else
        publish_by_fitting(*this, sheet);
    } else if (pose.motion == Motion::hold) {
      smoothed_corners = pose.corners;
      // A hold ends settling at once, because the page has been found back at its reference.
      settle_ms = 0;
      u.frozen = true;
      if (reference_homography)
        publish_from(*this, *reference_homography);
      else
        publish_by_fitting(*this, sheet);
    } else {
      const double d = displacement(pose.corners, smoothed_corners);
      const double alpha = follow_fraction(d);
      for (std::size_t k = 0; k < 4; ++k) {
        smoothed_corners[k].x += alpha * (pose.corners[k].x - smoothed_corners[k].x);
        smoothed_corners[k].y += alpha * (pose.corners[k].y - smoothed_corners[k].y);
      }
      // The speed test catches motion too small for the distance test. A shift of 0.8 px in 16 ms
      // is 50 px/s and restarts the settle timer even though follow_fraction does not move the
      // corners.
      if (d >= 2.8 || d / dt_s >= 48) settle_ms = kMoveSettleMs;
      shift = d;
      publish_by_fitting(*this, sheet);
    }
    // from_reading is set only in take_reading, so `reading` is known to hold a value here.
    if (pose.from_reading) u.page.fresh_page_tag_id = reading->page_tag_id;
  } else {
    if (step.counts) {
      corner_count = step.counts->first, anchor_count = step.counts->second;
    } else {
      const RawCounts raw = raw_counts(tags);
      corner_count = raw.corners, anchor_count = raw.slots;
    }
    if (!locked) {
      lost = true;
    } else {
      ++coast_frames;
      if (coast_frames <= kMaxCoastFrames) {
        u.mode = kModeCoast;
        // Confidence fades from 0.469 on the first coasting frame to 0.37 on the tenth and 0.15 on
        // the thirtieth; the next frame without a pose loses the lock.
        confidence = std::max(0.48 - 0.011 * coast_frames, 0.15);
        publish_by_fitting(*this, sheet);
      } else {
        lost = true;
        locked = false;
        published_pose.reset();
      }
    }
  }

  PageSolve& page = u.page;
  page.corner_count = corner_count;
  page.anchor_count = anchor_count;
  page.mirrored_suggested = mirrored;
  if (lost) {
    u.mode = kModeLost;
    page.fresh_page_tag_id.reset();
  } else {
    if (published_pose) {
      page.locked = true;
      page.h_mm_to_cam = published_pose->h_mm_to_cam;
      page.h_cam_to_mm = published_pose->h_cam_to_mm;
      const SheetQuad pc =
          map_quad(published_pose->h_mm_to_cam,
                   {Point2{0, 0}, Point2{sheet.width_mm, 0},
                    Point2{sheet.width_mm, sheet.height_mm}, Point2{0, sheet.height_mm}});
      page.page_corners_cam = pc;
      // Averaging opposite edges evens out perspective. Edges of 740 and 760 px on a sheet 150 mm
      // wide give 1500 / 300 = 5 px per mm.
      const double across =
          (distance(pc[0], pc[1]) + distance(pc[3], pc[2])) / (2 * sheet.width_mm);
      const double down = (distance(pc[0], pc[3]) + distance(pc[1], pc[2])) / (2 * sheet.height_mm);
      page.px_per_mm = sorvik::round_half_away((across + down) / 2, 2);
    }
    page.confidence = sorvik::round_half_away(confidence, 3);
    page.reproj_err_mm = last_reproj_err_mm;
    page.estimated_4th = anchor_count < 4;
    page.page_tag_id = page_tag_id;
    u.shift_px = sorvik::round_half_away(shift, 1);
    u.speed_px_s = sorvik::round_half_away(shift / dt_s, 1);
  }

  u.corner_count = page.corner_count;
  u.anchor_count = page.anchor_count;
  // seen_slots grows only through sheet readings, so a frame handled from raw tags can show more
  // anchors than it records.
  u.anchors_known = std::max(static_cast<std::uint32_t>(std::popcount(seen_slots)), anchor_count);
  u.confidence = page.confidence;
  u.reproj_err_mm = page.reproj_err_mm;
  u.coast_frames = coast_frames;
  u.settling = settle_ms > 0;
  return u;
}

}  // namespace sorvik_cv
