/*
 * Checks how hand records travel between JSON text and structs, first for raw joint poses and then
 * for scored touch results. Written text is compared as a whole string, so key order, explicit
 * nulls and rounding are part of the contract. Failed reads are matched against the error chain,
 * while the tracked readers must also give the path to the failing element. The scored tests share
 * sample_hand, whose width and score change when written, so a round trip compares equal only
 * after both are set to already rounded values.
 */
#include "sorvik_cv/hand_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace sorvik_cv {
namespace {

// The four chains are required keys, while thumbTip is left out here because a missing thumb reads
// as absent.
const char* kEmptyChains = R"("index":{},"middle":{},"ring":{},"little":{})";

// A non-empty `extra` must end with a comma, because the chain keys are appended straight after
// it. An empty string gives the smallest hand that still reads.
std::string hand_json(const std::string& extra) {
  return std::string(R"({"chirality":"left","confidence":0.9,)") + extra + kEmptyChains + "}";
}

TEST(RawHandRecords, ReadObjectAndPositionalForms) {
  // An explicit null wrist and a missing thumbTip both end up as an empty optional, and the
  // unknown key `extra` is skipped together with its nested content.
  auto hands = parse_raw_hands("[" + hand_json(R"("wrist":null,"extra":{"deep":[1,2]},)") + "]");
  ASSERT_TRUE(hands) << hands.error().chain();
  ASSERT_EQ(hands->size(), 1u);
  EXPECT_EQ((*hands)[0].chirality, "left");
  EXPECT_FALSE((*hands)[0].wrist);
  EXPECT_FALSE((*hands)[0].thumb_tip);
  EXPECT_EQ((*hands)[0].index, RawFingerChain{});

  // Integers read as floats; a joint may be positional with z null.
  auto positional = parse_raw_hands(
      R"([["right", 1, [0.5, 0.25, null, 0.8], null, {"tip": {"x": 0.1, "y": 0.2, "z": -0.05, "confidence": 1}}, {}, {}, {}]])");
  ASSERT_TRUE(positional) << positional.error().chain();
  // Array elements follow the declared order: chirality, confidence, wrist, thumb tip, index,
  // middle, ring, little. Object and array forms may be mixed, as the index chain here is an
  // object inside a positional hand.
  const RawHandPose& h = (*positional)[0];
  EXPECT_EQ(h.confidence, 1.0);
  ASSERT_TRUE(h.wrist);
  EXPECT_EQ(*h.wrist, (Joint2D{0.5, 0.25, std::nullopt, 0.8}));
  ASSERT_TRUE(h.index.tip);
  EXPECT_EQ(h.index.tip->z, -0.05);

  auto empty = parse_raw_hands("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RawHandRecords, WritesEveryKeyInDeclaredOrder) {
  RawHandPose hand;
  hand.chirality = "right";
  hand.confidence = 0.75;
  // Only one joint is set and its z is left empty, so the expected text shows null at three
  // levels: a hand's joint, a chain's joint and a joint's z.
  hand.index.tip = Joint2D{0.5, 0.25, std::nullopt, 0.8};
  const std::string text = sorvik::dump_json(raw_hands_to_json({hand}));
  EXPECT_EQ(
      text,
      R"([{"chirality":"right","confidence":0.75,"wrist":null,"thumbTip":null,)"
      R"("index":{"mcp":null,"pip":null,"dip":null,"tip":{"x":0.5,"y":0.25,"z":null,"confidence":0.8}},)"
      R"("middle":{"mcp":null,"pip":null,"dip":null,"tip":null},"ring":{"mcp":null,"pip":null,"dip":null,"tip":null},)"
      R"("little":{"mcp":null,"pip":null,"dip":null,"tip":null}}])");
  // Reading the text back gives an equal record because the nulls return as empty optionals and
  // the numbers are written without loss.
  auto back = parse_raw_hands(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], hand);
  EXPECT_EQ(sorvik::dump_json(sorvik::OrderedJson(Point2Norm{0.5, 0.25})), R"({"x":0.5,"y":0.25})");
}

TEST(RawHandRecords, ErrorsNameTheFault) {
  struct Case {
    std::string text;
    std::string contains;
  };
  // The duplicate chirality case also lacks other required fields, yet the duplicate is what gets
  // reported. The short arrays show that positional records need their full element count, even
  // where the object form lets a key be omitted. The last case shows that the top level must be a
  // list.
  for (const auto& c : std::vector<Case>{
           {"[" + hand_json(R"("wrist":{"x":0.1,"y":0.2},)") + "]", "missing field `confidence`"},
           {R"([{"chirality":"left","confidence":0.9,"index":{},"middle":{},"little":{}}])",
            "missing field `ring`"},
           {R"([{"chirality":"left","chirality":"right"}])", "duplicate field `chirality`"},
           {"[" + hand_json(R"("wrist":[0.5,0.25],)") + "]",
            "expected struct Joint2D with 4 elements"},
           {R"([["left", 0.9]])", "expected struct RawHandPose with 8 elements"},
           {R"({"hands":[]})", "invalid type: object"},
       }) {
    auto r = parse_raw_hands(c.text);
    ASSERT_FALSE(r) << c.text;
    // A substring search leaves room for context added around the cause in the chain.
    EXPECT_NE(r.error().chain().find(c.contains), std::string::npos) << r.error().chain();
  }
}

TEST(RawHandRecords, TrackedReadNamesThePath) {
  // The tip lacks its confidence, which is required once a joint is given as an object, whereas a
  // joint that is left out altogether is accepted.
  const std::string bad =
      R"({"chirality":"left","confidence":0.9,"index":{"tip":{"x":1,"y":1}},"middle":{},"ring":{},"little":{}})";
  // The valid hand in front makes the failing one element 1, so the expected path proves that the
  // index is counted and not fixed at 0.
  auto r = parse_raw_hands_tracked("[" + hand_json("") + "," + bad + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "[1].index.tip: missing field `confidence`");

  // A missing field is reported at the object that should hold it, so the path stops at [0].
  // Finger chains are missing as well, but chirality comes first in declared order and is the one
  // named.
  auto top = parse_raw_hands_tracked(R"([{"confidence":1}])");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "[0]: missing field `chirality`");
}

