#include "sorvik_cv/hand_touch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sorvik_common/numbers.hpp"

namespace sorvik_cv {
namespace {

// ---- fixtures: a hand pointing up the image, wrist (0.5, 0.8), middle knuckle
// (0.5, 0.6), so the hand axis is (0, -1) and the hand scale 0.2 ----

Joint2D j(double x, double y, double c = 0.9) {
  return Joint2D{x, y, std::nullopt, c};
}

// Segments of 0.08, 0.06 and 0.05 from a knuckle at (x, 0.6); each joint bends
// the finger sideways by `bend_deg`.
RawFingerChain finger(double x, double bend_deg = 0, double tip_confidence = 0.9) {
  const double pi = std::acos(-1.0);
  RawFingerChain c;
  double px = x, py = 0.6, angle = 0;
  c.mcp = j(px, py);
  const double lengths[3] = {0.08, 0.06, 0.05};
  for (int i = 0; i < 3; ++i) {
    px += lengths[i] * std::sin(angle);
    py -= lengths[i] * std::cos(angle);
    (i == 0 ? c.pip : i == 1 ? c.dip : c.tip) = j(px, py, i == 2 ? tip_confidence : 0.9);
    angle += bend_deg * pi / 180;
  }
  return c;
}

// Folded back towards the palm: not extended.
RawFingerChain curled(double x) {
  return {j(x, 0.6), j(x, 0.55), j(x, 0.58), j(x, 0.62)};
}

RawHandPose base_hand() {
  RawHandPose h;
  h.chirality = "right";
  h.confidence = 0.77;
  h.wrist = j(0.5, 0.8);
  h.index = curled(0.44);
  h.middle = curled(0.5);
  h.ring = curled(0.56);
  h.little = curled(0.62);
  h.middle.mcp = j(0.5, 0.6);
  return h;
}

const std::vector<std::uint8_t> kNoImage;

ScoredHandTouch score(const RawHandPose& h) {
  return score_hand_touch(h, kNoImage, 0, 0);
}

std::optional<FingerTouchScore> finger_named(const ScoredHandTouch& s, const std::string& name) {
  for (const auto& f : s.fingers)
    if (f.name == name) return f;
  return std::nullopt;
}

TEST(HandPose, ClassifiesEachPoseWord) {
  struct Case {
    std::string label;
    RawHandPose hand;
    std::string pose;
    std::optional<std::string> active;
  };
  std::vector<Case> cases;
  {
    RawHandPose h = base_hand();
    h.index = finger(0.44);
    h.thumb_tip = j(0.7, 0.65);  // 0.3 from the index tip
    cases.push_back({"lone index, thumb far", h, "pointing", "index"});
  }
  {
    RawHandPose h = base_hand();
    h.middle = finger(0.5);
    h.thumb_tip = j(0.42, 0.6);
    h.index = {j(0.45, 0.6), j(0.44, 0.56), j(0.43, 0.6),
               j(0.42, 0.65)};  // bent, tip 0.05 from the thumb
    cases.push_back({"middle points, pen in palm", h, "pointing_with_pen_in_palm", "middle"});
  }
  {
    RawHandPose h = base_hand();
    h.index = finger(0.44, 30);  // straightness about 0.91
    h.thumb_tip = j(h.index.tip->x + 0.04, h.index.tip->y);
    cases.push_back({"index meets thumb", h, "writing_pen_grip", std::nullopt});
    h.thumb_tip.reset();
    cases.push_back({"same hand, no thumb", h, "pointing", "index"});
  }
  {
    RawHandPose h = base_hand();
    h.index = finger(0.38);
    h.middle = finger(0.5);
    h.ring = finger(0.62);
    h.little = finger(0.74);
    h.thumb_tip = j(0.9, 0.75);
    cases.push_back({"four level fingers", h, "open_palm_resting", std::nullopt});
  }
  {
    RawHandPose h = base_hand();
    h.index = finger(0.38, 25);
    h.middle = finger(0.5, 25);
    h.ring = finger(0.62, 25);
    cases.push_back({"three loosely bent fingers", h, "c_curl_hover_or_reading", std::nullopt});
  }
  cases.push_back({"all curled", base_hand(), "fist_or_resting", std::nullopt});

  for (const auto& c : cases) {
    const ScoredHandTouch s = score(c.hand);
    EXPECT_EQ(s.pose_state, c.pose) << c.label;
    EXPECT_EQ(s.active_finger, c.active) << c.label;
    EXPECT_EQ(s.is_pointing, c.active.has_value()) << c.label;
    EXPECT_EQ(s.active_tip.has_value(), c.active.has_value()) << c.label;
  }
}

TEST(HandPose, PointingHandFields) {
  RawHandPose h = base_hand();
  h.index = finger(0.44);
  h.thumb_tip = j(0.7, 0.65);
  const ScoredHandTouch s = score(h);
  EXPECT_EQ(s.extended_count, 1u);
  EXPECT_EQ(s.active_tip, (Point2Norm{h.index.tip->x, h.index.tip->y}));
  EXPECT_EQ(s.index_tip, s.active_tip);
  EXPECT_EQ(s.wrist, (Point2Norm{0.5, 0.8}));
  EXPECT_EQ(s.pinch_dist,
            sorvik::round_half_away(std::hypot(0.7 - 0.44, 0.65 - h.index.tip->y), 3));
  EXPECT_EQ(s.confidence, 0.9);  // the active finger's
  ASSERT_EQ(s.fingers.size(), 4u);
  EXPECT_EQ(s.fingers[0].name, "index");
  EXPECT_EQ(s.fingers[0].straightness, 1);
  EXPECT_EQ(s.fingers[0].reach_ratio, 0.95);  // 0.19 over the hand scale 0.2
  // No image: no optics.
  EXPECT_EQ(s.fingers[0].width_px, 0);
  EXPECT_EQ(s.fingers[0].sharpness, 0);

  h.thumb_tip->confidence = 0.17;
  EXPECT_FALSE(score(h).pinch_dist);
  EXPECT_FALSE(score(h).thumb_tip);
}

TEST(HandPose, NoUsableFingertipIsAFist) {
  RawHandPose h = base_hand();
  for (auto* c : {&h.index, &h.middle, &h.ring, &h.little}) c->tip->confidence = 0.1;
  ScoredHandTouch s = score(h);
  EXPECT_EQ(s.pose_state, "fist_or_resting");
  EXPECT_TRUE(s.fingers.empty());
  EXPECT_EQ(s.extended_count, 0u);
  EXPECT_EQ(s.confidence, 0.1);  // the index tip joint is present, whatever its confidence
  EXPECT_FALSE(s.index_tip);
  h.index.tip.reset();
  EXPECT_EQ(score(h).confidence, 0.77);  // the hand's
}

TEST(HandPose, TightClusterCountsOneAndPutsIndexFirst) {
  RawHandPose h = base_hand();
  h.index = finger(0.47, 0, 0.5);  // lower confidence: middle scores higher
  h.middle = finger(0.5, 0, 0.95);
  const ScoredHandTouch s = score(h);
  EXPECT_EQ(s.extended_count, 1u);
  ASSERT_GE(s.fingers.size(), 2u);
  EXPECT_EQ(s.fingers[0].name, "index");
  EXPECT_EQ(s.fingers[1].name, "middle");
  EXPECT_GT(s.fingers[1].score, s.fingers[0].score);
  EXPECT_EQ(s.pose_state, "pointing");
  EXPECT_EQ(s.active_finger, "index");
}

TEST(FingerGeometry, ScaleFallbacksAndExtensionRules) {
  // Wrist-to-knuckle distance sets the scale (reach = 0.19 / scale).
  struct Case {
    double knuckle_y;
    double reach;
  };
  for (const auto& c : std::vector<Case>{{0.6, 0.95}, {0.2, 0.345}}) {
    RawHandPose h = base_hand();
    h.index = finger(0.44);
    h.middle.mcp = j(0.5, c.knuckle_y);
    if (c.knuckle_y < 0.5) h.wrist = j(0.5, 0.8);
    EXPECT_EQ(finger_named(score(h), "index")->reach_ratio, c.reach) << c.knuckle_y;
  }
  {
    // Wrist and knuckle 0.03 apart: the palm width (0.144 / 0.72 = 0.2) sets the scale.
    RawHandPose h = base_hand();
    h.index = finger(0.44);
    h.little.mcp = j(0.584, 0.6);
    h.middle.mcp = j(0.5, 0.77);
    EXPECT_EQ(finger_named(score(h), "index")->reach_ratio, 0.95);
  }
  {
    // Only the tip counts: fallback geometry, extended from tip confidence 0.22.
    RawHandPose h = base_hand();
    h.index = RawFingerChain{};
    h.index.tip = j(0.44, 0.4, 0.22);
    const auto f = finger_named(score(h), "index");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reach_ratio, 0.72);
    EXPECT_EQ(f->straightness, 0.86);
    EXPECT_TRUE(f->extended);
    h.index.tip->confidence = 0.21;
    EXPECT_FALSE(finger_named(score(h), "index")->extended);
  }
  {
    // The little finger needs a reach of 0.44, the others 0.5: scale 0.2, chord 0.09.
    RawHandPose h = base_hand();
    RawFingerChain short_finger{j(0.62, 0.6), j(0.62, 0.56), j(0.62, 0.535), j(0.62, 0.51)};
    h.little = short_finger;
    h.ring = short_finger;
    const ScoredHandTouch s = score(h);
    EXPECT_EQ(finger_named(s, "little")->reach_ratio, 0.45);
    EXPECT_TRUE(finger_named(s, "little")->extended);
    EXPECT_FALSE(finger_named(s, "ring")->extended);
  }
}

TEST(FingerScore, FormulaAndOrdering) {
  // One straight index: 0.26 + 0.4 + 0.24 + 0.22 * 0.9 + 0.04, no image terms.
  RawHandPose h = base_hand();
  h.index = finger(0.44);
  h.middle.tip.reset();
  h.ring.tip.reset();
  h.little.tip.reset();
  EXPECT_EQ(score(h).fingers[0].score, 1.138);

  // Equal scores keep finger-table order: the same finger as index (+0.04)
  // and middle (0) with the middle's tip confidence 0.04 / 0.22 higher.
  RawHandPose pair = base_hand();
  pair.index = finger(0.3, 0, 0.5);
  pair.middle = finger(0.5, 0, 0.5 + 0.04 / 0.22);
  pair.ring.tip.reset();
  pair.little.tip.reset();
  const ScoredHandTouch s = score(pair);
  ASSERT_EQ(s.fingers.size(), 2u);
  EXPECT_EQ(s.fingers[0].score, s.fingers[1].score);
  EXPECT_EQ(s.fingers[0].name, "index");
}

// ---- fingertip optics on synthetic grey patches ----

struct GreyPatch {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  GreyPatch(std::uint32_t width, std::uint32_t height, std::uint8_t level)
      : w(width), h(height), px(static_cast<std::size_t>(width) * height, level) {}
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
            std::uint8_t g) {
    for (std::uint32_t y = y0; y <= y1; ++y)
      for (std::uint32_t x = x0; x <= x1; ++x) px[static_cast<std::size_t>(y) * w + x] = g;
  }
};

