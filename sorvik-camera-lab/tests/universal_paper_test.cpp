// POST "/api/sorvik/universal-paper": the outline tests, the fit to the
// sheet, the orientation choice and the auto hotspots, with the helper's
// answers scripted through the fake helper, and the real helper on rendered
// frames.
#include "apple_vision/universal_paper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/app_state.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image_test_support/held_decode_budget.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/one_shot_support.hpp"
#include "support/wait_until.hpp"

namespace sorvik::lab {
namespace {

using testing::analysis_step;
using testing::document_quad;
using testing::text_line;
using Corner = std::pair<double, double>;

// A plain grey frame of the given size as JPEG.
std::string frame_jpeg(int width, int height) {
  // Each size is encoded once and kept for later calls. The map takes no lock, so keep calls to
  // one thread at a time.
  static std::map<std::pair<int, int>, std::string> cache;
  auto& jpeg = cache[{width, height}];
  // An empty string means the size has not been encoded yet. A failed encode leaves it empty too,
  // so the caller gets an empty body and the next call tries again.
  if (jpeg.empty()) {
    // The cast comes first so that the whole product is computed as size_t. Three bytes per pixel,
    // all 128, give an even grey with no edge that could pass for a sheet.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 128);
    auto encoded =
        sorvik_image::encode_jpeg(pixels, width, height, sorvik_image::PixelLayout::rgb, 75);
    if (encoded) jpeg.assign(encoded->begin(), encoded->end());
  }
  return jpeg;
}

// An upright sheet filling the middle of a 1000 × 1000 frame.
const Json kUprightSheet = document_quad(0.9, {0.3, 0.1}, {0.7, 0.1}, {0.7, 0.8}, {0.3, 0.8});

// The tests call the route handler directly, with no server in between. The scripted helper stands
// in for the real one, and its run counts show how far a request got.
class UniversalPaper : public ::testing::Test {
 protected:
  HttpResponse call(const std::string& query, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/sorvik/universal-paper";
    request.raw_path = request.path;
    request.raw_query = query;
    request.body = std::move(body);
    return api_universal_paper(*state_, request);
  }
  // The frame's analysis finds `document`; the sheet pictures answer `runs` in order.
  Json read(const Json& document, const Json& runs = Json::array({analysis_step(Json::array())}),
            const std::string& query = "flip180=0", int width = 1000, int height = 1000) {
    // One script serves both stages: analyzeFast answers for the whole frame, analyzeRuns for the
    // flattened sheet pictures. With the default flip180=0 only the upright picture is read, so
    // one run in the list is enough.
    fake_.set_script(
        {{"analyzeFast", analysis_step(Json::array(), document)}, {"analyzeRuns", runs}});
    HttpResponse reply = call(query, frame_jpeg(width, height));
    // A refused outline is also a 200, with the refusal in the body. Only broken requests and a
    // busy helper line answer with another status in these tests.
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = parse_json_strict(reply.body);
    EXPECT_TRUE(body) << reply.body;
    // An unparsable reply becomes a null Json, so the caller's own checks fail instead of an empty
    // optional being dereferenced.
    return body.value_or(Json());
  }
  // The elapsed time differs from run to run. It is checked for type and then dropped from this
  // copy, which lets the rest be compared as a whole object, so an extra or missing key fails as
  // well.
  static Json without_elapsed(Json reply) {
    EXPECT_TRUE(reply["elapsedMs"].is_number_float()) << reply;
    reply.erase("elapsedMs");
    return reply;
  }

