/*
 * Reads face landmark records from JSON into structs and writes them back. The parse functions
 * turn text into JSON and hand it to the read functions, whose helpers check types and lengths on
 * the way down. A fault is thrown as ReadFault, can gain field names as it rises through
 * in_field(), and becomes an error result in read_raw_face_landmarks(). The to_json() overloads
 * cover the other direction and write the same keys the reader looks up.
 */
#include "sorvik_cv/face_landmarks.hpp"

#include <array>
#include <string>

#include "sorvik_common/json.hpp"

namespace sorvik_cv {
namespace {

using sorvik::Json;

// Reading stops at the first fault; the message travels up as an exception
// inside this file only and leaves it as an Error.
struct ReadFault {
  std::string message;
};

[[noreturn]] void fault(std::string message) {
  throw ReadFault{std::move(message)};
}

std::string label(const Json& j) {
  return sorvik::json_detail::json_type_label(j);
}

[[noreturn]] void wrong_type(const Json& j, std::string_view expected) {
  fault("invalid type: " + label(j) + ", expected " + std::string(expected));
}

// Runs read() and puts the field name in front of a fault. Nested calls stack up, so a wrong type
// for x inside bbox can name bbox first and then x.
template <typename F>
auto in_field(std::string_view key, F&& read) {
  try {
    return read();
  } catch (const ReadFault& f) {
    // Messages that is_complete_record_fault() accepts go up unchanged, without a field name in
    // front.
    if (sorvik::json_detail::is_complete_record_fault(f.message)) throw;
    fault("invalid type for field `" + std::string(key) + "`: " + f.message);
  }
}

double read_number(const Json& j) {
  // Integers pass and become double; null and numbers written as strings are faults.
  if (!j.is_number()) wrong_type(j, "a number");
  return j.get<double>();
}

// Reads a record of fixed keys given as an object or as an array of exactly
// `keys.size()` values.
template <std::size_t N, typename Out>
Out read_fixed_numbers(const Json& j, const std::array<const char*, N>& keys, const char* name) {
  // The array form goes by position: [0.5, 0.25] reads like an object with x 0.5 and y 0.25. In
  // the object form extra keys are ignored.
  std::array<double, N> v{};
  if (j.is_array()) {
    if (j.size() != N)
      fault("invalid length " + std::to_string(j.size()) + ", expected struct " + name + " with " +
            std::to_string(N) + " elements");
    for (std::size_t i = 0; i < N; ++i) v[i] = in_field(keys[i], [&] { return read_number(j[i]); });
  } else if (j.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = j.find(keys[i]);
      if (it == j.end()) fault(std::string("missing field `") + keys[i] + "`");
      v[i] = in_field(keys[i], [&] { return read_number(*it); });
    }
  } else {
    wrong_type(j, std::string("struct ") + name);
  }
  // The branch must be chosen at compile time: a point has just two values, so v[2] and v[3] would
  // be out of range.
  if constexpr (N == 2) {
    return Out{v[0], v[1]};
  } else {
    return Out{v[0], v[1], v[2], v[3]};
  }
}

VisemePoint2D read_point(const Json& j) {
  return read_fixed_numbers<2, VisemePoint2D>(j, {"x", "y"}, "VisemePoint2D");
}

VisemeRect2D read_rect(const Json& j) {
  return read_fixed_numbers<4, VisemeRect2D>(j, {"x", "y", "w", "h"}, "VisemeRect2D");
}

std::vector<VisemePoint2D> read_polyline(const Json& j) {
  // Null is a fault here, unlike for the optional fields; an empty array gives an empty line.
  if (!j.is_array()) wrong_type(j, "a sequence");
  std::vector<VisemePoint2D> out;
  out.reserve(j.size());
  for (const auto& p : j) out.push_back(read_point(p));
  return out;
}

std::optional<double> read_optional_number(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return read_number(j);
}

std::optional<VisemePoint2D> read_optional_point(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return read_point(j);
}

// The order is a contract: it sets the positions in the array form, the case numbers in
// read_face_field() and the required fields, which are the first two. Change them together.
constexpr std::array<const char*, 15> kFaceKeys = {
    "bbox",       "confidence",  "yawDeg",       "pitchDeg",  "rollDeg",
    "outerLips",  "innerLips",   "leftEye",      "rightEye",  "leftPupil",
    "rightPupil", "leftEyebrow", "rightEyebrow", "noseCrest", "faceContour"};

// Reads the value of field `index` into the face.
void read_face_field(std::size_t index, const Json& v, RawFaceLandmarks& f) {
  in_field(kFaceKeys[index], [&] {
    switch (index) {
      case 0:
        f.bbox = read_rect(v);
        break;
      case 1:
        f.confidence = read_number(v);
        break;
      case 2:
        f.yaw_deg = read_optional_number(v);
        break;
      case 3:
        f.pitch_deg = read_optional_number(v);
        break;
      case 4:
        f.roll_deg = read_optional_number(v);
        break;
      case 5:
        f.outer_lips = read_polyline(v);
        break;
      case 6:
        f.inner_lips = read_polyline(v);
        break;
      case 7:
        f.left_eye = read_polyline(v);
        break;
      case 8:
        f.right_eye = read_polyline(v);
        break;
      case 9:
        f.left_pupil = read_optional_point(v);
        break;
      case 10:
        f.right_pupil = read_optional_point(v);
        break;
      case 11:
        f.left_eyebrow = read_polyline(v);
        break;
      case 12:
        f.right_eyebrow = read_polyline(v);
        break;
      case 13:
        f.nose_crest = read_polyline(v);
        break;
      default:
        // Index 14 lands here; read_face() passes no index beyond the key table.
        f.face_contour = read_polyline(v);
        break;
    }
    return 0;
  });
}

// Fields are read in kFaceKeys order, whatever their order in an object, so of several faults the
// one earliest in that table is reported.
RawFaceLandmarks read_face(const Json& j) {
  RawFaceLandmarks face;
  if (j.is_array()) {
    // An array may stop early once bbox and confidence are there; the remaining fields keep their
    // defaults. To reach outerLips at index 5, the three angles before it must be present as
    // numbers or null.
    if (j.size() < 2 || j.size() > kFaceKeys.size())
      fault("invalid length " + std::to_string(j.size()) +
            ", expected struct RawFaceLandmarks with 15 elements");
    for (std::size_t i = 0; i < j.size(); ++i) read_face_field(i, j[i], face);
    return face;
  }
  if (!j.is_object()) wrong_type(j, "struct RawFaceLandmarks");
  for (std::size_t i = 0; i < kFaceKeys.size(); ++i) {
    auto it = j.find(kFaceKeys[i]);
    if (it == j.end()) {
      // The other keys may be absent, but a key that is present must hold a valid value: null is
      // accepted for angles and pupils, not for point lists.
      if (i < 2) fault(std::string("missing field `") + kFaceKeys[i] + "`");
      continue;
    }
    read_face_field(i, *it, face);
  }
  return face;
}

Json points_json(const std::vector<VisemePoint2D>& points) {
  // Starts as an array so that an empty list is written as [] and not as null, which
  // read_polyline() rejects.
  Json out = Json::array();
  for (const auto& p : points) out.push_back(Json(p));
  return out;
}

Json optional_json(const auto& value) {
  // An unset value becomes null, which the optional readers turn back into an unset value.
  return value ? Json(*value) : Json();
}

}  // namespace

