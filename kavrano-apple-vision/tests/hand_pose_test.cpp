// The hand-pose pipeline: palm decoding and the crop geometry on fixed
// values, then the converted models on a real photo of a hand.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <numbers>
#include <span>
#include <string>

#include "extraction.hpp"
#include "linux/hand_pose_model.hpp"
#include "sorvik_image/image_codec.hpp"

namespace kavrano_vision::linux_backend {
namespace {

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(KAV_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double distance(FramePoint a, FramePoint b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// ---- palm outputs ----

TEST(HandPoseGeometry, AnchorsCoverTheTwoGridsInOutputOrder) {
  auto anchors = palm_anchors();
  ASSERT_EQ(anchors.size(), 2016u);
  // Two per cell on 24 x 24, row by row, then six per cell on 12 x 12.
  EXPECT_DOUBLE_EQ(anchors[0].x, 0.5 / 24);
  EXPECT_DOUBLE_EQ(anchors[1].x, 0.5 / 24);
  EXPECT_DOUBLE_EQ(anchors[2].x, 1.5 / 24);
  EXPECT_DOUBLE_EQ(anchors[48].y, 1.5 / 24);
  EXPECT_DOUBLE_EQ(anchors[1151].x, 23.5 / 24);
  EXPECT_DOUBLE_EQ(anchors[1152].x, 0.5 / 12);
  EXPECT_DOUBLE_EQ(anchors[1157].x, 0.5 / 12);
  EXPECT_DOUBLE_EQ(anchors[1158].x, 1.5 / 12);
  EXPECT_DOUBLE_EQ(anchors[2015].y, 11.5 / 12);
}

TEST(HandPoseGeometry, PalmsAreDecodedIntoTheFrameAndSuppressed) {
  // A 1280 x 720 frame: 0.15 square pixels per frame pixel, 42 rows of padding above.
  const Letterbox box = letterbox_for(1280, 720, 192);
  EXPECT_EQ(box.scaled_width, 192);
  EXPECT_EQ(box.scaled_height, 108);
  EXPECT_EQ(box.pad_y, 42);
  std::vector<float> boxes(2016 * 18, 0.0f), logits(2016, -5.0f);
  auto set = [&](std::size_t anchor, float logit, float dx, float w) {
    logits[anchor] = logit;
    float* raw = boxes.data() + anchor * 18;
    raw[0] = dx;
    raw[2] = w;
    raw[3] = w;
    raw[4 + 2 * 2 + 1] = -10;  // knuckle 10 square pixels above the wrist
  };
  // Anchor 1152 + 6 * (5 * 12 + 7) sits at cell (7, 5) of the 12-grid: centre (120, 88).
  const std::size_t strong = 1152 + 6 * (5 * 12 + 7);
  set(strong, 3.0f, 0, 30);
  set(strong + 1, 2.0f, 2, 30);   // the same palm 2 pixels over, weaker: suppressed
  set(strong - 12, 1.0f, 0, 30);  // two cells left, clear of it: kept
  set(100, 0.5f, 0, 20);          // elsewhere, weakest: kept last
  set(200, -0.1f, 0, 20);         // score under 0.5: dropped
  auto palms = decode_palms(boxes, logits, box, 0.5f, 0.3, 5);
  ASSERT_EQ(palms.size(), 3u);
  EXPECT_NEAR(palms[0].score, 1 / (1 + std::exp(-3.0)), 1e-6);
  EXPECT_NEAR(palms[0].cx, 120 / 0.15, 1e-6);
  EXPECT_NEAR(palms[0].cy, (88 - 42) / 0.15, 1e-6);
  EXPECT_NEAR(palms[0].w, 200, 1e-6);
  EXPECT_NEAR(palms[0].keypoints[2].y - palms[0].keypoints[0].y, -10 / 0.15, 1e-6);
  EXPECT_NEAR(palms[1].cx, 88 / 0.15, 1e-6);
  EXPECT_NEAR(palms[2].score, 1 / (1 + std::exp(-0.5)), 1e-6);
  EXPECT_EQ(decode_palms(boxes, logits, box, 0.5f, 0.3, 1).size(), 1u);
  // Too few values give what they can, never a read past the end.
  EXPECT_TRUE(decode_palms({boxes.data(), 17}, logits, box, 0.5f, 0.3, 2).empty());
}

// ---- crops ----

TEST(HandPoseGeometry, PalmRegionPointsTheFingersUpAndGrowsTowardThem) {
  struct Case {
    const char* name;
    FramePoint knuckle_offset;  // from the wrist
    double rotation;
    FramePoint shift;  // of the centre, per box height
  };
  const Case cases[] = {
      {"fingers up", {0, -50}, 0, {0, -0.5}},
      {"fingers right", {50, 0}, std::numbers::pi / 2, {0.5, 0}},
      {"fingers down", {0, 50}, std::numbers::pi, {0, 0.5}},
      {"fingers left", {-50, 0}, -std::numbers::pi / 2, {-0.5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PalmDetection palm;
    palm.cx = 400;
    palm.cy = 300;
    palm.w = 80;
    palm.h = 100;
    palm.keypoints[0] = {400, 320};
    palm.keypoints[2] = {400 + c.knuckle_offset.x, 320 + c.knuckle_offset.y};
    HandRegion r = region_from_palm(palm);
    EXPECT_NEAR(r.rotation, c.rotation, 1e-9);
    EXPECT_NEAR(r.cx, 400 + 100 * c.shift.x, 1e-9);
    EXPECT_NEAR(r.cy, 300 + 100 * c.shift.y, 1e-9);
    EXPECT_DOUBLE_EQ(r.size, 260);
    // The crop's top middle lies toward the fingers, its centre on the region's.
    FramePoint top = crop_point_to_frame(r, 112, 0, 224);
    EXPECT_NEAR(top.x, r.cx + 130 * 2 * c.shift.x, 1e-9);
    EXPECT_NEAR(top.y, r.cy + 130 * 2 * c.shift.y, 1e-9);
    FramePoint centre = crop_point_to_frame(r, 112, 112, 224);
    EXPECT_NEAR(distance(centre, {r.cx, r.cy}), 0, 1e-9);
  }
}

TEST(HandPoseGeometry, JointRegionSquaresAllJointsAlongTheHand) {
  // A hand lying to the right: wrist at (100, 200), fingers reaching to x 300,
  // spread 40 pixels up and down.
  HandLandmarks joints;
  for (std::size_t i = 0; i < joints.size(); ++i)
    joints[i] = {100.0 + 10.0 * static_cast<double>(i), 200.0 + (i % 2 == 0 ? -40.0 : 40.0)};
  joints[0] = {100, 200};
  joints[9] = {200, 200};
  HandRegion r = region_from_landmarks(joints);
  EXPECT_NEAR(r.rotation, std::numbers::pi / 2, 1e-9);
  // Extent 200 along the hand, 80 across: side 1.6 x 200, centre the middle
  // of the extent moved a tenth of it toward the fingers.
  EXPECT_NEAR(r.size, 320, 1e-9);
  EXPECT_NEAR(r.cx, 200 + 20, 1e-9);
  EXPECT_NEAR(r.cy, 200, 1e-9);
}

TEST(HandPoseGeometry, ObservationsUseThePlatformConvention) {
  HandLandmarks joints;
  for (std::size_t i = 0; i < joints.size(); ++i)
    joints[i] = {10.0 * static_cast<double>(i + 1), 5.0 * static_cast<double>(i + 1)};
  joints[20] = {-3, 50};  // the little fingertip outside the frame
  struct Case {
    float handedness;
    int chirality;
  };
  for (Case c : {Case{0.24f, -1}, Case{0.93f, 1}, Case{0.5f, 0}}) {
    HandObservation hand = hand_observation(joints, 0.9f, c.handedness, 400, 200);
    EXPECT_EQ(hand.chirality, c.chirality);
    EXPECT_FLOAT_EQ(hand.confidence, 0.9f);
  }
  HandObservation hand = hand_observation(joints, 0.9f, 0.2f, 400, 200);
  RawHandPose wire = extract_raw_hand(hand);
  ASSERT_TRUE(wire.wrist && wire.thumb_tip && wire.index.tip && wire.middle.mcp);
  EXPECT_DOUBLE_EQ(wire.wrist->x, 10.0 / 400);
  EXPECT_NEAR(wire.wrist->y, 5.0 / 200, 1e-12);
  EXPECT_DOUBLE_EQ(wire.thumb_tip->x, 50.0 / 400);    // model point 4
  EXPECT_DOUBLE_EQ(wire.index.mcp->x, 60.0 / 400);    // point 5
  EXPECT_DOUBLE_EQ(wire.middle.mcp->x, 100.0 / 400);  // point 9
  EXPECT_DOUBLE_EQ(wire.little.dip->x, 200.0 / 400);  // point 19
  EXPECT_DOUBLE_EQ(wire.wrist->confidence, 0.9);
  EXPECT_FALSE(wire.little.tip);
}

// ---- the models on a photo ----

// handSrc.jpg: a left hand, palm to the camera, fingers to the right.
constexpr FramePoint kFingerEnds[5] = {{266, 12}, {494, 140}, {548, 258}, {527, 322}, {442, 433}};

struct Tips {
  std::array<std::optional<FramePoint>, 5> at;  // thumb, index, middle, ring, little; frame pixels
};

Tips tips_of(const HandObservation& hand, int width, int height) {
  Tips tips;
  const HandJoint joints[5] = {HandJoint::thumb_tip, HandJoint::index_tip, HandJoint::middle_tip,
                               HandJoint::ring_tip, HandJoint::little_tip};
  for (int i = 0; i < 5; ++i) {
    const auto& p = hand.joints[static_cast<std::size_t>(joints[i])];
    if (p) tips.at[i] = FramePoint{p->location.x * width, (1 - p->location.y) * height};
  }
  return tips;
}

sorvik_image::RgbImage decoded(const std::vector<std::uint8_t>& bytes) {
  auto rgb = sorvik_image::decode_rgb(bytes);
  EXPECT_TRUE(rgb) << rgb.error().message();
  return rgb.value_or(sorvik_image::RgbImage{});
}

// Turned clockwise by quarter turns, or mirrored left to right (turns -1).
sorvik_image::RgbImage turned(const sorvik_image::RgbImage& src, int turns) {
  const bool swap = turns == 1 || turns == 3;
  sorvik_image::RgbImage out{swap ? src.height : src.width, swap ? src.width : src.height, {}};
  out.pixels.resize(src.pixels.size());
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      int sx = 0, sy = 0;
      switch (turns) {
        case 1:
          sx = y, sy = src.height - 1 - x;
          break;
        case 2:
          sx = src.width - 1 - x, sy = src.height - 1 - y;
          break;
        case 3:
          sx = src.width - 1 - y, sy = x;
          break;
        default:
          sx = src.width - 1 - x, sy = y;
          break;
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 3],
                  &src.pixels[(static_cast<std::size_t>(sy) * src.width + sx) * 3], 3);
    }
  return out;
}

// A point of the turned picture back in the upright one (continuous coordinates).
FramePoint turned_back(FramePoint p, int turns, int width, int height) {
  switch (turns) {
    case 1:
      return {p.y, height - p.x};
    case 2:
      return {width - p.x, height - p.y};
    case 3:
      return {width - p.y, p.x};
    default:
      return {width - p.x, p.y};
  }
}

class HandPoseModel : public ::testing::Test {
 protected:
  static XnnpackHandPose& model() {
    static XnnpackHandPose pose(KAV_HAND_MODEL_DIR);
    return pose;
  }
};

TEST_F(HandPoseModel, FindsTheFingertipsOfTheRealPhotoTurnedAndMirrored) {
  const auto upright = decoded(fixture("handSrc.jpg"));
  ASSERT_EQ(upright.width, 640);
  auto hands = model().detect(upright, 2);
  ASSERT_TRUE(hands) << hands.error().message();
  ASSERT_EQ(hands->size(), 1u);
  EXPECT_EQ((*hands)[0].chirality, -1);
  EXPECT_GT((*hands)[0].confidence, 0.9f);
  const Tips reference = tips_of((*hands)[0], 640, 480);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reference.at[i]) << i;
    EXPECT_LT(distance(*reference.at[i], kFingerEnds[i]), 40) << "fingertip " << i;
  }

  for (int turns : {1, 2, 3, -1}) {
    SCOPED_TRACE(turns);
    const auto image = turned(upright, turns);
    auto found = model().detect(image, 2);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    // The mirror shows a right hand.
    EXPECT_EQ((*found)[0].chirality, turns == -1 ? 1 : -1);
    const Tips tips = tips_of((*found)[0], image.width, image.height);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(tips.at[i]) << i;
      FramePoint back = turned_back(*tips.at[i], turns, 640, 480);
      EXPECT_LT(distance(back, *reference.at[i]), 25) << "fingertip " << i;
    }
  }
}

TEST_F(HandPoseModel, PicturesWithoutHandsAndTinyPicturesGiveNone) {
  for (const char* name : {"astronaut_640x480.jpg", "astronaut_face.jpg", "printed_text.png"}) {
    auto hands = model().detect(decoded(fixture(name)), 2);
    ASSERT_TRUE(hands) << name;
    EXPECT_TRUE(hands->empty()) << name;
  }
  for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{1, 900}, std::pair{700, 1}}) {
    sorvik_image::RgbImage tiny{w, h,
                                sorvik_image::PixelBytes(static_cast<std::size_t>(w * h * 3), 128)};
    auto hands = model().detect(tiny, 2);
    ASSERT_TRUE(hands) << w << "x" << h;
    EXPECT_TRUE(hands->empty());
  }
}