  testing::FakeOneShotHelper fake_;
  testing::TempDir dir_;
  // Declared last, so it is built after the helper and the folder it depends on and destroyed
  // before them.
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

TEST_F(UniversalPaper, EmptyBodyAndUnreadableQueryStartNoHelper) {
  fake_.set_script(Json::object());
  EXPECT_EQ(call("", "").body, R"({"error":"empty frame","locked":false,"ok":false})");
  // One value that is no number, one that is one more than an unsigned byte can hold, and one key
  // given twice. The last is refused even though both values agree.
  for (const char* query : {"flip180=yes", "flip180=256", "flip180=1&flip180=1"}) {
    SCOPED_TRACE(query);
    HttpResponse reply = call(query, frame_jpeg(1000, 1000));
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
  }
  // Counted after all four requests, so it covers the empty body as well as the bad queries.
  EXPECT_EQ(fake_.runs("start analyzeFast"), 0u);
}

TEST_F(UniversalPaper, FramesThatCannotBeDecodedAreRefusedBeforeTheHelperRuns) {
  fake_.set_script(Json::object());
  // A real JPEG whose header claims 8000 × 6000 pixels: past the decoder's cap.
  std::string huge = frame_jpeg(16, 16);
  // FF C0 opens the JPEG's baseline frame header. After the two marker bytes come two bytes of
  // length and one of sample precision, so height and width start at offset 5, high byte first:
  // 0x1770 is 6000 and 0x1F40 is 8000.
  std::size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  huge.replace(sof + 5, 4, std::string("\x17\x70\x1F\x40", 4));
  // Shows that the patched header still parses and gives the large size. Otherwise the refusal
  // below could come from a damaged header and say nothing about the size cap.
  ASSERT_EQ(sorvik_image::read_image_size(
                {reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()})
                .width,
            8000);
  for (const std::string& body : {std::string("not an image at all"), huge}) {
    EXPECT_EQ(call("", body).body, R"({"error":"decode camera JPEG","locked":false,"ok":false})");
  }
  EXPECT_EQ(fake_.runs("start analyzeFast"), 0u);
}

TEST_F(UniversalPaper, TheFrameIsDecodedWithinTheEngineBudget) {
  sorvik_image::DecodeBudget& budget = sorvik_image::decode_budget();
  // Held here, so the request's thread waits for room.
  sorvik::test_support::HeldDecodeBudget full(budget);
  // The whole budget must be taken. With any room left the request might decode at once, and the
  // wait below would never see it queue.
  ASSERT_TRUE(full.holds_all());
  Json reply;
  // The thread writes reply, so nothing here may read it before the join.
  std::jthread request([&] { reply = read(kUprightSheet); });
  // Only once the request is queued does a count of zero helper runs mean anything. Checked
  // earlier, it would hold simply because the thread had not got that far.
  ASSERT_TRUE(testing::wait_until([&] { return budget.waiting() == 1; }));
  EXPECT_EQ(fake_.runs("start analyzeFast"), 0u);
  // The room must be given back before the join, since the request cannot finish while it is held.
  full.let_go();
  request.join();
  EXPECT_EQ(reply["locked"], true) << reply;
  // Nothing is held any more, so the request returned its own share after decoding.
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(UniversalPaper, OutlinesAreAcceptedOrRefusedByTheirGeometry) {
  // Each case goes through the full route on a 1000 × 1000 frame, so a normalised coordinate times
  // 1000 is its pixel position.
  struct Case {
    const char* name;
    Json document;
    const char* refusal;  // "" when the sheet locks
    Json extra;           // the refusal's own figure
  };
  // Corners run top-left, top-right, bottom-right, bottom-left. A confidence of 0 counts as no
  // figure, not as doubt. Area 0.2 × 0.35 is exactly 0.07 and passes; 0.2 × 0.349 is 0.0698 and
  // fails, though the reply rounds it to 0.07, so the limit is tested before rounding. The
  // bow-tie's right and left edges cross. The 59-pixel top edge runs from 400 to 459. The folded
  // corner makes the outline concave, while its area of 0.075 is still above the floor, so the
  // shape alone refuses it.
  const Case cases[] = {
      {"doubted outline",
       document_quad(0.2, {0.3, 0.1}, {0.7, 0.1}, {0.7, 0.8}, {0.3, 0.8}),
       "low_doc_confidence",
       {{"confidence", 0.2}}},
      {"confidence 0.35", document_quad(0.35, {0.3, 0.1}, {0.7, 0.1}, {0.7, 0.8}, {0.3, 0.8}), "",
       nullptr},
      {"no confidence figure", document_quad(0, {0.3, 0.1}, {0.7, 0.1}, {0.7, 0.8}, {0.3, 0.8}), "",
       nullptr},
      {"95 % of the frame",
       document_quad(0.9, {0, 0}, {1, 0}, {1, 0.95}, {0, 0.95}),
       "paper_area_out_of_range",
       {{"areaRatio", 0.95}}},
      {"exactly 7 %", document_quad(0.9, {0.2, 0.2}, {0.4, 0.2}, {0.4, 0.55}, {0.2, 0.55}), "",
       nullptr},
      {"just under 7 %",
       document_quad(0.9, {0.2, 0.2}, {0.4, 0.2}, {0.4, 0.549}, {0.2, 0.549}),
       "paper_area_out_of_range",
       {{"areaRatio", 0.07}}},
      {"bow-tie", document_quad(0.9, {0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}, {0.5, 0.9}),
       "invalid_paper_quad", nullptr},
      {"59-pixel edge", document_quad(0.9, {0.4, 0.1}, {0.459, 0.1}, {0.7, 0.8}, {0.1, 0.8}),
       "invalid_paper_quad", nullptr},
      {"60-pixel edge", document_quad(0.9, {0.4, 0.1}, {0.46, 0.1}, {0.7, 0.8}, {0.1, 0.8}), "",
       nullptr},
      {"a corner folded in", document_quad(0.9, {0.3, 0.1}, {0.7, 0.1}, {0.4, 0.3}, {0.3, 0.8}),
       "invalid_paper_quad", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = read(c.document);
    if (!*c.refusal) {
      EXPECT_EQ(reply["locked"], true) << reply;
      continue;
    }
    Json expected = {{"locked", false}, {"ok", true}, {"reason", c.refusal}};
    // update() takes an object, so refusals without a figure of their own skip it. The full
    // comparison then also proves that they report no figure.
    if (!c.extra.is_null()) expected.update(c.extra);
    EXPECT_EQ(without_elapsed(reply), expected);
  }
  // With no outline at all the reply is still ok: finding no sheet is a normal result, not an
  // error.
  EXPECT_EQ(without_elapsed(read(nullptr)),
            (Json{{"locked", false}, {"ok", true}, {"reason", "no_document_quad"}}));
}

TEST_F(UniversalPaper, LockedSheetCarriesItsHomographyAndPage) {
  // The third argument is the run's full text. It comes back in fullText unchanged, trailing
  // newline included, while the separate line feeds the hotspots.
  Json reply = read(kUprightSheet,
                    Json::array({analysis_step(Json::array({text_line("Bài 3", 0.9, 0.2, 0.1)}),
                                               nullptr, "Bài 3\n")}));
  for (const char* key : {"elapsedMs", "page", "autoHotspots"}) ASSERT_TRUE(reply.contains(key));
  Json page = reply["page"];
  // The parts checked elsewhere or varying per run are taken out, so the remaining keys can be
  // compared exactly. The area is 0.4 × 0.7 = 0.28, and width and height are the frame's, not the
  // sheet's.
  reply.erase("elapsedMs");
  reply.erase("page");
  reply.erase("autoHotspots");
  EXPECT_EQ(reply, (Json{{"areaRatio", 0.28},
                         {"confidence", 0.9},
                         {"flipped180", false},
                         {"fullText", "Bài 3\n"},
                         {"height", 1000},
                         {"locked", true},
                         {"ok", true},
                         {"source", "neural_doc_quad"},
                         {"width", 1000}}));

  // The two matrices are read from the reply as a client would get them, so the round trip below
  // also covers their JSON form.
  auto h = page["h_mm_to_cam"].get<sorvik_cv::Homography>();
  auto inverse = page["h_cam_to_mm"].get<sorvik_cv::Homography>();
  const Json corners = Json::array({{{"x", 300.0}, {"y", 100.0}},
                                    {{"x", 700.0}, {"y", 100.0}},
                                    {{"x", 700.0}, {"y", 800.0}},
                                    {{"x", 300.0}, {"y", 800.0}}});
  EXPECT_EQ(page["page_corners_cam"], corners);
  // (74, 105) is the middle of the 148 × 210 mm sheet. Going to the camera and back must return
  // it, which fails if the two matrices are swapped, transposed or rounded too coarsely.
  sorvik_cv::Point2 mm =
      sorvik_cv::apply_homography(inverse, sorvik_cv::apply_homography(h, 74, 105));
  EXPECT_NEAR(mm.x, 74, 1e-9);
  EXPECT_NEAR(mm.y, 105, 1e-9);
  // What is left is compared as a whole. Across there are 400 / 148 = 2.703 px per mm and down 700
  // / 210 = 3.333; their mean, 3.018, is reported as 3.02. Four point pairs fix a homography
  // exactly, hence the zero error.
  for (const char* key : {"h_mm_to_cam", "h_cam_to_mm", "page_corners_cam"}) page.erase(key);
  // 400 px over 148 mm across, 700 px over 210 mm down.
  EXPECT_EQ(page, (Json{{"anchor_count", 0},
                        {"confidence", 0.9},
                        {"corner_count", 4},
                        {"estimated_4th", false},
                        {"locked", true},
                        {"mirrored_suggested", false},
                        {"page_tag_id", nullptr},
                        {"px_per_mm", 3.02},
                        {"reproj_err_mm", 0.0}}));
}

TEST_F(UniversalPaper, WindingAndSidewaysSheetsFitTheSameSheet) {
  Json normal = read(kUprightSheet);
  // The same four points listed the other way round. The matrices are compared exactly, so the
  // corners must be brought into one order before the fit; otherwise the sheet would come out
  // mirrored.
  Json reversed = read(
      document_quad(0.9, {0.3, 0.1}, {0.3, 0.8}, {0.7, 0.8}, {0.7, 0.1}));  // TR and BL swapped
  ASSERT_EQ(reversed["locked"], true) << reversed;
  EXPECT_EQ(reversed["page"]["h_mm_to_cam"], normal["page"]["h_mm_to_cam"]);

  // The long edge runs along the frame's top: the helper's bottom-left is the
  // sheet's top-left.
  Json sideways = read(document_quad(0.9, {0.1, 0.3}, {0.8, 0.3}, {0.8, 0.7}, {0.1, 0.7}));
  ASSERT_EQ(sideways["locked"], true) << sideways;
  // The outline is 700 px wide and 400 px high, but the sheet is taller than wide. The corner list
  // therefore moves round by one place: first to second corner is then the 400 px side for 148 mm,
  // second to third the 700 px side for 210 mm.
  EXPECT_EQ(sideways["page"]["page_corners_cam"], Json::array({{{"x", 100.0}, {"y", 700.0}},
                                                               {{"x", 100.0}, {"y", 300.0}},
                                                               {{"x", 800.0}, {"y", 300.0}},
                                                               {{"x", 800.0}, {"y", 700.0}}}));
}

TEST_F(UniversalPaper, Flip180ForcesOneReadingOrLetsTheRouteReadBoth) {
  const Json upright_tl = {{"x", 300.0}, {"y", 100.0}};
  const Json rotated_tl = {{"x", 700.0}, {"y", 800.0}};  // the upright bottom-right
  struct Case {
    const char* query;
    bool flipped;
    // How many sheet pictures are read: one when the orientation is forced, two when the route has
    // to compare them. Leaving the parameter out acts like flip180=2.
    std::size_t sheet_runs;
  };
  for (const Case& c : {Case{"flip180=1", true, 1}, Case{"flip180=0", false, 1},
                        Case{"flip180=2", false, 2}, Case{"", false, 2}}) {
    SCOPED_TRACE(c.query);
    // The scripted pictures hold no lines, so neither reading can outscore the other, and with a
    // free choice the upright one stays.
    Json reply = read(kUprightSheet, Json::array({analysis_step(Json::array())}), c.query);
    EXPECT_EQ(reply["flipped180"], c.flipped) << reply;
    // Turning by 180 degrees moves the corner list round by two places, so the first corner
    // becomes the outline's bottom-right.
    EXPECT_EQ(reply["page"]["page_corners_cam"][0], c.flipped ? rotated_tl : upright_tl);
    // The outline is searched once whatever the flip; only the sheet reading is repeated. The
    // expected counts do not add up over the loop, so each is for its own case.
    EXPECT_EQ(fake_.runs("start analyzeFast"), 1u);
    EXPECT_EQ(fake_.runs("start analyze"), c.sheet_runs);
  }
}

TEST_F(UniversalPaper, RotatedReadingMustBeatTheUprightOneClearly) {
  // Scores: confidence × characters; 10 upright needs more than 12.8 rotated.
  const Json upright =
      analysis_step(Json::array({text_line("0123456789", 1.0, 0.1, 0.1)}), nullptr, "upright");
  // At confidence 0.5 each character adds half a point, so 25 and 26 characters fall on either
  // side of the bar: 12.5 and 13.0 against 12.8.
  auto rotated = [](std::size_t chars) {
    return analysis_step(Json::array({text_line(std::string(chars, 'w'), 0.5, 0.1, 0.1)}), nullptr,
                         "rotated");
  };
  // The rotated reading scores 12.5, more than the upright 10 but below the bar, so the upright
  // one is kept. The empty query makes the route read both, and the script answers upright first.
  Json kept = read(kUprightSheet, Json::array({upright, rotated(25)}), "");
  EXPECT_EQ(kept["flipped180"], false);
  EXPECT_EQ(kept["fullText"], "upright");
  EXPECT_EQ(kept["autoHotspots"][0]["speak_text"], "0123456789");

  // One more character gives 13.0, which clears 12.8. Flag, text and hotspots must all change
  // together, or the boxes would belong to the other orientation.
  Json turned = read(kUprightSheet, Json::array({upright, rotated(26)}), "");
  EXPECT_EQ(turned["flipped180"], true);
  EXPECT_EQ(turned["fullText"], "rotated");
  EXPECT_EQ(turned["autoHotspots"][0]["speak_text"], std::string(26, 'w'));
}

TEST_F(UniversalPaper, HotspotsComeFromWellReadLinesInReadingOrder) {
  const std::string long_line = "abcdefghijklmnopqrstuvwxyz0123456789XYZ";  // 39 characters
  // Listed out of order on purpose. Two lines must go: confidence 0.27 is too low while 0.28 is
  // enough, and "Q" is a single character once the no-break and ideographic spaces round it are
  // trimmed, whatever its confidence.
  const Json lines = Json::array({
      text_line("Lớp một", 0.875, 0.5, 0.5, 0.3, 0.04),
      text_line("barely read", 0.27, 0.1, 0.2),
      text_line(" \u00A0Q\u3000", 0.99, 0.1, 0.25),
      text_line("\tcorner ", 0.875, 0, 0, 0.01, 0.01),
      text_line(long_line, 0.6, 0.1, 0.3),
      text_line(long_line.substr(0, 38), 0.28, 0.1, 0.35),
      text_line("right edge", 0.5, 0.99, 0.99, 0.3, 0.3),
      text_line("same row, left", 0.5, 0.2, 0.5),
  });
  Json reply = read(document_quad(0, {0.3, 0.1}, {0.7, 0.1}, {0.7, 0.8}, {0.3, 0.8}),
                    Json::array({analysis_step(lines)}));
  const Json& spots = reply["autoHotspots"];
  // Eight lines less the two dropped ones. The indexes below rely on this count, so a mismatch
  // ends the test here.
  ASSERT_EQ(spots.size(), 6u) << reply;
  // Positions are fractions of the 148 × 210 mm sheet, widened into a box that is at least 14 × 7
  // mm and stays 1 mm inside the edges. The corner line's box would start left of the sheet and is
  // moved to 1. The right-edge line starts at 144 and 206, where only 3 mm are left before 147 and
  // 209, so there the minimum size gives way.
  auto box = [](double x, double y, double w, double h) {
    return Json{{"h", h}, {"w", w}, {"x", x}, {"y", y}};
  };
  // The first hotspot was the fourth line given: hotspots are sorted by their top, and ids are
  // numbered after sorting. Tab and space are trimmed from the text, and 0.875 is shown as 88%.
  EXPECT_EQ(spots[0], (Json{{"box_mm", box(1.0, 1.0, 14.0, 7.0)},
                            {"id", "hs_ocr_0"},
                            {"label_en", "English (88%)"},
                            {"label_vi", "corner"},
                            {"lang", "en-US"},
                            {"speak_text", "corner"},
                            {"tone_note", "Neural OCR $0"}}));
  // At 39 characters the label is cut to 36 plus three dots, while the spoken text stays whole. At
  // 38 characters nothing is cut.
  EXPECT_EQ(spots[1]["label_vi"], long_line.substr(0, 36) + "...");
  EXPECT_EQ(spots[1]["speak_text"], long_line);
  EXPECT_EQ(spots[2]["label_vi"], long_line.substr(0, 38));
  EXPECT_EQ(spots[2]["label_en"], "English (28%)");
  // Equal tops: the left one first.
  EXPECT_EQ(spots[3]["speak_text"], "same row, left");
  // Shares its top, 0.5, with the line before it, but starts further right. Its Vietnamese letters
  // choose the language and the label.
  EXPECT_EQ(spots[4]["speak_text"], "Lớp một");
  EXPECT_EQ(spots[4]["lang"], "vi-VN");
  EXPECT_EQ(spots[4]["label_en"], "Tiếng Việt (88%)");
  // The line starts at 74 × 105 mm and measures 44.4 × 8.4 mm. It gains 2 mm on the left and right
  // and 1.5 mm above and below: 72 and 103.5, 48.4 by 11.4.
  EXPECT_EQ(spots[4]["box_mm"], box(72.0, 103.5, 48.4, 11.4));
  // Past the last 14 mm across and 7 mm down the box shrinks to stay on the sheet.
  EXPECT_EQ(spots[5]["box_mm"], box(144.0, 206.0, 3.0, 3.0));
  EXPECT_EQ(spots[5]["id"], "hs_ocr_5");
  // The helper gave no confidence: 0.76 + 0.017 per hotspot.
  EXPECT_EQ(reply["confidence"], 0.862);
  // Six hotspots give 0.76 + 6 × 0.017 = 0.862. The page carries the same derived figure as the
  // reply, not the helper's 0.
  EXPECT_EQ(reply["page"]["confidence"], 0.862);
}

TEST_F(UniversalPaper, AtMost28HotspotsAndTheConfidenceFallbackCaps) {
  Json lines = Json::array();
  for (int i = 39; i >= 0; --i)
    lines.push_back(text_line("line " + std::to_string(i), 0.9, 0.1, i * 0.02));
  Json reply = read(document_quad(0, {0.3, 0.1}, {0.7, 0.1}, {0.7, 0.8}, {0.3, 0.8}),
                    Json::array({analysis_step(lines)}));
  const Json& spots = reply["autoHotspots"];
  ASSERT_EQ(spots.size(), 28u);
  EXPECT_EQ(spots[0]["speak_text"], "line 0");
  EXPECT_EQ(spots[27]["id"], "hs_ocr_27");
  EXPECT_EQ(spots[27]["speak_text"], "line 27");
  // 28 hotspots would give 0.76 + 28 × 0.017 = 1.236, so the fallback stops at 0.96.
  EXPECT_EQ(reply["confidence"], 0.96);
}

TEST_F(UniversalPaper, HelperTroubleIsAnErrorAndNoHelperIsNoDocument) {
  // Found but not a program: the analysis cannot be run.
  std::filesystem::path not_a_program = fake_.dir() / "not-a-program";
  // The file exists but has no execute permission, so the helper is found and only starting it
  // fails. That is reported as an error with ok false.
  testing::write_test_file(not_a_program, "plain text");
  ::chmod(not_a_program.c_str(), 0644);
  fake_.env().set("SORVIK_APPLE_VISION_BIN", not_a_program.string());
  EXPECT_EQ(call("", frame_jpeg(1000, 1000)).body,
            R"({"error":"failed to spawn kavrano-apple-vision","locked":false,"ok":false})");

  fake_.env().unset("SORVIK_APPLE_VISION_BIN");
  // Clearing the variable alone could still leave a fallback location with a helper in it. With
  // both gone there is nothing to run, and the route answers as for a frame without a sheet.
  sorvik_apple_vision::set_helper_fallbacks_for_test(std::nullopt, std::nullopt);
  Json reply = *parse_json_strict(call("", frame_jpeg(1000, 1000)).body);
  EXPECT_EQ(without_elapsed(reply),
            (Json{{"locked", false}, {"ok", true}, {"reason", "no_document_quad"}}));
}

TEST_F(UniversalPaper, AFullHelperLineIsAnswered429) {
  fake_.set_script(Json::object());
  // Keeps the helper line full until the end of the scope, so the request is turned away at once
  // and no helper starts.
  testing::FullOneShotLine full;
  HttpResponse reply = call("", frame_jpeg(1000, 1000));
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, testing::kOneShotBusyReply);
  EXPECT_EQ(fake_.runs("start analyzeFast"), 0u);
}

namespace kit = sorvik_cv_testkit;

std::string jpeg_of(const kit::RgbaImage& frame) {
  auto encoded = sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                           sorvik_image::PixelLayout::rgba, 90);
  return encoded ? std::string(encoded->begin(), encoded->end()) : std::string();
}

kit::RgbaImage board_photo() {
  std::ifstream in(std::string(SORVIK_FIXTURE_DIR) + "/kavrano-apple-vision/board.jpg",
                   std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  auto rgba = sorvik_image::decode_rgba(bytes);
  // A missing fixture file reads as no bytes and ends up here as well. The empty image has width
  // 0, which the caller's width check catches.
  if (!rgba) return {};
  return kit::RgbaImage{rgba->width, rgba->height, {rgba->pixels.begin(), rgba->pixels.end()}};
}

// The universal-paper reply to `frame`, read upright, from an engine running the real helper.
Json real_helper_reading(const kit::RgbaImage& frame) {
  // flip180=0 fixes the orientation, so the reply's corners can be compared with the true ones
  // place by place.
  auto reply =
      testing::post_image_with_real_helper("/api/sorvik/universal-paper?flip180=0", jpeg_of(frame));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good reply.
  EXPECT_TRUE(reply) << reply.error().chain();
  if (!reply) return Json::object();
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto body = parse_json_strict(reply->body);
  EXPECT_TRUE(body) << reply->body;
  return body ? *body : Json::object();
}

// The sheet's corners M0..M3 in frame pixels.
std::vector<sorvik_cv::Point2> sheet_corners(const sorvik_cv::Homography& h) {
  // Clockwise from the top-left, the same order as page_corners_cam.
  return {sorvik_cv::apply_homography(h, 0, 0), sorvik_cv::apply_homography(h, 148, 0),
          sorvik_cv::apply_homography(h, 148, 210), sorvik_cv::apply_homography(h, 0, 210)};
}

double distance_to(const Json& corner, sorvik_cv::Point2 p) {
  return std::hypot(corner["x"].get<double>() - p.x, corner["y"].get<double>() - p.y);
}

TEST(UniversalPaperHttp, RealHelperLocksOnAWarpedSheetOnAPlainDesk) {
  // The same matrix draws the sheet and gives the true corners, so the comparison needs no
  // measured positions.
  sorvik_cv::Homography h =
      kit::view_homography({.px_per_mm = 2.7, .roll_deg = 6, .tilt_x_deg = 20, .tilt_y_deg = -12});
  Json body = real_helper_reading(kit::project_page(kit::render_a5_sheet({}, 4), h, 1280, 720));
  ASSERT_EQ(body["locked"], true) << body.dump();
  EXPECT_EQ(body["source"], "neural_doc_quad");
  EXPECT_EQ(body["width"], 1280);
  auto truth = sheet_corners(h);
  const Json& corners = body["page"]["page_corners_cam"];
  ASSERT_EQ(corners.size(), 4u);
  // One percent of the frame's diagonal, about 14.7 px, is the allowed error per corner. Corners
  // are compared by index, so a wrong order fails too.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_LT(distance_to(corners[i], truth[i]), 0.01 * std::hypot(1280, 720)) << corners[i];
}

TEST(UniversalPaperHttp, RealHelperOverAClutteredPhotoGivesTheTrueCornersOrNoLock) {
  kit::RgbaImage board = board_photo();
  ASSERT_EQ(board.width, 640);
  // The photo alone must give no document. Only then can a lock further down be put down to the
  // sheet drawn over it.
  Json alone = real_helper_reading(board);
  EXPECT_EQ(alone["locked"], false);
  EXPECT_EQ(alone["reason"], "no_document_quad") << alone.dump();

  sorvik_cv::Homography h = kit::view_homography(
      {.anchor_px = {250, 250}, .px_per_mm = 1.4, .roll_deg = -20, .tilt_x_deg = 15});
  Json body = real_helper_reading(kit::project_page(kit::render_a5_sheet({}, 4), h, board));
  EXPECT_EQ(body["ok"], true) << body.dump();
  // Missing the sheet among the clutter is accepted; locking on to something else is not.
  if (body["locked"] != true) return;
  // Locked: every corner is one of the sheet's.
  auto truth = sheet_corners(h);
  // Each corner is matched to the nearest true one, so the order is left open here. The tolerance
  // is 1% of the 800 px diagonal, which is 8 px.
  for (const Json& corner : body["page"]["page_corners_cam"]) {
    double nearest = 1e9;
    for (const auto& t : truth) nearest = std::min(nearest, distance_to(corner, t));
    EXPECT_LT(nearest, 0.01 * std::hypot(640, 480)) << corner;
  }
}

TEST(UniversalPaperHttp, RealHelperFindsNoDocumentOutline) {
  // Sent without flip180, so the route is free to read both ways, but with no outline it ends
  // before any sheet is read.
  auto reply =
      testing::post_image_with_real_helper("/api/sorvik/universal-paper", frame_jpeg(640, 480));
  ASSERT_TRUE(reply) << reply.error().chain();
  ASSERT_EQ(reply->status, 200) << reply->body;
  Json body = *parse_json_strict(reply->body);
  EXPECT_EQ(body["reason"], "no_document_quad") << reply->body;
  EXPECT_EQ(body["ok"], true);
}

}  // namespace
}  // namespace sorvik::lab