// Width 17.25 and score 0.1234 carry more digits than the writer keeps, and the long tip x shows
// that coordinates are not shortened.
ScoredHandTouch sample_hand() {
  ScoredHandTouch h;
  h.chirality = "right";
  h.index_tip = Point2Norm{0.5, 0.4};
  h.pose_state = "open_palm_resting";
  h.extended_count = 3;
  h.confidence = 0.8;
  h.fingers.push_back(FingerTouchScore{
      "index", {0.123456789, 0.4}, 0.95, 0.8, true, 17.25, 30, false, 0.1234, 0.9});
  return h;
}

TEST(ScoredHandRecords, WritesNullsAndStatedPrecision) {
  // Width goes out with one decimal, 17.25 becoming 17.3, and score with three, 0.1234 becoming
  // 0.123. Sharpness 30 is written as 30.0, so it stays a float in the text.
  const std::string text = scored_hands_to_compact({sample_hand()});
  EXPECT_EQ(
      text,
      R"([{"chirality":"right","indexTip":{"x":0.5,"y":0.4},"activeTip":null,"activeFinger":null,)"
      R"("isPointing":false,"poseState":"open_palm_resting","extendedCount":3,"thumbTip":null,"wrist":null,)"
      R"("pinchDist":null,"confidence":0.8,"fingers":[{"name":"index","tip":{"x":0.123456789,"y":0.4},)"
      R"("straightness":0.95,"reachRatio":0.8,"extended":true,"widthPx":17.3,"sharpness":30.0,)"
      R"("shadowGap":false,"score":0.123,"confidence":0.9}]}])");
  // Pretty and value forms carry the same content.
  EXPECT_EQ(sorvik::parse_json_strict(scored_hands_to_pretty({sample_hand()})).value(),
            scored_hands_to_value({sample_hand()}));
  EXPECT_EQ(sorvik::Json::parse(text), scored_hands_to_value({sample_hand()}));

  // JSON has no NaN, so a confidence that is not a number is written as null.
  ScoredHandTouch nan_hand = sample_hand();
  nan_hand.confidence = std::nan("");
  // The search includes the following `fingers` key so that it matches the hand's own confidence
  // and not the one inside a finger.
  EXPECT_NE(scored_hands_to_compact({nan_hand}).find(R"("confidence":null,"fingers")"),
            std::string::npos);
}

