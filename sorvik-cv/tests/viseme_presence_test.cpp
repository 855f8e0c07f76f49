/*
 * Checks the text forms of the viseme and reaction classes, the language rule behind the sound
 * lists, and the JSON forms of alignment results and face records. Most tests run tables of input
 * and expected outcome, with an empty optional standing for refused input, then add a round trip
 * through the writer or the code names. The ASSERT lines stop a test before an empty optional, a
 * failed result or a short list would be read.
 */
#include "sorvik_cv/viseme_presence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sorvik_cv/face_landmarks.hpp"

namespace sorvik_cv {
namespace {

TEST(VisemeClass, ParsesCodesAndLongNames) {
  // Case and underscores do not matter and outer blanks are dropped, but a hyphen is not treated
  // as an underscore: "V2_LABIODENTAL_FV_PH" parses while "V0-SILENCE-REST" does not.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {" v3 ", 3},
      {"V3", 3},
      {"v0SilenceRest", 0},
      {"V2_LABIODENTAL_FV_PH", 2},
      {"v8roundedbackoouuw", 8},
      {"V0-SILENCE-REST", std::nullopt},
      {"V9", std::nullopt},
      {"", std::nullopt},
      {"\u3000", std::nullopt},
  };
  for (const auto& [text, ordinal] : cases) {
    auto v = VisemeClass::from_code(text);
    ASSERT_EQ(v.has_value(), ordinal.has_value()) << text;
    if (v) {
      EXPECT_EQ(v->ordinal(), *ordinal) << text;
    }
  }
  // Walks each ordinal below kCount, so a class added later must also parse back from both its
  // short code and its long name.
  for (std::size_t i = 0; i < VisemeClass::kCount; ++i) {
    auto v = *VisemeClass::from_ordinal(i);
    EXPECT_EQ(VisemeClass::from_code(v.code()), v);
    EXPECT_EQ(VisemeClass::from_code(v.long_name()), v);
  }
  EXPECT_EQ(VisemeClass(VisemeClass::V5).long_name(), "v5PostalveolarShChTr");
}

TEST(ReactionClass, ParsesLooseSpellings) {
  // Unlike viseme codes, any run of other characters may stand between the words here, even the
  // non-ASCII é. The words themselves must match exactly, so "focussed" finds nothing.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"Looking-At-Paper", "looking_at_paper"},
      {"LOOKING_AT_PAPER", "looking_at_paper"},
      {" looking at paper ", "looking_at_paper"},
      {"raise hand!", "raise_hand"},
      {"Blinking\u00e9Tired", "blinking_tired"},
      {"focussed", std::nullopt},
      {"", std::nullopt},
      {"__", std::nullopt},
  };
  for (const auto& [text, code] : cases) {
    auto r = ReactionClass::from_code(text);
    ASSERT_EQ(r.has_value(), code.has_value()) << text;
    if (r) {
      EXPECT_EQ(r->code(), *code);
    }
  }
  for (std::size_t i = 0; i < ReactionClass::kCount; ++i)
    EXPECT_EQ(ReactionClass::from_code(ReactionClass::from_ordinal(i)->code())->ordinal(), i);
}

TEST(VisemeClass, SoundsFollowTheLanguage) {
  // The rule is loose: "video" passes on its first two letters and "en-viet" on a part further in.
  for (const char* tag : {"vi", "VI", " vi-VN ", "Vietnamese", "en-viet", "video"})
    EXPECT_TRUE(is_vietnamese_lang(tag)) << tag;
  for (const char* tag : {"en", "", "v", "ja-JP"}) EXPECT_FALSE(is_vietnamese_lang(tag)) << tag;

  auto vi = VisemeClass(VisemeClass::V4).possible_sounds("vi-VN");
  // The size must hold before begin() + 3 is formed below, hence ASSERT and not EXPECT.
  ASSERT_EQ(vi.size(), 9u);
  EXPECT_EQ((std::vector<std::string>(vi.begin(), vi.begin() + 3)),
            (std::vector<std::string>{"t", "d", "\u0111"}));
  auto en = VisemeClass(VisemeClass::V4).possible_sounds("en");
  ASSERT_EQ(en.size(), 8u);
  EXPECT_EQ(en[2], "n");
  EXPECT_EQ(VisemeClass(VisemeClass::V3).possible_sounds(""),
            (std::vector<std::string>{"th (thin)", "th (this)"}));
}

TEST(VisemeAlignmentResult, WritesEveryKeySorted) {
  // Only three members are set, so the dump also pins the defaults: unset optionals become null,
  // lists become [] and visualOnlyEstimate starts true.
  VisemeAlignmentResult r;
  r.language = "en";
  r.target_phrase = "hi";
  r.visual_match = 0.5;
  EXPECT_EQ(sorvik::Json(r).dump(),
            R"({"acousticScore":null,"coachingHints":[],"combinedScore":0.0,"dtwSimilarity":0.0,)"
            R"("expectedVisemes":[],"homopheneWarning":null,"language":"en","observedVisemes":[],)"
            R"("targetPhrase":"hi","visualMatch":0.5,"visualOnlyEstimate":true})");
  r.acoustic_score = 1.0;
  r.visual_only_estimate = false;
  // JSON has no NaN, so a score that is not a number has to come out as null.
  r.combined_score = std::numeric_limits<double>::quiet_NaN();
  r.expected_visemes = {"V1", "V6"};
  const sorvik::Json j(r);
  EXPECT_EQ(j["acousticScore"], 1.0);
  EXPECT_TRUE(j["combinedScore"].is_null());
  EXPECT_EQ(j["expectedVisemes"], (sorvik::Json{"V1", "V6"}));
}