TEST_F(HandPoseModel, TrackingFollowsTheHandAndFindsItAgainAfterLosingIt) {
  XnnpackHandPose pose(KAV_HAND_MODEL_DIR);
  const auto photo = decoded(fixture("handSrc.jpg"));
  const auto empty = decoded(fixture("astronaut_640x480.jpg"));
  const auto turned_photo = turned(photo, 1);
  const Tips first = tips_of(pose.detect(photo, 2).value().at(0), 640, 480);
  // Still frames, a frame without the hand, the hand back, and a frame of
  // another size: the hand is found in each frame that shows it.
  const sorvik_image::RgbImage* steps[] = {&photo, &photo, &photo,        &empty,
                                           &photo, &photo, &turned_photo, &photo};
  int index = 0;
  for (const sorvik_image::RgbImage* step : steps) {
    SCOPED_TRACE(index++);
    auto hands = pose.track(*step, 2);
    ASSERT_TRUE(hands);
    if (step == &empty) {
      EXPECT_TRUE(hands->empty());
      continue;
    }
    ASSERT_EQ(hands->size(), 1u);
    EXPECT_EQ((*hands)[0].chirality, -1);
    EXPECT_GT((*hands)[0].confidence, 0.9f);
    if (step != &photo) continue;
    const Tips tips = tips_of((*hands)[0], 640, 480);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(tips.at[i]);
      EXPECT_LT(distance(*tips.at[i], *first.at[i]), 15) << "fingertip " << i;
    }
  }
  // A hand that jumps (the mirror: a right hand across the frame) is found
  // again by the next palm stage, 10 frames on at the latest.
  const auto mirrored = turned(photo, -1);
  std::vector<HandObservation> last;
  for (int i = 0; i < 10; ++i) last = pose.track(mirrored, 2).value();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].chirality, 1);
  EXPECT_GT(last[0].confidence, 0.9f);
}

