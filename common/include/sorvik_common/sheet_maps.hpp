#pragma once
// The canonical sheet-map files under an engine root's data folder: the
// engine loads them, the release tooling checks every bundle holds them.

#include <array>
#include <cstddef>
#include <string_view>

namespace sorvik {

// The largest sheet-map file read, by the engine and by the bundle check.
inline constexpr std::size_t kSheetMapMaxBytes = 262'144;

// In the order they are read.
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

}  // namespace sorvik
