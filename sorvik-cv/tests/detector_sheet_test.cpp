/*
 * Renders synthetic A5 sheets through a known camera homography, runs the tag detector on the
 * frame and checks what the page solver makes of the tags. Rendered cases go from pose through
 * shoot to the solver or the constellation picker, and Shot keeps the true mapping so the answer
 * can be compared with it. Cases that need exact or degenerate geometry skip rendering and place
 * tags by hand with fake_tag. The last test pins the scoring helpers to worked numbers without any
 * image.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sorvik_common/json.hpp"
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace sorvik_cv {
namespace {

namespace kit = sorvik_cv_testkit;

constexpr int kW = 1280, kH = 720;
// Corners run clockwise on screen from the origin, y pointing down. The solver's page_corners_cam
// is compared index by index with this array, so the order matters.
const SheetQuad kPageMm{Point2{0, 0}, Point2{148, 0}, Point2{148, 210}, Point2{0, 210}};

struct Shot {
  Homography truth;
  std::vector<DetectedTag> tags;
};

Shot shoot(const std::vector<kit::TagPaint>& tags, const kit::ViewPose& pose) {
  kit::PageImage page = kit::make_page(148, 210, 8);
  for (const auto& t : tags) kit::paint_tag(page, t);
  // truth maps page millimetres to frame pixels. The solver is handed the tags alone, so comparing
  // its result with truth is an independent check.
  Shot shot{kit::view_homography(pose), {}};
  const auto frame = kit::project_page(page, shot.truth, kW, kH);
  shot.tags = detect_april_tags(frame.bytes(), kW, kH, DetectOptions{});
  return shot;
}

kit::ViewPose pose(double ppm, double roll, double tx = 0, double ty = 0) {
  kit::ViewPose p;
  p.px_per_mm = ppm, p.roll_deg = roll, p.tilt_x_deg = tx, p.tilt_y_deg = ty;
  return p;
}

// The corners run clockwise from the top left and the area agrees with them: side 30 at (300, 100)
// gives x from 285 to 315, y from 85 to 115 and an area of 900.
DetectedTag fake_tag(std::uint16_t id, Point2 centre, double side = 30) {
  DetectedTag t;
  t.id = id, t.center = centre, t.contrast = 120, t.area_px = side * side;
  t.corners = {Point2{centre.x - side / 2, centre.y - side / 2}, Point2{centre.x + side / 2, centre.y - side / 2},
               Point2{centre.x + side / 2, centre.y + side / 2}, Point2{centre.x - side / 2, centre.y + side / 2}};
  return t;
}

TEST(PageSolve, MapsARenderedSheetBackWithinAMillimetre) {
  const auto tags = kit::a5_sheet_tags({});
  for (const kit::ViewPose& p : {pose(3.2, 0), pose(3, 25, 20), pose(2.8, -70, 0, 35), pose(2.2, 140, 30, 20)}) {
    SCOPED_TRACE(p.roll_deg);
    const Shot shot = shoot(tags, p);
    const PageSolve page = solve_a5_page_homography_with_frame(shot.tags, a5_sheet_spec(), kW, kH);
    ASSERT_TRUE(page.locked);
    EXPECT_FALSE(page.estimated_4th);
    EXPECT_EQ(page.corner_count, 4u);
    EXPECT_EQ(page.anchor_count, 12u);
    EXPECT_EQ(page.page_tag_id, 40);
    EXPECT_EQ(page.fresh_page_tag_id, 40);
    EXPECT_FALSE(page.mirrored_suggested);
    EXPECT_GT(page.confidence, 0.9);
    EXPECT_LT(page.reproj_err_mm, 1.0);
    // Both optionals are dereferenced in the loop, so a missing one has to end the test here.
    ASSERT_TRUE(page.h_cam_to_mm && page.page_corners_cam);
    for (int k = 0; k < 4; ++k) {
      const Point2 cam = apply_homography(shot.truth, kPageMm[k]);
      // The page corner goes out through the true homography and back through the solved one, so
      // the leftover distance is the solver's error in millimetres. The next check measures the
      // opposite direction, in pixels.
      const Point2 back = apply_homography(*page.h_cam_to_mm, cam);
      EXPECT_LT(std::hypot(back.x - kPageMm[k].x, back.y - kPageMm[k].y), 1.0) << k;
      EXPECT_LT(std::hypot((*page.page_corners_cam)[k].x - cam.x, (*page.page_corners_cam)[k].y - cam.y), 3.0);
    }
  }
}

TEST(PageSolve, LocksUpsideDownMirroredAndThreeCornerSheets) {
  {
    const Shot shot = shoot(kit::a5_sheet_tags({}), pose(3, 180));
    auto c = select_best_sheet_constellation(shot.tags, a5_sheet_spec(), std::nullopt, kW, kH);
    ASSERT_TRUE(c);
    // rot counts quarter turns, so a sheet rolled by 180 degrees reads 2 on each corner tag.
    for (const auto& corner : c->corner_tags) EXPECT_EQ(corner->rot, 2);
  }
  {
    kit::A5SheetOptions mirrored;
    mirrored.mirrored = true;
    const Shot shot = shoot(kit::a5_sheet_tags(mirrored), pose(3, 10));
    const PageSolve page = solve_a5_page_homography_with_frame(shot.tags, a5_sheet_spec(), kW, kH);
    ASSERT_TRUE(page.locked);
    EXPECT_TRUE(page.mirrored_suggested);
    auto c = select_best_sheet_constellation(shot.tags, a5_sheet_spec(), std::nullopt, kW, kH);
    EXPECT_TRUE(is_physically_valid_sheet_quad(c->corner_quad_cam, true));
  }
  {
    kit::A5SheetOptions corners_only;
    corners_only.side_anchors = false;
    auto tags = kit::a5_sheet_tags(corners_only);
    // With the side anchors off and this tag removed, three corners remain. The anchor count of 4
    // below shows that one tag besides the corners still counts as an anchor.
    std::erase_if(tags, [](const kit::TagPaint& t) { return t.id == 2; });
    const Shot shot = shoot(tags, pose(3, 12));
    const PageSolve page = solve_a5_page_homography_with_frame(shot.tags, a5_sheet_spec(), kW, kH);
    ASSERT_TRUE(page.locked);
    EXPECT_TRUE(page.estimated_4th);
    EXPECT_EQ(page.corner_count, 3u);
    EXPECT_EQ(page.anchor_count, 4u);
    // Checks the page corner at (148, 210) with a looser limit, 1.5 mm against 1.0 mm for the full
    // sheet, because the fourth corner is estimated here.
    const Point2 br = apply_homography(*page.h_cam_to_mm, apply_homography(shot.truth, 148, 210));
    EXPECT_LT(std::hypot(br.x - 148, br.y - 210), 1.5);
  }
}

TEST(PageSolve, StaysUnlockedWithoutEnoughSpreadAnchors) {
  // Two corners; tokens and tones are not anchors.
  const std::vector<DetectedTag> few{fake_tag(0, {300, 100}), fake_tag(1, {600, 100}), fake_tag(6, {400, 300}),
                                     fake_tag(10, {500, 300})};
  const PageSolve page = solve_a5_page_homography_with_frame(few, a5_sheet_spec(), kW, kH);
  EXPECT_FALSE(page.locked);
  EXPECT_EQ(page.corner_count, 2u);
  EXPECT_EQ(page.anchor_count, 2u);
  EXPECT_FALSE(page.h_mm_to_cam);
  EXPECT_EQ(sorvik::dump_json(sorvik::OrderedJson(page)),
            R"({"locked":false,"estimated_4th":false,"corner_count":2,"anchor_count":2,"confidence":0.0,)"
            R"("reproj_err_mm":0.0,"mirrored_suggested":false,"px_per_mm":0.0,"page_tag_id":null,)"
            R"("fresh_page_tag_id":null,"h_mm_to_cam":null,"h_cam_to_mm":null,"page_corners_cam":null})");

  // Three side anchors down one edge of the sheet are collinear: never a lock.
  const std::vector<DetectedTag> line{fake_tag(25, {300, 200}, 25), fake_tag(32, {300, 290}, 30),
                                      fake_tag(26, {300, 380}, 25)};
  // All three centres have x = 300, so they fix nothing across that line, however well each tag
  // reads.
  EXPECT_FALSE(solve_a5_page_homography_with_frame(line, a5_sheet_spec(), kW, kH).locked);
}

TEST(SheetConstellation, ScoringHelpers) {
  const SheetSpec sheet = a5_sheet_spec();
  const std::vector<Point2> corners(sheet.corner_centers_mm.begin(), sheet.corner_centers_mm.end());
  EXPECT_DOUBLE_EQ(compute_lock_confidence(4, corners, 0, 124), 0.956);
  EXPECT_DOUBLE_EQ(compute_lock_confidence(2, std::span(corners).first(2), 5, 14), 0.461);

  const SheetQuad square{Point2{0, 0}, Point2{100, 0}, Point2{100, 100}, Point2{0, 100}};
  // The same square as above, listed the other way round. Winding alone separates a mirrored sheet
  // from a plain one, hence the opposite answers for the two flags.
  const SheetQuad flipped{Point2{100, 0}, Point2{0, 0}, Point2{0, 100}, Point2{100, 100}};
  const SheetQuad sliver{Point2{0, 0}, Point2{100, 0}, Point2{100, 5}, Point2{0, 5}};
  // A parallelogram whose edge from (0, 0) to (200, 100) meets the top edge at about 27 degrees.
  const SheetQuad sharp{Point2{0, 0}, Point2{100, 0}, Point2{300, 100}, Point2{200, 100}};
  EXPECT_TRUE(is_physically_valid_sheet_quad(square, false));
  EXPECT_FALSE(is_physically_valid_sheet_quad(square, true));
  EXPECT_TRUE(is_physically_valid_sheet_quad(flipped, true));
  EXPECT_FALSE(is_physically_valid_sheet_quad(sliver, false));
  EXPECT_FALSE(is_physically_valid_sheet_quad(sharp, false));

  EXPECT_TRUE(has_general_position_quad(corners));
  EXPECT_FALSE(has_general_position_quad(std::span(corners).first(3)));
  // Four points, but three share x = 12. The only possible quad holds a collinear triple, so it
  // cannot determine a homography.
  const std::vector<Point2> column{Point2{12, 74}, Point2{12, 105}, Point2{12, 136}, Point2{25, 193}};
  EXPECT_FALSE(has_general_position_quad(column));

  EXPECT_DOUBLE_EQ(tag_min_max_edge_ratio(fake_tag(0, {50, 50})), 1.0);
  DetectedTag oblong = fake_tag(0, {50, 50});
  oblong.corners = {Point2{0, 0}, Point2{20, 0}, Point2{20, 10}, Point2{0, 10}};
  EXPECT_DOUBLE_EQ(tag_min_max_edge_ratio(oblong), 0.5);
  // A default tag has all its corners at the origin. Its longest edge is 0, and the ratio comes
  // back as 1 instead of a division by zero.
  EXPECT_DOUBLE_EQ(tag_min_max_edge_ratio(DetectedTag{}), 1.0);

  // A page centred in the frame earns the full bonus; each corner well outside costs 150.
  const Homography centred{2, 0, 640 - 148, 0, 2, 360 - 210, 0, 0, 1};
  EXPECT_NEAR(full_page_center_and_visibility_bonus(148, 210, centred, kW, kH), 520, 1e-9);
  // Still centred, but at 8 px per mm the page runs from y = -480 to y = 1200. All four corners
  // are outside, which costs 4 x 150 = 600.
  const Homography huge{8, 0, 640 - 4 * 148, 0, 8, 360 - 4 * 210, 0, 0, 1};
  EXPECT_NEAR(full_page_center_and_visibility_bonus(148, 210, huge, kW, kH), 520 - 600, 1e-9);
  EXPECT_EQ(full_page_center_and_visibility_bonus(148, 210, centred, 0, kH), 0);

  const SheetQuad q{Point2{500, 200}, Point2{800, 200}, Point2{800, 600}, Point2{500, 600}};
  EXPECT_EQ(temporal_stickiness_bonus(q, std::nullopt, kW, kH), 0);
  EXPECT_DOUBLE_EQ(temporal_stickiness_bonus(q, q, kW, kH), 220);
  SheetQuad off = q;
  // This corner moves 505 px and leaves the frame. Averaged over four corners the shift is 126.25
  // px, so the expected bonus is 220 * exp(-126.25 / 140) / 4, about 22.3.
  off[0].x = -5;
  EXPECT_NEAR(temporal_stickiness_bonus(q, off, kW, kH), 220 * std::exp(-505.0 / 4 / 140) / 4, 1e-9);
}

}  // namespace
}  // namespace sorvik_cv
