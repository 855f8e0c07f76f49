/*
 * Feeds hand-written JSON lines to read_fast_hand_output and read_fast_presence_output and checks
 * which are read, which are refused and with what message. Small builders assemble the lines:
 * hand() makes one hand object, hand_reply() wraps hands in a reply, and a lambda in the presence
 * test does the same around a shared prefix. Tables of ReplyCase then go through expect_cases with
 * the reader under test. Separate checks look into the parsed structs, since the tables compare
 * only success and error text.
 */
#include "sorvik_apple_vision/daemon_replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sorvik_common/json.hpp"

namespace sorvik_apple_vision {
namespace {

// Short, for the tables.
sorvik::Json json_of(const char* text) {
  return sorvik::Json::parse(text);
}

// A hand with every finger chain. `changes` replaces or adds members; a member
// set to "drop" is removed. Dumped keys come out sorted, which the reader ignores.
std::string hand(const sorvik::Json& changes = sorvik::Json::object()) {
  auto h = sorvik::Json::parse(
      R"({"chirality":"left","confidence":0.8,"index":{},"middle":{},"ring":{},"little":{}})");
  // Changes apply to top-level members only and replace them whole: {"index":{"tip":...}} swaps
  // out the empty index object rather than merging into it.
  for (const auto& [key, value] : changes.items()) {
    // Removal needs its own marker because null is a value under test: a missing member and a null
    // one can give different results.
    if (value == "drop") {
      h.erase(key);
    } else {
      h[key] = value;
    }
  }
  return h.dump();
}

// The text is pasted between the brackets as it is, so a caller with several hands puts the commas
// in itself.
std::string hand_reply(const std::string& hands) {
  return R"({"ok":true,"elapsedMs":12.3,"rawHands":[)" + hands + "]}";
}

struct ReplyCase {
  std::string line;
  std::optional<std::string> error;  // nullopt: the line is read; "": any error
};

// The array is taken by reference so that N is deduced from the table; any callable that takes the
// line and returns a result with has_value() and error() fits as the reader.
template <std::size_t N, typename Reader>
void expect_cases(const ReplyCase (&cases)[N], Reader read_line) {
  for (const auto& c : cases) {
    auto read = read_line(c.line);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(read.has_value()) << c.line << ": " << read.error().message();
    } else if (read.has_value()) {
      // A non-fatal failure, so the remaining cases of the table still run.
      ADD_FAILURE() << "read: " << c.line;
    } else if (!c.error->empty()) {
      EXPECT_EQ(read.error().message(), *c.error) << c.line;
    }
  }
}

TEST(DaemonReplies, HandRepliesFollowTheNullAndKeyRules) {
  const ReplyCase cases[] = {
      {R"({"ok":true,"elapsedMs":12.3})", std::nullopt},
      {R"({"ok":false,"elapsedMs":12})", std::nullopt},
      {R"({"ok":true,"elapsedMs":12.3,"rawHands":null})",
       "invalid type for field `rawHands`: invalid type: null, expected a sequence"},
      {R"({"ok":true})", "missing field `elapsedMs`"},
      {R"({"elapsedMs":1.5})", "missing field `ok`"},
      {R"({"ok":"true","elapsedMs":1.5})",
       "invalid type for field `ok`: invalid type: string, expected a boolean"},
      {R"({"ok":true,"elapsedMs":null})",
       "invalid type for field `elapsedMs`: invalid type: null, expected a number"},
      {hand_reply(hand()), std::nullopt},
      {hand_reply(hand(json_of(R"({"wrist":null,"thumbTip":null})"))), std::nullopt},
      {hand_reply(hand(json_of(R"({"wrist":{"x":0.5,"y":0.5,"z":null,"confidence":1}})"))),
       std::nullopt},
      {hand_reply(hand(json_of(R"({"wrist":{"x":0.5,"y":0.5}})"))), "missing field `confidence`"},
      {hand_reply(hand(json_of(R"({"ring":"drop"})"))), "missing field `ring`"},
      {hand_reply(hand(json_of(R"({"chirality":null})"))), ""},
      {hand_reply(hand(json_of(R"({"index":null})"))), ""},
      {hand_reply(hand(json_of(R"({"index":[]})"))), ""},
      {R"({"ok":true,"elapsedMs":1,"debug":[1,2,{"a":null}]})", std::nullopt},
      {R"({"ok":true,"ok":true,"elapsedMs":1})", ""},
      {R"({"ok":true,"elapsedMs":1}{"ok":true,"elapsedMs":1})", ""},
      {R"([true,1.0])", "invalid type: array, expected struct RawFastHandOutput"},
      {"", ""},
      {"this is not json", ""},
  };
  expect_cases(cases, read_fast_hand_output);
}

TEST(DaemonReplies, HandsAreTakenAsReadInOrder) {
  // The values lie outside the usual ranges on purpose: an unknown chirality, x 1.5, y -2 and, in
  // the second hand, confidence 3 must come through unclamped.
  auto first_hand = json_of(R"({"chirality":"sideways","wrist":{"x":0.5,"y":0.25,"confidence":0.9},
                           "index":{"tip":{"x":1.5,"y":-2,"confidence":0.5},"pip":null}})");
  auto read = read_fast_hand_output(hand_reply(
      hand(first_hand) + "," + hand(json_of(R"({"chirality":"right","confidence":3})"))));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->ok);
  EXPECT_DOUBLE_EQ(read->elapsed_ms, 12.3);
  ASSERT_EQ(read->raw_hands.size(), 2u);
  const auto& first = read->raw_hands[0];
  EXPECT_EQ(first.chirality, "sideways");
  // Fatal, because the next lines dereference both optionals.
  ASSERT_TRUE(first.wrist && first.index.tip);
  EXPECT_EQ(*first.wrist, (sorvik_cv::Joint2D{.x = 0.5, .y = 0.25, .confidence = 0.9}));
  EXPECT_EQ(*first.index.tip, (sorvik_cv::Joint2D{.x = 1.5, .y = -2, .confidence = 0.5}));
  // Covers both ways to be absent: pip is null in the input, while the thumb tip and mcp are not
  // there at all.
  EXPECT_FALSE(first.thumb_tip || first.index.pip || first.index.mcp);
  EXPECT_EQ(read->raw_hands[1].chirality, "right");
  EXPECT_DOUBLE_EQ(read->raw_hands[1].confidence, 3);
}

