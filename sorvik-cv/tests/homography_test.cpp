/*
 * Checks planar mapping from end to end: fitting a homography to point pairs, inverting and
 * applying it, and using it to resample an image region. The exact four-point map from kSquare to
 * kQuad serves as the reference for the least-squares and inverse tests. Fits and inversions that
 * have no answer return an empty result, while a point on the horizon maps to the origin and a
 * warp paints a fixed tone there. The remaining tests cover polygon area and the JSON form of a
 * point.
 */
#include "sorvik_cv/homography.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik_cv {
namespace {

// Corner k of the square pairs with corner k of the quad, so the order of both arrays matters.
const std::array<Point2, 4> kSquare{Point2{0, 0}, Point2{10, 0}, Point2{10, 10}, Point2{0, 10}};
// The diagonals have different midpoints, (165, 120) and (155, 115), so this is no parallelogram
// and an affine map could not hit all four corners.
const std::array<Point2, 4> kQuad{Point2{100, 50}, Point2{220, 60}, Point2{230, 190}, Point2{90, 170}};

// The tolerance is absolute and applies to each axis separately.
void expect_near(Point2 a, Point2 b, double tol = 1e-9) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
}

TEST(Homography, ExactFourPointMapIsNormalisedAndRefusesCollinearPoints) {
  auto h = compute_homography(kSquare, kQuad);
  ASSERT_TRUE(h);
  // The scale of a homography is free, so fixing the last entry at 1 makes two results comparable
  // entry by entry, as the least-squares test does.
  EXPECT_EQ((*h)[8], 1.0);
  for (int k = 0; k < 4; ++k) expect_near(apply_homography(*h, kSquare[k]), kQuad[k]);
  EXPECT_FALSE(compute_homography({Point2{0, 0}, Point2{1, 1}, Point2{2, 2}, Point2{3, 3}}, kQuad));
}

TEST(Homography, LeastSquaresRulesOnCountsWeightsAndDegenerateSets) {
  const auto exact = *compute_homography(kSquare, kQuad);
  const std::vector<Point2> src(kSquare.begin(), kSquare.end()), dst(kQuad.begin(), kQuad.end());
  // Exactly four pairs: the exact map whatever the weights.
  auto four = compute_homography_lsq(src, dst, std::vector<double>{0, -3, 7, 1});
  ASSERT_TRUE(four);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((*four)[i], exact[i], 1e-9);
  // Three pairs are too few, and the next check refuses source and target lists of different
  // lengths.
  EXPECT_FALSE(compute_homography_lsq(std::span(src).first(3), std::span(dst).first(3), std::vector<double>(3, 1)));
  EXPECT_FALSE(compute_homography_lsq(src, std::span(dst).first(3), std::vector<double>(4, 1)));

  // Seven consistent pairs with mixed weights (zero and negative count as 0.05) recover the map.
  std::vector<Point2> s7 = src, d7 = dst;
  // The extra targets come from the exact map itself, so the seven pairs agree perfectly and the
  // weights cannot pull the fit away from it.
  for (Point2 p : {Point2{5, 5}, Point2{2, 8}, Point2{7, 1}}) s7.push_back(p), d7.push_back(apply_homography(exact, p));
  auto fit = compute_homography_lsq(s7, d7, std::vector<double>{1, 0, -1, 2, 1, 0.5, 1});
  ASSERT_TRUE(fit);
  for (const Point2& p : s7) expect_near(apply_homography(*fit, p), apply_homography(exact, p), 1e-6);

  // Five copies of one point pass the count check but fix no map. Five are used because exactly
  // four would take the exact route instead of the fit.
  const std::vector<Point2> same(5, Point2{3, 3});
  EXPECT_FALSE(compute_homography_lsq(same, std::span(d7).first(5), std::vector<double>(5, 1)));
}

TEST(Homography, AffineFromThreePairs) {
  const std::array<Point2, 3> src{Point2{0, 0}, Point2{10, 0}, Point2{0, 20}};
  const std::array<Point2, 3> dst{Point2{5, 7}, Point2{25, 9}, Point2{1, 47}};
  // The expected map is x' = 2x - 0.2y + 5 and y' = 0.2x + 2y + 7; for (0, 20) that gives (1, 47).
  auto h = compute_affine_3(src, dst);
  ASSERT_TRUE(h);
  // Zeros in the first two entries of the bottom row keep w constant, which is what makes the map
  // affine.
  EXPECT_EQ((*h)[6], 0.0);
  EXPECT_EQ((*h)[7], 0.0);
  for (int k = 0; k < 3; ++k) expect_near(apply_homography(*h, src[k]), dst[k]);
  // |d| just under 1e-4 (a triangle of area just under 0.00005) is refused.
  EXPECT_FALSE(compute_affine_3({Point2{0, 0}, Point2{1, 0}, Point2{0, 0.0000999}}, dst));
  // Here d is 1 * 0.0001, right at the limit, and is accepted, so the refusal applies strictly
  // below it.
  EXPECT_TRUE(compute_affine_3({Point2{0, 0}, Point2{1, 0}, Point2{0, 0.0001}}, dst));
}