TEST(HandPoseModelFiles, TheLiteModelsFindTheHandToo) {
  XnnpackHandPose lite(KAV_HAND_MODEL_DIR, HandModelVariant::lite);
  auto hands = lite.detect(decoded(fixture("handSrc.jpg")), 2);
  ASSERT_TRUE(hands) << hands.error().message();
  ASSERT_EQ(hands->size(), 1u);
  const Tips tips = tips_of((*hands)[0], 640, 480);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tips.at[i]);
    EXPECT_LT(distance(*tips.at[i], kFingerEnds[i]), 40) << "fingertip " << i;
  }
}

TEST(HandPoseGeometry, EachStageDecodesAtTheFewestEighthsThatCoverItsView) {
  struct PalmCase {
    int width, height, eighths;
  };
  // The letterboxed view is 192 on the longer side; 3, 5, 6 and 7 eighths
  // go up to the next of 4 and 8.
  for (const PalmCase& c :
       {PalmCase{1280, 720, 2}, PalmCase{640, 480, 4}, PalmCase{6320, 6320, 1},
        PalmCase{1920, 1080, 1}, PalmCase{320, 416, 4}, PalmCase{300, 225, 8},
        PalmCase{220, 165, 8}, PalmCase{218, 163, 8}, PalmCase{192, 192, 8}, PalmCase{1, 900, 2}})
    EXPECT_EQ(palm_eighths(c.width, c.height), c.eighths) << c.width << "x" << c.height;
  struct LandmarkCase {
    double size;
    int eighths;
  };
  // The region's square must keep 224 pixels across.
  for (const LandmarkCase& c :
       {LandmarkCase{5000, 1}, LandmarkCase{1792, 1}, LandmarkCase{1791, 2}, LandmarkCase{896, 2},
        LandmarkCase{895, 4}, LandmarkCase{448, 4}, LandmarkCase{447, 8}, LandmarkCase{300, 8},
        LandmarkCase{256, 8}, LandmarkCase{100, 8}})
    EXPECT_EQ(landmark_eighths(HandRegion{.cx = 0, .cy = 0, .size = c.size, .rotation = 0.3}),
              c.eighths)
        << c.size;
}

