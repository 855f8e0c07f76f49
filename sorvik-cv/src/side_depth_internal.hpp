/*
 * Converts angles between degrees and radians, measures the straight distance between two points,
 * and formats one number.
 */
#pragma once
// Private to the side-depth tracker's sources: small geometry helpers.

#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <string>

#include "sorvik_cv/point.hpp"

namespace sorvik_cv::side_depth_detail {

inline double rad(double d) {
  return d * std::numbers::pi / 180.0;
}
inline double deg(double r) {
  return r * 180.0 / std::numbers::pi;
}
inline double dist(Point2 a, Point2 b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// The pattern is checked only at run time, so a malformed one throws instead of failing to
// compile.
inline std::string format_long(const char* pattern, long value) {
  return fmt::format(fmt::runtime(pattern), value);
}

}  // namespace sorvik_cv::side_depth_detail