// A lone index finger whose tip sits at pixel (100, 100) of a 200 × 200 frame,
// pointing up; the joint below the tip 12 px lower.
RawHandPose lone_index_at_centre() {
  RawHandPose h = base_hand();
  h.index = RawFingerChain{j(0.5, 0.7), j(0.5, 0.62), j(0.5, 0.56), j(0.5, 0.5)};
  h.middle.tip.reset();
  h.ring.tip.reset();
  h.little.tip.reset();
  return h;
}

TEST(FingertipOptics, PressingAgainstHovering) {
  // Paper 230, skin 120 from the tip row down. Pressing: the pad flattens to
  // 17 px. Hovering: 11 px, and the shadow falls beyond the tip after a gap
  // of paper (rows 92..95, probe samples 5..8).
  GreyPatch press(200, 200, 230);
  press.fill(92, 100, 108, 199, 120);
  GreyPatch hover(200, 200, 230);
  hover.fill(95, 100, 105, 199, 120);
  hover.fill(95, 92, 105, 95, 150);

  const RawHandPose hand = lone_index_at_centre();
  const ScoredHandTouch p = score_hand_touch(hand, press.px, press.w, press.h);
  const ScoredHandTouch v = score_hand_touch(hand, hover.px, hover.w, hover.h);
  ASSERT_EQ(p.fingers.size(), 1u);
  ASSERT_EQ(v.fingers.size(), 1u);
  const FingerTouchScore& fp = p.fingers[0];
  const FingerTouchScore& fv = v.fingers[0];
  // Edge walks from 5 px behind the tip stop at the first paper column.
  EXPECT_EQ(fp.width_px, 18);
  EXPECT_EQ(fv.width_px, 12);
  EXPECT_EQ(fp.sharpness, 110);
  EXPECT_EQ(fv.sharpness, 110);
  EXPECT_FALSE(fp.shadow_gap);
  EXPECT_TRUE(fv.shadow_gap);
  // 1.138 for the geometry, + 0.1 edge sharpness, - 0.08 for the shadow gap.
  EXPECT_EQ(fp.score, 1.238);
  EXPECT_EQ(fv.score, 1.158);
  EXPECT_EQ(p.pose_state, "pointing");
  EXPECT_EQ(v.pose_state, "pointing");
}

