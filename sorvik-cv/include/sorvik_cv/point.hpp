#pragma once
// The plane point shared by every module of the library.

namespace sorvik_cv {

// Camera pixels or sheet millimetres, as the caller's frame says.
struct Point2 {
  double x = 0;
  double y = 0;

  friend bool operator==(const Point2&, const Point2&) = default;
};

}  // namespace sorvik_cv
