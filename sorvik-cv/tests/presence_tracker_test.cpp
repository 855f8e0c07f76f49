/*
 * Drives the stateful tracker with synthetic faces and hands and checks each frame's analysis. The
 * helpers build landmarks whose ratios are easy to work out by hand, and Driver passes them to one
 * tracker that keeps its clock, blink, mouth, pen and hand-raise history between calls. A
 * temporary Driver therefore tests a first frame, while a named one tests a sequence, where frame
 * order and time steps are part of the input. Results are read from the frame's optional lip and
 * face parts and from the 21-value kinematic vector, whose indices are fixed positions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sorvik_cv/viseme_presence.hpp"

namespace sorvik_cv {
namespace {

// Equals the step the tracker substitutes for an unusable one, about 30 frames per second.
constexpr double kFrame = 33.333;

// A face whose pupils sit at (0, 0) and (1, 0): one landmark unit is one
// interocular distance and the aligned frame is the landmark frame moved by
// half a unit, so mouth shapes can be written in interocular units.
struct MouthShape {
  double width = 0.8;
  double outer = 0.3;
  double inner = 0.15;
  // Image y grows downwards, so a positive value lowers the corners and a negative one raises
  // them.
  double corner = 0;  // corner height below the mouth's middle
};

RawFaceLandmarks mouth_face(MouthShape m, double confidence = 1.0) {
  RawFaceLandmarks f;
  f.bbox = {0, 0, 1, 1};
  f.confidence = confidence;
  f.left_pupil = VisemePoint2D{0, 0};
  f.right_pupil = VisemePoint2D{1, 0};
  const double y0 = 0.5;
  // The outer contour runs corner, top, corner, bottom. Its width and height are exactly m.width
  // and m.outer, as long as the corners stay between top and bottom.
  f.outer_lips = {{0.5 - m.width / 2, y0 + m.corner},
                  {0.5, y0 - m.outer / 2},
                  {0.5 + m.width / 2, y0 + m.corner},
                  {0.5, y0 + m.outer / 2}};
  f.inner_lips = {{0.5, y0 - m.inner / 2}, {0.5, y0 + m.inner / 2}};
  return f;
}

// Six contour points around (cx, cy), width 0.1: the outer pair apart by
// `outer_h`, the inner pair by `inner_h`; listed from the inner corner.
std::vector<VisemePoint2D> eye(double cx, double cy, double outer_h, double inner_h) {
  // With width 0.1 the six-point eye ratio is (outer_h + inner_h) / 0.2, so heights 0.04 and 0.02
  // give 0.3.
  return {{cx + 0.05, cy}, {cx + 0.02, cy - outer_h / 2}, {cx - 0.02, cy - inner_h / 2},
          {cx - 0.05, cy}, {cx - 0.02, cy + inner_h / 2}, {cx + 0.02, cy + outer_h / 2}};
}

// Sets no pupils and no lips, so tests using it exercise the eye contours without any lip metrics.
RawFaceLandmarks eye_face(double outer_h, double inner_h) {
  RawFaceLandmarks f;
  f.bbox = {0.2, 0.2, 0.6, 0.6};
  f.confidence = 0.9;
  f.left_eye = eye(0.3, 0.4, outer_h, inner_h);
  f.right_eye = eye(0.7, 0.4, outer_h, inner_h);
  return f;
}

RawFaceLandmarks posed_face(double yaw, double pitch, double confidence = 0.9) {
  RawFaceLandmarks f = eye_face(0.04, 0.02);
  f.yaw_deg = yaw;
  f.pitch_deg = pitch;
  f.confidence = confidence;
  return f;
}

Joint2D joint(double x, double y, double c = 0.9) {
  return {x, y, std::nullopt, c};
}

RawFingerChain straight_finger(double x, double tip_y, double s) {
  // The joints run from knuckle to tip in one vertical line of length s.
  return {joint(x, tip_y + s), joint(x, tip_y + 0.6 * s), joint(x, tip_y + 0.3 * s),
          joint(x, tip_y)};
}

RawFingerChain curled_finger(double x, double knuckle_y, double s) {
  // The tip bends back to about 0.27 s from the knuckle, well short of the 0.45 s reach that
  // counts as extended.
  return {joint(x, knuckle_y), joint(x, knuckle_y - 0.3 * s),
          joint(x + 0.2 * s, knuckle_y - 0.35 * s), joint(x + 0.25 * s, knuckle_y - 0.1 * s)};
}

// An open hand of scale `s` with `up` fingers (index first) raised to `tip_y`.
RawHandPose raised_hand(int up, double tip_y, double s = 0.1, double confidence = 0.9) {
  RawHandPose h;
  h.chirality = "right";
  h.confidence = confidence;
  // The wrist lies two scales below the raised tips, and both finger shapes place their knuckles
  // one scale above it. Raising or curling a finger therefore leaves the palm's size alone.
  h.wrist = joint(0.5, tip_y + 2 * s);
  RawFingerChain* fingers[] = {&h.index, &h.middle, &h.ring, &h.little};
  for (int i = 0; i < 4; ++i) {
    const double x = 0.44 + 0.04 * i;
    *fingers[i] = i < up ? straight_finger(x, tip_y, s) : curled_finger(x, tip_y + s, s);
  }
  return h;
}

// A tripod pen grip with its pinch point at (x + 0.01, y), scale 0.2.
RawHandPose pen_hand(double x, double y, double pinch = 0.02) {
  RawHandPose h;
  h.confidence = 0.9;
  h.wrist = joint(x, y + 0.4);
  h.thumb_tip = joint(x, y);
  // Thumb tip and index tip lie `pinch` apart, so the default 0.02 puts their midpoint at x +
  // 0.01. The knuckles are 0.2 above the wrist, which sets the hand's scale.
  h.index = {joint(x + 0.02, y + 0.2), joint(x + 0.02, y + 0.12), joint(x + 0.02, y + 0.06),
             joint(x + pinch, y)};
  h.middle = {joint(x + 0.04, y + 0.2), std::nullopt, std::nullopt, joint(x + 0.03, y + 0.02)};
  h.ring = curled_finger(x + 0.06, y + 0.2, 0.2);
  h.little = curled_finger(x + 0.08, y + 0.2, 0.2);
  return h;
}

// Owns the tracker, so all history lives as long as this object. The defaults stand for an unmuted
// frame with audio and no known image size.
struct Driver {
  StatefulPresenceTracker tracker = StatefulPresenceTracker::with_language("en");
  PresenceFrameAnalysis frame(std::vector<RawFaceLandmarks> faces,
                              std::vector<RawHandPose> hands = {}, double dt = kFrame,
                              bool muted = false, bool audio = true, std::uint32_t w = 0,
                              std::uint32_t h = 0) {
    return tracker.analyze_frame(faces, hands, w, h, dt, muted, audio);
  }
};

TEST(PresenceTracker, LanguageAndTimeStep) {
  EXPECT_EQ(StatefulPresenceTracker::with_language("  ").language(), "en");
  EXPECT_EQ(StatefulPresenceTracker::with_language(" vi ").language(), "vi");
  EXPECT_EQ(StatefulPresenceTracker::with_language("EN-us").language(), "EN-us");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero, negative and NaN steps are replaced by the default frame time, while valid ones are held
  // between 1 and 5000 ms. The clock keeps full precision; only the reported time is rounded, as
  // in 33.333 to 33.3.
  const std::vector<std::pair<double, double>> steps = {{0, 33.333},   {-5, 33.333}, {nan, 33.333},
                                                        {10000, 5000}, {0.2, 1},     {40, 40}};
  for (const auto& [dt, advance] : steps) {
    Driver d;
    const auto r = d.frame({}, {}, dt);
    EXPECT_DOUBLE_EQ(d.tracker.clock_ms(), advance) << dt;
    EXPECT_EQ(r.elapsed_tracker_ms, std::round(advance * 10) / 10) << dt;
  }
}

TEST(PresenceTracker, EmptyFrameGivesTheDefaults) {
  Driver d;
  const auto r = d.frame({});
  EXPECT_FALSE(r.face_detected);
  EXPECT_EQ(r.hand_count, 0u);
  EXPECT_EQ(r.gesture_label, "none");
  EXPECT_FALSE(r.lip || r.face_activity || r.predicted_reaction || r.learned_viseme_code ||
               r.learned_viseme_confidence);
  // A neutral vector is not all zeros: without a face, entries 0 to 3, 7 and 15 still carry
  // resting values for the reaction model.
  const std::array<double, 21> defaults{0.01, 0.25, 0.78, 0.32, 0,   0, 0, 1, 0, 0, 0,
                                        0,    0,    0,    0,    0.5, 0, 0, 0, 0, 0};
  EXPECT_EQ(r.kinematic_vector, defaults);
}

TEST(PresenceTracker, VisemeTreeAndScores) {
  // One mouth on a first frame with the class and score it must give.
  struct Case {
    MouthShape mouth;
    double face_confidence;
    std::string code;
    double confidence;  // < 0: checked against the press formula instead
  };
  const std::vector<Case> cases = {
      {{0.8, 0.3, 0.02}, 1.0, "V0", 0.78},       // 0.88 − 5·0.02
      {{0.8, 0.3, 0.02}, 0.1, "V0", 0.195},      // scaled by 0.25, not 0.1
      {{0.8, 0.1, 0.02}, 1.0, "V1", -1},         // thin pressed lips
      {{0.6, 0.35, 0.1}, 1.0, "V8", 0.830},      // narrow and round
      {{0.8, 0.4, 0.3}, 1.0, "V6", 0.84},        // wide open
      {{0.9, 0.2, 0.06}, 1.0, "V7", 0.822},      // spread
      {{0.7, 0.32, 0.1}, 1.0, "V5", 0.737},      // rounded but not narrow enough for V8
      {{0.8, 0.3, 0.06, 0.1}, 1.0, "V2", 0.84},  // lower lip tucked under the teeth
      {{0.8, 0.25, 0.08}, 1.0, "V3", 0.72},     {{0.8, 0.3, 0.15}, 1.0, "V4", 0.74},
  };
  for (const auto& c : cases) {
    // A new tracker for each case keeps the previous mouth out of the result; a fast closing from
    // an open shape would turn V0 into V1.
    Driver d;
    const auto r = d.frame({mouth_face(c.mouth, c.face_confidence)});
    ASSERT_TRUE(r.lip) << c.code;
    const LipMetrics& lip = *r.lip;
    EXPECT_EQ(lip.viseme_code, c.code);
    EXPECT_EQ(lip.viseme.code(), lip.viseme_code);
    if (c.confidence >= 0) {
      // The tolerance covers scores reported to three decimals.
      EXPECT_NEAR(lip.confidence, c.confidence, 0.0011) << c.code;
    } else {
      // For thin pressed lips the score rises with the reported press ratio, so the expected value
      // is computed from that same output.
      EXPECT_NEAR(lip.confidence, 0.72 + 0.25 * lip.lip_press_ratio, 0.0011);
      EXPECT_GT(lip.lip_press_ratio, 0.28);
    }
    // Pupils one unit apart make the eye distance 1, so widths come back as they were written in
    // the shape.
    EXPECT_EQ(lip.iod_norm, 1.0);
    EXPECT_EQ(lip.width_iod, c.mouth.width);
    EXPECT_EQ(r.learned_viseme_code.has_value(), true);
  }
}

TEST(PresenceTracker, MouthMeasuresAndFallbacks) {
  {  // outer lips of one point: the inner lips serve both roles
    auto f = mouth_face({});
    f.outer_lips.resize(1);
    // These points span 0.2 across and 0.1 down, and both gaps must show that height because one
    // list feeds both measurements.
    f.inner_lips = {{0.4, 0.45}, {0.5, 0.55}, {0.6, 0.5}};
    const auto lip = *Driver{}.frame({f}).lip;
    EXPECT_EQ(lip.inner_gap_iod, lip.outer_gap_iod);
    EXPECT_EQ(lip.inner_gap_iod, 0.1);
    EXPECT_EQ(lip.width_iod, 0.2);
  }
  {  // no inner lips: the gap is the outer height less 0.16, never negative
    auto f = mouth_face({0.8, 0.36, 0});
    f.inner_lips.clear();
    // 0.36 - 0.16 leaves 0.2, while the 0.1 height below would give -0.06 and is held at 0.
    EXPECT_EQ(Driver{}.frame({f}).lip->inner_gap_iod, 0.2);
    f = mouth_face({0.8, 0.1, 0});
    f.inner_lips.clear();
    EXPECT_EQ(Driver{}.frame({f}).lip->inner_gap_iod, 0.0);
  }
  {  // zero width: no rounding ratio, the tree still decides
    const auto lip = *Driver{}.frame({mouth_face({0, 0.3, 0.1})}).lip;
    EXPECT_EQ(lip.rounding_ratio, 0.0);
    EXPECT_EQ(lip.width_px, 0.0);
  }
  {  // no usable lips: no lip metrics, and the lip features keep their defaults
    auto f = mouth_face({});
    // One point has no extent, so it counts as no lips. The face itself is still analysed, which
    // is why its activity must be present.
    f.outer_lips.resize(1);
    f.inner_lips.clear();
    const auto r = Driver{}.frame({f});
    EXPECT_FALSE(r.lip || r.learned_viseme_code);
    ASSERT_TRUE(r.face_activity);
    const std::array<double, 7> lip_defaults{0.01, 0.25, 0.78, 0.32, 0, 0, 0};
    EXPECT_TRUE(std::equal(lip_defaults.begin(), lip_defaults.end(), r.kinematic_vector.begin()));
  }
  {  // corners: low corners tuck the lower lip, raised corners lift
    // Corners 0.1 below the middle give a tuck of 0.8; the same distance above gives the full
    // lift, which is also copied to vector entry 13.
    const auto tucked = *Driver{}.frame({mouth_face({0.8, 0.3, 0.06, 0.1})}).lip;
    EXPECT_EQ(tucked.lower_lip_tuck_score, 0.8);
    const auto smile = Driver{}.frame({mouth_face({0.8, 0.3, 0.15, -0.1})});
    EXPECT_EQ(smile.face_activity->mouth_corner_lift, 1.0);
    EXPECT_EQ(smile.kinematic_vector[13], 1.0);
  }
}

TEST(PresenceTracker, ApertureVelocityRestartsAfterALostFace) {
  Driver d;
  d.frame({mouth_face({0.8, 0.3, 0.1})}, {}, 100);
  auto r = d.frame({mouth_face({0.8, 0.3, 0.2})}, {}, 100);
  // The gap grows from 0.1 to 0.2 in 100 ms, which is 1.0 per second.
  EXPECT_EQ(r.lip->aperture_velocity_per_s, 1.0);
  // The empty frame must clear the remembered gap. Otherwise the next face would be compared with
  // a mouth seen before the loss and report a false movement.
  d.frame({}, {}, 100);
  r = d.frame({mouth_face({0.8, 0.3, 0.1})}, {}, 100);
  EXPECT_EQ(r.lip->aperture_velocity_per_s, 0.0);
  // A fast closing gives a bilabial even with loose lips.
  r = d.frame({mouth_face({0.8, 0.3, 0.02})}, {}, 100);
  // The gap shrinks from 0.1 to 0.02 in 100 ms, or -0.8 per second. The same shape on a first
  // frame reads as V0.
  EXPECT_EQ(r.lip->viseme_code, "V1");
}

TEST(PresenceTracker, HomophenesAndSounds) {
  const auto v3 = mouth_face({0.8, 0.25, 0.08});
  // The last two arguments are muted and audio. V3 becomes ambiguous as soon as either one means
  // there is no sound to tell similar lip shapes apart.
  EXPECT_FALSE(Driver{}.frame({v3}, {}, kFrame, false, true).lip->homophene_ambiguous);
  EXPECT_TRUE(Driver{}.frame({v3}, {}, kFrame, true, true).lip->homophene_ambiguous);
  EXPECT_TRUE(Driver{}.frame({v3}, {}, kFrame, false, false).lip->homophene_ambiguous);
  const auto v6 = mouth_face({0.8, 0.4, 0.3});
  // V6 stays unambiguous even when muted and without audio.
  EXPECT_FALSE(Driver{}.frame({v6}, {}, kFrame, true, false).lip->homophene_ambiguous);

  Driver vi{StatefulPresenceTracker::with_language("vi-VN")};
  // The region part of the tag is ignored when the sounds are chosen, so "vi-VN" uses the "vi"
  // list.
  EXPECT_EQ(vi.frame({v6}).lip->possible_sounds,
            VisemeClass(VisemeClass::V6).possible_sounds("vi"));
}

TEST(PresenceTracker, FaceChoiceAlignmentAndScale) {
  {  // equal scores: the later record
    const auto r = Driver{}.frame({mouth_face({0.8, 0.3, 0.02}), mouth_face({0.8, 0.4, 0.3})});
    EXPECT_EQ(r.lip->viseme_code, "V6");
  }
  {  // coinciding eyes: the box estimate, roll 0
    auto f = mouth_face({});
    f.bbox = {0.1, 0.1, 0.5, 0.5};
    f.left_pupil = f.right_pupil = VisemePoint2D{0.3, 0.3};
    const auto r = Driver{}.frame({f});
    // Eyes at the same point give no distance to divide by, so the scale comes from the box: 0.42
    // × 0.5 = 0.21.
    EXPECT_EQ(r.lip->iod_norm, 0.21);
    EXPECT_EQ(r.face_activity->roll_deg, 0.0);
  }
  {  // a tilted eye line gives the roll
    auto f = mouth_face({});
    f.right_pupil = VisemePoint2D{1, 1};
    EXPECT_EQ(Driver{}.frame({f}).face_activity->roll_deg, 45.0);
  }
  {  // normalised landmarks are measured in pixels of the image
    auto f = mouth_face({0.8, 0.3, 0.15});
    f.left_pupil = VisemePoint2D{0.4, 0.3};
    f.right_pupil = VisemePoint2D{0.6, 0.3};
    // Shrinks the mouth to a fifth, like the pupils now 0.2 apart. The width is 0.16 of 1000
    // pixels, or 160, and the gap 0.03, or 30. Divided by the 200-pixel eye distance, the width is
    // 0.8 again.
    for (auto* pts : {&f.outer_lips, &f.inner_lips})
      for (auto& p : *pts) p = {0.5 + (p.x - 0.5) * 0.2, 0.3 + (p.y - 0.5) * 0.2};
    const auto lip = *Driver{}.frame({f}, {}, kFrame, false, true, 1000, 1000).lip;
    EXPECT_EQ(lip.iod_norm, 0.2);
    EXPECT_EQ(lip.width_iod, 0.8);
    EXPECT_EQ(lip.width_px, 160.0);
    EXPECT_EQ(lip.gap_px, 30.0);
  }
}

TEST(PresenceTracker, EyeAspectRatios) {
  struct Case {
    std::vector<VisemePoint2D> contour;
    double ear;
  };
  const auto six = eye(0.3, 0.4, 0.04, 0.02);
  auto rotated = six;
  // Starting one point later puts p0 on the upper lid, so the six-point pairs no longer match up.
  // The fallback then gives 0.04 / 0.1 = 0.4.
  std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
  // After the reversal and the shift the order is p3, p2, p1, p0, p5, p4, which still starts at an
  // end of the eye.
  auto reversed = six;  // from the outer corner: p0 at the left end
  std::reverse(reversed.begin(), reversed.end());
  std::rotate(reversed.begin(), reversed.begin() + 2, reversed.end());
  // The five-point contour lacks the lowest point, so its height is 0.03 and 0.03 / 0.1 happens to
  // match the six-point 0.3.
  const std::vector<Case> cases = {
      {six, 0.3},                             // six-point formula
      {reversed, 0.3},                        // either end first
      {rotated, 0.4},                         // p0 mid-eye: height over width
      {{six.begin(), six.begin() + 5}, 0.3},  // five points: height over width
      {{six.begin(), six.begin() + 3}, 0.3},  // three points: no ratio, the fresh 0.3
  };
  for (const auto& c : cases) {
    RawFaceLandmarks f = eye_face(0.04, 0.02);
    f.left_eye = c.contour;
    f.right_eye = c.contour;
    // Moves the copy to the other eye's place, so both eyes have the same ratio and averaging
    // cannot change it.
    for (auto& p : f.right_eye) p.x += 0.4;
    const auto a = *Driver{}.frame({f}).face_activity;
    EXPECT_EQ(a.ear, c.ear) << c.contour.size();
    EXPECT_FALSE(a.blink_detected);
  }
}

TEST(PresenceTracker, BlinksAndProlongedClosure) {
  const auto open = eye_face(0.04, 0.02);      // ratio 0.3
  const auto closed = eye_face(0.005, 0.005);  // ratio 0.05
  {
    Driver d;
    d.frame({open});
    // Closed frames do not report a blink. It is reported on reopening, once the length of the
    // closure is known, here about 100 ms.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.frame({closed}).face_activity->blink_detected);
    const auto a = *d.frame({open}).face_activity;
    EXPECT_TRUE(a.blink_detected);
    EXPECT_EQ(a.perclos, 0.6);  // three closed of five
    // The closed frames must not pull the baseline down, or a long closure would start to look
    // like an open eye.
    EXPECT_EQ(a.ear_baseline, 0.3);
  }
  {
    Driver d;
    d.frame({open});
    // Eighteen frames of 33.333 ms add up to 599.994 ms and the nineteenth reaches 633.3 ms.
    // Reopening after twenty clears the flag and is too late to count as a blink.
    for (int i = 1; i <= 20; ++i)
      EXPECT_EQ(d.frame({closed}).face_activity->prolonged_closure, i >= 19) << i;
    const auto a = *d.frame({open}).face_activity;
    EXPECT_FALSE(a.blink_detected);
    EXPECT_FALSE(a.prolonged_closure);
  }
  {  // a frame without a face ends the closure
    Driver d;
    d.frame({open});
    d.frame({closed});
    d.frame({closed});
    // Without this reset the three closed frames would join into one closure long enough to be
    // reported as a blink.
    d.frame({});
    d.frame({closed});
    EXPECT_FALSE(d.frame({open}).face_activity->blink_detected);  // 33 ms only
  }
}

TEST(PresenceTracker, AttentionZones) {
  // Pitch 10 alone leaves the zone at Screen, as the plain (20, 10) case shows. The lowered pupils
  // are what turn it into paper, and only while yaw is small enough: 20 passes, 26 does not.
  auto low_gaze = [](double yaw) {
    auto f = posed_face(yaw, 10);
    // Pupils 0.3 of the half-height below the eyes' middle.
    f.left_pupil = VisemePoint2D{0.3, 0.4 + 0.3 * 0.02};
    f.right_pupil = VisemePoint2D{0.7, 0.4 + 0.3 * 0.02};
    return f;
  };
  struct Case {
    RawFaceLandmarks face;
    AttentionZone zone;
  };
  // The last case has the pitch of a paper gaze but a confidence of 0.1, so no zone is claimed.
  const std::vector<Case> cases = {
      {posed_face(10, 20), AttentionZone::PaperWorksheet},
      {low_gaze(20), AttentionZone::PaperWorksheet},
      {low_gaze(26), AttentionZone::Away},
      {posed_face(20, 10), AttentionZone::Screen},
      {posed_face(0, -20), AttentionZone::Away},
      {posed_face(30, 0), AttentionZone::Away},
      {posed_face(0, 20, 0.1), AttentionZone::Unknown},
  };
  for (const auto& c : cases) {
    const auto r = Driver{}.frame({c.face});
    EXPECT_EQ(r.face_activity->attention_zone, c.zone)
        << attention_zone_text(c.zone) << " yaw " << *c.face.yaw_deg;
  }
  const auto r = Driver{}.frame({posed_face(-60, -50)});
  // Entry 9 holds the size of the yaw without its sign, while entry 10 keeps the sign of the
  // pitch; both stop at 1 in size. Entry 11 is the pupils' drop as a share of the half-height.
  EXPECT_EQ(r.kinematic_vector[9], 1.0);
  EXPECT_EQ(r.kinematic_vector[10], -1.0);
  EXPECT_NEAR(r.kinematic_vector[11], 0.0, 1e-12);
  EXPECT_EQ(Driver{}.frame({low_gaze(0)}).kinematic_vector[11], 0.3);
}

TEST(PresenceTracker, NodAndShake) {
  Driver d;
  PresenceFrameAnalysis r;
  // Alternating by 4° gives both the range and the direction changes a nod needs. Yaw stays at 0,
  // so the shake score must not pick up any of it.
  for (double pitch : {0, 4, 0, 4, 0, 4}) r = d.frame({posed_face(0, pitch)});
  EXPECT_EQ(r.face_activity->nod_activity, 0.756);
  EXPECT_EQ(r.face_activity->shake_activity, 0.0);
  EXPECT_EQ(r.face_activity->engagement_proxy, 0.378);

  Driver small;  // a range below 3.5° is no nod
  for (double pitch : {0, 3, 0, 3, 0, 3}) r = small.frame({posed_face(0, pitch)});
  EXPECT_EQ(r.face_activity->nod_activity, 0.0);
}

TEST(PresenceTracker, StillnessAndTransitions) {
  Driver d;
  auto r = d.frame({mouth_face({})});
  EXPECT_EQ(r.face_activity->postural_stillness, 0.511);  // first frame: motion 0.22
  // The first frame's motion value fades over the repeated identical frames until stillness
  // reports as 1.
  for (int i = 0; i < 30; ++i) r = d.frame({mouth_face({})});
  EXPECT_EQ(r.face_activity->postural_stillness, 1.0);

  Driver talk;
  // Even frames are nearly closed and odd ones wide open, so each frame after the first changes
  // the viseme. Muted without audio, this counts as silent mouthing.
  for (int i = 0; i < 10; ++i)
    r = talk.frame({mouth_face(i % 2 ? MouthShape{0.8, 0.4, 0.3} : MouthShape{0.8, 0.3, 0.02})}, {},
                   100, true, false);
  EXPECT_EQ(r.face_activity->viseme_transitions_per_s, 10.0);  // nine changes in 0.9 s
  EXPECT_TRUE(r.face_activity->silent_mouthing);
  EXPECT_EQ(r.kinematic_vector[17], 1.0);
  EXPECT_EQ(r.kinematic_vector[18], 1.0);
}

TEST(PresenceTracker, RaisedHands) {
  {  // held 14 frames: true on the 14th at 466.7 ms
    Driver d;
    // Thirteen frames make 433.3 ms and are still too short; until the hold is long enough the
    // label says only that the hand is being raised.
    for (int i = 1; i <= 14; ++i) {
      const auto r = d.frame({}, {raised_hand(4, 0.3)});
      EXPECT_EQ(r.raise_hand, i == 14) << i;
      EXPECT_EQ(r.gesture_label, i == 14 ? "raise_hand" : "raising_hand");
      if (i == 14) {
        EXPECT_EQ(r.raise_hand_hold_ms, 466.7);
        EXPECT_EQ(r.kinematic_vector[19], 1.0);
      }
    }
    // With two fingers up the hold drops to zero at once, so a later raise starts counting from
    // the beginning.
    EXPECT_EQ(d.frame({}, {raised_hand(2, 0.3)}).raise_hand_hold_ms, 0.0);
  }
  {  // muted, held 225 ms without a face
    // A hold of 225 ms maps to 0.5 in entry 19, and the full raise above maps to 1. Entry 18 is
    // set by muting even though no face is seen.
    const auto r = Driver{}.frame({}, {raised_hand(3, 0.3)}, 225, true);
    EXPECT_EQ(r.kinematic_vector[18], 1.0);
    EXPECT_EQ(r.kinematic_vector[19], 0.5);
  }
  // One hand on a first frame with the hold it must earn, either none or exactly one frame's time.
  struct Case {
    RawHandPose hand;
    double hold_ms;
  };
  const std::vector<Case> cases = {
      {raised_hand(2, 0.3), 0},             // two fingers never raise
      {raised_hand(3, 0.62), kFrame},       // tips exactly on the chin line
      {raised_hand(3, 0.63), 0},            // below it
      {raised_hand(4, 0.3, 0.1, 0.15), 0},  // too unsure to count
  };
  for (const auto& c : cases) {
    const auto r = Driver{}.frame({}, {c.hand});
    EXPECT_EQ(r.raise_hand_hold_ms, std::round(c.hold_ms * 10) / 10);
    // Even the hand too unsure to raise is counted as present.
    EXPECT_EQ(r.hand_count, 1u);
  }
  EXPECT_EQ(Driver{}.frame({}, {raised_hand(4, 0.3, 0.1, 0.15)}).gesture_label, "hand_present");
}

TEST(PresenceTracker, PixelFaceChinLineIsInImageUnits) {
  // A face in pixels of a 640 × 480 image; its chin at y 290 px, 0.604 of the height.
  RawFaceLandmarks f = mouth_face({});
  f.bbox = {200, 50, 200, 200};
  for (auto* pts : {&f.outer_lips, &f.inner_lips})
    for (auto& p : *pts) p = {300 + p.x * 40, 200 + p.y * 40};
  f.left_pupil = VisemePoint2D{260, 120};
  f.right_pupil = VisemePoint2D{340, 120};
  Driver d;
  // The chin must be converted to a share of the image height before the comparison. Set against
  // the raw 290, hand heights of 0.7 and 0.5 would both pass as raised.
  const auto below = d.frame({f}, {raised_hand(4, 0.7)}, kFrame, false, true, 640, 480);
  EXPECT_EQ(below.raise_hand_hold_ms, 0.0);
  EXPECT_EQ(below.gesture_label, "hand_present");
  const auto above = d.frame({f}, {raised_hand(4, 0.5)}, kFrame, false, true, 640, 480);
  EXPECT_EQ(above.gesture_label, "raising_hand");
}

TEST(PresenceTracker, PointingAndGripHelpers) {
  const auto point = raised_hand(1, 0.5, 0.2);
  EXPECT_TRUE(Driver{}.frame({}, {point}).pointing);
  EXPECT_EQ(Driver{}.frame({}, {point}).gesture_label, "pointing");

  RawHandPose no_scale;  // nothing to measure the hand by
  // With no usable joints a fixed 0.16 is returned, so later divisions by the scale have a usable
  // divisor.
  EXPECT_EQ(hand_scale(no_scale), 0.16);
  RawHandPose knuckles;
  knuckles.index.mcp = joint(0.4, 0.5);
  knuckles.little.mcp = joint(0.4 + 0.072, 0.5);
  // Without a wrist the scale comes from the knuckle row: 0.072 / 0.72 = 0.1.
  EXPECT_NEAR(hand_scale(knuckles), 0.1, 1e-12);

  // Knuckle and tip only: reach 0.45 s, and 1.3 × the wrist-to-knuckle distance.
  RawFingerChain short_chain{joint(0.5, 0.5), std::nullopt, std::nullopt, joint(0.5, 0.41)};
  // The tip is 0.09 from the knuckle, exactly 0.45 × 0.2. At scale 0.21 the limit is 0.0945 and
  // the finger fails.
  EXPECT_TRUE(is_finger_extended(short_chain, std::nullopt, 0.2));
  EXPECT_FALSE(is_finger_extended(short_chain, std::nullopt, 0.21));
  // From below, the tip is 0.29 from the wrist against 1.3 × 0.2 = 0.26, so it passes. From the
  // side it is about 0.313 against 0.39, so it fails although the reach is enough.
  EXPECT_TRUE(is_finger_extended(short_chain, joint(0.5, 0.7), 0.2));
  EXPECT_FALSE(is_finger_extended(short_chain, joint(0.8, 0.5), 0.2));  // wrist beside it

  ASSERT_TRUE(detect_tripod_grip(pen_hand(0.5, 0.5)));
  EXPECT_NEAR(detect_tripod_grip(pen_hand(0.5, 0.5))->x, 0.51, 1e-12);
  EXPECT_FALSE(detect_tripod_grip(pen_hand(0.5, 0.5, 0.1)));  // pinch 0.5 scales
}

TEST(PresenceTracker, PenStrokesAndCadence) {
  Driver d;
  auto r = d.frame({}, {pen_hand(0.3, 0.5)}, 500);
  // The first grip has no earlier point to measure movement from, so the pen is only ready.
  EXPECT_EQ(r.gesture_label, "pen_ready");
  EXPECT_EQ(r.kinematic_vector[20], 0.35);
  // Four strokes 500 ms apart, each a straight 0.6-scale move.
  for (int i = 1; i <= 4; ++i) r = d.frame({}, {pen_hand(0.3 + 0.12 * i, 0.5)}, 500);
  r = d.frame({}, {pen_hand(0.78, 0.5)}, 200);  // resting 200 ms after the last
  EXPECT_TRUE(r.pen_writing_active);
  EXPECT_EQ(r.gesture_label, "pen_writing");
  // Strokes every 500 ms are two per second, or 120 per minute; the rest that follows does not
  // lower the figure.
  EXPECT_EQ(r.pen_writing_cadence_spm, 120.0);
  EXPECT_EQ(r.stroke_hesitation_ms, 200.0);
  EXPECT_EQ(r.kinematic_vector[20], 0.85);

  r = d.frame({}, {pen_hand(0.78, 0.5)}, 200);  // still 400 ms: still writing
  EXPECT_EQ(r.gesture_label, "pen_writing");
  // The pause is now 500 ms. The tracker still sees the grip but no longer treats it as writing,
  // and entry 20 returns to the value of a ready pen.
  r = d.frame({}, {pen_hand(0.78, 0.5)}, 100);
  EXPECT_EQ(r.gesture_label, "pen_hesitation");
  EXPECT_EQ(r.kinematic_vector[20], 0.35);

  // A wide pinch is no grip: the pen is forgotten.
  r = d.frame({}, {pen_hand(0.78, 0.5, 0.1)}, 100);
  EXPECT_EQ(r.pen_writing_cadence_spm, 0.0);
  EXPECT_EQ(r.stroke_hesitation_ms, 0.0);
  // The hand is 0.12 away from its last place, which would be a stroke if the old pen point had
  // been kept.
  r = d.frame({}, {pen_hand(0.9, 0.5)}, kFrame);
  EXPECT_EQ(r.gesture_label, "pen_ready");  // no previous point: no movement yet

  Driver one;  // a single stroke in one frame reads as 60 per minute
  one.frame({}, {pen_hand(0.3, 0.5)});
  r = one.frame({}, {pen_hand(0.42, 0.5)});
  EXPECT_EQ(r.pen_writing_cadence_spm, 60.0);
}

TEST(PresenceTracker, ReactionScoring) {
  Driver d;
  const auto r = d.frame({}, {raised_hand(1, 0.5, 0.2)});
  ASSERT_TRUE(r.predicted_reaction);
  // Scoring the reported vector again with the tracker's own model must agree with the frame. The
  // frame lists three of the four candidates, and their probabilities are not rescaled after the
  // cut.
  const auto full = d.tracker.model.predict_reaction(r.kinematic_vector);
  ASSERT_EQ(full.top_candidates.size(), 4u);
  const auto& p = *r.predicted_reaction;
  ASSERT_EQ(p.top_candidates.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.top_candidates[i].reaction, full.top_candidates[i].reaction);
    EXPECT_EQ(p.top_candidates[i].probability, full.top_candidates[i].probability);
  }
  EXPECT_EQ(p.reaction, full.reaction);
  EXPECT_EQ(p.model_version, "prior-v2.28-r80-commercial-safe");
  EXPECT_TRUE(p.zero_ai_cost);
}

TEST(PresenceTracker, LearnedVisemeOverride) {
  const auto face = mouth_face({0.8, 0.3, 0.15});  // V4 by the tree, 0.74
  const auto first = Driver{}.frame({face});
  ASSERT_EQ(first.lip->viseme_code, "V4");

  // A learned model whose V6 sits exactly on this mouth.
  auto learned = [&](std::uint64_t samples) {
    auto model = PresenceLearnedModel::seeded_commercial_safe_priors();
    for (auto& c : model.viseme_classes) {
      c.posterior_mean.assign(7, 5.0);
      c.sample_count = samples;
    }
    auto& v6 = model.viseme_classes[6];
    v6.posterior_mean.assign(first.kinematic_vector.begin(), first.kinematic_vector.begin() + 7);
    v6.posterior_var.assign(7, 0.0025);
    return model;
  };
  {
    Driver d;
    d.tracker.model = learned(3);
    const auto r = d.frame({face}, {}, kFrame, true, false);
    EXPECT_EQ(r.lip->viseme_code, "V6");
    EXPECT_EQ(r.lip->viseme, VisemeClass::V6);
    // Ambiguity has to be worked out again for the adopted class. This muted frame without audio
    // is the kind that makes other visemes ambiguous, but V6 is not.
    EXPECT_FALSE(r.lip->homophene_ambiguous);
    EXPECT_EQ(r.lip->confidence, 1.0);
    EXPECT_EQ(r.learned_viseme_code, "V6");
    // The history stores the viseme after the override, so transitions are counted on what was
    // reported.
    EXPECT_EQ(d.tracker.recent_visemes().back(), VisemeClass::V6);
  }
  {  // too few samples: reported, not adopted
    Driver d;
    // Two samples for each class are one short of what adoption needs; three were enough above.
    d.tracker.model = learned(2);
    const auto r = d.frame({face});
    EXPECT_EQ(r.lip->viseme_code, "V4");
    EXPECT_EQ(r.learned_viseme_code, "V6");
    EXPECT_EQ(r.learned_viseme_confidence, 1.0);
    EXPECT_EQ(d.tracker.recent_visemes().back(), VisemeClass::V4);
  }
  {  // no viseme classes: the built-in ones score
    Driver d;
    // An emptied list must not disable the learned viseme, and the model keeps its own version in
    // the reaction result.
    d.tracker.model.viseme_classes.clear();
    d.tracker.model.model_version = "mine";
    const auto r = d.frame({face});
    EXPECT_TRUE(r.learned_viseme_code);
    EXPECT_EQ(r.predicted_reaction->model_version, "mine");
  }
}

TEST(PresenceTracker, HistoryKeepsNinety) {
  Driver d;
  // Ten open frames and ninety nearly closed ones; with room for ninety, exactly the open ones are
  // pushed out. The first closed frame still has the velocity of the drop from 0.3 to 0.02, hence
  // V1 before the V0 run.
  for (int i = 0; i < 100; ++i)
    d.frame({mouth_face(i < 10 ? MouthShape{0.8, 0.4, 0.3} : MouthShape{0.8, 0.3, 0.02})});
  const auto v = d.tracker.recent_visemes();
  ASSERT_EQ(v.size(), 90u);
  // The ten open frames aged out; the oldest kept is the fast closing after them.
  EXPECT_EQ(v[0], VisemeClass::V1);
  EXPECT_EQ(v[1], VisemeClass::V0);
}

TEST(PresenceTracker, HostileNumbersStayFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto f = mouth_face({});
  // NaN and infinity enter through the box, confidence, lips, eyes, angles, hands and time step
  // together. Repeating the frame also checks that none of them is left in the tracker's state.
  f.bbox = {nan, inf, -inf, nan};
  f.confidence = nan;
  f.outer_lips[1] = {nan, inf};
  f.left_eye = {{nan, 0}, {inf, 1}, {0, nan}, {1, 1}, {2, 2}, {-inf, 3}};
  f.yaw_deg = inf;
  RawHandPose h = raised_hand(4, nan);
  h.confidence = inf;
  Driver d;
  for (int i = 0; i < 3; ++i) {
    const auto r = d.frame({f}, {h, pen_hand(nan, inf)}, inf);
    for (double v : r.kinematic_vector) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(r.elapsed_tracker_ms));
  }
  // These angles are finite, but multiplying 1e308 by ten to round it would overflow to infinity.
  // They must come back unchanged.
  auto huge = posed_face(1e308, -1e308);
  huge.roll_deg = 1e308;
  const auto a = *Driver{}.frame({huge}).face_activity;
  EXPECT_EQ(a.yaw_deg, 1e308);
  EXPECT_EQ(a.pitch_deg, -1e308);
  EXPECT_EQ(a.roll_deg, 1e308);
}

TEST(PushUniqueHint, KeepsFirstInsertionsAndCase) {
  std::vector<std::string> hints;
  push_unique_hint(hints, "Open wider");
  // Differs only in its first letter and is kept, since hints are compared exactly; the exact
  // repeat below is dropped.
  push_unique_hint(hints, "open wider");
  push_unique_hint(hints, "Open wider");
  EXPECT_EQ(hints, (std::vector<std::string>{"Open wider", "open wider"}));
}

TEST(PresenceTracker, DisclaimerText) {
  // Fixes the text's length, so an accidental edit to the wording is likely to show up here.
  EXPECT_EQ(kPresenceProxyDisclaimer.size(), 120u);
  EXPECT_EQ(Driver{}.frame({eye_face(0.04, 0.02)}).face_activity->proxy_disclaimer,
            kPresenceProxyDisclaimer);
}

}  // namespace
}  // namespace sorvik_cv