// ---- frames read stage by stage from their encoded bytes ----

// The hand photo laid on a plain desk at camera size, as the engine's frames come.
sorvik_image::RgbImage desk_frame(const sorvik_image::RgbImage& photo, int x, int y) {
  sorvik_image::RgbImage out{1280, 720, sorvik_image::PixelBytes(1280 * 720 * 3, 236)};
  for (int row = 0; row < photo.height; ++row)
    std::memcpy(&out.pixels[(static_cast<std::size_t>(row + y) * 1280 + x) * 3],
                &photo.pixels[static_cast<std::size_t>(row) * photo.width * 3],
                static_cast<std::size_t>(photo.width) * 3);
  return out;
}

std::vector<std::uint8_t> as_jpeg(const sorvik_image::RgbImage& image) {
  return sorvik_image::encode_jpeg(image.pixels, image.width, image.height,
                                   sorvik_image::PixelLayout::rgb, 90)
      .value();
}

void expect_same_hands(const std::vector<HandObservation>& a,
                       const std::vector<HandObservation>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t h = 0; h < a.size(); ++h) {
    EXPECT_EQ(a[h].chirality, b[h].chirality);
    EXPECT_EQ(a[h].confidence, b[h].confidence);
    for (std::size_t j = 0; j < kHandJointCount; ++j) {
      ASSERT_EQ(a[h].joints[j].has_value(), b[h].joints[j].has_value()) << j;
      if (!a[h].joints[j]) continue;
      EXPECT_EQ(a[h].joints[j]->location.x, b[h].joints[j]->location.x) << j;
      EXPECT_EQ(a[h].joints[j]->location.y, b[h].joints[j]->location.y) << j;
    }
  }
}

