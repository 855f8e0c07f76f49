/*
 * Finds an A5 sheet in an overhead frame, reads its print and answers with its position and tap
 * targets. The handler checks the query and body, then has a frame worker decode the frame for its
 * size, detect the outline, test it, warp the sheet upright and read the warped picture. When the
 * caller does not fix the orientation, both ways up are read and scored, and the winner decides
 * the homography, corners and text together. A frame without a usable sheet is a normal reply with
 * "locked" false; errors take a separate path with "ok" false.
 */
#include "apple_vision/universal_paper.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/busy_reply.hpp"
#include "apple_vision/frame_worker.hpp"
#include "apple_vision/sheet_warp.hpp"
#include "server/responses.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace {

namespace av = sorvik_apple_vision;
using sorvik_cv::Homography;
using sorvik_cv::Point2;
// Top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point2, 4>;

constexpr double kSheetWidthMm = 148;
constexpr double kSheetHeightMm = 210;
// Same corner order as Quad, so corner k here pairs with corner k of the camera quad when a
// homography is computed.
constexpr Quad kSheetCornersMm = {Point2{0, 0}, Point2{kSheetWidthMm, 0},
                                  Point2{kSheetWidthMm, kSheetHeightMm}, Point2{0, kSheetHeightMm}};

// An outline the helper itself doubts; 0 means it gave no figure at all.
constexpr double kLowDocConfidence = 0.35;
// Shares of the frame's area: in a 1920 × 1080 frame the outline must cover between 145152 and
// 1949184 square pixels.
constexpr double kMinAreaRatio = 0.07;
constexpr double kMaxAreaRatio = 0.94;
// Least cross product of two neighbouring edges, in square pixels. With all four above it, the
// corners turn the same way and the outline is convex, neither folded nor flat.
constexpr double kMinCornerTurn = 1.0;
constexpr double kMinEdgePx = 60;
// A first edge this much longer than the second is the sheet's long side.
constexpr double kLongFirstEdge = 1.18;
// The rotated reading must beat the upright one clearly.
constexpr double kRotatedScoreFactor = 1.08;
// Added on top of the factor: an upright score of 10 needs more than 12.8 from the rotated
// reading, and a score of 0 still needs more than 2.
constexpr double kRotatedScoreMargin = 2.0;
// Below this the helper's confidence says nothing; the hotspot count stands in.
constexpr double kOwnConfidenceAbove = 0.05;

constexpr double kHotspotMinConfidence = 0.28;
constexpr std::size_t kHotspotMinChars = 2;
constexpr std::size_t kMaxHotspots = 28;
constexpr std::size_t kLabelKeptWhole = 38;
// A text of 38 characters is kept; one of 39 becomes its first 36 plus three dots.
constexpr std::size_t kLabelCutTo = 36;

constexpr std::string_view kWorkerFailed = "universal paper worker failed";

// With y running down, a positive value is a clockwise turn on the screen. fit_sheet uses it both
// for the area and for the corner turns.
double cross(Point2 p, Point2 q) {
  return p.x * q.y - p.y * q.x;
}
Point2 edge(Point2 from, Point2 to) {
  return {to.x - from.x, to.y - from.y};
}
double distance(Point2 a, Point2 b) {
  return std::hypot(b.x - a.x, b.y - a.y);
}

// What the outline tests make of the helper's document.
struct SheetFit {
  std::string_view refusal;  // empty: a usable sheet
  // Filled in before the area test, because a refusal for area reports it too.
  double area_ratio = 0;
  Quad upright{};  // camera pixels of the sheet's corners, read upright
};

