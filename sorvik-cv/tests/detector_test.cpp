/*
 * Checks the tag detector against frames whose content is known exactly, then its geometry helpers
 * and the JSON form of a tag. Most image tests paint tags on a page in millimetres, project the
 * page through a homography, optionally degrade the frame, and compare the detected ids, corners
 * and centres with the same homography applied to the painted tags. One test runs the detector
 * twice per frame, with the wide kernels off and on, through a global switch that has to be put
 * back afterwards. The remaining tests use small hand-worked inputs.
 */
#include "sorvik_cv/detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sorvik_common/json.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace sorvik_cv {
namespace {

namespace kit = sorvik_cv_testkit;

constexpr int kW = 1280, kH = 720;

// Largest distance from a painted corner to the detected one, matched up to
// the detector's cyclic corner order.
double corner_error(const DetectedTag& tag, const kit::TagPaint& painted, const Homography& h) {
  const auto mm = kit::tag_corners_mm(painted);
  double best = INFINITY;
  // Tries the four starting corners and keeps the shift whose worst corner is smallest. Only the
  // start may differ: corners listed in the opposite direction match under no shift and give a
  // large error.
  for (int shift = 0; shift < 4; ++shift) {
    double worst = 0;
    for (int k = 0; k < 4; ++k) {
      const Point2 e = apply_homography(h, mm[k]);
      const Point2 d = tag.corners[(k + shift) % 4];
      worst = std::max(worst, std::hypot(e.x - d.x, e.y - d.y));
    }
    best = std::min(best, worst);
  }
  return best;
}

// Cases are filled by position, so one that sets only the tolerance still has to spell out zero
// blur and zero noise before it.
struct SheetCase {
  const char* name;
  kit::ViewPose pose;
  double blur = 0;
  double noise = 0;
  // The border refinement works on whole boundary pixels moved 0.42 px out, so
  // corners land within about a pixel; blur moves the threshold edge a little further.
  double corner_tolerance = 1.05;
};

TEST(DetectAprilTags, FindsEveryTagOfASyntheticSheet) {
  const kit::A5SheetOptions sheet;
  // The page is rendered once and only projected again per case, so the cases differ in view and
  // degradation but not in print.
  const kit::PageImage page = kit::render_a5_sheet(sheet);
  const auto painted = kit::a5_sheet_tags(sheet);
  auto pose = [](double ppm, double roll, double tx, double ty) {
    kit::ViewPose p;
    p.px_per_mm = ppm, p.roll_deg = roll, p.tilt_x_deg = tx, p.tilt_y_deg = ty;
    return p;
  };
  const SheetCase cases[] = {
      {"upright", pose(3.2, 0, 0, 0)},
      {"turned 30", pose(3, 30, 0, 0)},
      {"quarter turn", pose(3, 90, 0, 0)},
      {"upside down", pose(3, 180, 0, 0)},
      {"turned 237", pose(3, 237, 0, 0)},
      {"tilted 40 about x", pose(3, 10, 40, 0)},
      {"tilted 50 about y", pose(3, -20, 0, 50)},
      {"tilted both ways", pose(3, 45, 30, 30)},
      {"small (anchors ~13 px)", pose(1.5, 20, 0, 0), 0, 0, 1.25},
      {"blurred", pose(3, 15, 10, 0), 1.0, 0, 1.25},
      {"noisy", pose(3, -35, 0, 15), 0, 6},
      {"blurred and noisy", pose(2.5, 60, 15, 10), 0.8, 4, 1.25},
  };
  for (const SheetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Homography h = kit::view_homography(c.pose);
    kit::RgbaImage frame = kit::project_page(page, h, kW, kH);
    // Blur comes before noise, as in a camera: the other order would smooth the noise away and
    // make the noisy cases easier.
    kit::gaussian_blur(frame, c.blur);
    // The fixed seed gives the same noise on each run, so a failure can be reproduced.
    if (c.noise > 0) kit::add_gaussian_noise(frame, c.noise, 7);
    const auto tags = detect_april_tags(frame.bytes(), kW, kH, DetectOptions{});
    // Equal counts, together with finding each painted id below, rule out extra and duplicate
    // detections.
    ASSERT_EQ(tags.size(), painted.size());
    // The strict comparison asks for ids in ascending order with no repeats.
    for (std::size_t i = 1; i < tags.size(); ++i) EXPECT_LT(tags[i - 1].id, tags[i].id);
    for (const kit::TagPaint& p : painted) {
      auto it = std::find_if(tags.begin(), tags.end(),
                             [&](const DetectedTag& t) { return t.id == p.id; });
      ASSERT_NE(it, tags.end()) << p.id;
      EXPECT_FALSE(it->mirrored);
      EXPECT_LE(it->hamming, 1);
      EXPECT_LE(corner_error(*it, p, h), c.corner_tolerance) << p.id;
      // The painted centre is projected rather than averaged from the corners, because under tilt
      // the image of a square's centre is not the mean of its corner images.
      const Point2 centre = apply_homography(h, p.center_mm);
      EXPECT_LT(std::hypot(it->center.x - centre.x, it->center.y - centre.y), 0.8) << p.id;
    }
  }
}

TEST(DetectAprilTags, ReportsPrintedRotationMirrorAndTheSmallestTags) {
  for (int turns = 0; turns < 4; ++turns)
    for (bool mirrored : {false, true}) {
      kit::PageImage page = kit::make_page(40, 40, 10);
      kit::paint_tag(page, {21, {20, 20}, 12, turns, mirrored});
      // At 4 px per mm the 40 mm page covers x 40 to 200 and y 30 to 190. The 12 mm tag is 48 px
      // wide and centred at (120, 110), the middle of the frame.
      const Homography h{4, 0, 40, 0, 4, 30, 0, 0, 1};
      const auto frame = kit::project_page(page, h, 240, 220, kit::kPaper);
      const auto tags = detect_april_tags(frame.bytes(), 240, 220, DetectOptions{});
      ASSERT_EQ(tags.size(), 1u);
      EXPECT_EQ(tags[0].id, 21);
      EXPECT_EQ(tags[0].rot, turns);
      EXPECT_EQ(tags[0].mirrored, mirrored);
      EXPECT_EQ(tags[0].hamming, 0);
    }

  // Tags of 12 px are found at any angle; below the 8 px blob minimum never.
  for (double side_px : {12.0, 7.0})
    for (double roll : {0.0, 17.0, 45.0, 80.0}) {
      kit::PageImage page = kit::make_page(40, 40, 10);
      kit::paint_tag(page, {5, {20, 20}, 10});
      kit::ViewPose pose;
      // The fractional anchor keeps the tag off the pixel grid. The tag is 10 mm wide, so a scale
      // of side_px / 10 gives the wanted size: 12 px needs 1.2 px per mm.
      pose.anchor_mm = {20, 20}, pose.anchor_px = {60.3, 59.6}, pose.px_per_mm = side_px / 10,
      pose.roll_deg = roll;
      const auto frame = kit::project_page(page, kit::view_homography(pose), 120, 120, kit::kPaper);
      const auto tags = detect_april_tags(frame.bytes(), 120, 120, DetectOptions{});
      if (side_px >= 12) {
        ASSERT_EQ(tags.size(), 1u) << roll;
        EXPECT_EQ(tags[0].id, 5);
      } else {
        EXPECT_TRUE(tags.empty()) << roll;
      }
    }
}

TEST(DetectAprilTags, ReportsNothingOnPrintWithoutTags) {
  for (std::uint32_t seed : {1u, 2u}) {
    kit::RgbaImage frame = kit::make_image(kW, kH, kit::kPaper);
    kit::paint_text_clutter(frame, seed);
    // Seed 1 gets noise and seed 2 does not, so the clutter is tried both ways.
    if (seed % 2) kit::add_gaussian_noise(frame, 5, seed);
    EXPECT_TRUE(detect_april_tags(frame.bytes(), kW, kH, DetectOptions{}).empty()) << seed;
  }
}

TEST(DetectAprilTags, RefusesTinyFramesAndShortBuffers) {
  kit::PageImage page = kit::make_page(40, 40, 10);
  kit::paint_tag(page, {1, {20, 20}, 12});
  const auto frame = kit::project_page(page, {3, 0, 0, 0, 3, 0, 0, 0, 1}, 120, 120, kit::kPaper);
  // Proves that the frame holds a readable tag, so the empty results below come from refusing the
  // input and not from a poor picture.
  ASSERT_EQ(detect_april_tags(frame.bytes(), 120, 120, DetectOptions{}).size(), 1u);
  // The buffer is cut short while the width and height still claim a full frame.
  EXPECT_TRUE(
      detect_april_tags(frame.bytes().first(frame.pixels.size() - 1), 120, 120, DetectOptions{})
          .empty());
  // The buffer is more than long enough for 23 x 100 pixels, so here it is the width that gets
  // refused.
  EXPECT_TRUE(detect_april_tags(frame.bytes(), 23, 100, DetectOptions{}).empty());
  EXPECT_TRUE(detect_april_tags({}, 0, 0, DetectOptions{}).empty());

  // Screen mode only compresses highlights; a printed tag still reads.
  DetectOptions screen;
  screen.screen_mode = true, screen.threshold_offset = 9;
  EXPECT_EQ(detect_april_tags(frame.bytes(), 120, 120, screen).size(), 1u);
}

// The AVX2 row kernels stand in for the SSE2 and scalar ones: the same grey
// plane and dark map, pixel for pixel, and so the same tags, corners and all,
// on frames whose widths leave every kind of row tail, in both threshold modes.
TEST(DetectAprilTags, WideKernelsFindTheBaselineTags) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this CPU has no wider kernels";
#else
  // The skip returns from the test, so the code below still has to compile on this architecture
  // although it does not run.
  GTEST_SKIP() << "no wider kernels on this architecture";
#endif
  const kit::PageImage page = kit::render_a5_sheet({});
  struct Frame {
    int width, height;
    double px_per_mm, noise;
    bool screen;
    std::uint32_t offset;
    bool has_tags;
  };
  // Taken modulo the 32 bytes of an AVX2 register, the widths leave 0, 3, 17, 1, 31 and 1, and the
  // 24 px frame is narrower than one register.
  const Frame frames[] = {
      {1280, 720, 3, 4, false, 5, true},    {1283, 721, 3, 4, false, 5, true},
      {1297, 733, 3.1, 6, true, 9, true},   {641, 359, 1.6, 3, false, 2, true},
      {1311, 740, 2.9, 9, false, 10, true}, {97, 61, 0.4, 2, false, 5, false},
      {24, 24, 0.2, 0, true, 5, false},
  };
  for (const Frame& f : frames) {
    kit::ViewPose pose;
    pose.anchor_px = {f.width / 2.0, f.height / 2.0};
    pose.px_per_mm = f.px_per_mm, pose.roll_deg = 7;
    auto frame = kit::project_page(page, kit::view_homography(pose), f.width, f.height);
    // Seeding with the width gives each frame its own noise, yet both runs share one frame.
    if (f.noise > 0) kit::add_gaussian_noise(frame, f.noise, static_cast<std::uint32_t>(f.width));
    DetectOptions options;
    options.screen_mode = f.screen, options.threshold_offset = f.offset;
    const auto w = static_cast<std::size_t>(f.width), h = static_cast<std::size_t>(f.height);
    struct Run {
      DetectorPlanes planes;
      std::string tags;
    };
    auto run = [&](bool wide) {
      use_wide_detector_kernels_for_test(wide);
      Run r{detector_planes_for_test(frame.bytes(), w, h, options),
            sorvik::dump_json(sorvik::Json(detect_april_tags(frame.bytes(), w, h, options)))};
      // The switch is global state. Leaving it off would quietly move later detections in this
      // process to the baseline kernels.
      use_wide_detector_kernels_for_test(true);
      return r;
    };
    const Run baseline = run(false), wide = run(true);
    SCOPED_TRACE(std::to_string(f.width) + "x" + std::to_string(f.height));
    ASSERT_EQ(baseline.planes.grey.size(), w * h);
    ASSERT_EQ(baseline.planes.dark.size(), w * h);
    // Not EXPECT_EQ on the planes: a mismatch would print megabytes.
    EXPECT_TRUE(wide.planes.grey == baseline.planes.grey);
    EXPECT_TRUE(wide.planes.dark == baseline.planes.dark);
    EXPECT_EQ(wide.tags, baseline.tags);
    // Two empty lists would agree as well. This check makes sure the large frames really yield
    // tags, so that the comparison above means something.
    EXPECT_EQ(baseline.tags != "[]", f.has_tags);
  }
}

