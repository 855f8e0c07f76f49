#pragma once
// The canonical sheet-map catalogue: the 22 documents under the engine root's
// "data/" folder, loaded once at start-up, and the two routes that hand them
// to the pages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "computer_study/sheet_map_table.hpp"
#include "server/http_types.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_common/sheet_maps.hpp"

namespace sorvik::lab {

struct AppState;

// The page tag of the sheet shown first.
inline constexpr std::uint32_t kDefaultPageTag = 4;

// Reads every canonical file from engine_root/"data" and keys each document
// by its page tag. Stops at the first file that is missing, unreadable, not
// one JSON value or without a non-negative integer `page_tag_id`; fails when
// fewer than 22 distinct tags result.
Result<SheetMapTable> load_canonical_sheet_maps(const std::filesystem::path& engine_root);

// GET /api/sorvik/sheet-map: the default sheet's document, or {} without one.
HttpResponse api_sheet_map(AppState& state, const HttpRequest& request);
// GET /api/sorvik/sheet-maps: every document with the count and default tag.
HttpResponse api_sheet_maps(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