TEST(FingertipOptics, ShadowGapNeedsBrightPaperFirst) {
  struct Case {
    std::uint32_t band_top;  // the band covers rows band_top..(tip row - first dark sample)
    std::uint32_t band_bottom;
    bool gap;
  };
  // Probe sample k reads row 100 - k.
  for (const auto& c : std::vector<Case>{{88, 95, true}, {88, 98, false}}) {
    GreyPatch img(200, 200, 230);
    img.fill(97, 100, 103, 199, 120);
    img.fill(97, c.band_top, 103, c.band_bottom, 150);
    const ScoredHandTouch s = score_hand_touch(lone_index_at_centre(), img.px, img.w, img.h);
    EXPECT_EQ(s.fingers[0].shadow_gap, c.gap) << c.band_bottom;
  }
}

TEST(FingertipOptics, UniformAndUnusableImages) {
  GreyPatch uniform(160, 200, 240);
  const ScoredHandTouch s =
      score_hand_touch(lone_index_at_centre(), uniform.px, uniform.w, uniform.h);
  EXPECT_EQ(s.fingers[0].width_px, 6);
  EXPECT_EQ(s.fingers[0].sharpness, 0);
  EXPECT_FALSE(s.fingers[0].shadow_gap);

  GreyPatch narrow(16, 400, 240);
  EXPECT_EQ(
      score_hand_touch(lone_index_at_centre(), narrow.px, narrow.w, narrow.h).fingers[0].width_px,
      0);
  // A buffer shorter than W·H skips the optics too.
  EXPECT_EQ(score_hand_touch(lone_index_at_centre(), uniform.px, 160, 201).fingers[0].width_px, 0);

  // Tips out of the frame read clamped pixels; positions far beyond any frame
  // do not count, so no spread or ratio overflows into the output.
  RawHandPose outside = lone_index_at_centre();
  outside.index.tip = j(-0.8, -2.0);
  EXPECT_EQ(score_hand_touch(outside, uniform.px, uniform.w, uniform.h).fingers.size(), 1u);
  RawHandPose wild = lone_index_at_centre();
  wild.index.tip = j(1e308, -1e308);
  wild.index.dip = j(-1e308, 1e308);
  EXPECT_TRUE(score_hand_touch(wild, uniform.px, uniform.w, uniform.h).fingers.empty());
}

