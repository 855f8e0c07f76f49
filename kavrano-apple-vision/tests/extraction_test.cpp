// Golden outputs of the record builders and the flip, rounding and selection
// rules on fixed raw platform results.

#include "extraction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modes.hpp"
#include "support/fake_platform.hpp"

namespace kavrano_vision {
namespace {

using kavrano_test::FakePlatform;

// Builds a hand with a single joint set; the other joints stay absent. The default confidence of
// 0.5 is exact in both float and double, so it prints as 0.5 in a record.
HandObservation hand_with(HandJoint joint, RecognizedPoint point, int chirality = 0,
                          float confidence = 0.5f) {
  HandObservation hand;
  hand.chirality = chirality;
  hand.confidence = confidence;
  hand.joints[static_cast<std::size_t>(joint)] = point;
  return hand;
}

TEST(Extraction, HandWithOnlyTheIndexTipKeepsEmptyChainsAndDropsAbsentJoints) {
  auto hand = hand_with(HandJoint::index_tip, {{0.25, 0.75}, 0.9f});
  // At 0.11 the wrist is below the confidence floor of 0.12, so the record has no wrist key at
  // all, while a finger without joints still appears as {}. The tip's y of 0.75 comes out as 1 -
  // 0.75 = 0.25.
  hand.joints[static_cast<std::size_t>(HandJoint::wrist)] = RecognizedPoint{{0.5, 0.5}, 0.11f};
  EXPECT_EQ(
      encode_record(extract_raw_hand(hand)),
      R"({"chirality":"unknown","confidence":0.5,"index":{"tip":{"x":0.25,"y":0.25,"confidence":0.9}},)"
      R"("middle":{},"ring":{},"little":{}})");
}

TEST(Extraction, HandJointsFollowTheirNamesConfidenceFloorAndChirality) {
  struct Case {
    int chirality;
    // Only -1 and 1 name a side. The 2 shows that a value outside the expected ones falls back to
    // "unknown" just as 0 does.
    const char* text;
  } cases[] = {{-1, "left"}, {1, "right"}, {0, "unknown"}, {2, "unknown"}};
  for (const Case& c : cases)
    EXPECT_EQ(extract_raw_hand(hand_with(HandJoint::wrist, {}, c.chirality)).chirality, c.text);

  // 0.12 compared as a 32-bit float is kept; just below is dropped.
  EXPECT_TRUE(extract_raw_hand(hand_with(HandJoint::wrist, {{0, 0}, 0.12f})).wrist);
  // nextafter gives the largest float under 0.12f, so the two checks pin the floor to one float
  // step. Widened to double, 0.12f is about 0.119999997, which a comparison with the double 0.12
  // would drop.
  EXPECT_FALSE(
      extract_raw_hand(hand_with(HandJoint::wrist, {{0, 0}, std::nextafter(0.12f, 0.0f)})).wrist);
  // The widened 0.119999997 is rounded to three decimals, which gives exactly the double 0.12.
  EXPECT_EQ(extract_raw_hand(hand_with(HandJoint::wrist, {{0, 0}, 0.12f})).wrist->confidence, 0.12);

  HandObservation all;
  // Each joint's x is its enum index over 100, so an expected x tells which joint landed in a
  // field: 0.07 in middle.pip means index 7. Reordering HandJoint without changing the extraction
  // breaks these checks.
  for (std::size_t i = 0; i < kHandJointCount; ++i)
    all.joints[i] = RecognizedPoint{{static_cast<double>(i) / 100, 0}, 1.0f};
  RawHandPose pose = extract_raw_hand(all);
  EXPECT_EQ(pose.wrist->x, 0.0);
  EXPECT_EQ(pose.thumb_tip->x, 0.01);
  EXPECT_EQ(pose.index.mcp->x, 0.02);
  EXPECT_EQ(pose.middle.pip->x, 0.07);
  EXPECT_EQ(pose.ring.dip->x, 0.12);
  EXPECT_EQ(pose.little.tip->x, 0.17);
  // The raw y is 0 for every joint, so the flip gives 1 - 0 = 1.
  EXPECT_EQ(pose.little.tip->y, 1.0);
}

TEST(Extraction, ConfidencesRoundHalfAwayOnTheWidenedFloat) {
  EXPECT_EQ(confidence_3(0.12345f), 0.123);
  // Widened, 0.0125f is slightly above 0.0125, so scaled by 1000 it lies just over 12.5 and
  // becomes 13, giving 0.013.
  EXPECT_EQ(confidence_3(0.0125f), 0.013);
  EXPECT_EQ(confidence_3(1.0f), 1.0);
  // The argument counts nanoseconds: 31,050,000 is 31.05 ms, or 310.5 tenths, which rounds away
  // from zero to 311. Rounding half to even would give 31.0.
  EXPECT_EQ(elapsed_ms_1(31'050'000), 31.1);
  EXPECT_EQ(elapsed_ms_1(0), 0.0);
}

TEST(Extraction, FlipsMoveTheOriginToTheTopLeft) {
  // A rectangle's origin moves from its bottom edge to its top edge, so the height counts too: y =
  // 1 - 0.7 - 0.1 = 0.2. That subtraction is not exact in binary, hence EXPECT_DOUBLE_EQ for y
  // alone.
  NormRect r = flip_rect({0.1, 0.7, 0.3, 0.1});
  EXPECT_EQ(r.x, 0.1);
  EXPECT_DOUBLE_EQ(r.y, 0.2);
  EXPECT_EQ(r.w, 0.3);
  EXPECT_EQ(r.h, 0.1);
  // Neither clamps nor rounds.
  NormPoint p = flip_point({-0.25, 1.5});
  EXPECT_EQ(p.x, -0.25);
  EXPECT_EQ(p.y, -0.5);
}

// The expected box has y = 1 - 0.5 - 0.25 = 0.25, and yaw goes from radians to degrees at one
// decimal: 0.5 is 28.648, written as 28.6.
TEST(Extraction, FaceRecordGolden) {
  FaceObservation face;
  face.bounding_box = {0.25, 0.5, 0.5, 0.25};
  face.confidence = 0.9f;
  face.yaw = 0.5;
  // An angle that is not a number is left out of the record, as is the pitch that was never set.
  // NaN has no JSON form.
  face.roll = std::numeric_limits<double>::quiet_NaN();
  FaceLandmarks marks;
  // Landmark points are relative to the face box, in its bottom-left coordinates. For (0.5, 0.5),
  // x = 0.25 + 0.5 * 0.5 = 0.5 and y = 0.5 + 0.5 * 0.25 = 0.625, which flips to 0.375.
  marks.regions[static_cast<std::size_t>(FaceRegion::outer_lips)] =
      LandmarkRegion{{{0.5, 0.5}, {0.0, 0.0}}};
  // A pupil is one point, taken from the first of its region: (0.5, 1.0) gives y = 0.5 + 0.25 =
  // 0.75, flipped to 0.25. The second point is there to show that it is neither used nor averaged
  // in.
  marks.regions[static_cast<std::size_t>(FaceRegion::left_pupil)] =
      LandmarkRegion{{{0.5, 1.0}, {0.1, 0.1}}};
  // A pupil region without points leaves the key out, unlike the list regions, which are written
  // as [] when they have nothing.
  marks.regions[static_cast<std::size_t>(FaceRegion::right_pupil)] = LandmarkRegion{};
  face.landmarks = marks;
  EXPECT_EQ(
      encode_record(extract_raw_face(face)),
      R"({"bbox":{"x":0.25,"y":0.25,"w":0.5,"h":0.25},"confidence":0.9,"yawDeg":28.6,)"
      R"("outerLips":[{"x":0.5,"y":0.375},{"x":0.25,"y":0.5}],"innerLips":[],"leftEye":[],"rightEye":[],)"
      R"("leftPupil":{"x":0.5,"y":0.25},"leftEyebrow":[],"rightEyebrow":[],"noseCrest":[],"faceContour":[]})");

  // With neither landmarks nor angles, the optional fields stay unset and the lists empty; the
  // missing landmarks are not an error.
  FaceObservation bare;
  bare.bounding_box = {0, 0, 1, 1};
  RawFaceLandmarks out = extract_raw_face(bare);
  EXPECT_FALSE(out.yaw_deg || out.pitch_deg || out.roll_deg || out.left_pupil || out.right_pupil);
  EXPECT_TRUE(out.outer_lips.empty() && out.face_contour.empty());
}

TEST(Extraction, LandmarkPointsAreClampedAndGivenAtFourDecimals) {
  struct Case {
    double in;
    // Finite values are clamped to 0..1 and then rounded, so 0.123456 gives 0.1235. Values that
    // are not finite become 0, and that includes infinity, which a plain clamp would turn into 1.
    double out;
  } cases[] = {{-0.01, 0.0},
               {1.00004, 1.0},
               {0.123456, 0.1235},
               {0.5, 0.5},
               {std::numeric_limits<double>::quiet_NaN(), 0.0},
               {std::numeric_limits<double>::infinity(), 0.0}};
  for (const Case& c : cases) {
    // With a unit box at the origin, x passes through unchanged.
    auto points = region_points(LandmarkRegion{{{c.in, 0.5}}}, {0, 0, 1, 1});
    // An assertion that stops the test, since the next line reads the first point.
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].x, c.out) << c.in;
  }
  EXPECT_TRUE(region_points(std::nullopt, {0, 0, 1, 1}).empty());
}

