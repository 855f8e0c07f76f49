/*
 * Turns one line of JSON into a typed reply record. Both readers parse the line strictly, then
 * fill the record member by member and return at the first fault, so a half-filled record never
 * reaches the caller.
 */
#include "sorvik_apple_vision/daemon_replies.hpp"

#include <string>

#include "reply_fields.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik_apple_vision {
namespace {

using detail::output_object;
using detail::read_list;
using detail::read_required;
using sorvik::Json;
using sorvik::Result;

Result<std::vector<sorvik_cv::RawFaceLandmarks>> read_faces(const Json& value) {
  return sorvik_cv::read_raw_face_landmarks_list(value);
}

}  // namespace

Result<RawFastHandOutput> read_fast_hand_output(std::string_view line) {
  auto object = output_object(line, "RawFastHandOutput");
  if (!object) return std::unexpected(std::move(object).error());
  RawFastHandOutput out;
  // `ok` is stored, not judged: {"ok":false,"elapsedMs":3} reads as a success with no hands, so
  // the caller must look at it.
  SORVIK_TRY_STATUS(read_required(*object, "ok", out.ok));
  SORVIK_TRY_STATUS(read_required(*object, "elapsedMs", out.elapsed_ms));
  SORVIK_TRY_STATUS(read_list(*object, "rawHands", out.raw_hands, sorvik_cv::read_raw_hands));
  return out;
}

Result<RawFastPresenceOutput> read_fast_presence_output(std::string_view line) {
  auto object = output_object(line, "RawFastPresenceOutput");
  if (!object) return std::unexpected(std::move(object).error());
  RawFastPresenceOutput out;
  SORVIK_TRY_STATUS(read_required(*object, "ok", out.ok));
  SORVIK_TRY_STATUS(read_required(*object, "elapsedMs", out.elapsed_ms));
  // The sizes are required even when `ok` is false; without this key the reply fails with "missing
  // field `imageWidth`".
  SORVIK_TRY_STATUS(read_required(*object, "imageWidth", out.image_width));
  SORVIK_TRY_STATUS(read_required(*object, "imageHeight", out.image_height));
  // A missing list stays empty, but null still goes to the reader.
  SORVIK_TRY_STATUS(read_list(*object, "rawFaces", out.raw_faces, read_faces));
  SORVIK_TRY_STATUS(read_list(*object, "rawHands", out.raw_hands, sorvik_cv::read_raw_hands));
  return out;
}

}  // namespace sorvik_apple_vision