TEST_F(HandPoseModel, FramesAtTheModelsSizeAndOtherFormatsGiveTheFullDecodesAnswers) {
  const auto photo = decoded(fixture("handSrc.jpg"));
  // Below the palm stage's need a JPEG is decoded whole; a PNG always is.
  const auto shrunk = sorvik_image::resize_triangle(photo.pixels, 640, 480, 3, 216, 162);
  const auto small_bytes = as_jpeg(
      sorvik_image::RgbImage{216, 162, sorvik_image::PixelBytes(shrunk.begin(), shrunk.end())});
  std::vector<std::uint8_t> rgba;
  for (std::size_t i = 0; i < photo.pixels.size(); i += 3)
    rgba.insert(rgba.end(), {photo.pixels[i], photo.pixels[i + 1], photo.pixels[i + 2], 255});
  const auto png = sorvik_image::encode_png_rgba(rgba, 640, 480).value();
  for (const auto* bytes : {&small_bytes, &png}) {
    auto frame = HandFrame::of_encoded(*bytes);
    ASSERT_TRUE(frame);
    const auto full = decoded(*bytes);
    auto scaled_way = model().detect(*frame, 2);
    auto full_way = model().detect(full, 2);
    ASSERT_TRUE(scaled_way && full_way);
    expect_same_hands(*scaled_way, *full_way);
    if (bytes == &png) {
      EXPECT_EQ(scaled_way->size(), 1u);
    }
  }
  EXPECT_FALSE(HandFrame::of_encoded(std::vector<std::uint8_t>{'G', 'I', 'F', '8'}));
}

TEST_F(HandPoseModel, ScaledAndCroppedDecodesFindTheFingertipsAsTheFullDecodeDoes) {
  const auto photo = decoded(fixture("handSrc.jpg"));
  // The photo itself (palm stage at 3/8), and on a camera-sized desk frame
  // (2/8), followed from frame to frame from crops of the hand alone.
  struct Case {
    const char* name;
    sorvik_image::RgbImage image;
    FramePoint offset;
  };
  const Case cases[] = {{"photo", photo, {0, 0}},
                        {"desk", desk_frame(photo, 560, 180), {560, 180}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = as_jpeg(c.image);
    const auto full = decoded(bytes);
    const Tips reference =
        tips_of(model().detect(full, 2).value().at(0), c.image.width, c.image.height);
    auto frame = HandFrame::of_encoded(bytes);
    ASSERT_TRUE(frame);
    auto still = model().detect(*frame, 2);
    ASSERT_TRUE(still) << still.error().message();
    ASSERT_EQ(still->size(), 1u);
    HandPoseTrack track;
    std::vector<std::vector<HandObservation>> answers{*still};
    for (int i = 0; i < 4; ++i) {
      auto next = HandFrame::of_encoded(bytes);
      auto tracked = model().track(*next, 2, track);
      ASSERT_TRUE(tracked) << tracked.error().message();
      answers.push_back(*tracked);
    }
    for (const auto& hands : answers) {
      ASSERT_EQ(hands.size(), 1u);
      EXPECT_EQ(hands[0].chirality, -1);
      EXPECT_GT(hands[0].confidence, 0.9f);
      const Tips tips = tips_of(hands[0], c.image.width, c.image.height);
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(tips.at[i]) << i;
        const FramePoint in_photo{tips.at[i]->x - c.offset.x, tips.at[i]->y - c.offset.y};
        EXPECT_LT(distance(in_photo, kFingerEnds[i]), 40) << "fingertip " << i;
        EXPECT_LT(distance(*tips.at[i], *reference.at[i]), 12) << "fingertip " << i;
      }
    }
  }
  for (const char* name : {"astronaut_640x480.jpg", "astronaut_face.jpg"}) {
    const auto bytes = fixture(name);
    auto frame = HandFrame::of_encoded(bytes);
    ASSERT_TRUE(frame) << name;
    auto hands = model().detect(*frame, 2);
    ASSERT_TRUE(hands) << name;
    EXPECT_TRUE(hands->empty()) << name;
  }
}

