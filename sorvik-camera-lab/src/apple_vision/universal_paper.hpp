#pragma once
// POST "/api/sorvik/universal-paper": one overhead frame in; any A5 sheet in
// it locked by its printed outline (no tags needed), cut out upright, read
// the right way up, and its printed lines turned into tap targets.

#include <cstdint>
#include <optional>
#include <tuple>

#include "server/http_types.hpp"
#include "server/strict_query.hpp"

namespace sorvik::lab {

struct AppState;

struct UniversalPaperQuery {
  // 1: read the sheet turned by 180°; 0: read it upright; else the route decides.
  std::optional<std::uint8_t> flip180;

  static constexpr auto query_fields() {
    return std::tuple{query_field("flip180", &UniversalPaperQuery::flip180)};
  }
};

HttpResponse api_universal_paper(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