// Brings the outline to one winding, tests its area, then its corners and edges, and last picks
// the corner that counts as the sheet's top-left. The tests assume a clockwise walk, so the
// winding has to be settled first.
SheetFit fit_sheet(const av::DocumentQuad& doc, int width, int height) {
  // Scaled to pixels first, since lengths and turns measured in normalised units would be
  // distorted by the frame's aspect. No flip is made: y counts down from the top.
  auto pixel = [&](av::NormPoint p) { return Point2{p.x * width, p.y * height}; };
  const Point2 tl = pixel(doc.top_left);
  const Point2 tr = pixel(doc.top_right);
  const Point2 br = pixel(doc.bottom_right);
  const Point2 bl = pixel(doc.bottom_left);
  // Shoelace sum: twice the signed area, positive when the corners run clockwise on the screen.
  const double doubled_area = cross(tl, tr) + cross(tr, br) + cross(br, bl) + cross(bl, tl);
  // Walk the corners the same way round whichever winding the helper used.
  const Quad p = doubled_area >= 0 ? Quad{tl, tr, br, bl} : Quad{tl, bl, br, tr};

  SheetFit fit;
  // The floor of 1 keeps a frame of zero size from causing a division by zero.
  const double frame_area = std::max(static_cast<double>(width) * height, 1.0);
  // A 300 × 400 px outline has a doubled area of 240000; in a 1000 × 800 frame that gives 0.15.
  fit.area_ratio = std::abs(doubled_area) * 0.5 / frame_area;
  // Negated so that a NaN ratio is refused as well.
  if (!(fit.area_ratio >= kMinAreaRatio && fit.area_ratio <= kMaxAreaRatio)) {
    fit.refusal = "paper_area_out_of_range";
    return fit;
  }
  // Each step tests the edge from a to b and the turn at b; the indices wrap, so k = 3 covers the
  // edge from the last corner back to the first.
  for (std::size_t k = 0; k < 4; ++k) {
    const Point2 a = p[k], b = p[(k + 1) % 4], c = p[(k + 2) % 4];
    // Comparisons written so that a NaN corner fails them too.
    if (!(cross(edge(a, b), edge(b, c)) > kMinCornerTurn) || !(distance(a, b) >= kMinEdgePx)) {
      fit.refusal = "invalid_paper_quad";
      return fit;
    }
  }
  // Seen square on, A5 has a side ratio of about 1.42, so 1.18 lies between a square and a sheet
  // on its side. A first edge of 420 px against 300 px exceeds 354 and counts as sideways.
  const bool sideways = distance(p[0], p[1]) > kLongFirstEdge * distance(p[0], p[3]);
  // Starting from p[3] makes the short edge from p[3] to p[0] the top. Whether that is the right
  // way up or upside down stays open until the text is scored or flip180 decides.
  fit.upright = sideways ? Quad{p[3], p[0], p[1], p[2]} : p;
  return fit;
}

// Moving the start by two corners names the same outline as if the sheet were turned by 180°.
Quad turned_half(const Quad& u) {
  return {u[2], u[3], u[0], u[1]};
}

// Opposite edges are averaged to even out perspective. Top and bottom of 290 and 302 px give 592 /
// 296 = 2 px per mm across; the same is done down, and the two are averaged.
double px_per_mm(const Quad& q) {
  const double across = (distance(q[0], q[1]) + distance(q[3], q[2])) / (2 * kSheetWidthMm);
  const double down = (distance(q[0], q[3]) + distance(q[1], q[2])) / (2 * kSheetHeightMm);
  return (across + down) * 0.5;
}

double reported_confidence(double doc_confidence, std::size_t hotspots) {
  if (doc_confidence > kOwnConfidenceAbove) return doc_confidence;
  const double n = static_cast<double>(std::min<std::size_t>(hotspots, 12));
  return round_half_away(std::min(0.76 + 0.017 * n, 0.96), 3);
}