TEST(DaemonReplies, PresenceRepliesNeedWholeImageSizes) {
  // Has neither braces nor imageWidth, so each case can supply its own width. The lambda below
  // puts a comma after it, so the rest must hold at least one member.
  const std::string base = R"("ok":true,"elapsedMs":4.5,"imageHeight":480)";
  auto line = [&](const std::string& rest) { return "{" + base + "," + rest + "}"; };
  const std::string face = R"({"bbox":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"confidence":0.9})";
  const ReplyCase cases[] = {
      {line(R"("imageWidth":640)"), std::nullopt},
      {line(R"("imageWidth":640.0)"), ""},
      {line(R"("imageWidth":-1)"), ""},
      {R"({"ok":true,"elapsedMs":4.5,"imageWidth":640})", "missing field `imageHeight`"},
      {line(R"("imageWidth":640,"rawFaces":null)"), ""},
      {line(R"("imageWidth":640,"rawHands":null)"), ""},
      {line(R"("imageWidth":640,"rawFaces":[)" + face + "]"), std::nullopt},
      {line(R"("imageWidth":640,"rawFaces":[{"bbox":{"x":0,"y":0,"w":1,"h":1}}])"),
       "missing field `confidence`"},
      {line(R"("imageWidth":640,"rawFaces":[{"bbox":{"x":0,"y":0,"w":1},"confidence":1}])"), ""},
      {line(
           R"("imageWidth":640,"rawFaces":[{"bbox":{"x":0,"y":0,"w":1,"h":1},"confidence":1,"outerLips":null}])"),
       ""},
      {line(R"("imageWidth":640,"rawHands":[)" + hand() + "]"), std::nullopt},
  };
  expect_cases(cases, read_fast_presence_output);

  // Null is accepted here for pitchDeg and leftPupil, whereas the table above expects a null
  // outerLips to be refused.
  auto read = read_fast_presence_output(line(
      R"("imageWidth":640,"rawFaces":[)" + face + "," +
      R"({"bbox":{"x":0,"y":0,"w":1,"h":1},"confidence":0.5,"yawDeg":28.6,"pitchDeg":null,"leftPupil":null,"rightPupil":{"x":0.4,"y":0.5},"outerLips":[{"x":0.1,"y":0.2}]}])"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->image_width, 640u);
  EXPECT_EQ(read->image_height, 480u);
  ASSERT_EQ(read->raw_faces.size(), 2u);
  // Compares the whole struct, so the members this face leaves out must equal those of a
  // default-built one.
  EXPECT_EQ(read->raw_faces[0],
            (sorvik_cv::RawFaceLandmarks{.bbox = {0.1, 0.2, 0.3, 0.4}, .confidence = 0.9}));
  const auto& second = read->raw_faces[1];
  EXPECT_EQ(second.yaw_deg, 28.6);
  EXPECT_FALSE(second.pitch_deg || second.left_pupil);
  EXPECT_EQ(second.right_pupil, (sorvik_cv::VisemePoint2D{0.4, 0.5}));
  EXPECT_EQ(second.outer_lips, (std::vector<sorvik_cv::VisemePoint2D>{{0.1, 0.2}}));
}

}  // namespace
}  // namespace sorvik_apple_vision
