/*
 * Checks how a single camera tells a pressing finger from a hovering one by the shadow it casts,
 * and how depth readings, moving paper and reading gestures override that. The analyzer compares
 * each frame with a stored reference of the empty sheet, so the reference is set first and has to
 * match the frame size. It also keeps a motion history, which the tests build up with a short
 * approach before the frame that counts. Synthetic frames are uniform grey with darkened bands of
 * rows above the fingertip.
 */
#include "sorvik_cv/touch_physics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvik_cv {
namespace {

// The rectified sheet the callers use: 240 × 340 px for 148 × 210 mm.
constexpr std::uint32_t kW = 240;
constexpr std::uint32_t kH = 340;

std::vector<std::uint8_t> rgba(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, level);
  // The fill also wrote the grey level into the alpha bytes, so they are set back to opaque.
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

// Darkens whole rows [tip_row + from, tip_row + to] of a 200-grey frame.
void shade_rows(std::vector<std::uint8_t>& px, int from, int to, double darkening) {
  constexpr int kTipRow = 243;  // sheet y 150 mm
  // A darkening of 0.3 turns 200 into 140 and 0.05 into 190. Measured against the reference, 1 -
  // 140/200 gives back the 0.3 that the tests expect.
  const auto g = static_cast<std::uint8_t>(std::lround(200 * (1 - darkening)));
  // Both ends are included. Offsets -7 to -2 are rows 236 to 241, so the tip row 243 itself stays
  // unshaded.
  for (int r = kTipRow + from; r <= kTipRow + to; ++r)
    for (std::uint32_t x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c)
        px[(static_cast<std::size_t>(r) * kW + x) * 4 + static_cast<std::size_t>(c)] = g;
}

// Row offsets at this height (scale 340/681): near -7..-2, near-outer -7..-4,
// mid -25..-8, far -52..-25.
std::vector<std::uint8_t> shadowed(double near, double mid, double far) {
  // The painted ranges meet without overlapping, so the order of the calls does not matter and
  // each darkening can be chosen freely.
  auto px = rgba(kW, kH, 200);
  shade_rows(px, -52, -26, far);
  shade_rows(px, -25, -8, mid);
  shade_rows(px, -7, -2, near);
  return px;
}

// One extended index finger at x 74, mid-sheet, with the wrist near the bottom edge. Callers vary
// only the height on the sheet and the frame interval.
TouchEvalInput pointing_at(double y_mm, double dt = 100) {
  TouchEvalInput in;
  in.wrist_mm = Point2{74, 205};
  in.pose_state = "pointing";
  in.fingers = {FingerKinematicsSample{"index", 74, y_mm, 0.95, 1.0, 0.9, 0.9, true}};
  in.active_finger = "index";
  in.tip_mm = {74, y_mm};
  in.extended_count = 1;
  in.dt_ms = dt;
  in.is_pointing = true;
  return in;
}

// Starts from the pointing input and undoes what makes it pointing. The finger stays in the list
// but is no longer extended, and there is no active finger.
TouchEvalInput resting(double dt = 100) {
  TouchEvalInput in = pointing_at(150, dt);
  in.pose_state = "open_palm_resting";
  in.fingers[0].extended = false;
  in.active_finger.reset();
  in.extended_count = 0;
  in.is_pointing = false;
  in.hand_present = true;
  return in;
}

// A resting hand, then a finger raised and moved in over a few frames; the
// last frame is evaluated on `final_frame`.
TouchEvalOutput tap(TouchPhysicsAnalyzer& a, const std::vector<std::uint8_t>& final_frame,
                    TouchEvalInput last = pointing_at(150)) {
  const auto clean = rgba(kW, kH, 200);
  a.evaluate_touch(clean, kW, kH, resting());
  // Steps of 3 mm every 100 ms are 30 mm/s, slower than the 50 mm/s that the scanning test expects
  // to be taken for reading. The last frame continues the same step to 150 mm.
  for (double y : {138.0, 141.0, 144.0, 147.0}) a.evaluate_touch(clean, kW, kH, pointing_at(y));
  return a.evaluate_touch(final_frame, kW, kH, last);
}

TouchPhysicsAnalyzer with_reference(std::uint8_t level = 200) {
  TouchPhysicsAnalyzer a;
  a.set_clean_reference_rgba(rgba(kW, kH, level), kW, kH);
  return a;
}

// What counts is the order of the bands, not darkness alone. A press is darkest at the tip (0.3,
// 0.1, 0.03). Hovering moves the shadow away from it, as with 0.05 near against 0.2 mid, and a far
// band of 0.4 means a hover even when the near band reaches 0.3.
TEST(TouchPhysics, PressAgainstHoverFromTheShadowBands) {
  struct Case {
    const char* label;
    double near, mid, far;
    std::string verdict;
    std::optional<std::string> reason;
  };
  for (const auto& c : std::vector<Case>{
           {"pressing: dark contact shadow at the tip", 0.3, 0.1, 0.03, "deliberate_touch",
            std::nullopt},
           {"hovering: near penumbra", 0.05, 0.2, 0.1, "hover_above_paper", "hover_near_penumbra"},
           {"hovering: detached shadow", 0.0, 0.05, 0.25, "hover_above_paper",
            "hover_detached_shadow"},
           {"hovering: canopy shadow", 0.3, 0.3, 0.4, "hover_above_paper", "hover_canopy_shadow"},
       }) {
    // Each case gets its own analyzer, as motion history from the previous tap would otherwise
    // influence the verdict.
    TouchPhysicsAnalyzer a = with_reference();
    const TouchEvalOutput out = tap(a, shadowed(c.near, c.mid, c.far));
    EXPECT_EQ(out.verdict, c.verdict) << c.label;
    EXPECT_EQ(out.reason, c.reason) << c.label;
    EXPECT_EQ(out.touch, c.verdict == "deliberate_touch") << c.label;
    EXPECT_EQ(out.mode, "monocular_shadow_ok") << c.label;
    EXPECT_EQ(out.guidance, "1-Cam Bóng Tiếp Xúc: Đủ sáng để tách tay lơ lửng");
    EXPECT_NEAR(out.shadow_near, c.near, 0.006) << c.label;
    EXPECT_NEAR(out.shadow_mid, c.mid, 0.006) << c.label;
    EXPECT_NEAR(out.shadow_far, c.far, 0.006) << c.label;
    EXPECT_TRUE(out.has_clean_reference);
  }
  // A sheet size of 0 reads as 148 × 210 mm: same bands.
  TouchPhysicsAnalyzer a = with_reference();
  TouchEvalInput defaults = pointing_at(150);
  defaults.sheet_width_mm = 0;
  defaults.sheet_height_mm = 0;
  EXPECT_EQ(tap(a, shadowed(0.05, 0.2, 0.1), defaults).reason, "hover_near_penumbra");
}

TEST(TouchPhysics, ModesWithoutUsableShadows) {
  TouchPhysicsAnalyzer none;
  // A reference only 31 px wide is refused, and the analyzer goes on as if none had been set.
  none.set_clean_reference_rgba(rgba(31, kH, 200), 31, kH);
  TouchEvalOutput out = none.evaluate_touch(rgba(kW, kH, 200), kW, kH, pointing_at(150));
  EXPECT_EQ(out.mode, "no_clean_reference");
  EXPECT_EQ(out.guidance, "1-Cam: Rút tay khỏi giấy 1 giây để lấy nền sạch tách bóng");
  EXPECT_FALSE(out.has_clean_reference);

  // The frame has strong bands, but a reference of mean luma 114 is too dim to trust shadows, so
  // the mode is decided by the reference.
  TouchPhysicsAnalyzer dim = with_reference(114);
  EXPECT_NEAR(dim.reference_mean_luma(), 114, 1e-9);
  EXPECT_EQ(dim.evaluate_touch(shadowed(0.3, 0.3, 0.4), kW, kH, pointing_at(150)).mode,
            "low_light_or_flat_shadow");

  // A frame of another size measures no bands.
  TouchPhysicsAnalyzer bright = with_reference();
  out = bright.evaluate_touch(rgba(kW, kH + 1, 200), kW, kH + 1, pointing_at(150));
  EXPECT_EQ(out.mode, "low_light_or_flat_shadow");
  EXPECT_EQ(out.shadow_mid, 0);
}

TEST(TouchPhysics, DepthModes) {
  TouchPhysicsAnalyzer a = with_reference();
  TouchEvalInput in = pointing_at(150);
  // A stereo height decides without shadows, since the frame here is blank. The reported height is
  // 4.3 mm below the input, 20 giving 15.7, and is still enough for a hover.
  in.stereo_height_mm = 20;
  TouchEvalOutput out = a.evaluate_touch(rgba(kW, kH, 200), kW, kH, in);
  EXPECT_EQ(out.mode, "stereo_3d_locked");
  EXPECT_EQ(out.height_mm, 15.7);
  EXPECT_EQ(out.verdict, "hover_above_paper");
  EXPECT_EQ(out.reason, "hover_stereo_3d");

  // At 13.5 mm the stereo reading no longer vetoes, so the limit lies between this input and 20.
  in.stereo_height_mm = 13.5;
  EXPECT_NE(a.evaluate_touch(rgba(kW, kH, 200), kW, kH, in).reason, "hover_stereo_3d");

  in.stereo_height_mm.reset();
  // Heights never go below the paper: -2 is reported as 0. A NaN also ends up as 0 and does not
  // reach the output.
  in.lidar_height_mm = -2;
  out = a.evaluate_touch(rgba(kW, kH, 200), kW, kH, in);
  EXPECT_EQ(out.mode, "lidar_3d_locked");
  EXPECT_EQ(out.height_mm, 0);
  in.lidar_height_mm = std::nan("");
  EXPECT_EQ(a.evaluate_touch(rgba(kW, kH, 200), kW, kH, in).height_mm, 0);
}

TEST(TouchPhysics, PaperMovingResetsMotion) {
  TouchPhysicsAnalyzer a = with_reference();
  tap(a, rgba(kW, kH, 200));
  TouchEvalInput in = pointing_at(150);
  // The shadows are those of an accepted press, so only this flag can be what rejects the touch.
  // Motion measured while the sheet slides is meaningless, hence the emptied history.
  in.paper_moving = true;
  const TouchEvalOutput out = a.evaluate_touch(shadowed(0.3, 0.1, 0.03), kW, kH, in);
  EXPECT_FALSE(out.touch);
  EXPECT_EQ(out.verdict, "paper_handling");
  EXPECT_EQ(out.motion_class, "paper_handling");
  EXPECT_EQ(out.reason, "paper_moving");
  EXPECT_EQ(out.motion_confidence, 0);
  EXPECT_TRUE(a.kinematics().history().empty());
  EXPECT_TRUE(a.has_clean_reference());  // the reference survives
}

TEST(TouchPhysics, ReadingInsteadOfTouch) {
  {
    TouchPhysicsAnalyzer a = with_reference();
    TouchEvalInput three = pointing_at(150);
    // The frame and approach are those of a deliberate touch. Three extended fingers alone turn it
    // into reading.
    three.extended_count = 3;
    const TouchEvalOutput out = tap(a, shadowed(0.3, 0.1, 0.03), three);
    EXPECT_EQ(out.verdict, "casual_reading");
    EXPECT_EQ(out.reason, "multi_finger_reading");
  }
  {
    // Scanning along a line at 50 mm/s builds up 480 ms of fast motion.
    TouchPhysicsAnalyzer a = with_reference();
    const auto clean = rgba(kW, kH, 200);
    a.evaluate_touch(clean, kW, kH, resting());
    TouchEvalOutput out;
    // Seven frames go from 120 to 150 mm in 5 mm steps. The frames are blank, so the verdict rests
    // on motion alone.
    for (int i = 0; i < 7; ++i) out = a.evaluate_touch(clean, kW, kH, pointing_at(120 + 5 * i));
    EXPECT_EQ(out.verdict, "casual_reading");
    EXPECT_EQ(out.reason, "casual_reading_scan");
  }
  {
    TouchPhysicsAnalyzer a = with_reference();
    TouchEvalOutput out = a.evaluate_touch(rgba(kW, kH, 200), kW, kH, resting());
    EXPECT_EQ(out.verdict, "casual_reading");
    EXPECT_EQ(out.reason, "multi_finger_reading");
    TouchEvalInput idle = resting();
    // A resting open palm counts as reading, but a fist is idle and carries no reason.
    idle.pose_state = "fist_or_resting";
    out = a.evaluate_touch(rgba(kW, kH, 200), kW, kH, idle);
    EXPECT_EQ(out.verdict, "idle");
    EXPECT_FALSE(out.reason);
  }
}

TEST(TouchPhysics, FrameIntervalIsClamped) {
  TouchPhysicsAnalyzer a = with_reference();
  // A gap of 2000 ms advances the analyzer's clock by only 500, so one stalled frame cannot pass
  // for a long stretch of motion.
  a.evaluate_touch(rgba(kW, kH, 200), kW, kH, resting(2000));
  EXPECT_EQ(a.kinematics().now_ms(), 500);
}

}  // namespace
}  // namespace sorvik_cv
