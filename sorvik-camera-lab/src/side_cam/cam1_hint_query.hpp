#pragma once
// The Cam 1 sheet hint as pages pass it in a query string.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "server/strict_query.hpp"

namespace sorvik::lab {

struct Cam1SheetHint;

// The Cam 1 sheet hint's keys, declared once for every query record that
// carries them: such a record derives from this one and adds
// cam1_hint_fields<Record>() to its own fields. A key given twice is named in
// the error by its snake_case spelling, or on the USB frame route by its
// camelCase one.
enum class LeadingSpelling { snake_case, camel_case };

struct Cam1HintQuery {
  std::optional<std::string> study_mode;
  std::optional<std::uint8_t> cam1_locked;
  std::optional<double> cam1_conf;
  std::optional<std::uint16_t> cam1_page_tag;
  std::optional<std::string> cam1_h;
  std::optional<std::uint32_t> cam1_w;
  std::optional<std::uint32_t> cam1_h_px;
  std::optional<std::string> cam1_label;

  template <typename Record, LeadingSpelling lead = LeadingSpelling::snake_case>
  static constexpr auto cam1_hint_fields() {
    auto field = []<typename M>(const char* snake, const char* camel, M Cam1HintQuery::*member) {
      const auto in_record = static_cast<M Record::*>(member);
      return lead == LeadingSpelling::snake_case ? query_field(snake, camel, in_record)
                                                 : query_field(camel, snake, in_record);
    };
    using H = Cam1HintQuery;
    return std::tuple{field("study_mode", "studyMode", &H::study_mode),
                      field("cam1_locked", "cam1Locked", &H::cam1_locked),
                      field("cam1_conf", "cam1Conf", &H::cam1_conf),
                      field("cam1_page_tag", "cam1PageTag", &H::cam1_page_tag),
                      field("cam1_h", "cam1H", &H::cam1_h),
                      field("cam1_w", "cam1W", &H::cam1_w),
                      field("cam1_h_px", "cam1HPx", &H::cam1_h_px),
                      field("cam1_label", "cam1Label", &H::cam1_label)};
  }
  // Cam1SheetHint::from_query, then with_cam1_optics, over these keys.
  Cam1SheetHint hint() const;
};

}  // namespace sorvik::lab
