// The sheet-outline finder on rendered sheets, over a plain desk and over a
// cluttered photo: true corners named as seen in the image, or no outline.

#include "linux/document_outline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extraction.hpp"
#include "sorvik_cv_testkit/synthetic_tags.hpp"
#include "sorvik_image/image_codec.hpp"
#include "support/failing_opencv.hpp"

namespace kavrano_vision::linux_backend {
namespace {

namespace kit = sorvik_cv_testkit;
using sorvik_cv::Point2;

std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(KAV_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

kit::RgbaImage board_photo() {
  auto rgba = sorvik_image::decode_rgba(fixture_bytes("board.jpg"));
  EXPECT_TRUE(rgba);
  if (!rgba) return {};
  return kit::RgbaImage{rgba->width, rgba->height, {rgba->pixels.begin(), rgba->pixels.end()}};
}

// The frame as the helper sees it: a JPEG, decoded to grey.
sorvik_image::GrayImage as_helper_sees_it(const kit::RgbaImage& frame) {
  auto jpeg = sorvik_image::encode_jpeg(frame.bytes(), frame.width, frame.height,
                                        sorvik_image::PixelLayout::rgba, 90);
  EXPECT_TRUE(jpeg);
  auto gray = sorvik_image::decode_gray(jpeg ? *jpeg : std::vector<std::uint8_t>{});
  EXPECT_TRUE(gray);
  return gray ? *gray : sorvik_image::GrayImage{};
}

const kit::PageImage& sheet() {
  static const kit::PageImage page = kit::render_a5_sheet({}, 4);
  return page;
}

// The sheet's corners M0..M3 in frame pixels.
std::array<Point2, 4> true_corners(const sorvik_cv::Homography& h) {
  return {sorvik_cv::apply_homography(h, 0, 0), sorvik_cv::apply_homography(h, 148, 0),
          sorvik_cv::apply_homography(h, 148, 210), sorvik_cv::apply_homography(h, 0, 210)};
}

// The outline as the wire gives it: top-left origin, in frame pixels,
// topLeft, topRight, bottomRight, bottomLeft.
std::array<Point2, 4> wire_corners(const DocumentObservation& d, int width, int height) {
  std::array<Point2, 4> out;
  const PlatformPoint corners[] = {d.top_left, d.top_right, d.bottom_right, d.bottom_left};
  for (std::size_t i = 0; i < 4; ++i) {
    NormPoint p = flip_point(corners[i]);
    out[i] = {p.x * width, p.y * height};
  }
  return out;
}

double distance(Point2 a, Point2 b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

struct Scene {
  const char* name;
  kit::ViewPose pose;
  // Which true corner (M0..M3) the wire's topLeft shows; the others follow clockwise.
  int top_left_corner;
  // A camera's softness and sensor noise.
  double blur_sigma = 0;
  double noise_sigma = 0;
};

const Scene kWarpedSheets[] = {
    {"upright", {.px_per_mm = 2.8}, 0},
    {"perspective", {.px_per_mm = 2.6, .roll_deg = 7, .tilt_x_deg = 24, .tilt_y_deg = -18}, 0},
    // Upside down: the image's top-left shows the sheet's bottom-right.
    {"upside down", {.px_per_mm = 2.4, .roll_deg = 176, .tilt_x_deg = -12}, 2},
    // Turned a quarter: the sheet's bottom-left lands top-left.
    {"sideways", {.px_per_mm = 2.2, .roll_deg = 92, .tilt_y_deg = 15}, 3},
    // A diamond: still four distinct corners, clockwise from the left one.
    {"turned 45", {.px_per_mm = 1.9, .roll_deg = 45}, 3},
    {"soft and noisy", {.px_per_mm = 2.5, .roll_deg = -9, .tilt_x_deg = -20}, 0, 2.0, 8.0},
};

sorvik_image::GrayImage scene_frame(const Scene& scene, int w, int h) {
  kit::RgbaImage frame = kit::project_page(sheet(), kit::view_homography(scene.pose), w, h);
  if (scene.blur_sigma > 0) kit::gaussian_blur(frame, scene.blur_sigma);
  if (scene.noise_sigma > 0) kit::add_gaussian_noise(frame, scene.noise_sigma, 7);
  return as_helper_sees_it(frame);
}

TEST(DocumentOutline, FindsAWarpedSheetOnAPlainDeskWithItsCornersNamedAsSeen) {
  const int w = 1280, h = 720;
  const double tolerance = 0.01 * std::hypot(w, h);
  for (const Scene& scene : kWarpedSheets) {
    SCOPED_TRACE(scene.name);
    sorvik_cv::Homography homography = kit::view_homography(scene.pose);
    auto outline = find_document_outline(scene_frame(scene, w, h));
    ASSERT_TRUE(outline);
    EXPECT_GT(outline->confidence, 0.9f);
    auto found = wire_corners(*outline, w, h);
    auto truth = true_corners(homography);
    for (int i = 0; i < 4; ++i) {
      Point2 expected = truth[static_cast<std::size_t>((scene.top_left_corner + i) % 4)];
      EXPECT_LT(distance(found[static_cast<std::size_t>(i)], expected), tolerance)
          << "corner " << i << " at " << found[static_cast<std::size_t>(i)].x << ","
          << found[static_cast<std::size_t>(i)].y << " expected " << expected.x << ","
          << expected.y;
    }
  }
}

// The outline's sides lie on the sheet's edges to a fraction of a working
// pixel, not where the contour happens to trace them (two to eight pixels off).
TEST(DocumentOutline, CornersLieWithinAPixelAndAHalfOfTheSheetsCorners) {
  for (auto [w, h] : {std::pair{1280, 720}, {1920, 1080}}) {
    for (const Scene& scene : kWarpedSheets) {
      SCOPED_TRACE(std::string(scene.name) + " in " + std::to_string(w) + "x" + std::to_string(h));
      auto outline = find_document_outline(scene_frame(scene, w, h));
      ASSERT_TRUE(outline);
      auto found = wire_corners(*outline, w, h);
      auto truth = true_corners(kit::view_homography(scene.pose));
      for (int i = 0; i < 4; ++i) {
        EXPECT_LE(distance(found[static_cast<std::size_t>(i)],
                           truth[static_cast<std::size_t>((scene.top_left_corner + i) % 4)]),
                  1.5)
            << "corner " << i;
      }
    }
  }
}

TEST(DocumentOutline, GivesNoOutlineWithoutAWholePlainSheet) {
  const int w = 1280, h = 720;
  // Half the sheet off the frame's right edge.
  kit::RgbaImage cut = kit::project_page(
      sheet(), kit::view_homography({.anchor_px = {1240, 360}, .px_per_mm = 2.8}), w, h);
  // A dark four-sided box on the desk: clear edges, but no paper.
  kit::RgbaImage dark_box = kit::make_image(w, h, kit::kDesk);
  kit::fill_rect(dark_box, 400, 200, 420, 300, {30, 30, 34});
  // A sheet on a desk as bright as the paper.
  kit::RgbaImage white_desk =
      kit::project_page(sheet(), kit::view_homography({.px_per_mm = 2.8}), w, h, kit::kPaper);
  const std::pair<const char*, kit::RgbaImage> frames[] = {
      {"plain desk", kit::make_image(w, h, kit::kDesk)},
      {"cut by the border", cut},
      {"dark box", dark_box},
      {"white desk", white_desk},
      {"board photo", board_photo()},
  };
  for (const auto& [name, frame] : frames) {
    EXPECT_FALSE(find_document_outline(as_helper_sees_it(frame))) << name;
  }
}

TEST(DocumentOutline, SheetsOverAClutteredPhotoGiveTheirTrueCornersOrNone) {
  kit::RgbaImage board = board_photo();
  ASSERT_EQ(board.width, 640);
  const double tolerance = 0.01 * std::hypot(board.width, board.height);
  const kit::ViewPose poses[] = {
      {.anchor_px = {320, 240}, .px_per_mm = 1.6},
      {.anchor_px = {250, 250}, .px_per_mm = 1.4, .roll_deg = -20, .tilt_x_deg = 15},
      {.anchor_px = {400, 220}, .px_per_mm = 1.5, .roll_deg = 70, .tilt_y_deg = 20},
  };
  int found = 0;
  for (const kit::ViewPose& pose : poses) {
    sorvik_cv::Homography homography = kit::view_homography(pose);
    auto outline =
        find_document_outline(as_helper_sees_it(kit::project_page(sheet(), homography, board)));
    if (!outline) continue;
    ++found;
    auto corners = wire_corners(*outline, board.width, board.height);
    auto truth = true_corners(homography);
    for (const Point2& corner : corners) {
      double nearest = 1e9;
      for (const Point2& t : truth) nearest = std::min(nearest, distance(corner, t));
      EXPECT_LT(nearest, tolerance) << "pose roll " << pose.roll_deg;
    }
  }
  // The clutter may hide one sheet, not two: nudged by a few pixels, degrees
  // or per cent of scale, the first and last poses are found every time.
  EXPECT_GE(found, 2);
}

// A desk with a faint grain and a bright sheet over columns [left, right) and
// rows [top, bottom).
struct Placed {
  int left, top, right, bottom;
};

sorvik_image::GrayImage desk_with_sheet(int w, int h, Placed sheet) {
  sorvik_image::GrayImage image{w, h, sorvik_image::PixelBytes(std::size_t(w) * h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int grain = (x * 7 + y * 13) % 11;
      bool paper = x >= sheet.left && x < sheet.right && y >= sheet.top && y < sheet.bottom;
      image.pixels[std::size_t(y) * w + x] =
          static_cast<std::uint8_t>(paper ? 214 + grain / 2 : 60 + grain);
    }
  }
  return image;
}

enum class Expect { either, outline, none };

TEST(DocumentOutline, FramesOfAnyShapeGiveTheSheetsTrueCornersOrNone) {
  struct Case {
    int w, h;
    // The sheet as shares of the frame: left, top, right, bottom.
    double left, top, right, bottom;
    Expect expect = Expect::either;
  };
  const Case cases[] = {
      {1, 1, 0, 0, 1, 1},
      {2, 3, 0, 0, 0.5, 1},
      {1, 40, 0, 0.2, 1, 0.8},
      {40, 1, 0.2, 0, 0.8, 1},
      {1, 700, 0, 0.1, 1, 0.9},
      {700, 1, 0.1, 0, 0.9, 1},
      {31, 400, 0.2, 0.2, 0.8, 0.8},
      {640, 31, 0.2, 0.2, 0.8, 0.8},
      // Small frames, the sheet touching the border, a pixel or two off it, or inside.
      {32, 32, 0, 0, 0.7, 0.75},
      {32, 32, 0.05, 0.05, 0.95, 0.95},
      {33, 37, 0.3, 0.25, 0.97, 0.95},
      {37, 33, 0.03, 0.06, 0.6, 0.7},
      {35, 40, 0.2, 0.15, 0.8, 0.85},
      {39, 39, 0, 0, 1, 1},
      {40, 40, 0.15, 0.15, 0.85, 0.85, Expect::outline},
      {40, 43, 0.2, 0.14, 0.9, 0.8, Expect::outline},
      {48, 48, 0.05, 0.05, 0.95, 0.95},
      {64, 64, 0.05, 0.05, 0.9, 0.9},
      {5000, 40, 0.1, 0.1, 0.9, 0.9},
      // Extreme shapes, worked on a copy whose longer side is 640 pixels.
      {20000, 1056, 0.25, 0.25, 0.75, 0.75, Expect::outline},
      {1056, 20000, 0.25, 0.25, 0.75, 0.75, Expect::outline},
      {640, 48, 0.25, 0.25, 0.75, 0.75, Expect::outline},
      // A working copy 15 pixels across leaves the checks no room.
      {480, 20000, 0.25, 0.25, 0.75, 0.75, Expect::none},
      {20000, 480, 0.25, 0.25, 0.75, 0.75, Expect::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " sheet from " +
                 std::to_string(c.left) + "," + std::to_string(c.top));
    Placed placed{static_cast<int>(std::lround(c.left * c.w)),
                  static_cast<int>(std::lround(c.top * c.h)),
                  static_cast<int>(std::lround(c.right * c.w)),
                  static_cast<int>(std::lround(c.bottom * c.h))};
    auto outline = find_document_outline(desk_with_sheet(c.w, c.h, placed));
    if (c.expect != Expect::either) {
      EXPECT_EQ(outline.has_value(), c.expect == Expect::outline);
    }
    if (!outline) continue;
    // Pixel centres: the sheet's edges lie half a pixel before its first and
    // after its last column and row.
    const double l = placed.left - 0.5, t = placed.top - 0.5, r = placed.right - 0.5,
                 b = placed.bottom - 0.5;
    const Point2 truth[] = {{l, t}, {r, t}, {r, b}, {l, b}};
    const double tolerance = std::max(1.0, 0.015 * std::min(c.w, c.h));
    auto found = wire_corners(*outline, c.w, c.h);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_LE(distance(found[i], truth[i]), tolerance)
          << "corner " << i << " at " << found[i].x << "," << found[i].y;
    }
  }
}

TEST(DocumentOutline, AFailingOpenCvGivesNoOutlineAndSaysNothing) {
  const sorvik_image::GrayImage frame = scene_frame(kWarpedSheets[0], 1280, 720);
  std::optional<DocumentObservation> outline;
  testing::internal::CaptureStderr();
  {
    kavrano_test::FailingOpenCvAllocations failing;
    outline = find_document_outline(frame);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(outline);
  EXPECT_TRUE(find_document_outline(frame));
}

TEST(DocumentOutline, FramesThatAreNoImageGiveNone) {
  EXPECT_FALSE(find_document_outline({}));
  EXPECT_FALSE(
      find_document_outline(sorvik_image::GrayImage{10, 10, sorvik_image::PixelBytes(5, 0)}));
}

}  // namespace
}  // namespace kavrano_vision::linux_backend