void expect_same_track(const HandPoseTrack& got, const HandPoseTrack& want) {
  EXPECT_EQ(got.frames_since_palm, want.frames_since_palm);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  ASSERT_EQ(got.hands.size(), want.hands.size());
  for (std::size_t h = 0; h < want.hands.size(); ++h)
    for (std::size_t i = 0; i < kHandLandmarkCount; ++i) {
      EXPECT_EQ(got.hands[h][i].x, want.hands[h][i].x);
      EXPECT_EQ(got.hands[h][i].y, want.hands[h][i].y);
    }
}

TEST_F(HandPoseModel, AFrameWhoseScanCannotBeDecodedLeavesTheTrackAsItWas) {
  const auto bytes = as_jpeg(desk_frame(decoded(fixture("handSrc.jpg")), 560, 180));
  // The scan names a Huffman table no marker defines: the header reads, the data does not.
  auto broken = bytes;
  for (std::size_t i = 0; i + 6 < broken.size(); ++i)
    if (broken[i] == 0xFF && broken[i + 1] == 0xDA) {
      broken[i + 6] = 0x33;
      break;
    }
  HandPoseTrack track;
  auto good = HandFrame::of_encoded(bytes);
  ASSERT_EQ(model().track(*good, 2, track).value().size(), 1u);
  const HandPoseTrack kept = track;
  auto bad = HandFrame::of_encoded(broken);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(model().track(*bad, 2, track));
  EXPECT_FALSE(model().detect(*bad, 2));
  ASSERT_EQ(track.hands.size(), 1u);
  expect_same_track(track, kept);
}

TEST_F(HandPoseModel, ADecodeThatRunsOutOfMemoryLeavesTheTrackAsItWas) {
  const auto photo = decoded(fixture("handSrc.jpg"));
  const auto bytes = as_jpeg(desk_frame(photo, 560, 180));
  const auto photo_bytes = as_jpeg(photo);
  HandPoseTrack track;
  auto good = HandFrame::of_encoded(bytes);
  ASSERT_EQ(model().track(*good, 2, track).value().size(), 1u);
  const HandPoseTrack kept = track;
  const HandFrame::AreaDecode out_of_memory =
      [](std::span<const std::uint8_t>, int, sorvik_image::PixelArea) -> sorvik::Result<RgbImage> {
    throw std::bad_alloc();
  };
  // The same frame, its hand's crop decoded; the photo alone, another size,
  // whose palm stage decodes first.
  for (const auto* next : {&bytes, &photo_bytes}) {
    SCOPED_TRACE(next == &bytes ? "followed" : "resized");
    auto frame = HandFrame::of_encoded(*next, out_of_memory);
    ASSERT_TRUE(frame);
    EXPECT_THROW((void)model().track(*frame, 2, track), std::bad_alloc);
    expect_same_track(track, kept);
  }
}

// Preparing, detecting and tracking all fail with `text`, and again.
void expect_kept_error(XnnpackHandPose& pose, const sorvik_image::RgbImage& photo,
                       const std::string& text) {
  auto prepared = pose.prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), text);
  for (int i = 0; i < 2; ++i) {
    auto detected = pose.detect(photo, 2);
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error().message(), text);
    auto tracked = pose.track(photo, 2);
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error().message(), text);
  }
}

