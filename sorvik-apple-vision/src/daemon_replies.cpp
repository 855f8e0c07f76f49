#include "sorvik_apple_vision/daemon_replies.hpp"

#include <string>

#include "sorvik_common/json.hpp"

namespace sorvik_apple_vision {
namespace {

using sorvik::Json;
using sorvik::Result;

// A field's fault, worded as the record reader words it.
sorvik::Error field_error(const char* key, const std::string& message) {
  if (sorvik::json_detail::is_complete_record_fault(message)) return sorvik::Error(message);
  return sorvik::Error(std::string("invalid type for field `") + key + "`: " + message);
}

// Reads a required scalar member through the record reader's own conversions
// (null is refused; an integer field also refuses 640.0 and -1).
template <typename T>
sorvik::Status read_required(const Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return sorvik::fail(std::string("missing field `") + key + "`");
  try {
    sorvik::json_detail::from_json_value(*it, out);
  } catch (const std::exception& e) {
    return sorvik::fail(field_error(key, e.what()));
  }
  return {};
}

// A list member: missing gives the empty list, anything else goes to `read`.
template <typename T, typename Reader>
sorvik::Status read_list(const Json& object, const char* key, std::vector<T>& out, Reader read) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  auto list = read(*it);
  if (!list) return sorvik::fail(field_error(key, list.error().message()));
  out = std::move(*list);
  return {};
}

Result<Json> reply_object(std::string_view line, const char* name) {
  auto parsed = sorvik::parse_json_strict(line);
  if (!parsed) return parsed;
  // The helper writes objects only; the record reader's array form is not taken.
  if (!parsed->is_object())
    return sorvik::fail("invalid type: " + sorvik::json_detail::json_type_label(*parsed) +
                        ", expected struct " + name);
  return parsed;
}

Result<std::vector<sorvik_cv::RawFaceLandmarks>> read_faces(const Json& value) {
  return sorvik_cv::read_raw_face_landmarks_list(value);
}

}  // namespace

Result<RawFastHandOutput> read_fast_hand_output(std::string_view line) {
  auto object = reply_object(line, "RawFastHandOutput");
  if (!object) return std::unexpected(std::move(object).error());
  RawFastHandOutput out;
  SORVIK_TRY_STATUS(read_required(*object, "ok", out.ok));
  SORVIK_TRY_STATUS(read_required(*object, "elapsedMs", out.elapsed_ms));
  SORVIK_TRY_STATUS(read_list(*object, "rawHands", out.raw_hands, sorvik_cv::read_raw_hands));
  return out;
}

Result<RawFastPresenceOutput> read_fast_presence_output(std::string_view line) {
  auto object = reply_object(line, "RawFastPresenceOutput");
  if (!object) return std::unexpected(std::move(object).error());
  RawFastPresenceOutput out;
  SORVIK_TRY_STATUS(read_required(*object, "ok", out.ok));
  SORVIK_TRY_STATUS(read_required(*object, "elapsedMs", out.elapsed_ms));
  SORVIK_TRY_STATUS(read_required(*object, "imageWidth", out.image_width));
  SORVIK_TRY_STATUS(read_required(*object, "imageHeight", out.image_height));
  SORVIK_TRY_STATUS(read_list(*object, "rawFaces", out.raw_faces, read_faces));
  SORVIK_TRY_STATUS(read_list(*object, "rawHands", out.raw_hands, sorvik_cv::read_raw_hands));
  return out;
}

}  // namespace sorvik_apple_vision
