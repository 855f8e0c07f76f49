#pragma once
// Reading the helper's JSON output records member by member, with the record
// reader's conversions and wording: null is refused where a value is required,
// an integer field also refuses 640.0 and -1, and unknown keys are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik_apple_vision::detail {

// A field's fault, worded as the record reader words it.
inline sorvik::Error field_error(const char* key, const std::string& message) {
  if (sorvik::json_detail::is_complete_record_fault(message)) return sorvik::Error(message);
  return sorvik::Error(std::string("invalid type for field `") + key + "`: " + message);
}

template <typename T>
sorvik::Status read_present(const sorvik::Json& value, const char* key, T& out) {
  try {
    sorvik::json_detail::from_json_value(value, out);
  } catch (const std::exception& e) {
    return sorvik::fail(field_error(key, sorvik::json_detail::short_json_message(e)));
  }
  return {};
}

template <typename T>
sorvik::Status read_required(const sorvik::Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return sorvik::fail(std::string("missing field `") + key + "`");
  return read_present(*it, key, out);
}

// An optional member: absent or null gives nullopt.
template <typename T>
sorvik::Status read_optional(const sorvik::Json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end()) {
    out.reset();
    return {};
  }
  return read_present(*it, key, out);
}

// A list member: missing gives the empty list, anything else goes to `read`.
template <typename T, typename Reader>
sorvik::Status read_list(const sorvik::Json& object, const char* key, std::vector<T>& out,
                         Reader read) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  auto list = read(*it);
  if (!list) return sorvik::fail(field_error(key, list.error().message()));
  out = std::move(*list);
  return {};
}

// Exactly one JSON object, read strictly (a key given twice or trailing text
// refused). The helper writes objects only; the record reader's array form is
// not taken.
inline sorvik::Result<sorvik::Json> output_object(std::string_view text, const char* name) {
  auto parsed = sorvik::parse_json_strict(text);
  if (!parsed) return parsed;
  if (!parsed->is_object())
    return sorvik::fail("invalid type: " + sorvik::json_detail::json_type_label(*parsed) +
                        ", expected struct " + name);
  return parsed;
}

}  // namespace sorvik_apple_vision::detail