TEST(ScoredHandRecords, ReadsDefaultsAndRoundTrips) {
  // Chirality, confidence and fingers are enough for a scored hand; the other fields fall back to
  // empty, zero or false.
  auto minimal = parse_scored_hands(R"([{"chirality":"left","confidence":1,"fingers":[]}])");
  ASSERT_TRUE(minimal) << minimal.error().chain();
  const ScoredHandTouch& m = (*minimal)[0];
  EXPECT_EQ(m.pose_state, "");
  EXPECT_EQ(m.extended_count, 0u);
  EXPECT_FALSE(m.is_pointing);
  EXPECT_FALSE(m.index_tip || m.active_tip || m.active_finger || m.thumb_tip || m.wrist ||
               m.pinch_dist);

  // This finger omits reachRatio and extended, which default to 0 and false, and gives its tip as
  // a two-element array.
  auto finger = parse_scored_hands(
      R"([{"chirality":"left","confidence":1,"fingers":[{"name":"ring","tip":[0.1,0.2],"straightness":1,)"
      R"("widthPx":0,"sharpness":0,"shadowGap":true,"score":-0.2,"confidence":0.5}]}])");
  ASSERT_TRUE(finger) << finger.error().chain();
  EXPECT_EQ((*finger)[0].fingers[0].reach_ratio, 0);
  EXPECT_FALSE((*finger)[0].fingers[0].extended);

  ScoredHandTouch pointing = sample_hand();
  pointing.active_tip = pointing.fingers[0].tip;
  pointing.active_finger = "index";
  pointing.is_pointing = true;
  pointing.pinch_dist = 0.07;
  // Both values are set to what the writer would produce. With the sample's 17.25 and 0.1234 the
  // record read back would hold 17.3 and 0.123 and compare unequal.
  pointing.fingers[0].score = 0.123;
  pointing.fingers[0].width_px = 17.3;
  auto back = parse_scored_hands(scored_hands_to_pretty({pointing}));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ((*back)[0], pointing);
}

TEST(ScoredHandRecords, ReadErrorsAndOptionalList) {
  struct Case {
    std::string text;
    std::string contains;
  };
  // shadowGap has no default, unlike reachRatio and extended. A repeated key is refused even for
  // poseState, which may be omitted, and the positional form needs its 12 elements despite the
  // defaults of the object form.
  for (
      const auto& c : std::vector<Case>{
          {R"([{"chirality":"l","confidence":1,"fingers":[{"name":"index","tip":{"x":0,"y":0},"straightness":1,"widthPx":0,"sharpness":0,"score":0,"confidence":1}]}])",
           "missing field `shadowGap`"},
          {R"([{"chirality":"l","poseState":"a","poseState":"b","confidence":1,"fingers":[]}])",
           "duplicate field `poseState`"},
          {R"([{"chirality":"l","confidence":1}])", "missing field `fingers`"},
          {R"([["l"]])", "expected struct ScoredHandTouch with 12 elements"},
      }) {
    auto r = parse_scored_hands(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().chain().find(c.contains), std::string::npos) << r.error().chain();
  }
  auto tracked = parse_scored_hands_tracked(
      R"([{"chirality":"l","confidence":1,"fingers":[{"name":"index","tip":{"x":0},"straightness":1,"widthPx":0,"sharpness":0,"shadowGap":false,"score":0,"confidence":1}]}])");
  ASSERT_FALSE(tracked);
  // The path runs through both list indexes and ends at the tip, the object that lacks `y`.
  EXPECT_EQ(tracked.error().message(), "[0].fingers[0].tip: missing field `y`");

  // A null pointer and a JSON null both succeed with no list, so absence is not an error.
  EXPECT_FALSE(read_optional_scored_hands(nullptr).value());
  const sorvik::Json null_value;
  EXPECT_FALSE(read_optional_scored_hands(&null_value).value());
  // An empty array is a list that is present but has no hands, which callers can tell apart from
  // no list.
  const sorvik::Json list = sorvik::Json::array();
  EXPECT_TRUE(read_optional_scored_hands(&list).value());
}

}  // namespace
}  // namespace sorvik_cv