TEST(HandPoseModelFiles, AMissingOrBrokenModelFailsEveryRequestWithOneKeptError) {
  const auto photo = decoded(fixture("handSrc.jpg"));
  // A folder with a palm model but a landmark "model" that is not one.
  const std::filesystem::path broken =
      std::filesystem::temp_directory_path() / ("kav-hand-broken-" + std::to_string(::getpid()));
  std::filesystem::create_directories(broken);
  std::filesystem::copy_file(
      std::filesystem::path(KAV_HAND_MODEL_DIR) / "palm_detection_full.tflite",
      broken / "palm_detection_full.tflite", std::filesystem::copy_options::overwrite_existing);
  std::ofstream(broken / "hand_landmark_full.tflite") << "not a model";
  struct Case {
    std::filesystem::path dir;
    std::string missing;
  };
  for (const Case& c :
       {Case{"/nonexistent/hand-models", "/nonexistent/hand-models/palm_detection_full.tflite"},
        Case{broken, (broken / "hand_landmark_full.tflite").string()}}) {
    XnnpackHandPose pose(c.dir);
    expect_kept_error(pose, photo, "the hand-pose model is not available at " + c.missing);
  }
  std::filesystem::remove_all(broken);
}

TEST(HandPoseModelFiles, AModelThatIsNotThePinnedFileFailsLikeAMissingOne) {
  const auto photo = decoded(fixture("handSrc.jpg"));
  const std::filesystem::path models(KAV_HAND_MODEL_DIR);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kav-hand-unpinned-" + std::to_string(::getpid()));
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  // Real models each in the other's place, and the palm model with one byte changed.
  for (bool swapped : {true, false}) {
    SCOPED_TRACE(swapped ? "swapped" : "changed");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(
        models / "palm_detection_full.tflite",
        dir / (swapped ? "hand_landmark_full.tflite" : "palm_detection_full.tflite"), overwrite);
    std::filesystem::copy_file(
        models / "hand_landmark_full.tflite",
        dir / (swapped ? "palm_detection_full.tflite" : "hand_landmark_full.tflite"), overwrite);
    if (!swapped) {
      std::fstream f(dir / "palm_detection_full.tflite",
                     std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100000);
      f.put('X');
    }
    XnnpackHandPose pose(dir);
    expect_kept_error(
        pose, photo,
        "the hand-pose model is not available at " + (dir / "palm_detection_full.tflite").string());
  }
  std::filesystem::remove_all(dir);
}

// The photo and, with_right, its mirror beside it: a left and a right hand.
sorvik_image::RgbImage side_by_side(const sorvik_image::RgbImage& photo, bool with_right) {
  const auto mirrored = turned(photo, -1);
  sorvik_image::RgbImage frame{
      .width = 1280, .height = 480, .pixels = sorvik_image::PixelBytes(1280 * 480 * 3, 0)};
  for (int y = 0; y < 480; ++y) {
    std::copy_n(photo.pixels.begin() + y * 640 * 3, 640 * 3, frame.pixels.begin() + y * 1280 * 3);
    if (with_right)
      std::copy_n(mirrored.pixels.begin() + y * 640 * 3, 640 * 3,
                  frame.pixels.begin() + (y * 1280 + 640) * 3);
  }
  return frame;
}

TEST(HandPoseModelFiles, AHandLostBesideAKeptOneIsNotCountedTwice) {
  const auto photo = decoded(fixture("handSrc.jpg"));
  const auto both = side_by_side(photo, true);
  const auto left_only = side_by_side(photo, false);
  XnnpackHandPose pose(KAV_HAND_MODEL_DIR);
  ASSERT_EQ(pose.track(both, 2).value().size(), 2u);
  ASSERT_EQ(pose.track(both, 2).value().size(), 2u);
  // The right hand goes: the palm stage runs again and finds the kept one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto hands = pose.track(left_only, 2).value();
    ASSERT_EQ(hands.size(), 1u);
    EXPECT_EQ(hands[0].chirality, -1);
  }
}

// The areas a frame decodes, in order, in the frame's pixels.
struct DecodedAreas {
  struct Area {
    double x0, y0, x1, y1;
    bool holds(const FramePoint& p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
  };
  std::vector<Area> areas;

