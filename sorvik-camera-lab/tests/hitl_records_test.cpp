/*
 * Checks how session, sample and request records pass between JSON and memory: strict reading with
 * defaults for some absent keys, a file form in declared key order, and an object form with sorted
 * keys. The session tests start from two fixtures, read them through read_hitl_session_file, and
 * then either write the record back or damage it to see the read refused. The last test covers the
 * clean-up of a client context before storage, where values are rounded, clamped or dropped.
 */
#include "hitl_flywheel/hitl_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace sorvik::lab {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A sample as an older build may have written it: no defaulted keys, optional
// keys missing or null, an unknown key at two levels.
Json sample_fixture() {
  return Json::parse(R"({
    "sampleId": "smp_1700000000500_0000abcd", "sessionId": "hitl_sess_1700000000000_00000001",
    "scenarioId": "index_touch_center", "tsMs": 1700000000500, "buildVersion": "v2",
    "cam1RelPath": "lab-sessions/hitl-dataset/sessions/hitl_sess_1700000000000_00000001/frames/smp_1700000000500_0000abcd_cam1.jpg",
    "cam1Sha256": "ab", "cam1Width": 640, "cam1Height": 360, "cam2Width": null,
    "legacyKey": {"deep": [1]},
    "groundTruth": {"expectedTouch": null, "heightToleranceMm": 3, "expectedTool": "bare_finger", "note": null},
    "prediction": {"predictedTouch": true, "predictedPointing": false, "predictedFingerCount": 1,
                   "predictedTool": "bare_finger", "confidence": 0.9, "uncertaintyScore": 0.1,
                   "trackingMode": "locked", "sheetLocked": true, "cam1TagCount": 4,
                   "cam2TagCount": 0, "oldKey": 1},
    "errors": {"falseTouch": false, "missedTouch": false, "fingerCountError": -2,
               "overallPassed": true, "failureReasons": []}
  })");
}

Json session_fixture() {
  Json session = Json::parse(R"({
    "sessionId": "hitl_sess_1700000000000_00000001", "packId": "core", "label": "B\u00e0n h\u1ecdc",
    "startedAtMs": 1700000000000, "updatedAtMs": 1700000000500, "buildVersion": "v2",
    "maxTouchHeightMm": 10, "plannedScenarios": ["index_touch_center"]
  })");
  session["samples"] = Json::array({sample_fixture()});
  return session;
}

