#pragma once
// Reading JSON request bodies. A refused body is answered in plain text before
// the handler does anything:
//   415 missing or non-JSON content type, 400 malformed JSON,
//   422 wrong shape or type or a repeated key, 413 over the body limit.

#include <expected>
#include <string>

#include "server/http_types.hpp"
#include "server/responses.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

inline constexpr const char* kUnsupportedMediaText =
    "Expected request with `Content-Type: application/json`";
inline constexpr const char* kMalformedJsonText = "Failed to parse the request body as JSON";
inline constexpr const char* kWrongShapeText = "Failed to deserialize the JSON body into the target type";
inline constexpr const char* kBodyTooLargeText = "Failed to buffer the request body";

// True for application/json and application/<anything>+json, parameters ignored.
bool is_json_content_type(std::string_view content_type);

// The 413 reply for a body over its route's limit.
HttpResponse body_too_large_response();

// The 422 reply with a description of the shape fault.
HttpResponse json_shape_rejection(std::string_view description);

// Checks the content type and parses the body with the strict reader.
std::expected<Json, HttpResponse> read_json_body(const HttpRequest& request);

// Decodes a body already read into a record; a shape fault is the 422 reply,
// naming the path of the offending value.
template <JsonRecord T>
std::expected<T, HttpResponse> decode_json_value(const Json& body) {
  auto record = decode_record_at_path<T>(body);
  if (!record) return std::unexpected(json_shape_rejection(record.error().chain()));
  return std::move(*record);
}

// As read_json_body, then requires an object and decodes it into a record.
template <JsonRecord T>
std::expected<T, HttpResponse> decode_json_body(const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!body->is_object()) return std::unexpected(json_shape_rejection("expected a JSON object"));
  return decode_json_value<T>(*body);
}

// As decode_json_body, also taking the array of the record's values in
// declared order.
template <JsonRecord T>
std::expected<T, HttpResponse> decode_json_record_body(const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_json_value<T>(*body);
}

}  // namespace sorvik::lab
