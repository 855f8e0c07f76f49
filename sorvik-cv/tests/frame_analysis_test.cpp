/*
 * Runs analyze_frame_rgba on synthetic frames and checks the tags, page lock, pointer and optics
 * it returns. Frames are drawn with the test kit: a sheet is rendered flat, projected through the
 * homography of a chosen pose and, for some cases, dimmed or brightened. Results are compared with
 * known positions, or with separate calls to the optics and tag functions. The choice of tag
 * detection options from the optics is also tested alone.
 */
#include "sorvik_cv/frame_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "sorvik_common/json.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace sorvik_cv {
namespace {

namespace kit = sorvik_cv_testkit;

TEST(FrameAnalysis, BlankFrameGivesAnUnlockedPageAndNullPointer) {
  const auto white = kit::make_image(320, 240, {255, 255, 255});
  const FrameAnalysis a = analyze_frame_rgba(white.bytes(), 320, 240);
  EXPECT_TRUE(a.tags.empty());
  EXPECT_FALSE(a.page.locked);
  EXPECT_EQ(a.page.corner_count, 0u);
  EXPECT_EQ(a.page.anchor_count, 0u);
  EXPECT_FALSE(a.pointer);
  EXPECT_EQ(a.optics.brightness, 255);
  const std::string json = sorvik::dump_json(sorvik::OrderedJson(a));
  // The ordered JSON type keeps keys in insertion order, so the first 44 characters pin both the
  // names and their sequence; the sorted type would start with another key.
  EXPECT_EQ(json.substr(0, 44), R"({"width":320,"height":240,"tags":[],"page":{)");
  EXPECT_NE(json.find(R"(},"optics":{"sharpness":0.0,)"), std::string::npos);
  EXPECT_EQ(json.substr(json.size() - 16), R"(,"pointer":null})");

  // The text is read back through the sorted type, so parsing does not depend on key order. An
  // object with only a width is refused with an exception instead of being filled with defaults.
  const FrameAnalysis back = sorvik::Json::parse(json).get<FrameAnalysis>();
  EXPECT_EQ(back.width, 320u);
  EXPECT_EQ(back.optics.focus_status, a.optics.focus_status);
  EXPECT_THROW((void)sorvik::Json::parse(R"({"width":1})").get<FrameAnalysis>(), std::exception);
}

TEST(FrameAnalysis, LocksASheetAndFindsThePointerOnlyWhenPresent) {
  kit::PageImage page = kit::render_a5_sheet({});
  kit::ViewPose pose;
  pose.px_per_mm = 3, pose.roll_deg = 8, pose.tilt_x_deg = 15;
  const Homography h = kit::view_homography(pose);
  const auto bare = kit::project_page(page, h, 1280, 720);
  // The same pose and sheet are used with and without the disc, so the pointer result can only
  // come from the disc.
  const FrameAnalysis without = analyze_frame_rgba(bare.bytes(), 1280, 720);
  EXPECT_EQ(without.width, 1280u);
  EXPECT_EQ(without.tags.size(), 12u);
  ASSERT_TRUE(without.page.locked);
  EXPECT_FALSE(without.pointer);

  // Drawn on the flat page in sheet millimetres before projecting, so the expected pointer
  // position is simply 100, 120. The 1 mm tolerance is about 3 px at this scale.
  kit::fill_disc_mm(page, {100, 120}, 3.5, kit::kTeal);
  const auto pointed = kit::project_page(page, h, 1280, 720);
  const FrameAnalysis with = analyze_frame_rgba(pointed.bytes(), 1280, 720);
  ASSERT_TRUE(with.pointer);
  EXPECT_NEAR(with.pointer->x_mm, 100, 1);
  EXPECT_NEAR(with.pointer->y_mm, 120, 1);
}

// The analysis makes one grey plane for its optics and its tags: they come
// out as measuring and detecting on the colour frame apart give them, on a
// dimly lit printed sheet, on one glowing on a screen (read in screen mode)
// and on frames too small for either.
TEST(FrameAnalysis, GivesTheOpticsAndTagsOfTheirOwnCalls) {
  const kit::PageImage page = kit::render_a5_sheet({});
  kit::ViewPose pose;
  pose.px_per_mm = 3, pose.roll_deg = 5;
  auto printed = kit::project_page(page, kit::view_homography(pose), 1280, 720);
  kit::add_gaussian_noise(printed, 4, 3);
  // Dimmed below the glow of a screen.
  for (std::uint8_t& v : printed.pixels) v = static_cast<std::uint8_t>(v * 4 / 5);
  // Only the scale changes; the roll of 5 degrees stays from the printed view.
  pose.px_per_mm = 4;
  auto screen = kit::project_page(page, kit::view_homography(pose), 1280, 720, {15, 15, 20});
  // The product is computed as int and capped before the cast. Without the cap 205 would become
  // 256 and wrap to 0, turning white paper black.
  for (std::uint8_t& v : screen.pixels) v = static_cast<std::uint8_t>(std::min(255, v * 5 / 4));
  const auto small = kit::make_image(9, 7, {90, 160, 200});
  // Holds a reference to the image, not a copy, so the three frames must outlive the table.
  struct Case {
    const char* name;
    const kit::RgbaImage& frame;
    bool screen_mode;
  };
  for (const Case& c : {Case{"printed", printed, false}, Case{"screen", screen, true},
                        Case{"small", small, false}}) {
    const auto w = static_cast<std::size_t>(c.frame.width),
               h = static_cast<std::size_t>(c.frame.height);
    const FrameAnalysis a = analyze_frame_rgba(c.frame.bytes(), w, h);
    const OpticalMetrics optics = measure_optical_metrics(c.frame.bytes(), w, h);
    const DetectOptions options = detect_options_for_optics(optics);
    EXPECT_EQ(options.screen_mode, c.screen_mode) << c.name;
    // Comparing the dumped text covers each serialised field exactly, without needing an equality
    // operator on the structs.
    EXPECT_EQ(sorvik::dump_json(sorvik::Json(a.optics)), sorvik::dump_json(sorvik::Json(optics)))
        << c.name;
    EXPECT_EQ(sorvik::dump_json(sorvik::Json(a.tags)),
              sorvik::dump_json(sorvik::Json(detect_april_tags(c.frame.bytes(), w, h, options))))
        << c.name;
    // Only the 9 px wide frame is below 24, so this also demands that tags are found on the two
    // large ones; two empty lists would otherwise match.
    EXPECT_EQ(a.tags.empty(), w < 24) << c.name;
  }
  // 100 bytes are far short of the 1280 x 720 x 4 = 3686400 the size calls for; the result is then
  // no tags and default optics.
  const FrameAnalysis short_buffer = analyze_frame_rgba(printed.bytes().first(100), 1280, 720);
  EXPECT_TRUE(short_buffer.tags.empty());
  EXPECT_EQ(short_buffer.optics.brightness, OpticalMetrics{}.brightness);
}

TEST(FrameAnalysis, ScreenModeNeedsAGlowAndClippedOrVeryBrightCentre) {
  OpticalMetrics o;
  // Both values sit just under their limits of 10 and 205. Below, each is raised to its limit
  // while the other stays under, so either one suffices, but only with the glow flag set.
  o.emissive_screen_likely = true, o.highlight_clip_pct = 9.9, o.center_brightness = 204;
  DetectOptions normal = detect_options_for_optics(o);
  EXPECT_FALSE(normal.screen_mode);
  EXPECT_EQ(normal.threshold_offset, 5u);
  EXPECT_EQ(normal.min_side_px, 8u);
  EXPECT_EQ(normal.max_hamming, 2);
  o.highlight_clip_pct = 10.0;
  EXPECT_TRUE(detect_options_for_optics(o).screen_mode);
  EXPECT_EQ(detect_options_for_optics(o).threshold_offset, 9u);
  o.highlight_clip_pct = 0, o.center_brightness = 205;
  EXPECT_TRUE(detect_options_for_optics(o).screen_mode);
  o.emissive_screen_likely = false;
  EXPECT_FALSE(detect_options_for_optics(o).screen_mode);
}

}  // namespace
}  // namespace sorvik_cv
