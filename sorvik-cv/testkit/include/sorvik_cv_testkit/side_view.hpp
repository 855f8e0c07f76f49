#pragma once
// A pinhole camera looking across the desk at the A5 sheet, for side-camera
// tests and benchmarks: the sheet homography, 3-D points above the sheet,
// sheet tags as the detector would report them, and a plain grey frame.

#include <cstdint>
#include <vector>

#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/homography.hpp"
#include "sorvik_cv/point.hpp"

namespace sorvik_cv_testkit {

struct SideViewCamera {
  int width = 1280;
  int height = 720;
  double focal_px = 1000;
  double grazing_deg = 25;   // elevation of the line of sight above the desk
  double azimuth_deg = 0;    // 0: from beyond the sheet's bottom edge
  double distance_mm = 450;  // from the sheet centre
  sorvik_cv::Point2 target_mm{74, 105};

  // Sheet point (x, y) raised z mm above the sheet, in pixels.
  sorvik_cv::Point2 project(double x_mm, double y_mm, double z_mm) const;
  sorvik_cv::Homography sheet_homography() const;
  // Upright tags (rot 0) at their printed places, corners projected.
  std::vector<sorvik_cv::DetectedTag> tags(const std::vector<std::uint16_t>& ids) const;
  // Paper grey inside the sheet, desk grey outside.
  std::vector<std::uint8_t> grey_frame(std::uint8_t paper = 235, std::uint8_t desk = 90) const;
};

}  // namespace sorvik_cv_testkit
