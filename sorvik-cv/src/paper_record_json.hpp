#pragma once
// Private to the paper modules: writes and reads a plain record through a
// field-list view of it, so the public headers need no JSON machinery.
// `View` derives from `Base`, adds no members and declares json_fields().

#include "sorvik_common/json.hpp"

namespace sorvik_cv::paper_json {

template <typename View, typename Base, typename J>
void write(J& j, const Base& value) {
  View view{};
  static_cast<Base&>(view) = value;
  j = view;
}

template <typename View, typename Base, typename J>
void read(const J& j, Base& value) {
  View view{};
  nlohmann::adl_serializer<View>::from_json(j, view);
  value = static_cast<const Base&>(view);
}

}  // namespace sorvik_cv::paper_json
