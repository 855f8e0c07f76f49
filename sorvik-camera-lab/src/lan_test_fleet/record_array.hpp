#pragma once
// The fleet's records also come as JSON arrays of their values in declared
// order, where values missing at the end take their defaults: this turns
// such an array into the object the record reader takes.

#include <cstddef>
#include <string>
#include <tuple>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab::lan_test_fleet {

template <JsonRecord T>
Result<Json> record_array_as_object(const Json& values) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(T::json_fields())>;
  if (values.size() > kCount)
    return fail("invalid length " + std::to_string(values.size()) + ", expected at most " +
                std::to_string(kCount) + " elements");
  Json object = Json::object();
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        ((i < values.size() ? void(object[field.key] = values[i++]) : void()), ...);
      },
      T::json_fields());
  return object;
}

// An object as it is, an array through record_array_as_object, then the record reader.
template <JsonRecord T>
Result<T> decode_fleet_record(const Json& doc) {
  if (doc.is_array()) {
    auto object = record_array_as_object<T>(doc);
    if (!object) return fail(std::move(object.error()));
    return decode_record<T>(*object);
  }
  if (!doc.is_object()) return fail("invalid type: expected a JSON object or array");
  return decode_record<T>(doc);
}

}  // namespace sorvik::lab::lan_test_fleet
