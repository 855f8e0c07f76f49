// One presence frame as the helper's presence daemon delivers it: a 76-point
// face and two hands, through every step of the tracker with the built-in model.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "sorvik_cv/viseme_presence.hpp"

namespace {

using sorvik_cv::Joint2D;
using sorvik_cv::RawFaceLandmarks;
using sorvik_cv::RawFingerChain;
using sorvik_cv::RawHandPose;
using sorvik_cv::VisemePoint2D;

std::vector<VisemePoint2D> ellipse(double cx, double cy, double rx, double ry, int n) {
  std::vector<VisemePoint2D> pts;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    pts.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return pts;
}

std::vector<VisemePoint2D> line(double x0, double y0, double x1, double y1, int n) {
  std::vector<VisemePoint2D> pts;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / (n - 1);
    pts.push_back({x0 + (x1 - x0) * t, y0 + (y1 - y0) * t});
  }
  return pts;
}

// 14 + 10 + 8 + 8 + 6 + 6 + 6 + 16 points and two pupils.
RawFaceLandmarks face(double mouth_open) {
  RawFaceLandmarks f;
  f.bbox = {0.35, 0.2, 0.3, 0.4};
  f.confidence = 0.93;
  f.outer_lips = ellipse(0.5, 0.5, 0.05, 0.02 + mouth_open, 14);
  f.inner_lips = ellipse(0.5, 0.5, 0.04, mouth_open, 10);
  f.left_eye = ellipse(0.44, 0.35, 0.025, 0.008, 8);
  f.right_eye = ellipse(0.56, 0.35, 0.025, 0.008, 8);
  f.left_pupil = VisemePoint2D{0.44, 0.351};
  f.right_pupil = VisemePoint2D{0.56, 0.351};
  f.left_eyebrow = line(0.41, 0.32, 0.47, 0.31, 6);
  f.right_eyebrow = line(0.53, 0.31, 0.59, 0.32, 6);
  f.nose_crest = line(0.5, 0.36, 0.501, 0.43, 6);
  f.face_contour = ellipse(0.5, 0.42, 0.14, 0.19, 16);
  return f;
}

Joint2D j(double x, double y) {
  return {x, y, std::nullopt, 0.9};
}

RawHandPose hand(double x, double y) {
  RawHandPose h;
  h.chirality = "right";
  h.confidence = 0.9;
  h.wrist = j(x, y + 0.2);
  h.thumb_tip = j(x - 0.05, y + 0.05);
  RawFingerChain* fingers[] = {&h.index, &h.middle, &h.ring, &h.little};
  for (int i = 0; i < 4; ++i) {
    const double fx = x - 0.03 + 0.02 * i;
    *fingers[i] = {j(fx, y + 0.1), j(fx, y + 0.06), j(fx, y + 0.03), j(fx, y)};
  }
  return h;
}

void BM_AnalyzeFrame76PointFaceTwoHands(benchmark::State& state) {
  auto tracker = sorvik_cv::StatefulPresenceTracker::with_language("en");
  std::vector<std::vector<RawFaceLandmarks>> faces;
  for (int i = 0; i < 8; ++i) faces.push_back({face(0.002 * i)});
  std::vector<std::vector<RawHandPose>> hands;
  for (int i = 0; i < 8; ++i) hands.push_back({hand(0.3 + 0.004 * i, 0.6), hand(0.7, 0.6)});
  std::size_t frame = 0;
  for (auto _ : state) {
    const std::size_t k = frame++ % 8;
    auto r = tracker.analyze_frame(faces[k], hands[k], 1280, 720, 33.333, false, true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AnalyzeFrame76PointFaceTwoHands);

}  // namespace
BENCHMARK_MAIN();