TEST(DetectorGeometry, CornerOrderHullAndSampling) {
  const std::array<Point2, 4> shuffled{Point2{10, 10}, Point2{0, 0}, Point2{0, 10}, Point2{10, 0}};
  EXPECT_EQ(order_corners_cw(shuffled),
            (std::array<Point2, 4>{Point2{0, 0}, Point2{10, 0}, Point2{10, 10}, Point2{0, 10}}));

  // Collinear and interior points drop out; the hull starts at the smallest x and runs clockwise on
  // screen.
  const auto hull = convex_hull({Point2{5, 0}, Point2{0, 0}, Point2{10, 0}, Point2{10, 10},
                                 Point2{0, 10}, Point2{5, 5}, Point2{0, 5}});
  EXPECT_EQ(hull,
            (std::vector<Point2>{Point2{0, 0}, Point2{10, 0}, Point2{10, 10}, Point2{0, 10}}));
  // Two points cannot enclose an area, so both come back as they are.
  EXPECT_EQ(convex_hull({Point2{1, 1}, Point2{0, 0}}).size(), 2u);

  const std::vector<std::uint8_t> grey{0, 100, 200, 50};  // 2x2
  EXPECT_DOUBLE_EQ(sample_gray_bilinear(grey, 2, 2, 0, 0), 0);
  // Halfway between all four pixels the weights are equal: (0 + 100 + 200 + 50) / 4 = 87.5.
  EXPECT_DOUBLE_EQ(sample_gray_bilinear(grey, 2, 2, 0.5, 0.5), 87.5);
  // Column 1 is the last one and has no right-hand neighbour to blend with, so the sample reads as
  // 255, just like a point left of the image.
  EXPECT_DOUBLE_EQ(sample_gray_bilinear(grey, 2, 2, 1.0, 0.5), 255);  // x >= width - 1
  EXPECT_DOUBLE_EQ(sample_gray_bilinear(grey, 2, 2, -0.1, 0), 255);
}