TEST(HandPose, PenGripOnTheRegressionImage) {
  RawHandPose h = base_hand();
  h.index = finger(0.44, 30);
  h.thumb_tip = j(h.index.tip->x + 0.04, h.index.tip->y);
  GreyPatch img(160, 200, 240);
  const ScoredHandTouch s = score_hand_touch(h, img.px, img.w, img.h);
  EXPECT_EQ(s.pose_state, "writing_pen_grip");
  EXPECT_FALSE(s.is_pointing);
}

// ---- desk ranking, with the overhead mapping (-55, -25, 258, 335) ----

ScoredHandTouch scored(bool pointing, std::optional<Point2Norm> tip, std::string pose_word = "",
                       double confidence = 0.7, std::uint32_t extended = 1) {
  ScoredHandTouch h;
  h.chirality = "right";
  h.is_pointing = pointing;
  h.pose_state = pose_word.empty() ? (pointing ? "pointing" : "open_palm_resting") : pose_word;
  h.confidence = confidence;
  h.extended_count = extended;
  if (tip) {
    h.index_tip = tip;
    h.fingers.push_back(FingerTouchScore{"index", *tip, 1, 1, true, 0, 0, false, 1, 0.9});
    if (pointing) {
      h.active_tip = tip;
      h.active_finger = "index";
    }
  }
  return h;
}

