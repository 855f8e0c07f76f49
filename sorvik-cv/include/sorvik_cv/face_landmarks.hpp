#pragma once
// One face found in one frame, in normalised image coordinates (0..1, origin
// top-left, y down) and degrees: the record the native helper prints and the
// engine reads, with its JSON readers and writer. Values are kept as given.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "sorvik_common/json_fwd.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik_cv {

struct VisemePoint2D {
  double x = 0;
  double y = 0;
  friend bool operator==(const VisemePoint2D&, const VisemePoint2D&) = default;
};

struct VisemeRect2D {
  double x = 0;  // left edge
  double y = 0;  // top edge
  double w = 0;
  double h = 0;
  friend bool operator==(const VisemeRect2D&, const VisemeRect2D&) = default;
};

struct RawFaceLandmarks {
  VisemeRect2D bbox;
  double confidence = 0;
  std::optional<double> yaw_deg;
  std::optional<double> pitch_deg;
  std::optional<double> roll_deg;
  std::vector<VisemePoint2D> outer_lips;
  std::vector<VisemePoint2D> inner_lips;
  std::vector<VisemePoint2D> left_eye;
  std::vector<VisemePoint2D> right_eye;
  std::optional<VisemePoint2D> left_pupil;
  std::optional<VisemePoint2D> right_pupil;
  std::vector<VisemePoint2D> left_eyebrow;
  std::vector<VisemePoint2D> right_eyebrow;
  std::vector<VisemePoint2D> nose_crest;
  std::vector<VisemePoint2D> face_contour;

  friend bool operator==(const RawFaceLandmarks&, const RawFaceLandmarks&) = default;
};

// Keys x, y (and w, h); every face key is written, absent values as null.
void to_json(sorvik::Json& j, const VisemePoint2D& point);
void to_json(sorvik::Json& j, const VisemeRect2D& rect);
void to_json(sorvik::Json& j, const RawFaceLandmarks& face);

// An object with the keys bbox, confidence, yawDeg, pitchDeg, rollDeg,
// outerLips, innerLips, leftEye, rightEye, leftPupil, rightPupil, leftEyebrow,
// rightEyebrow, noseCrest, faceContour (unknown keys skipped; bbox and
// confidence required; null angles and pupils are absent, a null polyline is an
// error), or an array of those values in that order of at least two values.
sorvik::Result<RawFaceLandmarks> read_raw_face_landmarks(const sorvik::Json& value);
// A JSON array of faces; the first bad face fails the list, and its position is
// stored in *failed_index when given.
sorvik::Result<std::vector<RawFaceLandmarks>> read_raw_face_landmarks_list(
    const sorvik::Json& value, std::size_t* failed_index = nullptr);

// The same readers over JSON text (a request body or one output line); a
// repeated key is refused with "duplicate field `<key>`".
sorvik::Result<RawFaceLandmarks> parse_raw_face_landmarks(std::string_view text);
sorvik::Result<std::vector<RawFaceLandmarks>> parse_raw_face_landmarks_list(
    std::string_view text, std::size_t* failed_index = nullptr);

}  // namespace sorvik_cv
