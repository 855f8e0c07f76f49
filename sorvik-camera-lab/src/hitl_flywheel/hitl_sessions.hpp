/*
 * Describes the JSON body that starts a session as a plain record, plus two sizes for listing
 * sessions. json_fields() pairs the JSON keys with the members, so a member left out of that tuple
 * gets no key. The record checks no values itself.
 */
#pragma once
// Guided capture sessions: the start request and the listing limits.

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kSessionListDefault = 20;
inline constexpr std::size_t kSessionListMax = 60;

// Every key optional; null counts as missing.
struct HitlStartSessionRequest {
  std::optional<std::string> pack_id;
  std::optional<std::string> scenario_id;
  std::optional<std::vector<std::string>> planned_scenarios;
  std::optional<std::string> label;
  std::optional<std::string> cam1_label;
  std::optional<std::string> cam2_label;
  std::optional<std::string> sheet_id;
  std::optional<std::string> build_version;
  // Carried as parsed: a zero, negative or huge height is not refused here.
  std::optional<double> max_touch_height_mm;

  static constexpr const char* json_name = "HitlStartSessionRequest";
  static constexpr bool json_object_only = true;
  // The strings are the wire names: renaming a member leaves the JSON alone, while editing a
  // string breaks existing senders.
  static constexpr auto json_fields() {
    using R = HitlStartSessionRequest;
    return std::tuple{json_field("packId", &R::pack_id),
                      json_field("scenarioId", &R::scenario_id),
                      json_field("plannedScenarios", &R::planned_scenarios),
                      json_field("label", &R::label),
                      json_field("cam1Label", &R::cam1_label),
                      json_field("cam2Label", &R::cam2_label),
                      json_field("sheetId", &R::sheet_id),
                      json_field("buildVersion", &R::build_version),
                      json_field("maxTouchHeightMm", &R::max_touch_height_mm)};
  }
};

}  // namespace sorvik::lab