// Mixes entries that the output must keep with ones it must skip, so that each selection rule has
// something to reject.
AnalysisResults sample_results() {
  AnalysisResults r;
  r.text.push_back({{0.1, 0.7, 0.3, 0.1}, TextCandidate{"Study sheet", 0.5f}});
  // A text box without a candidate has no string to show, so it adds neither a line nor an empty
  // row to the full text.
  r.text.push_back({{0.1, 0.5, 0.3, 0.1}, std::nullopt});
  r.text.push_back({{0.1, 0.3, 0.3, 0.1}, TextCandidate{"Touch", 0.75f}});
  for (int i = 0; i < 10; ++i) r.classifications.push_back({"label" + std::to_string(i), 0.5f});
  // The weak label goes in second place, ahead of labels that are kept. It must be dropped before
  // the limit of eight is applied: the output then ends at label7, whereas counting it would end
  // the list at label6.
  r.classifications.insert(r.classifications.begin() + 1, {"faint", 0.079f});
  // The first corner, (0, 1), is the top left in bottom-left coordinates and flips to (0, 0); the
  // last one, (0, 0), is the bottom left and flips to (0, 1).
  r.documents.push_back({0.875f, {0, 1}, {1, 1}, {1, 0}, {0, 0}});
  r.documents.push_back({0.5f, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  // This barcode has a symbology but no payload, so only the "hello" one after it reaches the
  // output.
  r.barcodes.push_back({std::nullopt, "VNBarcodeSymbologyQR", {0, 0, 0.5, 0.5}});
  r.barcodes.push_back({"hello", "VNBarcodeSymbologyQR", {0.25, 0.25, 0.5, 0.5}});
  return r;
}

TEST(Extraction, AnalysisSelectsLinesLabelsFirstDocumentAndPayloadBarcodes) {
  RawVisionOutput out = build_raw_vision_output(sample_results(), {640, 480}, "label");
  ASSERT_EQ(out.text_lines.size(), 2u);
  EXPECT_EQ(out.full_text, "Study sheet\nTouch");
  ASSERT_EQ(out.objects.size(), 8u);
  EXPECT_EQ(out.objects.front().identifier, "label0");
  EXPECT_EQ(out.objects.back().identifier, "label7");
  ASSERT_TRUE(out.document);
  EXPECT_EQ(out.document->confidence, 0.875);
  EXPECT_EQ(out.document->top_left, (NormPoint{0, 0}));
  EXPECT_EQ(out.document->bottom_left, (NormPoint{0, 1}));
  ASSERT_EQ(out.barcodes.size(), 1u);
  EXPECT_EQ(
      encode_record(out.barcodes[0]),
      R"({"payload":"hello","symbology":"VNBarcodeSymbologyQR","bbox":{"x":0.25,"y":0.25,"w":0.5,"h":0.5}})");
  // Only the start of the record is compared. The builder leaves elapsedMs at 0.0, and a
  // successful result carries no error key at all.
  std::string text = encode_record(out);
  EXPECT_EQ(text.find("\"error\""), std::string::npos);
  EXPECT_TRUE(text.starts_with(
      R"({"ok":true,"engine":"label","elapsedMs":0.0,"imageWidth":640,"imageHeight":480,)"
      R"("textLines":[{"text":"Study sheet","confidence":0.5,)"));
}

// Finding nothing is still a success: ok stays true, the lists are written as [], and only the
// optional document loses its key.
TEST(Extraction, AnalysisWithNothingFoundHasNoDocumentOrError) {
  EXPECT_EQ(
      encode_record(build_raw_vision_output({}, {0, 0}, "e")),
      R"({"ok":true,"engine":"e","elapsedMs":0.0,"imageWidth":0,"imageHeight":0,"textLines":[],)"
      R"("fullText":"","objects":[],"barcodes":[],"rawHands":[]})");
}

TEST(Extraction, TextSettingsPickTheVietnameseCodeOnlyAtTheAccurateLevel) {
  FakePlatform platform;
  // Two Vietnamese codes are listed to show that the first in the platform's order wins, here
  // vi-VT over vi-VN. It goes ahead of en-US, and fr-FR is not requested.
  platform.text_languages = std::vector<std::string>{"en-US", "fr-FR", "vi-VT", "vi-VN"};
  auto accurate = text_request_settings(false, platform);
  EXPECT_EQ(accurate.level, TextRecognitionLevel::accurate);
  EXPECT_TRUE(accurate.uses_language_correction);
  EXPECT_EQ(accurate.recognition_languages, (std::vector<std::string>{"vi-VT", "en-US"}));

  // The fast level leaves the languages unset, even though the same platform still lists
  // Vietnamese codes.
  auto fast = text_request_settings(true, platform);
  EXPECT_EQ(fast.level, TextRecognitionLevel::fast);
  EXPECT_FALSE(fast.recognition_languages);

  platform.text_languages = std::vector<std::string>{"en-US"};
  EXPECT_EQ(text_request_settings(false, platform).recognition_languages,
            (std::vector<std::string>{"en-US"}));
  // A failed language query ends in the same en-US fallback as a list without Vietnamese, so the
  // failure does not reach the caller.
  platform.text_languages = sorvik::fail("no languages");
  EXPECT_EQ(text_request_settings(false, platform).recognition_languages,
            (std::vector<std::string>{"en-US"}));
}

TEST(Capabilities, DerivesVietnameseSupportVoicesAndLocales) {
  FakePlatform platform;
  platform.text_languages = std::vector<std::string>{"en-US", "vi-VN"};
  platform.classifier_identifiers = std::vector<std::string>(1303, "x");
  platform.voices = {{"Linh", "vi-VN"}, {"Alex", "en-US"}};
  // Only en-US and vi-VN are reported, and in that order, although the platform lists vi-VN first.
  platform.speech_locales = {"vi-VN", "en-GB", "en-US", "fr-FR"};
  // The last piece needs the delimiter j because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string. The expected text stops inside the first detector
  // name, so the comparison below covers just that many characters.
  const std::string expected =
      R"({"available":true,"osVersion":"Test OS 1.0","ocrLanguages":["en-US","vi-VN"],)"
      R"("supportsVietnameseOcr":true,"vietnameseOcrCode":"vi-VN","objectClassifierLabels":1303,)"
      R"j("vietnameseVoices":["Linh (vi-VN)"],"speechLocales":["en-US","vi-VN"],"detectors":["VNRe)j";
  EXPECT_EQ(encode_record(build_capabilities(platform)).substr(0, expected.size()), expected);
  EXPECT_EQ(build_capabilities(platform).detectors.size(), 6u);

  // Failed queries turn into empty or zero fields instead of failing the whole capabilities
  // record.
  platform.text_languages = sorvik::fail("unavailable");
  platform.classifier_identifiers = sorvik::fail("unavailable");
  CapabilitiesOutput none = build_capabilities(platform);
  EXPECT_TRUE(none.ocr_languages.empty());
  EXPECT_EQ(none.vietnamese_ocr_code, "");
  EXPECT_FALSE(none.supports_vietnamese_ocr);
  EXPECT_EQ(none.object_classifier_labels, 0);
}

CaptureDevice device(std::string id, std::vector<CaptureFormat> formats) {
  CaptureDevice d;
  d.unique_id = std::move(id);
  d.formats = std::move(formats);
  return d;
}

TEST(Cameras, LargestFormatWiderOnTiesAndFastestRate) {
  struct Case {
    std::vector<CaptureFormat> formats;
    std::int64_t w, h;
    double fps;
  } cases[] = {
      {{{640, 480, {30}}, {480, 640, {30}}}, 640, 480, 30},
      {{{480, 640, {30}}, {640, 480, {30}}}, 640, 480, 30},
      {{{320, 240, {29.97}}, {640, 360, {}}}, 640, 360, 30},
      {{{640, 360, {30.000030}}, {320, 240, {60.000240, 15}}}, 640, 360, 60},
      {{}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    NativeCameraHardwareInfo info = camera_info(device("cam", c.formats), true);
    EXPECT_EQ(info.max_width, c.w);
    EXPECT_EQ(info.max_height, c.h);
    EXPECT_EQ(info.max_fps, c.fps);
  }
}

// A kind that does not belong to the given generation falls back to the platform's own type text.
// The name "external" thus comes from external on modern systems and from external_unknown on
// older ones.
TEST(Cameras, DeviceTypesDependOnThePlatformGeneration) {
  struct Case {
    CaptureDeviceKind kind;
    bool modern;
    const char* text;
  } cases[] = {
      {CaptureDeviceKind::built_in_wide_angle, true, "builtInWideAngle"},
      {CaptureDeviceKind::continuity, true, "continuityCamera"},
      {CaptureDeviceKind::continuity, false, "platform-type"},
      {CaptureDeviceKind::desk_view, false, "deskViewCamera"},
      {CaptureDeviceKind::external, true, "external"},
      {CaptureDeviceKind::external, false, "platform-type"},
      {CaptureDeviceKind::external_unknown, false, "external"},
      {CaptureDeviceKind::external_unknown, true, "platform-type"},
      {CaptureDeviceKind::other, true, "platform-type"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(camera_device_type_text({c.kind, "platform-type"}, c.modern), c.text);
  EXPECT_EQ(requested_capture_kinds(false),
            (std::vector{CaptureDeviceKind::built_in_wide_angle,
                         CaptureDeviceKind::external_unknown, CaptureDeviceKind::desk_view}));
}

TEST(Cameras, ListsEachDeviceOnceInDiscoveryOrder) {
  // The second "b" differs only in its name, so the result shows which entry was kept. Having "b"
  // before "a" shows that the output is not sorted by id.
  std::vector<CaptureDevice> devices = {device("b", {}), device("a", {}), device("b", {})};
  devices[0].position = CapturePosition::front;
  devices[1].position = CapturePosition::back;
  devices[0].localized_name = "first";
  devices[2].localized_name = "second";
  CamerasOutput out = build_cameras(devices, true);
  ASSERT_EQ(out.cameras.size(), 2u);
  EXPECT_EQ(out.cameras[0].localized_name, "first");
  EXPECT_EQ(out.cameras[0].position, "front");
  EXPECT_EQ(out.cameras[1].position, "back");
  EXPECT_EQ(
      encode_record(out.cameras[1]),
      R"({"uniqueId":"a","localizedName":"","manufacturer":"","modelId":"","deviceType":"","position":"back",)"
      R"("supportsContinuousAutoFocus":false,"supportsAutoFocus":false,"supportsLockedFocus":false,)"
      R"("hasTorch":false,"isConnected":false,"maxWidth":0,"maxHeight":0,"maxFps":0.0})");
}

}  // namespace
}  // namespace kavrano_vision
