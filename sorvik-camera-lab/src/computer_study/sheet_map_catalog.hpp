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

namespace sorvik::lab {

struct AppState;

// The page tag of the sheet shown first.
inline constexpr std::uint32_t kDefaultPageTag = 4;

// The largest sheet-map file read; the platform catalog reads with the same cap.
inline constexpr std::size_t kSheetMapMaxBytes = 262'144;

// The canonical files, in the order they are read.
inline constexpr std::array<std::string_view, 22> kCanonicalSheetMapFiles = {
    "a5_sheet_map.json",
    "a5_sheet_map_en.json",
    "a5_sheet_map_en2.json",
    "a5_sheet_map_jobs.json",
    "a5_sheet_map_animals.json",
    "a5_sheet_map_vi_food.json",
    "a5_sheet_map_vi_story.json",
    "a5_sheet_map_pencil.json",
    "a5_sheet_map_math_g5.json",
    "a5_sheet_map_travel1.json",
    "a5_sheet_map_travel2.json",
    "a5_sheet_map_travel3.json",
    "a5_sheet_map_vi_greetings.json",
    "a5_sheet_map_vi_family.json",
    "a5_sheet_map_vi_market.json",
    "a5_sheet_map_en_daily.json",
    "a5_sheet_map_en_food.json",
    "a5_sheet_map_en_hobbies.json",
    "a5_sheet_map_vi_map40.json",
    "a5_sheet_map_vi_phin41.json",
    "a5_sheet_map_en_story42.json",
    "a5_sheet_map_en_mystery43.json"};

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