// Pads the text box by about 2 mm each side and 1.5 mm above and below. A box at 0.5, 0.5 sized
// 0.2 × 0.02 becomes x 72, y 103.5, w 33.6, h 7.2.
Json hotspot_box_mm(const av::NormRect& b) {
  // The cap of 144 leaves at least 3 mm up to the limit of 147 used for the width, so the box
  // cannot shrink to nothing; 206 and 209 do the same for the height.
  const double x = std::min(std::max(b.x * kSheetWidthMm - 2, 1.0), 144.0);
  const double y = std::min(std::max(b.y * kSheetHeightMm - 1.5, 1.0), 206.0);
  // Within 14 mm of the right edge (7 mm of the bottom) the minimum size
  // would run off the sheet: the edge wins, so the box stays on the paper.
  const double w = std::min(std::max(b.w * kSheetWidthMm + 4, 14.0), 147 - x);
  const double h = std::min(std::max(b.h * kSheetHeightMm + 3, 7.0), 209 - y);
  return {{"h", round_half_away(h, 1)},
          {"w", round_half_away(w, 1)},
          {"x", round_half_away(x, 1)},
          {"y", round_half_away(y, 1)}};
}

// Turns the read lines into tap targets from top to bottom, dropping weak or very short ones.
// Positions come from the warped picture, whose fractions map straight to sheet millimetres.
Json auto_hotspots(const std::vector<av::TextLine>& lines) {
  std::vector<const av::TextLine*> reading_order;
  reading_order.reserve(lines.size());
  for (const av::TextLine& line : lines) reading_order.push_back(&line);
  // strong_order ranks even NaN coordinates, which plain "less than" would not do consistently, as
  // a sort requires. Lines at the same spot keep the helper's order.
  std::ranges::stable_sort(reading_order, [](const av::TextLine* a, const av::TextLine* b) {
    if (auto by_y = std::strong_order(a->bbox.y, b->bbox.y); by_y != 0) return by_y < 0;
    return std::strong_order(a->bbox.x, b->bbox.x) < 0;
  });

  Json hotspots = Json::array();
  for (const av::TextLine* line : reading_order) {
    // Counts accepted targets only, so skipped lines do not use up the limit.
    if (hotspots.size() == kMaxHotspots) break;
    const std::string_view text = trim_unicode(line->text);
    const std::size_t chars = utf8_length(text);
    // The negated comparison drops a NaN confidence too. Length is measured in characters after
    // trimming, so an accented letter of several bytes does not pass as two.
    if (!(line->confidence >= kHotspotMinConfidence) || chars < kHotspotMinChars) continue;
    const std::string_view lang = detect_text_language(text);
    const std::string label = chars <= kLabelKeptWhole
                                  ? std::string(text)
                                  : std::string(utf8_prefix(text, kLabelCutTo)) + "...";
    const char* language = lang == "vi-VN" ? "Tiếng Việt" : "English";
    // The id comes from the number accepted so far, which keeps ids free of gaps. speak_text holds
    // the whole trimmed text even where label_vi was cut.
    hotspots.push_back({{"box_mm", hotspot_box_mm(line->bbox)},
                        {"id", "hs_ocr_" + std::to_string(hotspots.size())},
                        {"label_en", std::string(language) + " (" +
                                         format_fixed(line->confidence * 100, 0) + "%)"},
                        {"label_vi", label},
                        {"lang", lang},
                        {"speak_text", text},
                        {"tone_note", "Neural OCR $0"}});
  }
  return hotspots;
}

// "ok" stays true because the request itself worked; callers tell a refusal by "locked" being
// false and by its reason.
Json refusal(std::string_view reason, SteadyTime started) {
  return {{"elapsedMs", round_half_away(elapsed_ms_since(started), 1)},
          {"locked", false},
          {"ok", true},
          {"reason", reason}};
}

// The upright picture of the sheet under each homography, warped from one
// decode of the frame, whose pixels and budget go back before any is read.
Result<std::vector<std::vector<std::uint8_t>>> sheet_pictures(std::span<const std::uint8_t> bytes,
                                                              std::span<const Homography> hs) {
  auto decoded = sorvik_image::decode_within_budget(
      bytes, sorvik_image::decode_rgb,
      sorvik::deadline_in(sorvik_image::kPictureDecodeWait));
  if (!decoded) return fail(std::move(decoded.error()).context("decode camera JPEG"));
  // Only borrows the decoded pixels, so decoded must outlive the loop below.
  const RgbFrame frame{decoded->pixels, static_cast<std::uint32_t>(decoded->width),
                       static_cast<std::uint32_t>(decoded->height)};
  std::vector<std::vector<std::uint8_t>> pictures;
  // Pictures come back in the order of hs, which the caller indexes by position. One failed warp
  // drops the whole set.
  for (const Homography& h : hs) {
    auto jpeg = warp_rgb_quad_to_jpeg(frame, h);
    if (!jpeg) return fail(std::move(jpeg.error()));
    pictures.push_back(std::move(*jpeg));
  }
  return pictures;
}

