#pragma once
// A selectable rectangle printed on the study sheet and the plane geometry of a
// point against it, shared by the dwell engine and the anomaly tracker.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "sorvik_cv/point.hpp"

namespace sorvik_cv {

// Sheet millimetres, origin at the sheet's top-left corner, y down.
struct DwellZone {
  std::optional<double> dwell_ms;  // absent: the default of its kind
  std::string id;                  // lookups by id find the first zone that has it
  std::string kind;                // free text; a few kinds have rules of their own
  std::string label;
  double x_mm = 0;
  double y_mm = 0;
  double w_mm = 0;
  double h_mm = 0;
  double pad_mm = 0;  // extra tolerance, used clamped to 0..4.5

  friend bool operator==(const DwellZone&, const DwellZone&) = default;
};

// Distance from p to the rectangle's nearest edge; 0 inside and on the border.
inline double zone_edge_distance_mm(const DwellZone& z, Point2 p) {
  double dx = 0;
  if (p.x < z.x_mm) {
    dx = z.x_mm - p.x;
  } else if (p.x > z.x_mm + z.w_mm) {
    dx = p.x - (z.x_mm + z.w_mm);
  }
  double dy = 0;
  if (p.y < z.y_mm) {
    dy = z.y_mm - p.y;
  } else if (p.y > z.y_mm + z.h_mm) {
    dy = p.y - (z.y_mm + z.h_mm);
  }
  return std::hypot(dx, dy);
}

inline Point2 zone_center(const DwellZone& z) {
  return {z.x_mm + z.w_mm / 2, z.y_mm + z.h_mm / 2};
}

inline double zone_center_distance_mm(const DwellZone& z, Point2 p) {
  const Point2 c = zone_center(z);
  return std::hypot(p.x - c.x, p.y - c.y);
}

// Borders count as inside.
inline bool zone_contains(const DwellZone& z, Point2 p) {
  return z.x_mm <= p.x && p.x <= z.x_mm + z.w_mm && z.y_mm <= p.y && p.y <= z.y_mm + z.h_mm;
}

// Distance of a contained point to the nearest edge.
inline double zone_border_margin_mm(const DwellZone& z, Point2 p) {
  return std::min({p.x - z.x_mm, z.x_mm + z.w_mm - p.x, p.y - z.y_mm, z.y_mm + z.h_mm - p.y});
}

}  // namespace sorvik_cv
