/*
 * Checks the pose tracker against views whose true mapping from sheet millimetres to camera pixels
 * is known. Ideal detections projected through such a homography test the reconstruction functions
 * and the frame-by-frame update to fine tolerances; a fixture then repeats key sequences on
 * rendered, noisy images passed through the tag detector. Tracking tests depend on call order,
 * because a tracker carries its reference, smoothed corners, baselines and counters from one frame
 * to the next. Where several cases must start from the same lock, they work on copies of one
 * tracker.
 */
#include "sorvik_cv/pose_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sorvik_cv_testkit/sheet_scenes.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace sorvik_cv {
namespace {

namespace kit = sorvik_cv_testkit;

// Expected positions are computed from this spec while detections come from the test kit's own
// sheet, so the two layouts must agree or exact comparisons fail.
const SheetSpec kSheet = a5_sheet_spec();

// Two views that differ only in `at` are pure translations of each other, which lets the tests
// state expected corners as the old ones plus a pixel offset.
Homography view_at(Point2 at, double ppm = 1.5, double roll_deg = 0) {
  kit::ViewPose pose;
  pose.anchor_px = at;
  pose.px_per_mm = ppm;
  pose.roll_deg = roll_deg;
  return kit::view_homography(pose);
}

// With side anchors the sheet has twelve tags: corners 0 to 3, the page tag, and 24 to 28, 32 and
// 33. Without them five remain, the corners and the page tag.
std::vector<kit::TagPaint> sheet_paints(bool side_anchors = true, std::uint16_t page_tag = 40) {
  kit::A5SheetOptions o;
  o.side_anchors = side_anchors;
  o.page_tag_id = page_tag;
  return kit::a5_sheet_tags(o);
}

// Ideal detections of the sheet's tags seen from `h`, leaving out `hidden`.
std::vector<DetectedTag> seen(const Homography& h, std::vector<std::uint16_t> hidden = {},
                              bool side_anchors = true, std::uint16_t page_tag = 40) {
  auto tags = kit::ideal_detections(sheet_paints(side_anchors, page_tag), h);
  std::erase_if(
      tags, [&](const DetectedTag& t) { return std::ranges::find(hidden, t.id) != hidden.end(); });
  return tags;
}

// Ground truth in the same index order as the spec's corner list; later comparisons go index by
// index and rely on that order.
SheetQuad corner_centres(const Homography& h) {
  SheetQuad q{};
  for (std::size_t k = 0; k < 4; ++k) q[k] = apply_homography(h, kSheet.corner_centers_mm[k]);
  return q;
}

// Where the published pose puts the top-left corner tag.
Point2 published_tl(const PaperPoseUpdate& u) {
  // Dereferences the optional without a check, so call it on updates that carry a pose, locked or
  // coasting, and not on a "lost" one.
  return apply_homography(*u.page.h_mm_to_cam, kSheet.corner_centers_mm[0]);
}

double dist(Point2 a, Point2 b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// The default frame is 1280 by 720, so a view anchored at (640, 360) sits at the image centre.
// Tests about far jumps depend on this, because the distance from the centre affects what is
// accepted.
PaperPoseUpdate step(PaperPoseTracker& t, std::span<const DetectedTag> tags, double dt_ms = 33.3,
                     double w = 1280, double h = 720) {
  return t.update_with_frame(tags, kSheet, dt_ms, w, h);
}

// A tracker whose reference, smoothed corners and corner baselines all come from `h`.
PaperPoseTracker seeded_tracker(const Homography& h) {
  // Writes the state directly instead of feeding frames, so the reconstruction functions can be
  // tested apart from the update logic. `published_pose` is not set here.
  PaperPoseTracker t;
  t.reference_corners = corner_centres(h);
  t.reference_homography = h;
  t.smoothed_corners = *t.reference_corners;
  t.locked = true;
  // Baselines are stored by the anchor's bit, not by its tag id, and tags the spec doesn't know
  // are skipped.
  for (const DetectedTag& tag : seen(h))
    if (const auto anchor_spec = anchor_spec_for_tag(tag.id, kSheet))
      t.anchor_baselines[anchor_spec->bit] = tag.corners;
  return t;
}

// Fills in the tag's id and centre but leaves its corners at their defaults, so the result suits
// code that works from centres. The id must be one the spec knows, since the lookup is
// dereferenced unchecked. `offset` is in camera pixels and is added after projection.
MatchedAnchor anchor(std::uint16_t id, const Homography& h, Point2 offset = {}) {
  const auto anchor_spec = anchor_spec_for_tag(id, kSheet);
  MatchedAnchor a;
  a.bit = anchor_spec->bit;
  a.center_mm = anchor_spec->center_mm;
  a.tag.id = id;
  const Point2 c = apply_homography(h, anchor_spec->center_mm);
  a.tag.center = {c.x + offset.x, c.y + offset.y};
  return a;
}

// A quad with the right points in another order fails, because corner k is compared with corner k.
void expect_quad_near(const SheetQuad& got, const SheetQuad& want, double tol) {
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(got[k].x, want[k].x, tol) << "corner " << k;
    EXPECT_NEAR(got[k].y, want[k].y, tol) << "corner " << k;
  }
}

SheetQuad shifted(SheetQuad q, Point2 d) {
  for (Point2& p : q) p = {p.x + d.x, p.y + d.y};
  return q;
}

// ---- reconstruction geometry ----

TEST(PoseReconstruction, QuadValidityAndGeneralPosition) {
  // A square with sides of 20 is refused and one with sides of 30 accepted, so the size limit lies
  // between them. The third quad is the second in opposite winding, which must pass as well.
  EXPECT_FALSE(is_valid_quad({Point2{0, 0}, {20, 0}, {20, 20}, {0, 20}}));
  EXPECT_TRUE(is_valid_quad({Point2{0, 0}, {30, 0}, {30, 30}, {0, 30}}));
  EXPECT_TRUE(is_valid_quad({Point2{0, 0}, {0, 30}, {30, 30}, {30, 0}}));
  EXPECT_FALSE(
      is_valid_quad({Point2{0, 0}, {30, 0}, {60, 0}, {30, 40}}));  // three corners on a line
  EXPECT_FALSE(is_valid_quad({Point2{0, 0}, {40, 40}, {40, 0}, {0, 40}}));  // self-crossing

  const Homography h = view_at({640, 360});
  // Four anchors at x = 20, 50, 80 and 110 mm with one shared y: the count is sufficient, but
  // collinear points cannot fix a homography.
  std::vector<MatchedAnchor> line;
  for (int k = 0; k < 4; ++k) {
    MatchedAnchor a;
    a.center_mm = {20.0 + 30 * k, 50};
    line.push_back(a);
  }
  EXPECT_FALSE(anchors_have_general_position_quad(line));
  const std::vector<MatchedAnchor> corners{anchor(0, h), anchor(1, h), anchor(2, h), anchor(3, h)};
  EXPECT_TRUE(anchors_have_general_position_quad(corners));
  // Three corners are not collinear, yet they are one point short of the four a homography needs.
  EXPECT_FALSE(anchors_have_general_position_quad(std::span(corners).first(3)));
}

TEST(PoseReconstruction, ThreeAnchorAffineCarriesTheReferenceCorners) {
  const Homography h = view_at({640, 360}, 2, 5);
  const PaperPoseTracker t = seeded_tracker(h);
  // Anchors that have not moved must give back the reference itself, including corner 3, which is
  // not among them.
  const std::vector<MatchedAnchor> still{anchor(0, h), anchor(1, h), anchor(2, h)};
  const auto same = reconstruct_3_anchor_affine(t, still);
  ASSERT_TRUE(same);
  expect_quad_near(*same, *t.reference_corners, 1e-6);

  // Two corners and a side anchor move together by (10, -4). Corners 1 and 3 are not supplied, so
  // their shifted positions must come from the fitted affine map.
  const std::vector<MatchedAnchor> moved{anchor(0, h, {10, -4}), anchor(2, h, {10, -4}),
                                         anchor(25, h, {10, -4})};
  const auto carried = reconstruct_3_anchor_affine(t, moved);
  ASSERT_TRUE(carried);
  expect_quad_near(*carried, shifted(*t.reference_corners, {10, -4}), 1e-6);

  // The page tag and the two top corners span a sliver of a triangle.
  EXPECT_FALSE(
      reconstruct_3_anchor_affine(t, std::vector{anchor(0, h), anchor(1, h), anchor(40, h)}));
  // An affine map has six unknowns and each anchor supplies two equations, so two anchors leave it
  // undetermined. The last check has enough anchors but a fresh tracker, which has no reference to
  // carry.
  EXPECT_FALSE(reconstruct_3_anchor_affine(t, std::span(still).first(2)));
  EXPECT_FALSE(reconstruct_3_anchor_affine(PaperPoseTracker{}, still));
}

TEST(PoseReconstruction, TwoAnchorSimilarityFollowsAPairOfTags) {
  const Homography h = view_at({640, 360}, 2);
  const PaperPoseTracker t = seeded_tracker(h);
  const Homography moved = view_at({650, 360}, 2);
  // Hiding ten of the twelve tags forces the pair route without any corner tag in view.
  const auto pair =
      seen(moved, {0, 1, 2, 3, 40, 24, 26, 28, 32, 33});  // side anchors 25 and 27 remain
  ASSERT_EQ(pair.size(), 2u);
  const auto r = reconstruct_2_anchor_similarity_multi(t, pair, kSheet);
  ASSERT_TRUE(r);
  // The view moved from x = 640 to 650, so all four corners must move by 10 px although none of
  // them was detected.
  expect_quad_near(r->corners, shifted(*t.reference_corners, {10, 0}), 1e-6);
  EXPECT_GE(r->confidence, 0.45);
  EXPECT_LE(r->confidence, 0.72);

  // A mirrored tag never pairs with a plain one.
  auto mixed = pair;
  mixed[1].mirrored = true;
  EXPECT_FALSE(reconstruct_2_anchor_similarity_multi(t, mixed, kSheet));
  EXPECT_FALSE(reconstruct_2_anchor_similarity_multi(PaperPoseTracker{}, pair, kSheet));
}

TEST(PoseReconstruction, OneAnchorSimilarityNeedsAMatchingBaseline) {
  const Homography h = view_at({640, 360}, 2);
  const PaperPoseTracker t = seeded_tracker(h);
  // Hides everything except tag 0. The view moves from (640, 360) to (634, 364), hence the
  // expected shift of (-6, 4).
  const auto one = seen(view_at({634, 364}, 2), {1, 2, 3, 40, 24, 25, 26, 27, 28, 32, 33});
  ASSERT_EQ(one.size(), 1u);
  const auto r = reconstruct_1_anchor_similarity(t, one);
  ASSERT_TRUE(r);
  expect_quad_near(r->corners, shifted(*t.reference_corners, {-6, 4}), 1e-6);
  // Works out to about 0.518.
  EXPECT_NEAR(r->confidence, 0.42 + 0.12 * 180 / 220, 1e-9);

  // A tag much larger or smaller than its baseline is not the same tag seen again.
  for (double scale : {1.4, 0.7}) {
    // Scaling the corners about the tag's own centre keeps its id and position, leaving size as
    // the one difference that can cause the refusal.
    auto resized = one;
    for (Point2& p : resized[0].corners)
      p = {one[0].center.x + scale * (p.x - one[0].center.x),
           one[0].center.y + scale * (p.y - one[0].center.y)};
    EXPECT_FALSE(reconstruct_1_anchor_similarity(t, resized)) << scale;
  }
  // The reference is still present in this copy; clearing tag 0's baseline alone is enough to
  // refuse the reading.
  PaperPoseTracker unrecorded = t;
  unrecorded.anchor_baselines[0].reset();
  EXPECT_FALSE(reconstruct_1_anchor_similarity(unrecorded, one));
}

// ---- tracking on exact detections ----

TEST(PaperPoseTracker, FirstLockThenHoldOnIdenticalFrames) {
  PaperPoseTracker t;
  // An empty frame before any lock is "lost" at once with no coasting counted, since there is no
  // pose to hold.
  const PaperPoseUpdate none = step(t, {});
  EXPECT_EQ(none.mode, "lost");
  EXPECT_EQ(none.coast_frames, 0u);
  EXPECT_FALSE(none.page.locked);

  const Homography h = view_at({640, 360}, 1.5, 4);
  const auto tags = seen(h);
  const PaperPoseUpdate first = step(t, tags);
  EXPECT_EQ(first.mode, "multi-anchor");
  EXPECT_TRUE(first.page.locked);
  EXPECT_TRUE(first.settling);
  EXPECT_FALSE(first.frozen);
  // A first lock has no earlier pose to measure a shift from, so it reports zero.
  EXPECT_EQ(first.shift_px, 0);
  EXPECT_EQ(first.corner_count, 4u);
  EXPECT_EQ(first.anchor_count, 12u);
  EXPECT_EQ(first.anchors_known, 12u);
  EXPECT_FALSE(first.page.estimated_4th);
  // `page_tag_id` is the remembered tag and `fresh_page_tag_id` the one read in this frame. They
  // agree here but part while coasting, when the fresh one is empty.
  EXPECT_EQ(first.page.page_tag_id, 40);
  EXPECT_EQ(first.page.fresh_page_tag_id, 40);
  EXPECT_GT(first.confidence, 0.8);
  EXPECT_EQ(first.confidence, first.page.confidence);
  EXPECT_NEAR(first.page.px_per_mm, 1.5, 0.01);
  ASSERT_TRUE(first.page.h_mm_to_cam && first.page.h_cam_to_mm && first.page.page_corners_cam);
  // Homographies that differ by a scale factor are the same mapping, so the check compares mapped
  // points rather than matrix entries.
  for (const Point2 mm : {Point2{0, 0}, Point2{148, 210}, Point2{77, 16}})
    EXPECT_LT(dist(apply_homography(*first.page.h_mm_to_cam, mm), apply_homography(h, mm)), 1e-6);
  EXPECT_LT(dist((*first.page.page_corners_cam)[2], apply_homography(h, Point2{148, 210})), 1e-6);

  // One 33.3 ms step does not use up the 120 ms settle window, yet a frozen frame no longer
  // reports settling.
  const PaperPoseUpdate again = step(t, tags);
  EXPECT_EQ(again.mode, "multi-anchor");
  EXPECT_TRUE(again.frozen);
  EXPECT_FALSE(again.settling);
  EXPECT_EQ(again.shift_px, 0);
  EXPECT_EQ(again.speed_px_s, 0);

  PaperPoseTracker plain;
  EXPECT_EQ(step(plain, seen(h, {}, false)).mode, "4-corner");
}

TEST(PaperPoseTracker, SmallMovesAreDampedLargeOnesFollowed) {
  // `fraction` is the share of the move that reaches the published pose; `move_px` is how far the
  // page really went.
  struct Case {
    double move_px, fraction;
    bool frozen, settling;
  };
  const Homography h = view_at({640, 360});
  for (const Case c : {Case{1, 0, true, false}, Case{2, 0.35, false, false},
                       Case{5, 0.85, false, true}, Case{20, 0.96, false, true}}) {
    PaperPoseTracker t;
    // A first lock is published unsmoothed, so this is the exact starting point for measuring the
    // fraction.
    const Point2 before = published_tl(step(t, seen(h)));
    // A long interval drains the first-lock settle window and keeps 2 px slow.
    const PaperPoseUpdate u = step(t, seen(view_at({640 + c.move_px, 360})), 250);
    EXPECT_EQ(u.frozen, c.frozen) << c.move_px;
    EXPECT_EQ(u.settling, c.settling) << c.move_px;
    // For the 5 px case the published corner moves 0.85 * 5 = 4.25 px.
    EXPECT_NEAR(published_tl(u).x - before.x, c.fraction * c.move_px, 1e-6) << c.move_px;
    EXPECT_NEAR(published_tl(u).y, before.y, 1e-6);
    // `shift_px` reports the full move of the reading, 5 rather than the damped 4.25, and a frozen
    // frame reports zero.
    EXPECT_EQ(u.shift_px, c.frozen ? 0 : c.move_px);
    // The interval is 250 ms, a quarter of a second, so 5 px gives 20 px/s.
    EXPECT_EQ(u.speed_px_s, c.frozen ? 0 : c.move_px * 4);
  }
}

TEST(PaperPoseTracker, FrameIntervalIsClampedForSettleAndSpeed) {
  const Homography h = view_at({640, 360});
  // Intervals are limited to 10 to 250 ms. A 5 px move therefore gives 5 / 0.010 = 500 px/s for an
  // interval of 0, and 5 / 0.250 = 20 px/s for 1000.
  for (const auto& [dt_ms, settling, speed] :
       {std::tuple{0.0, true, 500.0}, std::tuple{1000.0, false, 20.0}}) {
    PaperPoseTracker t;
    step(t, seen(h));
    // The empty frame goes to a copy, so it neither drains the settle window of `t` nor counts as
    // coasting before the speed check.
    PaperPoseTracker coasting = t;
    EXPECT_EQ(step(coasting, {}, dt_ms).settling, settling) << dt_ms;  // 120 ms less 10 or 250
    EXPECT_EQ(step(t, seen(view_at({645, 360})), dt_ms).speed_px_s, speed) << dt_ms;
  }
}

TEST(PaperPoseTracker, ANanFrameIntervalCountsAsTheShortest) {
  const Homography h = view_at({640, 360});
  PaperPoseTracker t;
  step(t, seen(h));
  // A frozen frame reports speed 0 and would mask a NaN, so the page moves 2 px here.
  const PaperPoseUpdate u = step(t, seen(view_at({642, 360})), std::nan(""));
  EXPECT_TRUE(std::isfinite(u.speed_px_s));
  // `settle_ms` persists between frames and arithmetic on NaN stays NaN, so one bad interval would
  // otherwise spoil later frames too.
  EXPECT_TRUE(std::isfinite(t.settle_ms));
}

TEST(PaperPoseTracker, FarJumpsWaitForConfirmation) {
  struct Case {
    const char* name;
    Point2 from, to;
    bool page_tag;
    int frames;  // frames at the new place until it is followed
  };
  // How long a jump must wait depends on its length, on whether the same page tag is read at both
  // places, and on where the two places lie relative to the image centre at x = 640.
  for (const Case c : {Case{"same page tag, 200 px", {640, 360}, {840, 360}, true, 1},
                       Case{"no page tag, 140 px", {640, 360}, {780, 360}, false, 1},
                       Case{"no page tag, 200 px", {640, 360}, {840, 360}, false, 2},
                       Case{"300 px toward the centre", {340, 360}, {640, 360}, true, 2},
                       Case{"far out on both sides", {300, 360}, {1000, 360}, true, 3}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint16_t> hidden =
        c.page_tag ? std::vector<std::uint16_t>{} : std::vector<std::uint16_t>{40};
    PaperPoseTracker t;
    const Point2 old_tl = published_tl(step(t, seen(view_at(c.from), hidden)));
    const Homography target = view_at(c.to);
    const Point2 new_tl = apply_homography(target, kSheet.corner_centers_mm[0]);
    // Runs `frames - 1` times, so not at all when the jump is followed at once. Meanwhile the old
    // pose stays published and `jump_frames` counts the sightings.
    for (int f = 1; f < c.frames; ++f) {
      const PaperPoseUpdate u = step(t, seen(target, hidden));
      EXPECT_EQ(u.mode, "coast");
      EXPECT_LT(dist(published_tl(u), old_tl), 1e-6);
      EXPECT_EQ(t.jump_frames, f);
    }
    const PaperPoseUpdate u = step(t, seen(target, hidden));
    EXPECT_EQ(u.mode, "multi-anchor");
    EXPECT_TRUE(u.settling);
    EXPECT_EQ(t.jump_frames, 0);
    // Followed at once: smoothed 96 % of the way; confirmed: a fresh lock right there.
    const double expected_gap = c.frames == 1 ? 0.04 * dist(new_tl, old_tl) : 0;
    EXPECT_NEAR(dist(published_tl(u), new_tl), expected_gap, 1e-6);
    EXPECT_EQ(u.shift_px == 0, c.frames > 1);
  }
}

TEST(PaperPoseTracker, AReadingRunningOffTowardTheEdgeIsRefusedWhileCoastingBriefly) {
  PaperPoseTracker t;
  const Point2 old_tl = published_tl(step(t, seen(view_at({640, 360}))));
  const auto edge = seen(view_at({940, 360}));  // 0.47 half-widths out, from the centre
  // Twenty coasting frames stay under the limit of thirty, so the old pose is not lost while the
  // reading is refused.
  for (int f = 1; f <= 20; ++f) {
    const PaperPoseUpdate u = step(t, edge);
    ASSERT_EQ(u.mode, "coast") << f;
    EXPECT_EQ(u.coast_frames, static_cast<std::uint32_t>(f));
    EXPECT_LT(dist(published_tl(u), old_tl), 1e-6);
    // Refused outright until 18 coasting frames, then counted toward confirmation.
    EXPECT_EQ(t.jump_frames, f <= 18 ? 0 : f - 18) << f;
  }
  // Frames 19 and 20 brought the count to 1 and 2; this third sighting confirms the place and
  // locks there without smoothing.
  const PaperPoseUpdate taken = step(t, edge);
  EXPECT_EQ(taken.mode, "multi-anchor");
  EXPECT_EQ(taken.coast_frames, 0u);
  EXPECT_LT(
      dist(published_tl(taken), apply_homography(view_at({940, 360}), kSheet.corner_centers_mm[0])),
      1e-6);
}

TEST(PaperPoseTracker, CoastsThirtyFramesThenLosesAndRecovers) {
  PaperPoseTracker t;
  step(t, seen(view_at({640, 360}, 1.5, 3)));
  for (std::uint32_t n = 1; n <= 30; ++n) {
    const PaperPoseUpdate u = step(t, {});
    ASSERT_EQ(u.mode, "coast") << n;
    EXPECT_EQ(u.coast_frames, n);
    // Confidence falls by 0.011 per frame: 0.469 after the first, 0.37 after the tenth, and at the
    // thirtieth 0.48 - 0.33 reaches the floor of 0.15.
    EXPECT_DOUBLE_EQ(u.confidence, std::round(std::max(0.48 - 0.011 * n, 0.15) * 1000) / 1000);
    EXPECT_TRUE(u.page.locked);
    EXPECT_EQ(u.page.page_tag_id, 40);
    EXPECT_FALSE(u.page.fresh_page_tag_id);
    // The held pose must equal the fit through the smoothed corners exactly, so what is published
    // and what later frames are compared with cannot drift apart.
    const auto fit = compute_homography(kSheet.corner_centers_mm, t.smoothed_corners);
    EXPECT_EQ(u.page.h_mm_to_cam, fit);
  }
  for (int extra = 0; extra < 3; ++extra) {  // the 31st frame and after
    const PaperPoseUpdate lost = step(t, {});
    EXPECT_EQ(lost.mode, "lost");
    // The count stops at 31 however long the sheet stays away.
    EXPECT_EQ(lost.coast_frames, 31u);
    EXPECT_FALSE(lost.page.locked);
    EXPECT_FALSE(lost.page.h_mm_to_cam || lost.page.h_cam_to_mm || lost.page.page_corners_cam);
    EXPECT_FALSE(lost.page.page_tag_id);
    EXPECT_EQ(lost.page.px_per_mm, 0);
  }
  EXPECT_FALSE(t.published_pose);

  const Homography back = view_at({500, 330});
  // After a loss the next full reading counts as a first lock: no confirmation for the new place,
  // no smoothing and no shift.
  const PaperPoseUpdate found = step(t, seen(back));
  EXPECT_EQ(found.mode, "multi-anchor");
  EXPECT_EQ(found.coast_frames, 0u);
  EXPECT_TRUE(found.settling);
  EXPECT_EQ(found.shift_px, 0);
  EXPECT_LT(dist(published_tl(found), apply_homography(back, kSheet.corner_centers_mm[0])), 1e-6);
}

TEST(PaperPoseTracker, RecoveryFromPartialAnchorsPublishesTheNewPlaceNotTheOldReference) {
  // Three corner tags alone give an affine reading, which never becomes the
  // reference; the first pose after the loss must still sit where they are.
  PaperPoseTracker t;
  // Five tags without side anchors build a full reference at the old place, and the 31 empty
  // frames that follow are just enough to lose it.
  for (int f = 0; f < 3; ++f) step(t, seen(view_at({640, 360}), {}, false));
  for (int f = 0; f < 31; ++f) step(t, {});
  const Homography moved = view_at({700, 380});
  const PaperPoseUpdate u = step(t, seen(moved, {3, 40}, false));
  EXPECT_EQ(u.mode, "3-corner-affine");
  ASSERT_TRUE(u.page.h_mm_to_cam);
  // The move is (60, 20), about 63 px. Smoothing 96 % of the way from the old place would leave a
  // gap of some 2.5 px, so this tolerance shows that none is applied.
  EXPECT_LT(dist(published_tl(u), apply_homography(moved, kSheet.corner_centers_mm[0])), 1e-6);
}

TEST(PaperPoseTracker, ANewPageTagRestartsThePageMemoryButKeepsTheLock) {
  PaperPoseTracker t;
  const Homography h = view_at({640, 360});
  step(t, seen(h));
  step(t, seen(h));
  // Same view, different page tag: the geometry is unchanged, so the differences below come from
  // the id alone.
  const PaperPoseUpdate u = step(t, seen(h, {}, true, 41));
  EXPECT_EQ(u.mode, "multi-anchor");
  EXPECT_FALSE(u.frozen);  // no baselines left to be still against
  EXPECT_EQ(u.page.page_tag_id, 41);
  EXPECT_EQ(u.page.fresh_page_tag_id, 41);
  // The count starts over at this frame instead of reaching 3.
  EXPECT_EQ(t.full_lock_frames, 1);
  EXPECT_TRUE(u.page.locked);
}

TEST(PaperPoseTracker, CoveredCornersAreRebuiltFromTheVisibleAnchors) {
  struct Case {
    std::vector<std::uint16_t> covered;
    const char* mode;
    double held_confidence;  // 0: the reading's own, capped for an affine one
  };
  const Homography h = view_at({640, 360}, 2);
  PaperPoseTracker locked;
  // The full frames build the reference and baselines that partial readings need; each case then
  // starts from a copy of this lock.
  for (int f = 0; f < 3; ++f) step(locked, seen(h, {}, false));
  for (const Case& c : {Case{{3, 40}, "3-corner-affine", 0}, Case{{2, 3, 40}, "2-corner-sim", 0.68},
                        Case{{1, 2, 3, 40}, "1-corner-sim", 0.56}}) {
    SCOPED_TRACE(c.mode);
    PaperPoseTracker t = locked;
    const PaperPoseUpdate held = step(t, seen(h, c.covered, false));
    EXPECT_EQ(held.mode, c.mode);
    EXPECT_TRUE(held.frozen);
    // Each list includes page tag 40, which is not a corner, hence the -1: covering {2, 3, 40}
    // leaves two corners.
    EXPECT_EQ(held.corner_count, 4 - (c.covered.size() - 1));
    EXPECT_TRUE(held.page.estimated_4th);
    if (c.held_confidence > 0)
      EXPECT_NEAR(held.confidence, c.held_confidence, 1e-9);
    else
      EXPECT_LE(held.confidence, 0.84);
    EXPECT_LT(dist(published_tl(held), apply_homography(h, kSheet.corner_centers_mm[0])), 1e-6);

    // Continues from the held frame on the same tracker, so the 20 px move is measured from the
    // pose just confirmed as still.
    const Homography moved = view_at({660, 360}, 2);
    const PaperPoseUpdate u = step(t, seen(moved, c.covered, false));
    EXPECT_EQ(u.mode, c.mode);
    EXPECT_FALSE(u.frozen);
    EXPECT_TRUE(u.page.locked);
    EXPECT_EQ(u.shift_px, 20);
    // The 20 px move is followed 96 % of the way.
    const auto truth = corner_centres(moved);
    // The remaining 4 % of 20 px is 0.8 px, and it must be the same at all four corners, covered
    // or not.
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_NEAR(dist(t.smoothed_corners[k], truth[k]), 0.8, 1e-6) << k;
  }
}

// ---- scripted sequences through the renderer and the detector ----

class RenderedSequence : public ::testing::Test {
 protected:
  static constexpr int kW = 640, kH = 480;

  static const kit::PageImage& sheet(bool side_anchors) {
    // Both pages are rendered on the first call and shared by later ones, so a test that wants to
    // cover tags must work on its own copy.
    static const kit::PageImage with = render(true), without = render(false);
    return side_anchors ? with : without;
  }
  static kit::PageImage render(bool side_anchors) {
    kit::A5SheetOptions o;
    o.side_anchors = side_anchors;
    return kit::render_a5_sheet(o, 6);
  }

  // Takes the whole image route: project the page onto the desk, add seeded noise, then run the
  // detector. Changing the seed gives a still page slightly different detections.
  static std::vector<DetectedTag> frame_tags(const kit::PageImage& page, const Homography& h,
                                             std::uint32_t seed) {
    kit::RgbaImage f = kit::project_page(page, h, kW, kH, kit::kDesk, 2);
    kit::add_gaussian_noise(f, 2, seed);
    return detect_april_tags(f.bytes(), kW, kH, DetectOptions{});
  }

  static Homography pose_at(double x, double y) { return view_at({x, y}, 1.5, 3); }

  // Passes this fixture's 640 by 480 size, which puts the image centre at (320, 240) instead of
  // the (640, 360) used by `step`.
  PaperPoseUpdate feed(std::span<const DetectedTag> tags) {
    return tracker.update_with_frame(tags, kSheet, 33.3, kW, kH);
  }

  // GoogleTest builds a new fixture object for each test, so every sequence starts with an
  // unlocked tracker.
  PaperPoseTracker tracker;
};

TEST_F(RenderedSequence, SteadyPageLocksThenHoldsStill) {
  const Homography h = pose_at(320, 240);
  const PaperPoseUpdate first = feed(frame_tags(sheet(true), h, 1));
  ASSERT_TRUE(first.page.locked);
  EXPECT_EQ(first.mode, "multi-anchor");
  EXPECT_TRUE(first.settling);
  EXPECT_EQ(first.page.page_tag_id, 40);
  EXPECT_LT(dist(published_tl(first), apply_homography(h, kSheet.corner_centers_mm[0])), 1.0);
  for (std::uint32_t seed = 2; seed <= 6; ++seed) {
    const PaperPoseUpdate u = feed(frame_tags(sheet(true), h, seed));
    EXPECT_EQ(u.mode, "multi-anchor");
    EXPECT_TRUE(u.frozen) << seed;
    // Exact equality, not a tolerance: each noisy reading differs a little, but a frozen frame
    // must republish the first pose unchanged.
    EXPECT_EQ(u.page.h_mm_to_cam, first.page.h_mm_to_cam) << "the held pose does not jitter";
  }
}

TEST_F(RenderedSequence, SlowlyMovedPageIsFollowed) {
  feed(frame_tags(sheet(true), pose_at(250, 240), 1));
  PaperPoseUpdate u;
  double x = 250;
  for (std::uint32_t f = 0; f < 12; ++f) {
    // Twelve steps of 2.5 px take the page from 250 to 280.
    x += 2.5;
    u = feed(frame_tags(sheet(true), pose_at(x, 240), 10 + f));
    ASSERT_TRUE(u.mode == "multi-anchor") << u.mode;
    EXPECT_LE(u.shift_px, 6);
  }
  EXPECT_FALSE(u.frozen);
  // Damping lets the pose trail the page a little, so 3 px are allowed; a tracker stuck at its
  // first pose would be about 30 px off.
  EXPECT_LT(dist(published_tl(u), apply_homography(pose_at(x, 240), kSheet.corner_centers_mm[0])),
            3.0);
}

TEST_F(RenderedSequence, JumpIsFollowedOnlyOnceConfirmed) {
  const PaperPoseUpdate before = feed(frame_tags(sheet(true), pose_at(150, 240), 1));
  ASSERT_TRUE(before.page.locked);
  const Homography there = pose_at(440, 240);  // 290 px, toward the centre line
  const PaperPoseUpdate once = feed(frame_tags(sheet(true), there, 2));
  EXPECT_EQ(once.mode, "coast");
  EXPECT_LT(dist(published_tl(once), published_tl(before)), 1e-6);
  // The second sighting carries different noise, so confirmation has to accept two readings that
  // nearly agree rather than match exactly.
  const PaperPoseUpdate twice = feed(frame_tags(sheet(true), there, 3));
  EXPECT_EQ(twice.mode, "multi-anchor");
  EXPECT_TRUE(twice.settling);
  EXPECT_EQ(twice.coast_frames, 0u);
  EXPECT_LT(dist(published_tl(twice), apply_homography(there, kSheet.corner_centers_mm[0])), 1.0);
}

TEST_F(RenderedSequence, HandOverOneTwoAndThreeAnchors) {
  struct Case {
    std::vector<std::uint16_t> covered;
    const char* mode;
  };
  // The page moves 6 px, clearly more than the 2 px tolerance at the end, so a pose that stayed
  // frozen would fail.
  const Homography h = pose_at(320, 240), moved = pose_at(326, 240);
  for (std::uint32_t seed = 1; seed <= 3; ++seed)
    ASSERT_TRUE(feed(frame_tags(sheet(false), h, seed)).page.locked);
  const PaperPoseTracker locked = tracker;
  const auto paints = sheet_paints(false);
  // The page tag serves as an anchor too: covering {0, 3} leaves corners 1 and 2 plus tag 40 for
  // the affine fit, and covering {1, 2, 3} leaves tag 0 and tag 40 for the similarity.
  for (const Case& c : {Case{{3}, "3-corner-affine"}, Case{{0, 3}, "3-corner-affine"},
                        Case{{1, 2, 3}, "2-corner-sim"}, Case{{1, 2, 3, 40}, "1-corner-sim"}}) {
    SCOPED_TRACE(c.mode + std::string(" with ") + std::to_string(c.covered.size()) + " covered");
    // `feed` works on the fixture's tracker, so the lock is restored here; otherwise a case would
    // inherit the moved pose of the one before.
    tracker = locked;
    kit::PageImage page = sheet(false);
    kit::cover_tags(page, paints, c.covered);
    const auto still = frame_tags(page, h, 7);
    // Confirms that the detector found exactly the uncovered tags of the five, so the mode checked
    // next comes from the intended anchors.
    ASSERT_EQ(still.size(), 5 - c.covered.size());
    const PaperPoseUpdate held = feed(still);
    EXPECT_EQ(held.mode, c.mode);
    EXPECT_TRUE(held.frozen);
    // Switching to fewer anchors on a still page must not move the pose at all.
    EXPECT_EQ(held.page.h_mm_to_cam, locked.published_pose->h_mm_to_cam);

    const PaperPoseUpdate u = feed(frame_tags(page, moved, 8));
    EXPECT_EQ(u.mode, c.mode);
    EXPECT_FALSE(u.frozen);
    ASSERT_TRUE(u.page.h_mm_to_cam);
    EXPECT_LT(dist(published_tl(u), apply_homography(moved, kSheet.corner_centers_mm[0])), 2.0);
  }
}

TEST_F(RenderedSequence, SheetLostThenFoundAgain) {
  ASSERT_TRUE(feed(frame_tags(sheet(true), pose_at(320, 240), 1)).page.locked);
  const auto desk = kit::make_image(kW, kH, kit::kDesk);
  // Detects on an empty desk once and reuses the empty result, after checking that noise-free
  // background yields no false tags.
  const auto nothing = detect_april_tags(desk.bytes(), kW, kH, DetectOptions{});
  ASSERT_TRUE(nothing.empty());
  for (int f = 1; f <= 30; ++f) ASSERT_EQ(feed(nothing).mode, "coast");
  const PaperPoseUpdate lost = feed(nothing);
  EXPECT_EQ(lost.mode, "lost");
  EXPECT_FALSE(lost.page.locked);
  EXPECT_EQ(lost.coast_frames, 31u);

  const Homography back = pose_at(300, 250);
  // The first frame after the loss locks directly at the new place and reads the page tag again.
  const PaperPoseUpdate found = feed(frame_tags(sheet(true), back, 2));
  EXPECT_EQ(found.mode, "multi-anchor");
  EXPECT_TRUE(found.page.locked);
  EXPECT_TRUE(found.settling);
  EXPECT_EQ(found.page.page_tag_id, 40);
  EXPECT_LT(dist(published_tl(found), apply_homography(back, kSheet.corner_centers_mm[0])), 1.0);
}

}  // namespace
}  // namespace sorvik_cv