// One upright picture of the sheet, read at the helper's accurate level.
Result<av::AppleVisionResult> read_sheet_picture(const std::vector<std::uint8_t>& jpeg) {
  return av::analyze_image_bytes(jpeg, false);
}

// No tag takes part in this lock, so the tag and anchor fields carry fixed values and keep the
// page object's shape.
Json page_object(const Homography& h, const Homography& inverse, const Quad& corners,
                 double confidence) {
  Json corners_cam = Json::array();
  for (Point2 mm : kSheetCornersMm) {
    // The corners are mapped back through h, so they agree with the homography that is reported
    // and start at the sheet's own top-left after a turn.
    const Point2 cam = sorvik_cv::apply_homography(h, mm);
    corners_cam.push_back({{"x", round_half_away(cam.x, 1)}, {"y", round_half_away(cam.y, 1)}});
  }
  return {{"anchor_count", 0},
          {"confidence", confidence},
          {"corner_count", 4},
          {"estimated_4th", false},
          {"h_cam_to_mm", inverse},
          {"h_mm_to_cam", h},
          {"locked", true},
          {"mirrored_suggested", false},
          {"page_corners_cam", std::move(corners_cam)},
          {"page_tag_id", nullptr},
          {"px_per_mm", round_half_away(px_per_mm(corners), 2)},
          {"reproj_err_mm", 0.0}};
}