// ---- face records ----

TEST(FaceLandmarks, ReadsMinimalObjectAndArrayForms) {
  // The box and the confidence are the only required fields; the angles, pupils and outlines may
  // be left out.
  auto minimal =
      parse_raw_face_landmarks(R"({"bbox":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"confidence":1})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->bbox, (VisemeRect2D{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(minimal->confidence, 1.0);
  EXPECT_FALSE(minimal->yaw_deg || minimal->left_pupil);
  EXPECT_TRUE(minimal->outer_lips.empty() && minimal->face_contour.empty());

  // Boxes and points may be arrays in field order or objects. Unknown keys such as faceMesh and z
  // are ignored, and a null angle counts as absent.
  auto arrays = parse_raw_face_landmarks(
      R"({"bbox":[0.1,0.2,0.3,0.4],"confidence":1,"yawDeg":null,"faceMesh":[1,2],"outerLips":[[0.5,0.6],{"x":0.7,"y":0.8,"z":9}]})");
  ASSERT_TRUE(arrays) << arrays.error().message();
  EXPECT_EQ(arrays->bbox, minimal->bbox);
  EXPECT_EQ(arrays->outer_lips, (std::vector<VisemePoint2D>{{0.5, 0.6}, {0.7, 0.8}}));

  // A face given as an array is read by position and may stop early: four of the 15 elements are
  // enough here, with yaw third and pitch fourth.
  auto short_face = parse_raw_face_landmarks(R"([[0,0,1,1],0.9,12.5,null])");
  ASSERT_TRUE(short_face) << short_face.error().message();
  EXPECT_EQ(short_face->yaw_deg, 12.5);
  EXPECT_FALSE(short_face->pitch_deg);
}

TEST(FaceLandmarks, RefusesMalformedFaces) {
  // Null is accepted for an optional angle but refused for an outline, which must be a sequence. A
  // positional face must reach the confidence, so one element is too few.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"confidence":1})", "missing field `bbox`"},
      {R"({"bbox":[0,0,1,1]})", "missing field `confidence`"},
      {R"({"bbox":[0,0,1,1],"confidence":1,"confidence":2})", "duplicate field `confidence`"},
      {R"({"bbox":[0,0,1],"confidence":1})", "invalid length 3, expected struct VisemeRect2D with 4 elements"},
      {R"({"bbox":{"x":0,"y":0,"w":1},"confidence":1})", "missing field `h`"},
      {R"({"bbox":[0,0,1,1],"confidence":1,"outerLips":null})",
       "invalid type for field `outerLips`: invalid type: null, expected a sequence"},
      {R"({"bbox":[0,0,1,1],"confidence":"high"})",
       "invalid type for field `confidence`: invalid type: string, expected a number"},
      {R"({"bbox":[0,0,1,1],"confidence":1,"leftPupil":[0.5]})",
       "invalid length 1, expected struct VisemePoint2D with 2 elements"},
      {R"([[0,0,1,1]])", "invalid length 1, expected struct RawFaceLandmarks with 15 elements"},
      {R"("face")", "invalid type: string, expected struct RawFaceLandmarks"},
  };
  for (const auto& [text, message] : cases) {
    auto face = parse_raw_face_landmarks(text);
    ASSERT_FALSE(face) << text;
    EXPECT_EQ(face.error().message(), message) << text;
  }
  // 99 matches no index in the list, so reading 1 afterwards proves that the parser stored the
  // zero-based position of the bad face.
  std::size_t failed = 99;
  auto list = parse_raw_face_landmarks_list(
      R"([{"bbox":[0,0,1,1],"confidence":1},{"bbox":[0,0,1,1]}])", &failed);
  ASSERT_FALSE(list);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(list.error().message(), "missing field `confidence`");
}

TEST(FaceLandmarks, WritesEveryKeyAndReadsBack) {
  RawFaceLandmarks face;
  // These box values are exact binary fractions, so the dumped text below is exact as well.
  face.bbox = {0.25, 0.5, 0.125, 0.0625};
  face.confidence = 0.75;
  face.roll_deg = -3.5;
  face.left_pupil = VisemePoint2D{0.3, 0.4};
  face.nose_crest = {{0.1, 0.2}};
  const sorvik::Json j(face);
  EXPECT_EQ(j.size(), 15u);
  EXPECT_TRUE(j["rightPupil"].is_null());
  EXPECT_TRUE(j["yawDeg"].is_null());
  // Empty outlines have to be written as [] and not null, since the reader refuses null there and
  // the read-back below would fail.
  EXPECT_EQ(j["outerLips"], sorvik::Json::array());
  EXPECT_EQ(j["bbox"].dump(), R"({"h":0.0625,"w":0.125,"x":0.25,"y":0.5})");
  EXPECT_EQ(read_raw_face_landmarks(j).value(), face);
  auto list = read_raw_face_landmarks_list(sorvik::Json::array({j, j}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

}  // namespace
}  // namespace sorvik_cv