TEST(Homography, InverseApplicationAndHorizon) {
  const auto h = *compute_homography(kSquare, kQuad);
  auto inv = invert_homography(h);
  ASSERT_TRUE(inv);
  EXPECT_DOUBLE_EQ((*inv)[8], 1.0);
  for (int k = 0; k < 4; ++k) expect_near(apply_homography(*inv, kQuad[k]), kSquare[k], 1e-9);
  // The second row is twice the first, so the determinant is 0 and no inverse exists.
  EXPECT_FALSE(invert_homography({1, 2, 3, 2, 4, 6, 0, 0, 1}));
  // An inverse whose last entry is 0 comes back unnormalised.
  const Homography swap_w{0, 0, 1, 0, 1, 0, 1, 0, 0};
  auto raw = invert_homography(swap_w);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[8], 0.0);
  EXPECT_EQ((*raw)[2], 1.0);
  // A point on the horizon line (w = 0) maps to the origin.
  EXPECT_EQ(apply_homography({1, 0, 5, 0, 1, 5, 1, 0, 0}, 0, 3), (Point2{0, 0}));
}

TEST(Homography, PolygonAreaIgnoresWinding) {
  const std::vector<Point2> two{Point2{0, 0}, Point2{4, 4}};
  EXPECT_EQ(polygon_area(two), 0.0);
  std::vector<Point2> square(kSquare.begin(), kSquare.end());
  EXPECT_DOUBLE_EQ(polygon_area(square), 100.0);
  // Reversing the corners turns a signed area of 100 into -100, so an equal result shows that the
  // sign is dropped.
  std::reverse(square.begin(), square.end());
  EXPECT_DOUBLE_EQ(polygon_area(square), 100.0);
}

TEST(WarpRegion, SamplesBilinearlyAndPaintsPaperOutsideOrOnTheHorizon) {
  // 4x4 frame: red channel = 10·x, green = 10·y.
  std::vector<std::uint8_t> frame(4 * 4 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Pixels are stored row by row with four bytes each.
      auto* p = &frame[(y * 4 + x) * 4];
      p[0] = static_cast<std::uint8_t>(10 * x), p[1] = static_cast<std::uint8_t>(10 * y), p[2] = 99, p[3] = 255;
    }
  // Region 0..240 x 0..340 scaled down by 100: output (j, i) samples ((j + 0.5) / 100, (i + 0.5) / 100).
  const Homography shrink{0.01, 0, 0, 0, 0.01, 0, 0, 0, 1};
  auto out = warp_region_rgba(frame, 4, 4, shrink, {0, 0, 240, 340});
  // 326400 is 240 * 340 * 4 bytes. The smaller regions further down give the same size, so the
  // output does not depend on the region.
  ASSERT_EQ(out.size(), 326400u);
  auto px = [&](int j, int i) { return &out[(static_cast<std::size_t>(i) * kWarpWidth + j) * 4]; };
  EXPECT_EQ(px(150, 100)[0], 15);  // u = 1.505 -> 15.05 truncated
  EXPECT_EQ(px(150, 100)[1], 10);  // v = 1.005
  EXPECT_EQ(px(150, 100)[3], 255);
  const std::uint8_t paper[4] = {255, 253, 247, 255};
  // For the last row v is 339.5 / 100 = 3.395. One coordinate out of range is enough for the paper
  // tone, even though u is still inside.
  EXPECT_TRUE(std::equal(paper, paper + 4, px(239, 339)));  // u = 2.395 <= 2, v > 2: outside

  // Every output point on the horizon (w = 0) or mapped to NaN shows the paper tone.
  for (const Homography& bad : {Homography{1, 0, 0, 0, 1, 0, 0, 0, 0},
                                Homography{std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 1, 0, 0, 0, 1}}) {
    // The first matrix has an all-zero bottom row, so w is 0 at every point. The second makes x
    // NaN, and since comparisons with NaN are false, a check that only looks for values below or
    // above the range would let it through.
    auto warped = warp_region_rgba(frame, 4, 4, bad, {0, 0, 148, 210});
    EXPECT_TRUE(std::equal(paper, paper + 4, &warped[0]));
    EXPECT_TRUE(std::equal(paper, paper + 4, &warped[warped.size() - 4]));
  }

  // A frame under 2 px on a side, or a short buffer: all zero bytes.
  for (auto [w, h, len] : {std::tuple{1, 4, 16}, std::tuple{4, 4, 63}}) {
    // The 1 x 4 frame has its full 16 bytes, so its width alone causes the refusal. The 4 x 4
    // frame needs 64 bytes and gets 63.
    auto zero = warp_region_rgba(std::span(frame).first(len), w, h, shrink, {0, 0, 148, 210});
    // The buffer keeps its full size even on refusal, and its zero alpha sets it apart from the
    // opaque paper tone.
    EXPECT_EQ(zero.size(), 326400u);
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(Point2Json, WritesXThenYAndReadsObjectOrArray) {
  // The whole number -2 is written as -2.0, so coordinates stay floats in the text.
  EXPECT_EQ(sorvik::dump_json(sorvik::OrderedJson(Point2{1.5, -2})), R"({"x":1.5,"y":-2.0})");
  EXPECT_EQ(sorvik::Json::parse("[3, 4]").get<Point2>(), (Point2{3, 4}));
  // Keys may come in any order, and the unknown `z` is ignored.
  EXPECT_EQ(sorvik::Json::parse(R"({"y": 2, "x": 1, "z": 0})").get<Point2>(), (Point2{1, 2}));
  try {
    (void)sorvik::Json::parse(R"({"x": 1})").get<Point2>();
    // FAIL returns from the test instead of throwing, so the catch below does not swallow it.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "missing field `y`");
  }
}

}  // namespace
}  // namespace sorvik_cv
