/*
 * Runs the optical measurements and the teal tip detector on synthetic frames whose right answers
 * follow from how they were painted. The first part covers brightness, focus, the decision between
 * a lit screen and paper, and the exposure advice; the second projects discs from a page through a
 * known homography and expects their sheet position back.
 */
#include "sorvik_cv/optics.hpp"

#include <gtest/gtest.h>

#include "sorvik_common/json.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"

namespace sorvik_cv {
namespace {

namespace kit = sorvik_cv_testkit;

kit::RgbaImage grey_frame(int w, int h, std::uint8_t v) { return kit::make_image(w, h, {v, v, v}); }

// Centre quarter-to-three-quarters region painted `centre`, the rest `border`,
// with the top `clipped_fraction` of the centre region's rows at 255.
kit::RgbaImage screen_frame(std::uint8_t centre, std::uint8_t border, double clipped_fraction) {
  kit::RgbaImage f = grey_frame(480, 480, border);
  kit::fill_rect(f, 120, 120, 240, 240, {centre, centre, centre});
  // Painted after the centre so that it covers only the top rows: a fraction of 0.2 gives 48 of
  // 240 rows.
  kit::fill_rect(f, 120, 120, 240, 240 * clipped_fraction, {255, 255, 255});
  return f;
}

TEST(OpticalMetrics, UnusableAndUniformFrames) {
  const auto tiny = grey_frame(5, 100, 128);
  const OpticalMetrics none = measure_optical_metrics(tiny.bytes(), 5, 100);
  EXPECT_EQ(none.focus_status, "unknown");
  EXPECT_EQ(none.brightness, 0);
  EXPECT_EQ(none.sharpness, 0);
  const auto flat = grey_frame(200, 100, 128);
  // 100 bytes can't hold 200 x 100 RGBA pixels (80,000 bytes), so the frame is refused instead of
  // being read past its end.
  EXPECT_EQ(measure_optical_metrics(flat.bytes().first(100), 200, 100).focus_status, "unknown");
  const OpticalMetrics m = measure_optical_metrics(flat.bytes(), 200, 100);
  EXPECT_EQ(m.sharpness, 0);
  EXPECT_EQ(m.focus_status, "blurry");
  EXPECT_EQ(m.contrast, 0);
  EXPECT_EQ(m.brightness, 128);
  EXPECT_EQ(m.center_brightness, 128);
  EXPECT_FALSE(m.emissive_screen_likely);
}

TEST(OpticalMetrics, ScreenDecisionAndExposureAdvice) {
  const auto dim = grey_frame(300, 300, 40);
  const OpticalMetrics d = measure_optical_metrics(dim.bytes(), 300, 300);
  EXPECT_FALSE(d.emissive_screen_likely);
  EXPECT_EQ(d.recommended_ev_delta, 0.35);

  // Expected centre mean is about 0.2 * 255 + 0.8 * 230 = 235, which gives -(20/40 + 47/45),
  // roughly -1.54.
  const auto bright = screen_frame(230, 120, 0.2);
  const OpticalMetrics s = measure_optical_metrics(bright.bytes(), 480, 480);
  EXPECT_EQ(s.surround_brightness, 120);
  EXPECT_NEAR(s.highlight_clip_pct, 20, 2.5);  // sampled every 4th row and column
  EXPECT_TRUE(s.emissive_screen_likely);
  // -(J/40 + (I - 188)/45) with the measured centre mean and clip share.
  const double expected = -(s.highlight_clip_pct / 40 + (s.center_brightness - 188) / 45.0);
  EXPECT_NEAR(s.recommended_ev_delta, expected, 0.006);
  EXPECT_LT(s.recommended_ev_delta, -1.3);

  // The centre is brighter than the 188 in the formula, but with a bright surround and no clipping
  // it counts as paper and gets no exposure change.
  const auto paper = screen_frame(200, 170, 0);
  const OpticalMetrics p = measure_optical_metrics(paper.bytes(), 480, 480);
  EXPECT_EQ(p.center_brightness, 200);
  EXPECT_FALSE(p.emissive_screen_likely);
  EXPECT_EQ(p.recommended_ev_delta, 0);
  std::vector<std::string> keys;
  const sorvik::OrderedJson json = p;
  // Collected in iteration order, so the comparison fixes the order of the keys too.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sharpness", "glare_pct", "brightness", "contrast", "focus_status",
                                            "center_brightness", "surround_brightness", "highlight_clip_pct",
                                            "emissive_screen_likely", "recommended_ev_delta"}));
}

// A tip must be neither too small nor too large, and compact. With discs at (30, 40) and (120,
// 180) the mean is (75, 110), blank paper, so no tip is reported.
TEST(PointerTip, FindsACompactTealTipOnTheSheet) {
  // Sheet x = 60 lands at 3 * 60 + 100 = 280 px. The whole 148 x 210 sheet ends at (544, 650),
  // inside the 680 px frame.
  const Homography h{3, 0, 100, 0, 3, 20, 0, 0, 1};  // 3 px/mm
  auto frame_with = [&](std::vector<std::pair<Point2, double>> discs) {
    kit::PageImage page = kit::make_page(148, 210, 4);
    for (auto [c, r] : discs) kit::fill_disc_mm(page, c, r, kit::kTeal);
    return kit::project_page(page, h, 680, 680);
  };
  const auto one = frame_with({{{60, 90}, 4}});
  auto tip = detect_teal_pointer_tip(one.bytes(), 680, 680, h);
  ASSERT_TRUE(tip);
  EXPECT_NEAR(tip->x_mm, 60, 0.5);
  EXPECT_NEAR(tip->y_mm, 90, 0.5);
  EXPECT_NEAR(tip->cam_x, 100 + 3 * 60.0, 2);
  EXPECT_GE(tip->pixel_count, 4u);

  EXPECT_FALSE(detect_teal_pointer_tip(frame_with({}).bytes(), 680, 680, h));
  EXPECT_FALSE(detect_teal_pointer_tip(frame_with({{{61, 91}, 1.2}}).bytes(), 680, 680, h));  // < 4 grid points
  EXPECT_FALSE(detect_teal_pointer_tip(frame_with({{{74, 105}, 30}}).bytes(), 680, 680, h));  // > 420 points
  // Two tips far apart: their common mean lies between them, with nothing near it.
  EXPECT_FALSE(detect_teal_pointer_tip(frame_with({{{30, 40}, 3}, {{120, 180}, 3}}).bytes(), 680, 680, h));
}

}  // namespace
}  // namespace sorvik_cv