TEST(HitlSessionFile, ReadsDefaultsAndWritesEveryKeyInOrder) {
  auto read = read_hitl_session_file(dump_json(session_fixture()));
  ASSERT_TRUE(read) << read.error().message();
  const HitlSessionRecord& session = *read;
  // These are optionals, so the condition tests whether a value is present, not whether it is
  // false or zero. One expression covers three fields, and a single value present makes it fail.
  EXPECT_FALSE(session.cam1_label || session.cam2_label || session.sheet_id);
  EXPECT_EQ(session.max_touch_height_mm, 10.0);
  const HitlSampleRecord& sample = session.samples.at(0);
  EXPECT_EQ(sample.client_context, HitlClientContext{});
  EXPECT_FALSE(sample.has_cached_hands || sample.hands_from_synthetic_hint);
  EXPECT_TRUE(sample.cached_cam1_hands.empty() && sample.cached_cam2_hands.empty());
  EXPECT_FALSE(sample.cam2_width);
  EXPECT_EQ(sample.prediction.configured_max_touch_height_mm, 0.0);
  EXPECT_FALSE(sample.prediction.cam2_hand_visible || sample.prediction.cam2_surface_calibrated);
  EXPECT_EQ(sample.prediction.cam2_guidance_code, "");
  EXPECT_FALSE(sample.errors.policy_threshold_conflict || sample.errors.incomplete_capture);
  EXPECT_EQ(sample.errors.finger_count_error, -2);
  EXPECT_FALSE(sample.ground_truth.expected_touch || sample.ground_truth.note);

  const std::string text = write_hitl_session_file(session);
  EXPECT_TRUE(text.starts_with("{\n  \"sessionId\": ")) << text.substr(0, 40);
  EXPECT_EQ(text.back(), '}');
  // The label literal is split before its last letter because c is a hex digit and would otherwise
  // be read as part of the escape \x8D. Empty optionals must appear as explicit nulls, and whole
  // doubles keep a decimal point.
  for (std::string_view piece :
       {"\"label\": \"B\xC3\xA0n h\xE1\xBB\x8D"
        "c\"",
        "\"cam1Label\": null", "\"sheetId\": null", "\"maxTouchHeightMm\": 10.0",
        "\"samples\": [\n    {\n      \"sampleId\": ", "\"cam2RelPath\": null",
        "\"cam2Sha256\": null", "\"cam2Width\": null", "\"cam2Height\": null",
        "\"cam1TipMm\": null", "\"cachedCam1Hands\": []", "\"heightToleranceMm\": 3.0",
        "\"expectedFingerCount\": null", "\"pageTagId\": null", "\"fingerCountError\": -2",
        "\"failureReasons\": []", "\"clientContext\": {\n        \"cam1TipMm\": null"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  // Unknown keys are accepted on reading but not carried along, so a file loses them when it is
  // rewritten.
  EXPECT_EQ(text.find("legacyKey"), std::string::npos);
  EXPECT_EQ(text.find("oldKey"), std::string::npos);

  auto again = read_hitl_session_file(text);
  ASSERT_TRUE(again) << again.error().message();
  // Equal records and equal text show that one write settles the form: reading and writing again
  // changes nothing.
  EXPECT_EQ(*again, session);
  EXPECT_EQ(write_hitl_session_file(*again), text);

  HitlSessionRecord empty = session;
  empty.samples.clear();
  const std::string empty_text = write_hitl_session_file(empty);
  EXPECT_NE(empty_text.find("\"samples\": []"), std::string::npos);
  EXPECT_EQ(read_hitl_session_file(empty_text), empty);
}

// Each case damages a fresh sample and looks for the key or type name in the message, so a refusal
// for some other reason does not pass.
TEST(HitlSessionFile, RefusesBrokenRecordsNamingTheKey) {
  struct Case {
    const char* what;
    void (*change)(Json& sample);
    std::string message_part;
  };
  // Missing and null are different here: an absent hasCachedHands takes its default, but a null
  // one is refused. Some numbers go past what the field can hold: 4294967296 is 2 to the power 32,
  // one above the largest unsigned 32-bit value, and 70000 exceeds 65535.
  const Case cases[] = {
      {"no tsMs", [](Json& s) { s.erase("tsMs"); }, "missing field `tsMs`"},
      {"fractional width", [](Json& s) { s["cam1Width"] = 640.5; }, "`cam1Width`"},
      {"negative width", [](Json& s) { s["cam1Width"] = -1; }, "`cam1Width`"},
      {"width past 32 bits", [](Json& s) { s["cam1Width"] = 4294967296; }, "`cam1Width`"},
      {"null defaulted flag", [](Json& s) { s["hasCachedHands"] = nullptr; }, "`hasCachedHands`"},
      {"null context", [](Json& s) { s["clientContext"] = nullptr; }, "HitlClientContext"},
      {"tip of three",
       [](Json& s) {
         s["cam1TipMm"] = {1, 2, 3};
       },
       "`cam1TipMm`"},
      {"tip of text",
       [](Json& s) {
         s["cam1TipMm"] = {"1", 2};
       },
       "`cam1TipMm`"},
      {"no tracking mode", [](Json& s) { s["prediction"].erase("trackingMode"); },
       "missing field `trackingMode`"},
      {"first missing key named",
       [](Json& s) {
         // Two keys are missing and the message names predictedTool, so the reader reports the
         // first gap in its own field order.
         s["prediction"].erase("predictedTool");
         s["prediction"].erase("trackingMode");
       },
       "missing field `predictedTool`"},
      {"page tag past 16 bits", [](Json& s) { s["prediction"]["pageTagId"] = 70000; },
       "`pageTagId`"},
      {"no failure reasons", [](Json& s) { s["errors"].erase("failureReasons"); },
       "missing field `failureReasons`"},
      {"no expected tool", [](Json& s) { s["groundTruth"].erase("expectedTool"); },
       "missing field `expectedTool`"},
      {"finger count negative", [](Json& s) { s["groundTruth"]["expectedFingerCount"] = -1; },
       "`expectedFingerCount`"},
      {"both down keys",
       [](Json& s) {
         // downDir is a second name for gravityDown2d, so giving both sets one field twice and is
         // refused even though the values agree.
         s["clientContext"] = {{"downDir", {0, 1}}, {"gravityDown2d", {0, 1}}};
       },
       "duplicate field `gravityDown2d`"},
  };
  for (const auto& c : cases) {
    Json session = session_fixture();
    c.change(session["samples"][0]);
    auto read = read_hitl_session_file(dump_json(session));
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().message().find(c.message_part), std::string::npos)
        << c.what << ": " << read.error().message();
  }

  // Repeated keys and trailing text never reach the record reader.
  std::string text = dump_json(session_fixture());
  // A Json object cannot hold a key twice, so the repeat has to be spliced into the text. It goes
  // in front of the first scenarioId, which puts both copies in the same sample object.
  std::string repeated = text;
  repeated.insert(repeated.find("\"scenarioId\""), "\"scenarioId\":\"x\",");
  auto twice = read_hitl_session_file(repeated);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `scenarioId`");
  EXPECT_FALSE(read_hitl_session_file(text + " {}"));
  EXPECT_TRUE(read_hitl_session_file(text + " \n"));
  EXPECT_FALSE(read_hitl_session_file(std::string(kHitlSessionFileMaxBytes + 1, ' ')));
}

// The object form differs from the file form: keys come in alphabetical order, so buildVersion
// leads and tsMs closes, and hands go through their own writer, which rounds 0.12345 to 0.123.
TEST(HitlObjectForms, SortKeysAndUseTheHandWriter) {
  auto session = read_hitl_session_file(dump_json(session_fixture()));
  ASSERT_TRUE(session);
  HitlSampleRecord sample = session->samples.at(0);
  sorvik_cv::ScoredHandTouch hand;
  hand.chirality = "right";
  hand.confidence = 0.12345;
  sample.cached_cam1_hands = {hand};
  sample.client_context.cam1_hands_hint = {{hand}};

  const std::string object = dump_json(hitl_sample_to_json(sample));
  EXPECT_TRUE(object.starts_with("{\"buildVersion\":")) << object.substr(0, 40);
  EXPECT_TRUE(object.ends_with(",\"tsMs\":1700000000500}"));
  EXPECT_NE(object.find("\"cachedCam1Hands\":[{\"activeFinger\":null"), std::string::npos);
  EXPECT_NE(object.find("\"confidence\":0.123,"), std::string::npos);
  EXPECT_NE(object.find("\"cam1HandsHint\":[{"), std::string::npos);

  session->samples = {sample};
  EXPECT_TRUE(dump_json(hitl_session_to_json(*session))
                  .starts_with("{\"buildVersion\":\"v2\",\"cam1Label\":null"));

  // The values are matched to fields by position, and several neighbours are plain text, so a
  // reordered struct could still compile. The distinct strings d and m make a swap show up in the
  // output.
  const HitlCapturePack pack{"core",     "Core", "C\xE1\xBB\x91t l\xC3\xB5i", "d", "m",
                             {"a", "b"}, true};
  EXPECT_EQ(dump_json(hitl_capture_pack_to_json(pack)),
            "{\"descriptionEn\":\"d\",\"descriptionVi\":\"m\",\"packId\":\"core\","
            "\"requiresCam2\":true,\"scenarioIds\":[\"a\",\"b\"],\"titleEn\":\"Core\","
            "\"titleVi\":\"C\xE1\xBB\x91t l\xC3\xB5i\"}");
}

TEST(HitlRequestRecords, AliasesAndOverrides) {
  // Three keys use their short names here and land in the longer-named fields, while the unknown
  // key x is ignored.
  auto context = read_hitl_client_context(
      Json{{"downDir", {0.5, -0.5}}, {"cam1ContactOk", true}, {"cam1HoverVeto", false}, {"x", 1}});
  ASSERT_TRUE(context) << context.error().message();
  EXPECT_EQ(context->gravity_down_2d, (HitlPair{0.5, -0.5}));
  EXPECT_EQ(context->cam1_monocular_contact_ok, true);
  EXPECT_EQ(context->cam1_monocular_hover_veto, false);
  // Records come as objects only, never as arrays of their values.
  Json as_array = Json::array();
  // Fourteen entries with text at index 8 imitate a record written as a bare list of values. The
  // message has to name the struct, so the refusal concerns the form and not one entry.
  for (int i = 0; i < 14; ++i) as_array.push_back(i == 8 ? Json("sheet") : Json());
  auto array_form = read_hitl_client_context(as_array);
  ASSERT_FALSE(array_form);
  EXPECT_NE(array_form.error().message().find("expected struct HitlClientContext"),
            std::string::npos)
      << array_form.error().message();
  const Json override_array{true, 1.0, 2.0, true, 1, "bare_finger", "n"};
  EXPECT_FALSE(read_hitl_ground_truth_override(&override_array));
  auto twice =
      read_hitl_client_context(Json{{"cam1ContactOk", true}, {"cam1MonocularContactOk", true}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `cam1MonocularContactOk`");

  // A null pointer, meaning no such member, and a JSON null both give no override, whereas an
  // empty object gives an override that is present but sets nothing.
  const Json null_member = nullptr;
  const Json empty = Json::object();
  EXPECT_EQ(read_hitl_ground_truth_override(nullptr).value(), std::nullopt);
  EXPECT_EQ(read_hitl_ground_truth_override(&null_member).value(), std::nullopt);
  EXPECT_EQ(read_hitl_ground_truth_override(&empty).value(), HitlGroundTruthOverride{});
  const Json wrong = "x";
  auto refused = read_hitl_ground_truth_override(&wrong);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("HitlGroundTruthOverride"), std::string::npos);

  HitlGroundTruth truth;
  truth.expected_tool = "pen_or_pencil";
  // The conversion to OrderedJson keeps the declared order, unlike the sorted Json form, and
  // writes unset fields as null. The tolerance is not optional and appears as 0.0.
  const OrderedJson written = truth;
  EXPECT_EQ(dump_json(written),
            "{\"expectedTouch\":null,\"targetHeightMm\":null,\"heightToleranceMm\":0.0,"
            "\"expectedPointing\":null,\"expectedFingerCount\":null,"
            "\"expectedTool\":\"pen_or_pencil\",\"note\":null}");
}

TEST(HitlClientContextStorage, RoundsClampsScrubsAndDropsHints) {
  struct Case {
    const char* key;
    void (*set)(HitlClientContext&);
    Json stored;
  };
  // The limits can be read from the pairs: dtMs stays within 10 to 500, the grazing angle within 2
  // to 88 and the touch height within 4 to 60. NaN and infinity become null and are not clamped.
  // Labels lose a line break without a space in its place, giving LogiCam, while a run of spaces
  // shrinks to one. A source of 40 characters is cut to 32.
  const Case cases[] = {
      {"rollDeg", [](HitlClientContext& c) { c.roll_deg = -0.04; }, 0.0},
      {"rollDeg", [](HitlClientContext& c) { c.roll_deg = 200; }, 180.0},
      {"rollDeg", [](HitlClientContext& c) { c.roll_deg = -200; }, -180.0},
      {"grazingAngleDeg", [](HitlClientContext& c) { c.grazing_angle_deg = 1; }, 2.0},
      {"grazingAngleDeg", [](HitlClientContext& c) { c.grazing_angle_deg = 95; }, 88.0},
      {"grazingAngleDeg", [](HitlClientContext& c) { c.grazing_angle_deg = kNan; }, nullptr},
      {"grazingAngleDeg", [](HitlClientContext& c) { c.grazing_angle_deg = kInf; }, nullptr},
      {"dtMs", [](HitlClientContext& c) { c.dt_ms = 3; }, 10.0},
      {"dtMs", [](HitlClientContext& c) { c.dt_ms = 33.34; }, 33.3},
      {"dtMs", [](HitlClientContext& c) { c.dt_ms = 1000; }, 500.0},
      {"maxTouchHeightMm", [](HitlClientContext& c) { c.max_touch_height_mm = 2; }, 4.0},
      {"maxTouchHeightMm", [](HitlClientContext& c) { c.max_touch_height_mm = 75; }, 60.0},
      {"cam1TipMm",
       [](HitlClientContext& c) {
         c.cam1_tip_mm = HitlPair{12.3456, 7.891};
       },
       {12.35, 7.89}},
      {"cam1TipMm",
       [](HitlClientContext& c) {
         // One coordinate that is not finite discards the whole pair, the good value included.
         c.cam1_tip_mm = HitlPair{kInf, 1};
       },
       nullptr},
      {"cam1TipMm",
       [](HitlClientContext& c) {
         // 1e307 is finite, but times 100, the scale of two decimals, it passes the double maximum
         // of about 1.8e308. Such a pair is stored as null.
         c.cam1_tip_mm = HitlPair{1e307, 1};
       },
       nullptr},
      {"gravityDown2d",
       [](HitlClientContext& c) {
         c.gravity_down_2d = HitlPair{0.70711, -0.70711};
       },
       {0.707, -0.707}},
      {"gravityDown2d",
       [](HitlClientContext& c) {
         c.gravity_down_2d = HitlPair{0, -1e307};
       },
       nullptr},
      {"sheetId", [](HitlClientContext& c) { c.sheet_id = " \t\x01 "; }, nullptr},
      {"cam2Source",
       [](HitlClientContext& c) { c.cam2_source = std::string(20, 'a') + std::string(20, '7'); },
       std::string(20, 'a') + std::string(12, '7')},
      {"cam1Label", [](HitlClientContext& c) { c.cam1_label = "cam of me@x.com"; },
       "cam of [redacted-email]"},
      {"cam1Label", [](HitlClientContext& c) { c.cam1_label = "Logi\nCam"; }, "LogiCam"},
      {"cam2Label", [](HitlClientContext& c) { c.cam2_label = "Logi   Cam"; }, "Logi Cam"},
      {"cam1HandsHint", [](HitlClientContext& c) { c.cam1_hands_hint.emplace(1); }, nullptr},
      {"cam2HandsHint", [](HitlClientContext& c) { c.cam2_hands_hint.emplace(2); }, nullptr},
      {"cam1MonocularContactOk", [](HitlClientContext& c) { c.cam1_monocular_contact_ok = false; },
       false},
      {"cam1MonocularHoverVeto", [](HitlClientContext&) {}, nullptr},
  };
  for (const auto& c : cases) {
    HitlClientContext context;
    c.set(context);
    const Json stored = hitl_client_context_to_json(context.sanitized_for_storage());
    EXPECT_EQ(stored.at(c.key), c.stored) << c.key << " " << dump_json(stored.at(c.key));
    // Equality cannot tell -0.0 from 0.0, so the sign is tested separately. Without this the first
    // case, -0.04 rounded to one decimal, could be stored as -0.0 unnoticed.
    if (c.stored.is_number_float() && c.stored.get<double>() == 0) {
      EXPECT_FALSE(std::signbit(stored.at(c.key).get<double>())) << c.key;
    }
  }
}

}  // namespace
}  // namespace sorvik::lab