TEST(DetectedTagJson, WritesKeysInDeclaredOrder) {
  DetectedTag tag;
  tag.id = 3, tag.label = "Corner BL", tag.rot = 1, tag.hamming = 1, tag.contrast = 140,
  tag.area_px = 900;
  tag.center = {10.5, 20};
  // Fields left at their defaults are written too, such as mirrored and the four zero corners.
  // Coordinates and area keep a decimal point even when whole, while contrast is written as an
  // integer.
  EXPECT_EQ(
      sorvik::dump_json(sorvik::OrderedJson(tag)),
      R"({"id":3,"label":"Corner BL","rot":1,"mirrored":false,"hamming":1,"contrast":140,)"
      R"("center":{"x":10.5,"y":20.0},"corners":[{"x":0.0,"y":0.0},{"x":0.0,"y":0.0},{"x":0.0,"y":0.0},)"
      R"({"x":0.0,"y":0.0}],"area_px":900.0})");
  const auto back = sorvik::Json(tag).get<DetectedTag>();
  EXPECT_EQ(back.label, "Corner BL");
  EXPECT_EQ(back.center, tag.center);
  sorvik::Json partial = tag;
  partial.erase("area_px");
  try {
    (void)partial.get<DetectedTag>();
    // FAIL records the failure and returns from the test. Reaching it means that the incomplete
    // object was accepted.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "missing field `area_px`");
  }
}

}  // namespace
}  // namespace sorvik_cv