// The JSON library finds these overloads through the argument's type when Json(p) is built, so
// they must stay in the namespace of the structs.
void to_json(Json& j, const VisemePoint2D& p) {
  j = Json{{"x", p.x}, {"y", p.y}};
}

void to_json(Json& j, const VisemeRect2D& r) {
  j = Json{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
}

// Writes every key, including unset and empty fields, in forms that read_face() accepts.
void to_json(Json& j, const RawFaceLandmarks& f) {
  j = Json{{"bbox", Json(f.bbox)},
           {"confidence", f.confidence},
           {"yawDeg", optional_json(f.yaw_deg)},
           {"pitchDeg", optional_json(f.pitch_deg)},
           {"rollDeg", optional_json(f.roll_deg)},
           {"outerLips", points_json(f.outer_lips)},
           {"innerLips", points_json(f.inner_lips)},
           {"leftEye", points_json(f.left_eye)},
           {"rightEye", points_json(f.right_eye)},
           {"leftPupil", optional_json(f.left_pupil)},
           {"rightPupil", optional_json(f.right_pupil)},
           {"leftEyebrow", points_json(f.left_eyebrow)},
           {"rightEyebrow", points_json(f.right_eyebrow)},
           {"noseCrest", points_json(f.nose_crest)},
           {"faceContour", points_json(f.face_contour)}};
}

// ReadFault ends here; exceptions of other types pass through.
sorvik::Result<RawFaceLandmarks> read_raw_face_landmarks(const Json& value) {
  try {
    return read_face(value);
  } catch (const ReadFault& f) {
    return sorvik::fail(f.message);
  }
}

// All or nothing: the first bad element ends the read, and the faces before it are dropped. An
// empty array is a valid empty list.
sorvik::Result<std::vector<RawFaceLandmarks>> read_raw_face_landmarks_list(
    const Json& value, std::size_t* failed_index) {
  if (!value.is_array())
    return sorvik::fail("invalid type: " + label(value) + ", expected a sequence");
  std::vector<RawFaceLandmarks> faces;
  faces.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto face = read_raw_face_landmarks(value[i]);
    if (!face) {
      // Set only for a bad element. If the value is not an array, or the text does not parse, the
      // index stays as the caller left it.
      if (failed_index != nullptr) *failed_index = i;
      return std::unexpected(std::move(face).error());
    }
    faces.push_back(std::move(*face));
  }
  return faces;
}

sorvik::Result<RawFaceLandmarks> parse_raw_face_landmarks(std::string_view text) {
  auto parsed = sorvik::parse_json_strict(text);
  // Parse errors go back before any landmark rule is checked.
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read_raw_face_landmarks(*parsed);
}

sorvik::Result<std::vector<RawFaceLandmarks>> parse_raw_face_landmarks_list(
    std::string_view text, std::size_t* failed_index) {
  auto parsed = sorvik::parse_json_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read_raw_face_landmarks_list(*parsed, failed_index);
}

}  // namespace sorvik_cv