// Normalised point of a sheet position in mm.
Point2Norm at_mm(double x, double y) {
  return {(x + 55) / 258, (y + 25) / 335};
}

TEST(DeskRanking, MarginPass) {
  std::vector<ScoredHandTouch> off{scored(true, Point2Norm{0.1, 0.5})};
  rank_bimanual_desk_hands(off, kOverheadDeskMapping);
  EXPECT_EQ(off[0].pose_state, "margin_holding");
  EXPECT_FALSE(off[0].is_pointing || off[0].active_tip || off[0].active_finger);
  EXPECT_TRUE(off[0].index_tip);  // nothing else changes

  std::vector<ScoredHandTouch> on{scored(true, Point2Norm{0.5, 0.5})};
  rank_bimanual_desk_hands(on, kOverheadDeskMapping);
  EXPECT_EQ(on[0].pose_state, "pointing");
  EXPECT_TRUE(on[0].is_pointing);

  ScoredHandTouch faint = scored(false, std::nullopt);
  faint.fingers.push_back(
      FingerTouchScore{"index", Point2Norm{0.5, 0.5}, 1, 1, true, 0, 0, false, 1, 0.29});
  std::vector<ScoredHandTouch> faint_list{faint};
  rank_bimanual_desk_hands(faint_list, kOverheadDeskMapping);
  EXPECT_EQ(faint_list[0].pose_state, "margin_holding");
}

TEST(DeskRanking, TypingPairsAndRestingNeighbours) {
  {
    std::vector<ScoredHandTouch> hands{scored(true, at_mm(50, 100), "", 0.7, 2),
                                       scored(false, at_mm(110, 100), "open_palm_resting", 0.7, 2)};
    rank_bimanual_desk_hands(hands, kOverheadDeskMapping);
    EXPECT_EQ(hands[0].pose_state,
              "bimanual_typing_or_resting");  // both now rank 1: input order kept
    EXPECT_FALSE(hands[0].is_pointing || hands[0].active_tip || hands[0].active_finger);
    EXPECT_EQ(hands[1].pose_state, "open_palm_resting");
  }
  for (double gap : {40.0, 20.0}) {
    std::vector<ScoredHandTouch> hands{
        scored(true, at_mm(60, 100)),
        scored(false, at_mm(60 + gap, 100), "c_curl_hover_or_reading")};
    rank_bimanual_desk_hands(hands, kOverheadDeskMapping);
    EXPECT_EQ(hands[0].pose_state, gap >= 32 ? "bimanual_typing_or_resting" : "pointing") << gap;
  }
}

TEST(DeskRanking, OrdersByRankThenConfidence) {
  ScoredHandTouch no_tip = scored(true, std::nullopt, "pointing", 0.99);
  std::vector<ScoredHandTouch> hands{scored(false, std::nullopt, "margin_holding", 0.9),
                                     scored(false, at_mm(70, 60), "open_palm_resting", 0.8), no_tip,
                                     scored(true, at_mm(70, 170), "pointing", 0.7)};
  hands[0].chirality = "margin";
  hands[1].chirality = "palm";
  hands[2].chirality = "no tip";
  hands[3].chirality = "pointer";
  rank_bimanual_desk_hands(hands, kOverheadDeskMapping);
  std::vector<std::string> order;
  for (const auto& h : hands) order.push_back(h.chirality);
  EXPECT_EQ(order, (std::vector<std::string>{"pointer", "no tip", "palm", "margin"}));

  std::vector<ScoredHandTouch> ties{scored(false, at_mm(40, 60), "open_palm_resting", 0.5),
                                    scored(false, at_mm(100, 150), "open_palm_resting", 0.5)};
  ties[0].chirality = "first";
  rank_bimanual_desk_hands(ties, kOverheadDeskMapping);
  EXPECT_EQ(ties[0].chirality, "first");
}

}  // namespace
}  // namespace sorvik_cv