// Returns a refusal as an ordinary value when no usable sheet is found; an error means that a step
// such as decoding, reading or computing a homography failed.
Result<Json> read_universal_paper(std::span<const std::uint8_t> frame_bytes, SteadyTime started,
                                  std::optional<std::uint8_t> flip180) {
  // The frame is decoded before the helper runs, so one that cannot be is
  // refused first; no pixels are kept while the helper reads it and scores
  // its hands, which decodes again within the same budget.
  int width = 0, height = 0;
  {
    auto decoded = sorvik_image::decode_within_budget(
        frame_bytes, sorvik_image::decode_rgb,
        sorvik::deadline_in(sorvik_image::kPictureDecodeWait));
    if (!decoded) return fail(std::move(decoded.error()).context("decode camera JPEG"));
    width = decoded->width;
    height = decoded->height;
  }

  // Only the document outline of this pass is used; the text comes later from the warped pictures.
  auto whole = av::analyze_image_bytes(frame_bytes, true);
  if (!whole) return fail(std::move(whole.error()));
  if (!whole->document) return refusal("no_document_quad", started);
  const double doc_confidence = whole->document->confidence;
  // A figure of exactly 0 passes, since it means none was given; 0.2 is refused and sent back with
  // the reply.
  if (doc_confidence > 0 && doc_confidence < kLowDocConfidence) {
    Json reply = refusal("low_doc_confidence", started);
    reply["confidence"] = doc_confidence;
    return reply;
  }
  const SheetFit fit = fit_sheet(*whole->document, width, height);
  if (fit.refusal == "paper_area_out_of_range") {
    Json reply = refusal(fit.refusal, started);
    reply["areaRatio"] = round_half_away(fit.area_ratio, 3);
    return reply;
  }
  if (!fit.refusal.empty()) return refusal(fit.refusal, started);

  const Quad rotated_corners = turned_half(fit.upright);
  // Both homographies lead from sheet millimetres to camera pixels and differ only in which camera
  // corner the sheet's origin falls on.
  const auto h0 = sorvik_cv::compute_homography(kSheetCornersMm, fit.upright);
  if (!h0) return fail("compute H0");
  const auto h180 = sorvik_cv::compute_homography(kSheetCornersMm, rotated_corners);
  if (!h180) return fail("compute H180");

  bool rotated = flip180 == 1;
  // Begins as an error because no reading exists yet; each branch below either replaces it or
  // returns.
  Result<av::AppleVisionResult> chosen = fail(std::string(kWorkerFailed));
  // Only 0 and 1 fix the orientation and save the second reading. Any other number is treated like
  // a missing one.
  if (flip180 == 1 || flip180 == 0) {
    const Homography wanted[] = {rotated ? *h180 : *h0};
    auto picture = sheet_pictures(frame_bytes, wanted);
    if (!picture) return fail(std::move(picture.error()));
    chosen = read_sheet_picture((*picture)[0]);
    if (!chosen) return fail(std::move(chosen.error()));
  } else {
    // The order matters: index 0 is read as the upright picture below and index 1 as the turned
    // one.
    const Homography both[] = {*h0, *h180};
    auto pictures = sheet_pictures(frame_bytes, both);
    if (!pictures) return fail(std::move(pictures.error()));
    auto upright = read_sheet_picture((*pictures)[0]);
    if (!upright) return fail(std::move(upright.error()));
    auto turned = read_sheet_picture((*pictures)[1]);
    if (!turned) return fail(std::move(turned.error()));
    const double s0 = ocr_orientation_score(upright->text_lines);
    const double s180 = ocr_orientation_score(turned->text_lines);
    // A tie or a narrow lead keeps the upright reading, so a blank sheet with two scores of 0 is
    // not flipped.
    rotated = s180 > kRotatedScoreFactor * s0 + kRotatedScoreMargin;
    chosen = rotated ? std::move(turned) : std::move(upright);
  }
  // Homography, corners and chosen text must all follow the same flag, or the hotspots would land
  // on the wrong half of the sheet.
  const Homography& h = rotated ? *h180 : *h0;
  const Quad& corners = rotated ? rotated_corners : fit.upright;
  const auto inverse = sorvik_cv::invert_homography(h);
  if (!inverse) return fail("invert universal H");

  Json hotspots = auto_hotspots(chosen->text_lines);
  // Needs the hotspot count, so it has to run before the array is moved into the reply.
  const double confidence = reported_confidence(doc_confidence, hotspots.size());
  return Json{{"areaRatio", round_half_away(fit.area_ratio, 3)},
              {"autoHotspots", std::move(hotspots)},
              {"confidence", confidence},
              {"elapsedMs", round_half_away(elapsed_ms_since(started), 1)},
              {"flipped180", rotated},
              {"fullText", chosen->full_text},
              {"height", height},
              {"locked", true},
              {"ok", true},
              {"page", page_object(h, *inverse, corners, confidence)},
              {"source", "neural_doc_quad"},
              {"width", width}};
}

// Failures also go out with status 200; clients have to look at "ok" rather than at the status.
HttpResponse error_reply(std::string_view message) {
  return json_response(200, Json{{"error", message}, {"locked", false}, {"ok", false}});
}

}  // namespace

HttpResponse api_universal_paper(AppState&, const HttpRequest& request) {
  auto query = read_query<UniversalPaperQuery>(request);
  if (!query) return query_rejection(query.error());
  if (request.body.empty()) return error_reply("empty frame");
  // Taken before the worker is entered, so elapsedMs includes any wait for it.
  const SteadyTime started = std::chrono::steady_clock::now();
  Result<Json> reply = run_frame_worker(kWorkerFailed, [&] {
    return read_universal_paper(request.body_bytes(), started, query->flip180);
  });
  if (!reply) {
    // Busy is tested first because it has a reply of its own; every other error becomes a plain
    // message.
    if (auto busy = busy_reply(reply.error())) return std::move(*busy);
    return error_reply(reply.error().message());
  }
  return json_response(200, *reply);
}

}  // namespace sorvik::lab