  HandFrame frame_of(const std::vector<std::uint8_t>& bytes) {
    return HandFrame::of_encoded(
               bytes,
               [this](std::span<const std::uint8_t> encoded, int eighths,
                      sorvik_image::PixelArea a) {
                 const double k = 8.0 / eighths;
                 areas.push_back({a.x * k, a.y * k, (a.x + a.width) * k, (a.y + a.height) * k});
                 return sorvik_image::decode_jpeg_rgb_area(encoded, eighths, a);
               })
        .value();
  }
};

// Crops are decoded for the hands that will be read, not for regions the
// search stops before: one past the hands asked for, or a kept hand's palm
// found again after the lost hand's palm gave the last hand asked for.
TEST_F(HandPoseModel, OnlyTheRegionsReadAreDecoded) {
  const auto bytes = as_jpeg(side_by_side(decoded(fixture("handSrc.jpg")), true));
  HandPoseTrack both;
  auto first = HandFrame::of_encoded(bytes);
  ASSERT_EQ(model().track(*first, 2, both).value().size(), 2u);
  // Hands are kept in the order of their palms' scores.
  const HandLandmarks strongest = both.hands[0];
  const HandLandmarks other = both.hands[1];
  {
    SCOPED_TRACE("one hand asked for");
    HandPoseTrack track = both;
    DecodedAreas decoded;
    auto frame = decoded.frame_of(bytes);
    ASSERT_EQ(model().track(frame, 1, track).value().size(), 1u);
    ASSERT_FALSE(decoded.areas.empty());
    EXPECT_TRUE(decoded.areas[0].holds(strongest[9]));
    EXPECT_FALSE(decoded.areas[0].holds(other[9]));
  }
  {
    SCOPED_TRACE("a hand lost");
    // The other hand followed from joints a little tighter than it (it came
    // nearer), so that its palm's region reaches past the crop decoded for
    // it; the strongest followed off the frame, where its crop finds nothing.
    HandPoseTrack track = both;
    track.hands = {other, strongest};
    FramePoint centre{0, 0};
    for (const FramePoint& p : other) centre = {centre.x + p.x / 21, centre.y + p.y / 21};
    for (FramePoint& p : track.hands[0])
      p = {centre.x + 0.7 * (p.x - centre.x), centre.y + 0.7 * (p.y - centre.y)};
    for (FramePoint& p : track.hands[1]) p.x += 5000;
    DecodedAreas decoded;
    auto frame = decoded.frame_of(bytes);
    ASSERT_EQ(model().track(frame, 2, track).value().size(), 2u);
    EXPECT_EQ(track.frames_since_palm, 0);
    // The first decode is the followed crops': the one off the frame reads
    // nothing. The last is the found-again hand's crop alone.
    ASSERT_FALSE(decoded.areas.empty());
    EXPECT_TRUE(decoded.areas[0].holds(other[9]));
    EXPECT_FALSE(decoded.areas[0].holds(strongest[9]));
    EXPECT_TRUE(decoded.areas.back().holds(strongest[9]));
    EXPECT_FALSE(decoded.areas.back().holds(other[9]));
  }
}

// A frame followed from pixels decoded elsewhere crops from them: no crop is
// decoded, and the hands are those a whole decode of the frame gives.
TEST_F(HandPoseModel, AFrameFollowedFromItsOwnPixelsDecodesNoCrop) {
  const auto bytes = as_jpeg(desk_frame(decoded(fixture("handSrc.jpg")), 560, 180));
  const auto full = decoded(bytes);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(full.width) * full.height * 4, 255);
  for (std::size_t i = 0; i < rgba.size() / 4; ++i)
    std::memcpy(&rgba[i * 4], &full.pixels[i * 3], 3);
  HandPoseTrack start;
  auto first = HandFrame::of_encoded(bytes);
  ASSERT_EQ(model().track(*first, 2, start).value().size(), 1u);
  HandPoseTrack reference = start;
  ASSERT_EQ(model().track(full, 2, reference).value().size(), 1u);

  HandPoseTrack track = start;
  DecodedAreas from_pixels;
  auto frame = from_pixels.frame_of(bytes);
  frame.crop_from_pixels(rgba.data(), full.width, full.height);
  ASSERT_EQ(model().track(frame, 2, track).value().size(), 1u);
  EXPECT_TRUE(from_pixels.areas.empty());
  expect_same_track(track, reference);

  // Pixels of another size are not the frame's: its crop is decoded.
  track = start;
  DecodedAreas other_size;
  auto next = other_size.frame_of(bytes);
  next.crop_from_pixels(rgba.data(), full.width, full.height - 1);
  ASSERT_EQ(model().track(next, 2, track).value().size(), 1u);
  EXPECT_EQ(other_size.areas.size(), 1u);
}

}  // namespace
}  // namespace kavrano_vision::linux_backend
