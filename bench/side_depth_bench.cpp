// SideDepthTracker::evaluate on a 1280x720 side view with five sheet tags and
// one pointing hand, the tracker warmed up so every frame measures a height.

#include <benchmark/benchmark.h>

#include "sorvik_cv/side_depth.hpp"
#include "sorvik_cv_testkit/side_view.hpp"

namespace {

void BM_SideDepthEvaluate(benchmark::State& state) {
  sorvik_cv_testkit::SideViewCamera cam;
  const auto grey = cam.grey_frame();
  const auto tags = cam.tags({0, 1, 2, 3, 40});
  const auto tip = cam.project(74, 120, 10);
  sorvik_cv::ScoredHandTouch hand;
  hand.is_pointing = true;
  hand.active_tip = sorvik_cv::Point2Norm{tip.x / cam.width, tip.y / cam.height};
  hand.wrist = sorvik_cv::Point2Norm{hand.active_tip->x + 0.05, hand.active_tip->y - 0.15};
  const std::vector<sorvik_cv::ScoredHandTouch> hands{hand};

  sorvik_cv::SideCamEvalInput in;
  in.cam1_tip_sheet_mm = sorvik_cv::Point2{74, 120};
  in.luma = grey;
  in.cam2_hands = hands;
  in.cam2_tags = tags;
  in.frame_width = static_cast<std::uint32_t>(cam.width);
  in.frame_height = static_cast<std::uint32_t>(cam.height);
  in.cam2_sheet_locked = true;
  sorvik_cv::SideDepthTracker tracker;
  for (int i = 0; i < 5; ++i) tracker.evaluate(in);
  for (auto _ : state) benchmark::DoNotOptimize(tracker.evaluate(in));
}
BENCHMARK(BM_SideDepthEvaluate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
