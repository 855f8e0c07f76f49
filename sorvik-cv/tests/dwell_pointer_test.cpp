#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sorvik_cv/dwell_engine.hpp"
#include "sorvik_cv/dwell_zone.hpp"

namespace sorvik_cv {
namespace {

constexpr DwellProfile kBalanced{"balanced", 7.0, 2.8, 8.6, 1.0, 0.018, 1.0};
// Cut-off so high that the filter passes samples through: lets a test place
// trail samples exactly.
constexpr DwellProfile kPassThrough{"pass", 0, 0, 0, 1e9, 0, 1};

TEST(DwellZoneGeometry, EdgeDistanceContainmentAndMargin) {
  const DwellZone z{std::nullopt, "z", "hotspot", "Z", 10, 20, 30, 10, 0};
  struct Case {
    Point2 p;
    double edge;
    bool contains;
    double margin;  // only for contained points
  };
  const std::vector<Case> cases = {
      {{10, 25}, 0, true, 0},   // on the left border
      {{25, 24}, 0, true, 4},   // inside, nearest the top
      {{7, 16}, 5, false, 0},   // diagonally off the top-left corner
      {{45, 25}, 5, false, 0},  // right of the zone
      {{40, 30}, 0, true, 0},   // bottom-right corner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
    EXPECT_DOUBLE_EQ(zone_edge_distance_mm(z, c.p), c.edge);
    EXPECT_EQ(zone_contains(z, c.p), c.contains);
    if (c.contains) {
      EXPECT_DOUBLE_EQ(zone_border_margin_mm(z, c.p), c.margin);
    }
  }
  const DwellZone segment{std::nullopt, "s", "hotspot", "S", 10, 20, 0, 10, 0};
  EXPECT_TRUE(zone_contains(segment, {10, 25}));
  EXPECT_FALSE(zone_contains(segment, {10.001, 25}));
  EXPECT_DOUBLE_EQ(DwellEngine::zone_distance_mm(z, 7, 16), 5);
}

TEST(DwellPointer, FirstSampleIsTakenAsIs) {
  DwellPointerConditioner c;
  const PointerSpeeds s = c.condition_sample(42, 52, 100, kBalanced);
  EXPECT_EQ(c.smoothed(), (Point2{42, 52}));
  EXPECT_TRUE(c.has_position());
  EXPECT_EQ(s.filtered_mm_s, 0);
  EXPECT_EQ(s.raw_mm_s, 0);
}

TEST(DwellPointer, SingleFarJumpIsHeldAndAConfirmedOneFollowed) {
  DwellPointerConditioner c;
  for (int i = 0; i < 5; ++i) c.condition_sample(40, 50, 100, kBalanced);
  const Point2 settled = c.smoothed();

  PointerSpeeds s = c.condition_sample(90, 50, 100, kBalanced);  // 50 mm away
  EXPECT_EQ(c.smoothed(), settled);
  EXPECT_EQ(s.filtered_mm_s, 0);
  EXPECT_EQ(s.raw_mm_s, 0);
  EXPECT_EQ(c.trail_size(), 5u);

  s = c.condition_sample(95, 50, 100, kBalanced);  // within 24 mm of the held sample
  EXPECT_GT(c.smoothed().x, 60);                   // a large rate opens the filter
  EXPECT_GT(s.raw_mm_s, 500);                      // measured from the last filtered sample

  // Far samples that scatter never move the position.
  DwellPointerConditioner scatter;
  scatter.condition_sample(40, 50, 100, kBalanced);
  scatter.condition_sample(90, 50, 100, kBalanced);
  scatter.condition_sample(90, 80, 100, kBalanced);  // 30 mm from the first far one
  EXPECT_EQ(scatter.smoothed(), (Point2{40, 50}));
}

TEST(DwellPointer, LostPointerRestartsWithoutJumpGuard) {
  DwellPointerConditioner c;
  c.condition_sample(40, 50, 100, kBalanced);
  c.note_pointer_absent(200);
  EXPECT_TRUE(c.has_position());
  c.note_pointer_absent(220);  // 420 ms in all
  EXPECT_FALSE(c.has_position());
  EXPECT_EQ(c.trail_size(), 0u);
  EXPECT_EQ(c.smoothed(), (Point2{40, 50}));  // kept, but no longer valid

  const PointerSpeeds s = c.condition_sample(120, 150, 100, kBalanced);
  EXPECT_EQ(c.smoothed(), (Point2{120, 150}));
  EXPECT_EQ(s.filtered_mm_s, 0);
}

TEST(DwellPointer, TrailIsBoundedByAgeAndCount) {
  DwellPointerConditioner slow;
  for (int i = 0; i < 10; ++i) slow.condition_sample(40, 50, 60, kBalanced);
  EXPECT_EQ(slow.trail_size(), 9u);  // the first is 540 ms older than the tenth
  EXPECT_DOUBLE_EQ(slow.trail_at(0).t_ms, 120);

  DwellPointerConditioner fast;
  for (int i = 0; i < 60; ++i) {
    fast.condition_sample(40, 50, 10, kBalanced);
    ASSERT_LE(fast.trail_size(), DwellPointerConditioner::kTrailLimit);
  }
  EXPECT_EQ(fast.trail_size(), 36u);
}

TEST(DwellPointer, HoverDriftLooksBackAtMost260MsAndNotBeforeTheCandidate) {
  DwellPointerConditioner c;
  for (int i = 0; i < 10; ++i) c.condition_sample(40, 50 + 2.0 * i, 50, kPassThrough);
  // Newest at trail time 500 ms; the window reaches back to 250 ms (5 steps of 2 mm).
  EXPECT_NEAR(c.hover_drift_mm(0), 10, 1e-6);
  EXPECT_NEAR(c.hover_drift_mm(400), 4, 1e-6);
  EXPECT_NEAR(c.hover_drift_mm(600), 0, 1e-6);
}

TEST(DwellPointer, ReadingGlideNeedsASteadySidewaysSweep) {
  struct Case {
    const char* name;
    std::vector<double> xs;  // one sample every 30 ms
    double y_span;
    double speed;
    bool glide;
  };
  const std::vector<double> monotone = {0, 1.2, 2.4, 3.6, 4.8, 6, 7.2, 8.4, 9.6, 10.8, 12};
  const std::vector<double> step_back = {0, 1.6, 3.2, 4.8, 2.8, 4.4, 6, 7.6, 9.2, 10.8, 12.4};
  const std::vector<double> short_sweep = {0, 0.8, 1.6, 2.4, 3.2, 4, 4.8, 5.6, 6.4, 7.2, 8};
  const std::vector<Case> cases = {
      {"12 mm sweep over 300 ms", monotone, 2, 40, true},
      {"one 2 mm step back", step_back, 2, 40, false},
      {"too slow", monotone, 2, 12, false},
      {"too fast", monotone, 2, 150, false},
      {"too much y", monotone, 7, 40, false},
      {"too short", short_sweep, 2, 40, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DwellPointerConditioner c;
    const double n = static_cast<double>(k.xs.size() - 1);
    for (std::size_t i = 0; i < k.xs.size(); ++i) {
      c.condition_sample(30 + k.xs[i], 50 + k.y_span * static_cast<double>(i) / n, 30,
                         kPassThrough);
    }
    EXPECT_EQ(c.is_reading_glide(k.speed), k.glide);
  }
}

}  // namespace
}  // namespace sorvik_cv
