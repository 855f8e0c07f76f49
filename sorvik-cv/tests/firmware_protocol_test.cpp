/*
 * Pins the bytes of KvfwFrame and the JSON envelope that map_to_kavrano_sorvik makes from an
 * interaction. The frame tests compare encoded bytes with a known hex string, recompute the
 * checksum and then try the size and version limits. The envelope test runs a table of
 * interactions through envelope_json() and compares the fields with literal values. Both are wire
 * formats, so a change to an expected literal here is a change to what the other side receives.
 */
#include "sorvik_cv/firmware_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace sorvik_cv {
namespace {

// Writes the high four bits first, two digits per byte and no separators, so 0x4B becomes "4B" and
// the result can be compared with a plain hex string.
std::string hex_upper(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

TEST(KvfwFrame, EncodesHeaderPayloadAndCrc) {
  const std::string_view check = "123456789";
  // 0x29B1 is the published check value of CRC-16/CCITT-FALSE for the text "123456789". Testing
  // the checksum alone first tells a wrong CRC apart from a wrong frame layout.
  EXPECT_EQ(crc16_ccitt_false({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0x29B1);

  // The platform report's beam-circle frame.
  KvfwFrame frame{1, 0x10, 1, {0x4A, 0x00, 0x69, 0x00, 0x12, 0x00}};
  auto bytes = frame.encode();
  ASSERT_TRUE(bytes);
  // Two-byte numbers go low byte first: the third field, 1, is 0100, the payload length 6 is 0600,
  // and the closing 72BD is the checksum 0xBD72. With 8 header bytes, 6 of payload and 2 of
  // checksum the frame has 16 bytes.
  EXPECT_EQ(hex_upper(*bytes), "4B560110010006004A006900120072BD");
  const auto& b = *bytes;
  // The checksum covers the header as well as the payload, everything but its own two bytes.
  EXPECT_EQ(crc16_ccitt_false(std::span(b).first(b.size() - 2)),
            b[b.size() - 2] | (b[b.size() - 1] << 8));

  // An empty payload leaves the 10 bytes of header and checksum, and 1024 bytes is the largest
  // payload accepted. The extra parentheses below are needed because the preprocessor would split
  // the macro argument at the commas inside the braces.
  EXPECT_EQ(KvfwFrame{}.encode()->size(), 10u);
  EXPECT_EQ((KvfwFrame{1, 0, 0, std::vector<std::uint8_t>(1024, 7)}.encode()->size()), 1034u);
}

TEST(KvfwFrame, RefusesVersionFirstThenSize) {
  auto too_large = KvfwFrame{1, 0, 0, std::vector<std::uint8_t>(1025)}.encode();
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), (KvfwError{KvfwError::Kind::PayloadTooLarge, 1025}));
  // Breaks both rules at once, version 2 and 2000 bytes, so the error shows which check runs
  // first. The number in the error is the offending value: the payload size above, the version
  // here.
  auto bad_version = KvfwFrame{2, 0, 0, std::vector<std::uint8_t>(2000)}.encode();
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error(), (KvfwError{KvfwError::Kind::UnsupportedVersion, 2}));
}

sorvik::Json envelope_json(VivozozeInteraction i) {
  return sorvik::Json(map_to_kavrano_sorvik(i));
}

TEST(BridgeEnvelope, MapsEveryInteraction) {
  using I = VivozozeInteraction;
  // Compares the whole text once, which also pins the key order and that absent values are written
  // as null instead of being left out.
  EXPECT_EQ(
      sorvik::Json(map_to_kavrano_sorvik({I::ChoiceDwell{"kavrano-fulla4-jobs-01", "q1", "B", 2}}))
          .dump(),
      R"({"actionCommand":null,"channel":"paper","domChoiceIndex":2,"metadata":{"kind":"choice_dwell",)"
      R"("optionIndex":2,"optionLetter":"B","quizGroup":"q1","sheetId":"kavrano-fulla4-jobs-01"},)"
      R"("schema":"kavrano.sorvik.bridge.v1","token":"paper:choice:2"})");

  // The table holds the edge values. Choice index 0 with letter A is sent as 1, and 9 with F as 6,
  // in the token, domChoiceIndex and metadata alike. A false answer becomes choice 2, a progress
  // of 250 is cut to 100, and a crossed-out retry differs from a plain circle by its
  // "retry_choice" action and its flag.
  struct Case {
    VivozozeInteraction interaction;
    const char* token;
    sorvik::Json choice;
    sorvik::Json action;
    sorvik::Json metadata;
  };
  // A default-constructed Json is null, which is what an envelope without a choice or an action
  // has to contain.
  const sorvik::Json null;
  const std::vector<Case> cases = {
      {{I::ChoiceDwell{"s", "q", "A", 0}},
       "paper:choice:1",
       1,
       null,
       {{"kind", "choice_dwell"},
        {"sheetId", "s"},
        {"quizGroup", "q"},
        {"optionIndex", 1},
        {"optionLetter", "A"}}},
      {{I::ChoiceDwell{"s", "q", "F", 9}},
       "paper:choice:6",
       6,
       null,
       {{"kind", "choice_dwell"},
        {"sheetId", "s"},
        {"quizGroup", "q"},
        {"optionIndex", 6},
        {"optionLetter", "F"}}},
      {{I::BooleanDwell{"s", false}},
       "paper:false",
       2,
       null,
       {{"kind", "boolean_dwell"}, {"sheetId", "s"}, {"value", false}}},
      {{I::HotspotDwell{"s", "h1"}},
       "paper:hotspot:h1",
       null,
       null,
       {{"kind", "hotspot_dwell"}, {"sheetId", "s"}, {"hotspotId", "h1"}}},
      {{I::QuizPromptRead{"s", "p"}},
       "paper:quiz_prompt:p",
       null,
       null,
       {{"kind", "quiz_prompt_read"}, {"sheetId", "s"}, {"promptId", "p"}}},
      {{I::PencilCircle{"s", "q", false, 3}},
       "paper:choice:3",
       3,
       null,
       {{"kind", "pencil_circle"},
        {"sheetId", "s"},
        {"quizGroup", "q"},
        {"optionIndex", 3},
        {"crossedOutRetry", false}}},
      {{I::PencilCircle{"s", "q", true, 3}},
       "paper:choice:3",
       3,
       "retry_choice",
       {{"kind", "pencil_circle"},
        {"sheetId", "s"},
        {"quizGroup", "q"},
        {"optionIndex", 3},
        {"crossedOutRetry", true}}},
      {{I::PencilMatch{"s", "l", "r"}},
       "paper:match:l->r",
       null,
       null,
       {{"kind", "pencil_match"}, {"sheetId", "s"}, {"leftId", "l"}, {"rightId", "r"}}},
      {{I::HandwritingReady{"s", "b", "pen_up"}},
       "paper:handwriting:b",
       null,
       "submit_writing",
       {{"kind", "handwriting_ready"}, {"sheetId", "s"}, {"boxId", "b"}, {"trigger", "pen_up"}}},
      {{I::ReadingGlide{"s", "l2", 250}},
       "paper:reading_glide:l2",
       null,
       null,
       {{"kind", "reading_glide"}, {"sheetId", "s"}, {"lineId", "l2"}, {"progressPct", 100}}},
      {{I::ActionPadTap{"s", "next"}},
       "paper:action:next",
       null,
       "next",
       {{"kind", "action_pad_tap"}, {"sheetId", "s"}, {"action", "next"}}},
      {{I::TessamoTap{"z", 4200}},
       "pad:tap:z",
       null,
       null,
       {{"kind", "tessamo_tap"}, {"zoneId", "z"}, {"forceMn", 4200}}},
      {{I::LampChessMove{"e2e4"}},
       "lamp:chess:e2e4",
       null,
       null,
       {{"kind", "lamp_chess_move"}, {"uci", "e2e4"}}},
  };
  for (const auto& c : cases) {
    const sorvik::Json j = envelope_json(c.interaction);
    EXPECT_EQ(j["token"], c.token);
    EXPECT_EQ(j["domChoiceIndex"], c.choice) << c.token;
    EXPECT_EQ(j["actionCommand"], c.action) << c.token;
    EXPECT_EQ(j["metadata"], c.metadata) << c.token;
    EXPECT_EQ(j["schema"], "kavrano.sorvik.bridge.v1");
    // Six keys are the complete envelope, so a field added by accident fails here.
    EXPECT_EQ(j.size(), 6u);
  }
  // The table has no channel column, so the two channels other than "paper" are checked apart.
  EXPECT_EQ(envelope_json({I::TessamoTap{"z", 1}})["channel"], "pad");
  EXPECT_EQ(envelope_json({I::LampChessMove{"a7a8q"}})["channel"], "lamp");
}

}  // namespace
}  // namespace sorvik_cv
